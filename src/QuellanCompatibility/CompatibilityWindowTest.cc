/*
 * Drives CompatibilityWindow through fakes::CompanionStage, which builds the model, fake platform
 * objects and a window for a given situation, placement and language. Helpers find named children
 * and read button titles as drawn, checking along the way that no title carries a keyboard
 * shortcut. The tests cover the status line, icon, message and buttons in each situation, the
 * translated texts, resizing for long or empty messages, button actions, the busy row during
 * removal, Alt keys, plain-text labels and the refresh on showing. main runs everything on the
 * offscreen Qt platform, so no display is needed.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QKeySequence>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <string>
#include <vector>

#include "QuellanCompatibility/CompatibilityWindow.h"
#include "QuellanCompatibility/fakes/CompanionStage.h"

namespace quellan {
namespace {

using fakes::CompanionStage;
using fakes::Situation;

constexpr const char* kCheckmark = "checkmark.circle.fill";
constexpr const char* kPersonKey = "person.badge.key";

template <class T = QWidget>
T* child(CompanionStage& stage, const char* name) {
  T* found = stage.window->findChild<T*>(name);
  // A missing child is reported by name as a failure, and the null pointer is still returned.
  EXPECT_NE(found, nullptr) << name;
  return found;
}

QString label(CompanionStage& stage, const char* name) {
  return child<QLabel>(stage, name)->text();
}

// A button's title as it is drawn: a doubled "&" shows as one, a single "&" is not drawn
// (it marks the shortcut key).
std::string drawn(const QString& title) {
  std::string result;
  const std::string text = title.toStdString();
  // For example, "A && B" is drawn as "A & B", "&Save" as "Save", and a trailing single "&" is
  // dropped.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      result += text[i];
    } else if (i + 1 < text.size() && text[i + 1] == '&') {
      result += '&';
      ++i;
    }
  }
  return result;
}

// The buttons of the row that are shown, by their titles as drawn, left to right. No button
// may carry a keyboard shortcut.
std::vector<std::string> shownButtons(CompanionStage& stage) {
  std::vector<std::string> titles;
  // Listed in the row's left-to-right order, so the result follows the layout.
  for (const char* name : {"openApplicationsButton", "installButton", "openSettingsButton",
                           "refreshButton", "removeButton"}) {
    auto* button = child<QPushButton>(stage, name);
    // mnemonic() returns the Alt shortcut a title would create; an empty result means every "&" in
    // the title is doubled or absent.
    EXPECT_TRUE(QKeySequence::mnemonic(button->text()).isEmpty())
        << name << ": " << button->text().toStdString();
    // isHidden reflects setVisible(false) on the button itself, whether or not its ancestors are
    // showing.
    if (!button->isHidden()) titles.push_back(drawn(button->text()));
  }
  return titles;
}

TEST(CompatibilityWindow, ShowsEachSituationInBothLanguagesInsideAndOutsideApplications) {
  struct Row {
    Situation situation;
    const char* statusLine;
    const char* icon;
    const char* action;  // the action button inside /Applications, or nullptr
    bool remove;
    const char* message;  // "" when the message is hidden
  };
  // Each row gives the expected state for one situation with the app inside /Applications; outside
  // it, the action column is replaced by the open-folder button.
  const Row rows[] = {
      {Situation::notInstalled, "请先安装并授权Quellan兼容组件", kPersonKey, "安装兼容服务", false,
       ""},
      {Situation::notFound, "请先安装并授权Quellan兼容组件", kPersonKey, "安装兼容服务", false, ""},
      {Situation::awaitingApproval, "请在系统设置中允许Quellan兼容组件", kPersonKey, "打开系统设置",
       false, ""},
      {Situation::connecting, "正在连接兼容服务…", kPersonKey, nullptr, true, ""},
      {Situation::restorePending, "正在连接兼容服务…", kPersonKey, nullptr, true,
       "兼容组件正在恢复睡眠，请保持开盖"},
      {Situation::statusFailed, "正在连接兼容服务…", kPersonKey, nullptr, true,
       "兼容组件响应超时，请保持开盖并检查组件"},
      {Situation::ready, "兼容组件已就绪", kCheckmark, nullptr, true, "兼容组件已就绪"},
  };
  for (AppLanguage language : {AppLanguage::simplifiedChinese, AppLanguage::english}) {
    for (bool inside : {true, false}) {
      for (const auto& row : rows) {
        CompanionStage stage(row.situation, inside, language);
        // Expected texts are the Chinese keys passed through translate(), the same path the window
        // uses, so one table serves both languages.
        auto shown = [&](const std::string& chinese) { return translate(chinese, language); };
        SCOPED_TRACE(std::string(fakes::situationName(row.situation)) +
                     (inside ? " inside" : " outside") +
                     (language == AppLanguage::english ? " en" : " zh"));

        EXPECT_EQ(label(stage, "statusLine").toStdString(), shown(row.statusLine));
        EXPECT_EQ(child(stage, "statusIcon")->property("symbol").toString().toStdString(),
                  row.icon);
        auto* message = child<QLabel>(stage, "message");
        // An empty expected message means the label must be hidden.
        EXPECT_EQ(message->isHidden(), std::string(row.message).empty());
        if (*row.message) {
          EXPECT_EQ(message->text().toStdString(), shown(row.message));
        }

        std::vector<std::string> expected;
        // Outside /Applications, the open-folder action takes the single action slot whatever the
        // situation.
        const char* action = inside ? row.action : "打开应用程序文件夹";
        if (action) expected.push_back(shown(action));
        // Refresh is expected in every situation, remove only where the row says so.
        expected.push_back(shown("刷新状态"));
        if (row.remove) expected.push_back(shown("恢复睡眠并移除服务"));
        EXPECT_EQ(shownButtons(stage), expected);
        EXPECT_TRUE(child(stage, "buttonRow")->isEnabled());
      }
    }
  }
}

TEST(CompatibilityWindow, EnglishTextsAreThePagesOwn) {
  CompanionStage stage(Situation::awaitingApproval, true, AppLanguage::english);
  // Pins the English strings themselves, which the table test checks only through translate().
  EXPECT_EQ(label(stage, "title"), "Quellan Compatibility");
  EXPECT_EQ(label(stage, "subtitle"), "Reliable closed-lid sessions");
  EXPECT_EQ(label(stage, "explanation"),
            "A free component approved by you in macOS. It manages system sleep during Quellan "
            "sessions and restores the original setting when you reopen the lid, quit, or the "
            "connection times out.");
  EXPECT_EQ(label(stage, "statusLine"), "Allow Quellan Compatibility in System Settings");
  EXPECT_EQ(shownButtons(stage), (std::vector<std::string>{"Open System Settings", "Refresh"}));
  EXPECT_EQ(label(stage, "closingNote"),
            "Turn Quellan off before choosing Sleep. Use Restore sleep & remove service before "
            "deleting this app.");
}

TEST(CompatibilityWindow, ChineseTextsAreTheKeysThemselves) {
  CompanionStage stage(Situation::ready, false, AppLanguage::simplifiedChinese);
  // In Chinese, the shown text equals the key passed to text().
  EXPECT_EQ(label(stage, "title"), "Quellan兼容组件");
  EXPECT_EQ(label(stage, "subtitle"), "让合盖运行更可靠");
  EXPECT_EQ(label(stage, "explanation"),
            "免费组件，由你在 macOS "
            "中授权。仅在Quellan会话期间管理系统睡眠；开盖、退出或连接超时后恢复原设置。");
  // Outside /Applications and ready: open-folder, refresh and remove.
  EXPECT_EQ(shownButtons(stage),
            (std::vector<std::string>{"打开应用程序文件夹", "刷新状态", "恢复睡眠并移除服务"}));
  EXPECT_EQ(label(stage, "closingNote"),
            "需要主动睡眠时，请先关闭Quellan。移除组件前，请先点“恢复睡眠并移除服务”。");
}

TEST(CompatibilityWindow, SwitchingToEnglishRerendersEverythingAtOnce) {
  CompanionStage stage(Situation::restorePending, true, AppLanguage::simplifiedChinese);
  auto* picker = child<QComboBox>(stage, "languagePicker");
  ASSERT_EQ(picker->count(), 3);
  EXPECT_EQ(picker->currentText(), "中文");
  picker->setCurrentIndex(2);
  // setCurrentIndex alone does not emit activated, so the test emits it to stand for a user's
  // choice.
  emit picker->activated(2);

  // One activation changes the model's language and, through the observer, every translated label
  // at once.
  EXPECT_EQ(stage.model->language(), AppLanguage::english);
  EXPECT_EQ(label(stage, "title"), "Quellan Compatibility");
  EXPECT_EQ(label(stage, "statusLine"), "Connecting to compatibility service…");
  EXPECT_EQ(label(stage, "message"), "Restoring sleep. Keep the lid open.");
  EXPECT_EQ(shownButtons(stage),
            (std::vector<std::string>{"Refresh", "Restore sleep & remove service"}));
  // The window title and the picker's items stay untranslated.
  EXPECT_EQ(stage.window->windowTitle(), "Quellan Compatibility");
  EXPECT_EQ(picker->itemText(0), "系统 / System");
  EXPECT_EQ(picker->itemText(1), "中文");
  EXPECT_EQ(picker->itemText(2), "English");
}

TEST(CompatibilityWindow, LongMessageWrapsAndThePageKeepsItsWidth) {
  CompanionStage stage(Situation::ready, true, AppLanguage::english);
  const int before = stage.window->height();
  std::string longMessage;
  // Thirty repetitions of a 45-character sentence give 1,350 characters, far too long for one line
  // at kWidth.
  for (int i = 0; i < 30; ++i) longMessage += "The platform could not complete the request. ";
  stage.services.registerError = longMessage;
  // The fake registration fails with that text and the status stays notRegistered, so install()
  // keeps the error as the message.
  stage.services.setStatus(CompanionStage::plist(), CompanionStage::ServiceStatus::notRegistered);
  stage.model->install();  // the refused registration leaves the long description
  ASSERT_EQ(stage.model->message(), longMessage);
  // The width stays at kWidth; only the height grows.
  EXPECT_EQ(stage.window->width(), CompatibilityWindow::kWidth);
  EXPECT_GT(stage.window->height(), before) << "the height follows the wrapped message";
  auto* message = child<QLabel>(stage, "message");
  EXPECT_TRUE(message->wordWrap());
  EXPECT_TRUE(message->textInteractionFlags() & Qt::TextSelectableByMouse);
}

TEST(CompatibilityWindow, EmptyMessageKeepsNoRoom) {
  // Both stages are English and inside /Applications with the same status line and buttons, so the
  // message is their only difference.
  CompanionStage stage(Situation::restorePending, true, AppLanguage::english);
  const int withMessage = stage.window->height();
  CompanionStage empty(Situation::connecting, true, AppLanguage::english);
  EXPECT_TRUE(child<QLabel>(empty, "message")->isHidden());
  EXPECT_LT(empty.window->height(), withMessage);
}

TEST(CompatibilityWindow, ButtonsActOnTheModelAndThePlatform) {
  // Outside /Applications the only action is opening the folder, and clicking it must not try to
  // register.
  CompanionStage outside(Situation::notInstalled, false, AppLanguage::english);
  child<QPushButton>(outside, "openApplicationsButton")->click();
  EXPECT_EQ(outside.workspace.opened, std::vector<std::string>{"/Applications"});
  EXPECT_EQ(outside.services.registerCalls, 0);

  CompanionStage notInstalled(Situation::notInstalled, true, AppLanguage::english);
  child<QPushButton>(notInstalled, "installButton")->click();
  // One registration; the fake then reports approval pending, so the window switches to the
  // open-settings action.
  EXPECT_EQ(notInstalled.services.registerCalls, 1);
  EXPECT_EQ(shownButtons(notInstalled),
            (std::vector<std::string>{"Open System Settings", "Refresh"}));
  EXPECT_EQ(label(notInstalled, "message"), "Allow Quellan Compatibility in System Settings");

  child<QPushButton>(notInstalled, "openSettingsButton")->click();
  EXPECT_EQ(notInstalled.services.settingsOpened, 1);

  // Earlier steps also read the status, so the check compares against a baseline taken just before
  // the click.
  const int statusCalls = notInstalled.services.statusCalls;
  child<QPushButton>(notInstalled, "refreshButton")->click();
  EXPECT_EQ(notInstalled.services.statusCalls, statusCalls + 1);
}

TEST(CompatibilityWindow, ProminentButtonsAreInstallAndOpenSettings) {
  CompanionStage stage(Situation::ready, true, AppLanguage::english);
  // Only the two primary actions carry the prominent property.
  for (const char* name : {"installButton", "openSettingsButton"})
    EXPECT_TRUE(child(stage, name)->property("prominent").toBool()) << name;
  for (const char* name : {"openApplicationsButton", "refreshButton", "removeButton"})
    EXPECT_FALSE(child(stage, name)->property("prominent").toBool()) << name;
}

TEST(CompatibilityWindow, NoButtonReactsWhileRemovingAndTheRowFollowsTheOutcome) {
  CompanionStage stage(Situation::ready, true, AppLanguage::english);
  // Removal waits on the fake connector, so the model stays busy until the test answers.
  child<QPushButton>(stage, "removeButton")->click();
  ASSERT_TRUE(stage.model->busy());
  EXPECT_FALSE(child(stage, "buttonRow")->isEnabled());
  for (const char* name : {"refreshButton", "removeButton"})
    EXPECT_FALSE(child(stage, name)->isEnabled()) << name;
  // The picker sits outside the button row, so it stays usable while busy.
  EXPECT_TRUE(child(stage, "languagePicker")->isEnabled());

  child<QPushButton>(stage, "removeButton")->click();
  child<QPushButton>(stage, "refreshButton")->click();
  // status comes from the refresh on showing and prepareForRemoval from the first click; the
  // clicks on the disabled row add nothing.
  EXPECT_EQ(stage.connector.operations, (std::vector<std::string>{"status", "prepareForRemoval"}))
      << "a disabled row starts nothing";

  // Completes the removal step by step: the daemon's answer, its delivery on the main queue, the
  // unregistration, and the queued result that refreshes the model.
  stage.connector.answerCommand({true, std::nullopt});
  stage.mainQueue.runAll();
  stage.services.completeUnregistration();
  stage.mainQueue.runAll();
  EXPECT_TRUE(child(stage, "buttonRow")->isEnabled());
  // After unregistration the service is not installed, so the window offers install again.
  EXPECT_EQ(label(stage, "statusLine"), "Install and approve Quellan Compatibility first");
  EXPECT_EQ(child(stage, "statusIcon")->property("symbol").toString(), kPersonKey);
  EXPECT_EQ(label(stage, "message"), "Sleep restored. You can remove the compatibility app.");
  EXPECT_EQ(shownButtons(stage), (std::vector<std::string>{"Install service", "Refresh"}));
}

// "Restore sleep & remove service" once made Alt+Space a shortcut for the removal.
TEST(CompatibilityWindow, NoKeyStartsTheRemoval) {
  CompanionStage stage(Situation::ready, true, AppLanguage::english);
  stage.window->activateWindow();
  // Keys reach only the active window, so the test waits until it is active.
  ASSERT_TRUE(QTest::qWaitForWindowActive(stage.window.get()));
  for (auto key : {Qt::Key_Space, Qt::Key_R, Qt::Key_Ampersand}) {
    // Alt with space, R and & covers the keys a single "&" in the removal title could turn into a
    // shortcut.
    QTest::keyClick(stage.window->windowHandle(), key, Qt::AltModifier);
    // A shortcut presses its button at once and clicks it a moment later.
    for (auto* button : stage.window->findChildren<QPushButton*>())
      EXPECT_FALSE(button->isDown()) << button->objectName().toStdString();
  }
  // Waits past the delayed click a shortcut would produce, then runs queued work, so any removal
  // started would appear in the connector's log.
  QTest::qWait(300);
  stage.mainQueue.runAll();
  EXPECT_EQ(stage.connector.operations, std::vector<std::string>{"status"});
}

// Labels never read their text as markup.
TEST(CompatibilityWindow, LabelsShowTheirTextLiterally) {
  CompanionStage stage(Situation::ready, true, AppLanguage::english);
  for (QLabel* label : stage.window->findChildren<QLabel*>()) {
    // Labels holding a pixmap, such as the header symbol and status icon, carry no text and are
    // skipped.
    if (label->pixmap().isNull()) {
      EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
    }
  }
}

TEST(CompatibilityWindow, ShowingThePageRefreshesOnce) {
  CompanionStage stage(Situation::connecting, true, AppLanguage::english);
  // Setting up the stage must leave exactly one status request.
  EXPECT_EQ(stage.connector.operations, std::vector<std::string>{"status"});
}

}  // namespace
}  // namespace quellan

int main(int argc, char** argv) {
  // Set before QApplication is created, because the platform plugin is chosen then; offscreen
  // needs no display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // A QApplication rather than a QCoreApplication, because the tests build widgets.
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
