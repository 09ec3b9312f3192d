/*
 * Implements the Qt platform objects. Both queues hand work to a QObject as a queued invocation,
 * so it runs from the event loop of the thread that object lives on. The bundle and workspace
 * classes turn paths into canonical, machine-root or Linux paths before use.
 */
#include "QtPlatform/QtPlatform.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QTimer>
#include <QUrl>
#include <cmath>
#include <utility>

#include "Platform/MachineRoot.h"

namespace dravik::platform {

QtMainQueue::QtMainQueue() : context_(std::make_unique<QObject>()) {}

QtMainQueue::~QtMainQueue() = default;

void QtMainQueue::post(std::function<void()> work) {
  // A queued invocation is an event posted to the context's thread: never run inline.
  QMetaObject::invokeMethod(context_.get(), std::move(work), Qt::QueuedConnection);
}

QtGlobalQueue::QtGlobalQueue()
    : thread_(std::make_unique<QThread>()), context_(std::make_unique<QObject>()) {
  // The context is moved before the thread starts, so every queued call already targets the
  // worker's event loop.
  context_->moveToThread(thread_.get());
  thread_->start();
}

// quit() stops the worker's event loop, and wait() blocks until the thread has finished before the
// members are destroyed.
QtGlobalQueue::~QtGlobalQueue() {
  thread_->quit();
  thread_->wait();
}

void QtGlobalQueue::postAfter(double seconds, std::function<void()> work) {
  // Rounding up means a timer never fires early: 0.0015 s becomes 2 ms, and zero or negative
  // delays become 0.
  int milliseconds = seconds <= 0 ? 0 : static_cast<int>(std::ceil(seconds * 1000));
  QObject* context = context_.get();
  // Timers belong to the thread that starts them, so the timer is started on the worker.
  QMetaObject::invokeMethod(
      context,
      [context, milliseconds, work = std::move(work)] {
        QTimer::singleShot(milliseconds, Qt::PreciseTimer, context, work);
      },
      Qt::QueuedConnection);
}

std::string QtBundleLocation::bundlePath() {
  // Both the program path and the root are made canonical, so symbolic links on either side do not
  // stop the root from matching the program path.
  QString program = QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath();
  std::string root = machineRoot();
  if (!root.empty()) {
    QString canonicalRoot = QFileInfo(QString::fromStdString(root)).canonicalFilePath();
    if (!canonicalRoot.isEmpty()) root = canonicalRoot.toStdString();
  }
  return bundlePathForProgram(program.toStdString(), root);
}

void QtWorkspace::openFolder(const std::string& path) {
  QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(machinePath(path))));
}

std::string QtLinuxWorkspace::folderFor(const std::string& path) {
  std::string folder = path;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (folder == "/Applications") folder = "/usr/share/applications";
  return linuxPath(folder);
}

void QtLinuxWorkspace::openFolder(const std::string& path) {
  QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(folderFor(path))));
}

}  // namespace dravik::platform
