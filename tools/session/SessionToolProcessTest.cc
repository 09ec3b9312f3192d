// The dravik-session program itself against a stand-in daemon served by this test process
// (signed as the daemon by the build) over the real transport: its wiring of the event
// loop, the renewal timer and the stop signals.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CodeIdentity/IdentityFiles.h"
#include "CodeIdentity/SodiumCodeSigning.h"
#include "LocalService/ServiceListener.h"
#include "QuellanServiceProtocol/ServiceProtocol.h"

namespace dravik {
namespace {

using quellan::CompatibilityService;
using quellan::QuellanSleepServiceProtocol;

// Generous: a renewal comes 5 s after the begin, and CI machines are slow.
constexpr auto kBound = std::chrono::seconds(30);

// Answers every command with ok and records what was asked.
class StandInDaemon : public QuellanSleepServiceProtocol {
 public:
  void status(StatusReply reply) override {
    record("status");
    // Gives the answer OneShotCommands expects: component ready, session running.
    reply(CompatibilityService::version, true, false);
  }
  void beginSession(std::int64_t minutes, CommandReply reply) override {
    record("beginSession " + std::to_string(minutes));
    reply(true, std::nullopt);
  }
  void renewSession(CommandReply reply) override {
    record("renewSession");
    reply(true, std::nullopt);
  }
  void endSession(CommandReply reply) override {
    record("endSession");
    reply(true, std::nullopt);
  }
  void prepareForRemoval(CommandReply reply) override {
    record("prepareForRemoval");
    // The only refusal, so remove's exit status 1 and the printing of the daemon's own text are
    // covered.
    reply(false, "兼容组件正在移除，请重新安装后再试");
  }

  // Returns a copy taken under the lock, since the daemon records calls while the test reads them.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

class AcceptEveryone : public platform::ServiceListenerDelegate {
 public:
  explicit AcceptEveryone(std::shared_ptr<StandInDaemon> daemon) : daemon_(std::move(daemon)) {}
  // Every connection gets the same daemon object, so calls from all sessions land in one list.
  bool shouldAcceptNewConnection(platform::IncomingConnection& connection) override {
    connection.setExportedObject(daemon_);
    connection.resume();
    return true;
  }

 private:
  std::shared_ptr<StandInDaemon> daemon_;
};

// A running dravik-session whose standard output is read line by line.
class Session {
 public:
  explicit Session(const std::vector<std::string>& arguments) {
    int out[2];
    // O_CLOEXEC keeps the pipe's original descriptors out of the executed program. The dup2 copy
    // on standard output does not carry the flag.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    std::vector<std::string> argv{DRAVIK_SESSION_PROGRAM};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    pid_ = ::fork();
    // Only the child runs this branch; _exit on a failed execv skips the test process's exit
    // handlers in the copy.
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      std::vector<char*> raw;
      for (auto& a : argv) raw.push_back(a.data());
      raw.push_back(nullptr);
      ::execv(raw[0], raw.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
  }
  ~Session() {
    // A child already reaped by wait() is left alone; any other is killed and reaped.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }

  // The next whole line of output; absent at the end of output or after kBound.
  std::optional<std::string> line() {
    // One deadline covers the whole call, however many reads it takes.
    auto deadline = std::chrono::steady_clock::now() + kBound;
    for (;;) {
      // Buffered whole lines go out first; a partial line waits for more output.
      if (auto newline = buffer_.find('\n'); newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      // A timeout, a poll error or time already spent all end the search with no line.
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) {
        return std::nullopt;
      }
      char chunk[512];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      // 0 means the child closed standard output, usually by exiting.
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  void signal(int number) {
    if (pid_ > 0) ::kill(pid_, number);
  }
  // The exit status; -1 when it did not exit normally.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Marks the child as reaped so the destructor does not kill it.
    status_ = status;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::optional<int> status_;
};

class SessionToolProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tool insists on a daemon running as root, as the real one does.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    char pattern[] = "/tmp/dravik-session-XXXXXX";
    root_ = ::mkdtemp(pattern);
    ::setenv("DRAVIK_MACHINE", root_.c_str(), 1);
    // The tool is signed by the development anchor, this stand-in by the test anchor.
    platform::installAnchorPublicKeys({DRAVIK_DEV_ANCHOR_DIR, DRAVIK_TEST_ANCHOR_DIR}, root_);
    // The listener goes last, after the environment and keys it relies on are in place.
    listener_.emplace(CompatibilityService::name(), delegate_, signing_);
    listener_->resume();
  }
  void TearDown() override {
    // Reset before the directory is removed.
    listener_.reset();
    if (!root_.empty()) {
      ::unsetenv("DRAVIK_MACHINE");
      std::filesystem::remove_all(root_);
    }
  }

  std::string root_;
  // Declared before delegate_, which is built from it; member order sets the order they are
  // initialised in.
  std::shared_ptr<StandInDaemon> daemon_ = std::make_shared<StandInDaemon>();
  AcceptEveryone delegate_{daemon_};
  platform::SodiumCodeSigning signing_{DRAVIK_DEV_ANCHOR_DIR "/anchor.pub"};
  std::optional<platform::ServiceListener> listener_;
};

TEST_F(SessionToolProcessTest, BeginRenewsOnTheTimerThenEndsAfterTheRenewalLimit) {
  // Expects one renewal, then an end because the limit of 1 is reached; kBound leaves room for the
  // wait before the renewal.
  Session session({"--language", "en", "begin", "--minutes", "30", "--renewals", "1"});
  EXPECT_EQ(session.line(), "Closed-lid session began. Time limit: 30 minutes");
  EXPECT_EQ(session.line(), "Renewed (1)");
  EXPECT_EQ(session.line(), "Session ended. Normal sleep restored.");
  // No line means the child closed its output after the end line.
  EXPECT_EQ(session.line(), std::nullopt);
  EXPECT_EQ(session.wait(), 0);
  EXPECT_EQ(daemon_->calls(),
            (std::vector<std::string>{"beginSession 30", "renewSession", "endSession"}));
}

TEST_F(SessionToolProcessTest, TheSessionGoesToTheUsersEventLog) {
  // Set only around the child, so the log lands under root_, which TearDown removes.
  const std::string data = root_ + "/data";
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  {
    // With 0 renewals the end is sent right after the begin answer, with no timer.
    Session session({"--language", "en", "begin", "--minutes", "60", "--renewals", "0"});
    EXPECT_EQ(session.wait(), 0);
  }
  ::unsetenv("XDG_DATA_HOME");
  std::ifstream log(data + "/Dravik/events.log");
  std::vector<std::string> messages;
  for (std::string line; std::getline(log, line);) {
    // "<time> pid=<pid> <message>"
    const auto space = line.find(' ', line.find(" pid=") + 1);
    messages.push_back(space == std::string::npos ? line : line.substr(space + 1));
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"Session began; time limit: 60 minutes",
                                                "Session ended; end requested; reply: ok"}));
}

TEST_F(SessionToolProcessTest, StopSignalsEndTheSession) {
  // Each signal gets a fresh process; the daemon's list collects both sessions.
  for (int number : {SIGTERM, SIGINT}) {
    Session session({"--language", "zh-Hans", "begin"});
    EXPECT_EQ(session.line(), "合盖会话已开始。最长保持：直到开盖");
    // Sent after the begin line is read, so the session has begun, and the end comes with no
    // renewal in between.
    session.signal(number);
    EXPECT_EQ(session.line(), "会话已结束，恢复正常睡眠") << number;
    EXPECT_EQ(session.wait(), 0) << number;
  }
  EXPECT_EQ(daemon_->calls(), (std::vector<std::string>{"beginSession 0", "endSession",
                                                        "beginSession 0", "endSession"}));
}

TEST_F(SessionToolProcessTest, OneShotCommands) {
  {
    // Readings are not shown, because this program's status output is only the two daemon lines
    // checked here.
    Session session({"--language", "en", "status"});
    EXPECT_EQ(session.line(), "Compatibility component ready");
    EXPECT_EQ(session.line(), "Closed-lid session: running");
    EXPECT_EQ(session.wait(), 0);
  }
  {
    Session session({"--language", "en", "remove"});
    EXPECT_EQ(session.line(),
              "Compatibility service is being removed. Reinstall it before trying again.");
    // A daemon refusal is exit status 1.
    EXPECT_EQ(session.wait(), 1);
  }
  EXPECT_EQ(daemon_->calls(), (std::vector<std::string>{"status", "prepareForRemoval"}));
}

}  // namespace
}  // namespace dravik
