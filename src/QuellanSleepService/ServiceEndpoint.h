#pragma once
// ServiceEndpoint: what the daemon exports on one accepted client connection. It carries
// out the five protocol operations against the daemon's one SleepLease, as the owner
// `id` (fresh per connection), after checking that the client is the console user and
// that the machine is safe to keep awake with its lid closed.
//
// Threading: the operations and disconnected() may be called on any thread (the
// transport's); each moves its work to the main queue and returns at once. All lease
// changes, all platform reads and the commands' replies happen on the main queue. `status`
// is the exception: when no earlier operation of this endpoint is still waiting on the main
// queue and no operation of the lease is under way it is answered at once, on the calling
// thread, from the state the lease published when its last operation returned (so a reply
// never shows a state older than an earlier call's effect, nor older than a setting already
// written back); otherwise it waits its turn on the main queue like the others. Each
// operation's reply is called exactly once.
//
// Lifetime: held by its connection through shared_ptr; work posted to the main queue
// keeps it alive until it has run. The lease, the driver and the services are shared, not
// owned, and live as long as the daemon.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "DravikSystem/Power.h"
#include "DravikSystem/SafetyReadings.h"
#include "QuellanServiceCore/SleepLease.h"
#include "QuellanServiceCore/Uuid.h"
#include "QuellanServiceProtocol/ServiceProtocol.h"
#include "QuellanSleepService/DaemonServices.h"
#include "QuellanSleepService/SessionEndings.h"

namespace quellan {

class ServiceEndpoint : public QuellanSleepServiceProtocol,
                        public std::enable_shared_from_this<ServiceEndpoint> {
 public:
  static constexpr const char* kBeginRefusal = "请保持开盖，确认电量、温度和显示器状态后重试";
  static constexpr const char* kRenewRefusal = "电量、温度或用户状态改变，本次已结束";
  // prepareForRemoval from a client that is not (or no longer) the user at the console.
  static constexpr const char* kRemovalRefusal = "兼容服务需要 macOS 管理员授权";

  static std::shared_ptr<ServiceEndpoint> make(std::uint32_t uid, SleepLease& controller,
                                               dravik::PowerDriver& power,
                                               const DaemonServices& services);

  const Uuid& id() const { return id_; }
  std::uint32_t uid() const { return uid_; }

  void status(StatusReply reply) override;
  void beginSession(std::int64_t minutes, CommandReply reply) override;
  void renewSession(CommandReply reply) override;
  void endSession(CommandReply reply) override;
  void prepareForRemoval(CommandReply reply) override;

  // The connection ended: end this connection's session (if it owns one) on the main queue.
  void disconnected();

  // Battery, temperature and external displays allow a closed-lid session. Main queue only.
  bool safe();
  // The first of those readings that fails (battery, temperature, external displays, in
  // that order), or none when safe() holds. Main queue only.
  std::optional<EndingReason> unsafeReading();

 private:
  ServiceEndpoint(std::uint32_t uid, SleepLease& controller, dravik::PowerDriver& power,
                  const DaemonServices& services);

  // The client runs as the (non-root) user at the console. Main queue only.
  bool consoleUserMatches();
  // The console user, battery, thermal state, external displays and (when `withLid`) the
  // lid, each read once; a begin or renewal is judged by them and its refusal logged with
  // them. Main queue only.
  dravik::SafetyReadings readings(bool withLid);
  // Runs `operation` on the main queue and answers (true, none) or (false, description).
  void perform(CommandReply reply, std::function<void()> operation);
  // Posts `work` to the main queue, counted in onMainQueue_ until it has run.
  void postCounted(std::function<void()> work);

  const Uuid id_;
  const std::uint32_t uid_;
  SleepLease& controller_;
  dravik::PowerDriver& power_;
  DaemonServices services_;
  // Operations of this endpoint posted to the main queue and not yet run to their end.
  std::atomic<int> onMainQueue_{0};
};

}  // namespace quellan
