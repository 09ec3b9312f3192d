#pragma once
// dravik-session's logic: one command against the sleep service daemon, its outcome printed
// in the user's language.
//
// A closed-lid session runs through these states:
//
//   beginning ──ok──> waiting ──timer──> renewing ──ok──> waiting ...
//       │                │                  │
//       │ failed         │ stop()           │ failed: the daemon (or the dropped
//       v                v                  v         connection) ended the session
//     done(1)         ending ──ok──> done(0)        done(1)
//                        └──failed──> done(1)
//
// stop() while a begin or a renewal is outstanding is remembered and acted on when its
// result arrives; the session is then ended instead of renewed. A renewal limit ends the
// session the same way once it is reached. Failures are shown as the daemon's or the
// client's own text translated through AppText; nothing else is made up for them.
//
// Each session's start and end go to the event recorder (the per-user event log), one
// line each, with the reply that decided it kept in Chinese as it travelled:
//   "Session began; time limit: <minutes> minutes"
//   "Session not begun; reply: <text>"
//   "Session ended; <renewal refused|end requested|end failed>; reply: <ok|text>"
//
// Threading: main queue only. Every object handed in is not owned and must outlive the
// tool; the tool must outlive every call it started (until `finished` has run).

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "DravikCore/Localization.h"
#include "DravikSystem/CompatibilityClient.h"
#include "DravikSystem/SafetyReadings.h"
#include "Platform/MainQueue.h"
#include "Platform/PreferredLanguages.h"

namespace dravik {

// The renewal clock: runs work on the main queue once, after a delay, in real time.
class RenewalTimer {
 public:
  RenewalTimer() = default;
  RenewalTimer(const RenewalTimer&) = delete;
  RenewalTimer& operator=(const RenewalTimer&) = delete;
  virtual ~RenewalTimer() = default;

  // Replaces any work still waiting.
  virtual void start(double seconds, std::function<void()> work) = 0;
  // Drops the waiting work. Work already due may still run; the tool ignores it.
  virtual void cancel() = 0;
};

// What `status` shows besides the daemon's answer: the readings the daemon judges a begin
// by (lid, battery, thermal state, external displays, console user), taken in this process
// through the same platform seams, and the check that would refuse a begin of `uid`.
struct ReadingsProbe {
  std::function<SafetyReadings()> read;
  std::uint32_t uid = 0;  // this process's user
};

struct BeginOptions {
  std::int64_t minutes = 0;               // passed to the daemon unchanged; 0 = no limit
  std::optional<std::uint64_t> renewals;  // end after this many successful renewals
  bool quietRenewals = false;             // print nothing for a successful renewal
};

class SessionTool {
 public:
  // Receives the process's exit status: 0 success, 1 failure. Posted to the main queue, so
  // it may tear the tool down.
  using Finished = std::function<void(int exitStatus)>;
  // Keeps one line of the session's history; never fails.
  using Recorder = std::function<void(const std::string& line)>;

  // `record` may be empty: nothing is recorded.
  SessionTool(CompatibilityClient& client, platform::MainQueue& mainQueue, RenewalTimer& timer,
              AppLanguage language, const platform::PreferredLanguages& preferred,
              std::ostream& out, Finished finished, Recorder record = {});
  SessionTool(const SessionTool&) = delete;
  SessionTool& operator=(const SessionTool&) = delete;

  // Adds the readings to what `status` prints. Before status() only.
  void showReadings(ReadingsProbe probe) { probe_ = std::move(probe); }

  // Each tool runs one command, once. `status` prints the daemon's answer, then (when a
  // probe was given) the readings and whether they would let a begin through; its exit
  // status is the daemon call's.
  void status();
  void begin(const BeginOptions& options);
  void end();
  void remove();

  // A stop signal: ends a running session. Ignored outside a session and while it ends.
  void stop();

 private:
  enum class State { idle, beginning, waiting, renewing, ending, done };

  void began(const Result<Done>& result);
  void renewNow();
  void renewed(const Result<Done>& result);
  void waitForRenewal();
  void sendEnd();
  void finish(int exitStatus);

  // The tool's own words, in the resolved language.
  std::string own(std::string_view english, std::string_view chinese) const;
  void say(const std::string& line);
  void sayFailure(const PowerError& error);
  void sayReadings();
  void record(const std::string& line);
  // The reply as it came, untranslated: "ok", or the failure's text.
  static std::string reply(const Result<Done>& result);

  CompatibilityClient& client_;
  platform::MainQueue& mainQueue_;
  RenewalTimer& timer_;
  AppText text_;
  AppLanguage language_;
  const platform::PreferredLanguages& preferred_;
  std::ostream& out_;
  Finished finished_;
  Recorder record_;
  ReadingsProbe probe_;

  State state_ = State::idle;
  BeginOptions options_;
  bool stopRequested_ = false;
  std::uint64_t renewals_ = 0;
};

}  // namespace dravik
