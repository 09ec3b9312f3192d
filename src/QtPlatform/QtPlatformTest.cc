/*
 * Tests the Qt-backed platform pieces against the real QCoreApplication that main creates. The
 * covered behaviour is the main queue's ordering, its move of work onto the main thread and its
 * dropping of work on destruction, and the global queue's background running of delayed work. The
 * file also checks the bundle path derived from a program path under a root, and the Linux
 * workspace's folder mapping driven by DRAVIK_LINUX_ROOT. Queue tests pump events through
 * serveUntil, so posted work runs only while the test itself serves the loop.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "QtPlatform/QtPlatform.h"

namespace dravik::platform {
namespace {

// Serves the event loop until `done` holds, for at most a generous bound.
template <class Predicate>
bool serveUntil(Predicate done) {
  QElapsedTimer elapsed;
  elapsed.start();
  while (!done()) {
    // Gives up after ten seconds of wall time, so a queue that never delivers fails the assertion
    // instead of hanging the run.
    if (elapsed.elapsed() > 10000) return false;
    // Each pass waits at most 10 ms for events, so the predicate is checked again often even when
    // nothing arrives.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

TEST(QtMainQueue, RunsWorkLaterInTheOrderPosted) {
  QtMainQueue queue;
  std::vector<int> ran;
  queue.post([&] { ran.push_back(1); });
  queue.post([&] { ran.push_back(2); });
  // Work runs only when the event loop is served, so right after post() nothing has run yet.
  EXPECT_TRUE(ran.empty()) << "never inside post()";
  ASSERT_TRUE(serveUntil([&] { return ran.size() == 2; }));
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST(QtMainQueue, RunsWorkFromAnotherThreadOnTheMainThread) {
  QtMainQueue queue;
  std::atomic<bool> ran = false;
  std::thread::id ranOn;
  std::thread poster([&] {
    queue.post([&] {
      ranOn = std::this_thread::get_id();
      ran = true;
    });
  });
  // The post is made and finished on another thread before the loop is served; the work must still
  // run on the thread calling serveUntil, which is the main thread.
  poster.join();
  ASSERT_TRUE(serveUntil([&] { return ran.load(); }));
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(QtMainQueue, DropsWorkStillQueuedWhenDestroyed) {
  bool ran = false;
  {
    QtMainQueue queue;
    queue.post([&] { ran = true; });
  }
  // One round of events after the queue is gone; had the queued closure still run, ran would be
  // true.
  QCoreApplication::processEvents();
  EXPECT_FALSE(ran);
}

TEST(QtGlobalQueue, RunsDelayedWorkOnABackgroundThread) {
  QtGlobalQueue queue;
  std::atomic<int> ran = 0;
  std::atomic<bool> onMain = false;
  const auto mainThread = std::this_thread::get_id();
  // A positive, a zero and a negative delay; all three must run, so a negative delay is taken as
  // already due rather than rejected.
  for (double delay : {0.05, 0.0, -1.0}) {
    queue.postAfter(delay, [&] {
      if (std::this_thread::get_id() == mainThread) onMain = true;
      ++ran;
    });
  }
  ASSERT_TRUE(serveUntil([&] { return ran.load() == 3; }));
  // onMain records whether any of the three ran on the posting thread, which is also the thread
  // serving events.
  EXPECT_FALSE(onMain.load());
}

TEST(QtGlobalQueue, DestroyedWithWorkNotYetDue) {
  std::atomic<bool> ran = false;
  {
    QtGlobalQueue queue;
    // A 600-second delay cannot come due within the test, so the queue is destroyed with the work
    // still pending.
    queue.postAfter(600, [&] { ran = true; });
  }
  EXPECT_FALSE(ran.load());
}

TEST(BundlePathForProgram, TheAppFolderOrTheProgramsFolderInsideTheMachine) {
  const struct {
    const char* program;
    const char* root;
    const char* expected;
  } cases[] = {
      {"/tmp/mac/Applications/Q.app/Contents/MacOS/Q", "/tmp/mac", "/Applications/Q.app"},
      {"/tmp/mac/Applications/Q.app/Q", "/tmp/mac", "/Applications/Q.app"},
      {"/tmp/mac/Q", "/tmp/mac", "/"},
      {"/tmp/machine/Applications/Q.app/Q", "/tmp/mac", "/tmp/machine/Applications/Q.app"},
      {"/opt/Q.app/Contents/MacOS/Q", "/tmp/mac", "/opt/Q.app"},
      {"/Applications/Q.app/Contents/MacOS/Q", "", "/Applications/Q.app"},
      {"/Applications/Q.app/Q", "/", "/Applications/Q.app"},
      // Only a "Contents/MacOS" folder inside a named ".app" folder is a Mac app's.
      {"/tmp/mac/Applications/Q/Contents/MacOS/Q", "/tmp/mac", "/Applications/Q/Contents/MacOS"},
      {"/tmp/mac/Applications/.app/Contents/MacOS/Q", "/tmp/mac",
       "/Applications/.app/Contents/MacOS"},
      {"/tmp/mac/Applications/Q.app/Contents/Q", "/tmp/mac", "/Applications/Q.app/Contents"},
  };
  // The root is stripped only when the program lies under it (so /tmp/machine is not under
  // /tmp/mac); an empty or "/" root strips nothing. Without Contents/MacOS inside a named .app,
  // the result is the program's own folder.
  for (const auto& c : cases)
    EXPECT_EQ(bundlePathForProgram(c.program, c.root), c.expected) << c.program << " in " << c.root;
}

TEST(QtLinuxWorkspace, TheApplicationsFolderIsTheDesktopsListOfApplications) {
  ::setenv("DRAVIK_LINUX_ROOT", "/tmp/linux", 1);
  // With the root set, /Applications itself, with or without a trailing slash, maps to the
  // desktop's applications list under the root; anything else, even a path inside /Applications,
  // is only prefixed by the root.
  EXPECT_EQ(QtLinuxWorkspace::folderFor("/Applications"), "/tmp/linux/usr/share/applications");
  EXPECT_EQ(QtLinuxWorkspace::folderFor("/Applications/"), "/tmp/linux/usr/share/applications");
  EXPECT_EQ(QtLinuxWorkspace::folderFor("/Applications/Q.app"), "/tmp/linux/Applications/Q.app");
  EXPECT_EQ(QtLinuxWorkspace::folderFor("/usr/bin"), "/tmp/linux/usr/bin");
  ::unsetenv("DRAVIK_LINUX_ROOT");
  // With the variable unset, the same folder maps to the system path with no prefix.
  EXPECT_EQ(QtLinuxWorkspace::folderFor("/Applications"), "/usr/share/applications");
}

}  // namespace
}  // namespace dravik::platform

int main(int argc, char** argv) {
  // The application object must exist before any test, so that processEvents has an application
  // event loop to serve.
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
