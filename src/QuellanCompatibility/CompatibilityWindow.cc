/*
 * Builds the companion window's widget tree once in the constructor, then sets every text, icon,
 * visibility and enabled state from the ComponentModel in render(). render() runs at construction
 * and again on each model notification. Buttons and the language picker only call the model or
 * platform objects, so every visible change comes back through the observer and render(). The
 * width is fixed at kWidth and the height is measured again after each render, so wrapping or
 * hidden texts resize the page; a programmatic show refreshes the model.
 */
#include "QuellanCompatibility/CompatibilityWindow.h"

#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include "QuellanCompatibility/Symbols.h"

namespace quellan {

namespace {

using dravik::platform::ServiceStatus;

// Layout measures in pixels: the page margins, the gaps between sections and between header parts,
// and the status box's inner padding.
constexpr int kPadding = 28;
constexpr int kSpacing = 20;
constexpr int kHeaderSpacing = 14;
constexpr int kTitleSpacing = 5;
constexpr int kStatusSpacing = 10;
constexpr int kStatusPadding = 8;
constexpr int kPickerWidth = 120;
constexpr int kHeaderSymbolSize = 36;  // a symbol drawn at a 30-point font
constexpr int kStatusSymbolSize = 18;

// Text styles, relative to the application's body font.
QFont scaledFont(const QFont& base, double scale, QFont::Weight weight = QFont::Normal) {
  QFont font = base;
  // The size is a multiple of the base's; for example, 1.35 on a 13-point body gives about 17.6
  // points.
  font.setPointSizeF(base.pointSizeF() * scale);
  font.setWeight(weight);
  return font;
}

void makeSecondary(QLabel* label) {
  QPalette palette = label->palette();
  // Only the window-text role changes, so the label keeps the rest of its inherited palette while
  // its text is drawn in a fixed secondary colour.
  palette.setColor(QPalette::WindowText, QColor(0x6e, 0x6e, 0x73));
  label->setPalette(palette);
}

// Every text is shown as it stands: no markup, and no "&" taken for a keyboard shortcut.
QLabel* plainLabel(QWidget* parent, const char* name) {
  auto* label = new QLabel(parent);
  label->setObjectName(name);
  label->setTextFormat(Qt::PlainText);
  return label;
}

QLabel* wrappingLabel(QWidget* parent, const char* name) {
  auto* label = plainLabel(parent, name);
  label->setWordWrap(true);
  // Word wrap makes the label's height depend on its width, which lets fitHeight grow the page for
  // long text; Minimum keeps the label from being squeezed below its hint.
  label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
  return label;
}

QPushButton* button(QWidget* parent, const char* name, bool prominent) {
  auto* result = new QPushButton(parent);
  result->setObjectName(name);
  // The property is set on every button, so prominent and plain buttons can be told apart; only
  // the prominent ones get the blue style sheet.
  result->setProperty("prominent", prominent);
  if (prominent) {
    result->setStyleSheet(
        "QPushButton { background-color: #1f6fe5; color: white; border: 1px solid #1a5fc4;"
        " border-radius: 5px; padding: 4px 12px; }"
        "QPushButton:pressed { background-color: #1a5fc4; }"
        "QPushButton:disabled { background-color: #9dbcec; border-color: #9dbcec; }");
  }
  return result;
}

// The two arrays are parallel: picker item i selects languageValues[i], and render() maps the
// model's language back to an index. The item names are never translated.
const char* languageOptions[] = {"系统 / System", "中文", "English"};
const AppLanguage languageValues[] = {AppLanguage::system, AppLanguage::simplifiedChinese,
                                      AppLanguage::english};

}  // namespace

CompatibilityWindow::CompatibilityWindow(ComponentModel& model,
                                         dravik::platform::BundleLocation& bundle,
                                         dravik::platform::Workspace& workspace,
                                         dravik::platform::ServiceManagement& serviceManagement,
                                         QWidget* parent)
    : QWidget(parent), model_(model), bundle_(bundle) {
  // The window title is the one page text not passed through text(), so it is the same in every
  // language.
  setWindowTitle("Quellan Compatibility");
  // The body font is read once here and serves as the base for every scaled text style.
  const QFont body = font();

  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
  page->setSpacing(kSpacing);
  page->setAlignment(Qt::AlignTop);

  // Header.
  auto* header = new QHBoxLayout;
  header->setSpacing(kHeaderSpacing);
  symbol_ = new QLabel(this);
  symbol_->setObjectName("symbol");
  // The header symbol is drawn once, at the screen's device pixel ratio; unlike the status icon,
  // render() never changes it.
  symbol_->setPixmap(symbolPixmap("moon.zzz.fill", kHeaderSymbolSize, devicePixelRatioF()));
  header->addWidget(symbol_, 0, Qt::AlignVCenter);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(kTitleSpacing);
  title_ = plainLabel(this, "title");
  title_->setFont(scaledFont(body, 1.35, QFont::DemiBold));
  subtitle_ = plainLabel(this, "subtitle");
  makeSecondary(subtitle_);
  titles->addWidget(title_);
  titles->addWidget(subtitle_);
  header->addLayout(titles);
  header->addStretch(1);
  languagePicker_ = new QComboBox(this);
  languagePicker_->setObjectName("languagePicker");
  languagePicker_->setAccessibleName("Language");
  languagePicker_->setFixedWidth(kPickerWidth);
  // Items are added in languageOptions order, so their indexes match languageValues.
  for (const char* option : languageOptions) languagePicker_->addItem(QString::fromUtf8(option));
  header->addWidget(languagePicker_, 0, Qt::AlignVCenter);
  page->addLayout(header);

  explanation_ = wrappingLabel(this, "explanation");
  explanation_->setFont(scaledFont(body, 0.95));
  page->addWidget(explanation_);

  // Status box.
  statusBox_ = new QGroupBox(this);
  statusBox_->setObjectName("statusBox");
  auto* status = new QVBoxLayout(statusBox_);
  status->setContentsMargins(kStatusPadding, kStatusPadding, kStatusPadding, kStatusPadding);
  status->setSpacing(kStatusSpacing);
  auto* statusLabel = new QHBoxLayout;
  statusIcon_ = new QLabel(statusBox_);
  statusIcon_->setObjectName("statusIcon");
  statusLine_ = wrappingLabel(statusBox_, "statusLine");
  statusLabel->addWidget(statusIcon_, 0, Qt::AlignTop);
  statusLabel->addWidget(statusLine_, 1);
  status->addLayout(statusLabel);
  message_ = wrappingLabel(statusBox_, "message");
  message_->setFont(scaledFont(body, 0.95));
  // Selectable, so a long error description can be copied.
  message_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  makeSecondary(message_);
  status->addWidget(message_);
  page->addWidget(statusBox_);

  // Button row.
  buttonRow_ = new QWidget(this);
  buttonRow_->setObjectName("buttonRow");
  auto* row = new QHBoxLayout(buttonRow_);
  row->setContentsMargins(0, 0, 0, 0);
  openApplicationsButton_ = button(buttonRow_, "openApplicationsButton", false);
  installButton_ = button(buttonRow_, "installButton", true);
  openSettingsButton_ = button(buttonRow_, "openSettingsButton", true);
  refreshButton_ = button(buttonRow_, "refreshButton", false);
  removeButton_ = button(buttonRow_, "removeButton", false);
  row->addWidget(openApplicationsButton_);
  row->addWidget(installButton_);
  row->addWidget(openSettingsButton_);
  row->addWidget(refreshButton_);
  // The stretch pushes the remove button to the right edge, apart from the other buttons.
  row->addStretch(1);
  row->addWidget(removeButton_);
  page->addWidget(buttonRow_);

  closingNote_ = wrappingLabel(this, "closingNote");
  closingNote_->setFont(scaledFont(body, 0.85));
  makeSecondary(closingNote_);
  page->addWidget(closingNote_);

  // workspace and serviceManagement are captured by reference, so they must outlive the window;
  // the model and bundle are reached through members.
  connect(openApplicationsButton_, &QPushButton::clicked, this,
          [&workspace] { workspace.openFolder("/Applications"); });
  connect(installButton_, &QPushButton::clicked, this, [this] { model_.install(); });
  connect(openSettingsButton_, &QPushButton::clicked, this,
          [&serviceManagement] { serviceManagement.openSystemSettingsLoginItems(); });
  connect(refreshButton_, &QPushButton::clicked, this, [this] { model_.refresh(); });
  connect(removeButton_, &QPushButton::clicked, this, [this] { model_.remove(); });
  // activated is emitted only for user choices, not for setCurrentIndex in render(), so showing
  // the current language does not loop back into setLanguage.
  connect(languagePicker_, &QComboBox::activated, this,
          [this](int index) { model_.setLanguage(languageValues[index]); });

  // Any field change triggers a full render, whichever field it is; the id is kept so the
  // destructor can detach the observer.
  observer_ = model_.observe([this](ComponentModel::Field) { render(); });
  // Fills every text once before any notification arrives.
  render();
}

// Without detaching, the model's next change would call render() on a destroyed window.
CompatibilityWindow::~CompatibilityWindow() { model_.unobserve(observer_); }

void CompatibilityWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Spontaneous show events come from the window system; only a show requested by the program
  // refreshes, so the daemon's state is read once per showing.
  if (!event->spontaneous()) model_.refresh();
}

QString CompatibilityWindow::text(const std::string& chinese) const {
  // The Chinese text is the lookup key, and translate() maps it to the model's current language.
  return QString::fromStdString(translate(chinese, model_.language()));
}

// A button reads a single "&" as the mark of its keyboard shortcut; doubled, it is drawn as
// itself and makes none ("Restore sleep & remove service" must not fire on Alt+Space).
QString CompatibilityWindow::buttonText(const std::string& chinese) const {
  return text(chinese).replace('&', "&&");
}

void CompatibilityWindow::render() {
  // Syncs the picker from the model, so a language set elsewhere shows here too; 3 is the number
  // of entries in languageValues.
  for (int i = 0; i < 3; ++i) {
    if (languageValues[i] == model_.language()) languagePicker_->setCurrentIndex(i);
  }
  title_->setText(text("Quellan兼容组件"));
  subtitle_->setText(text("让合盖运行更可靠"));
  explanation_->setText(
      text("免费组件，由你在 macOS "
           "中授权。仅在Quellan会话期间管理系统睡眠；开盖、退出或连接超时后恢复原设置。"));

  // The icon name is also stored as the "symbol" property, so it can be read back without
  // inspecting the pixmap.
  const char* icon = model_.ready() ? "checkmark.circle.fill" : "person.badge.key";
  statusIcon_->setProperty("symbol", icon);
  statusIcon_->setPixmap(symbolPixmap(icon, kStatusSymbolSize, devicePixelRatioF()));
  // Chosen in priority order: ready wins over any state, then enabled, then requiresApproval, and
  // every other state asks to install first. For example, enabled but not ready reads as
  // connecting.
  const char* line = model_.ready()                             ? "兼容组件已就绪"
                     : model_.state() == ServiceStatus::enabled ? "正在连接兼容服务…"
                     : model_.state() == ServiceStatus::requiresApproval
                         ? "请在系统设置中允许Quellan兼容组件"
                         : "请先安装并授权Quellan兼容组件";
  statusLine_->setText(text(line));
  message_->setText(text(model_.message()));
  // An empty message hides the label, and fitHeight then leaves no room for it.
  message_->setVisible(!model_.message().empty());

  // At most one action button: the first rule that applies.
  enum class Action { openApplications, install, openSettings, none };
  // For example: outside /Applications, the open-folder button shows even when not installed.
  // Inside and awaiting approval shows open-settings; inside and enabled shows no action button.
  Action action = !isDirectlyInApplications(bundle_.bundlePath())     ? Action::openApplications
                  : !model_.installed()                               ? Action::install
                  : model_.state() == ServiceStatus::requiresApproval ? Action::openSettings
                                                                      : Action::none;
  // Every title is set again on each render, so a language change reaches hidden buttons too.
  openApplicationsButton_->setText(buttonText("打开应用程序文件夹"));
  installButton_->setText(buttonText("安装兼容服务"));
  openSettingsButton_->setText(buttonText("打开系统设置"));
  refreshButton_->setText(buttonText("刷新状态"));
  removeButton_->setText(buttonText("恢复睡眠并移除服务"));
  openApplicationsButton_->setVisible(action == Action::openApplications);
  installButton_->setVisible(action == Action::install);
  openSettingsButton_->setVisible(action == Action::openSettings);
  // Refresh always shows and remove only while the service is enabled, independently of the single
  // action button.
  removeButton_->setVisible(model_.state() == ServiceStatus::enabled);
  // Disabling the row disables every button in it, so clicks made while busy reach no handler.
  buttonRow_->setEnabled(!model_.busy());

  closingNote_->setText(
      text("需要主动睡眠时，请先关闭Quellan。移除组件前，请先点“恢复睡眠并移除服务”。"));
  // Runs last, after all texts and visibilities are set, because the height depends on them.
  fitHeight();
}

// The width is the page's; the height follows the content at that width.
void CompatibilityWindow::fitHeight() {
  QLayout* page = layout();
  // activate() applies pending changes, such as new texts and hidden labels, so the measured
  // height reflects them.
  page->activate();
  // Wrapping labels give the layout a height-for-width, so the height is measured at kWidth;
  // otherwise the plain size hint is used.
  int height = page->hasHeightForWidth() ? page->totalHeightForWidth(kWidth)
                                         : page->totalSizeHint().height();
  // A fixed size stops the user from resizing, while each render may set a new height.
  setFixedSize(kWidth, height);
}

}  // namespace quellan
