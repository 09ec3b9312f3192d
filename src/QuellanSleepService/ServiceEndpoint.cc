#include "QuellanSleepService/ServiceEndpoint.h"

#include <exception>
#include <utility>

#include "QuellanServiceCore/ServiceFailure.h"

namespace quellan {

using dravik::platform::LogLevel;

std::shared_ptr<ServiceEndpoint> ServiceEndpoint::make(std::uint32_t uid, SleepLease& controller,
                                                       dravik::PowerDriver& power,
                                                       const DaemonServices& services) {
  return std::shared_ptr<ServiceEndpoint>(new ServiceEndpoint(uid, controller, power, services));
}

ServiceEndpoint::ServiceEndpoint(std::uint32_t uid, SleepLease& controller,
                                 dravik::PowerDriver& power, const DaemonServices& services)
    : id_(Uuid::random()), uid_(uid), controller_(controller), power_(power), services_(services) {}

namespace {

// A begin or renewal the endpoint refuses: the client gets the user-facing text, the log
// one English line naming the reading that refused it and the readings it was judged by.
class Refusal : public ServiceFailure {
 public:
  Refusal(std::string message, std::string logText)
      : ServiceFailure(std::move(message)), logText_(std::move(logText)) {}
  const std::string& logText() const { return logText_; }

 private:
  std::string logText_;
};

std::string refusalLogText(const char* operation, const dravik::SafetyRefusal& refusal,
                           const dravik::SafetyReadings& readings, std::uint32_t clientUid) {
  return std::string(operation) + " refused: " + refusal.reason + " (" +
         dravik::describeSafetyReadings(readings) + ", client uid " + std::to_string(clientUid) +
         ")";
}

EndingReason endingReason(dravik::SafetyCheck check) {
  switch (check) {
    case dravik::SafetyCheck::consoleUser:
      return EndingReason::kConsoleUser;
    case dravik::SafetyCheck::battery:
      return EndingReason::kBattery;
    case dravik::SafetyCheck::temperature:
      return EndingReason::kTemperature;
    case dravik::SafetyCheck::externalDisplays:
    case dravik::SafetyCheck::lid:  // a renewal does not read the lid
      break;
  }
  return EndingReason::kExternalDisplay;
}

}  // namespace

bool ServiceEndpoint::consoleUserMatches() {
  return uid_ != 0 && uid_ == services_.console.consoleUid();
}

dravik::SafetyReadings ServiceEndpoint::readings(bool withLid) {
  return dravik::readSafetyReadings(withLid ? &power_ : nullptr, services_.powerSources,
                                    services_.thermal, services_.displays, services_.console);
}

bool ServiceEndpoint::safe() { return !unsafeReading(); }

std::optional<EndingReason> ServiceEndpoint::unsafeReading() {
  if (!batterySafe(dravik::batteryReading(services_.powerSources))) return EndingReason::kBattery;
  if (!thermalStateSafe(services_.thermal.thermalState())) return EndingReason::kTemperature;
  try {
    if (dravik::externalDisplayCount(services_.displays) == 0) return std::nullopt;
  } catch (const std::exception&) {
  }
  return EndingReason::kExternalDisplay;
}

void ServiceEndpoint::postCounted(std::function<void()> work) {
  onMainQueue_.fetch_add(1, std::memory_order_relaxed);
  // Counted down once the work (its reply included) has run, or when it is dropped unrun.
  struct Done {
    explicit Done(std::shared_ptr<ServiceEndpoint> endpoint) : self(std::move(endpoint)) {}
    Done(const Done&) = delete;
    Done& operator=(const Done&) = delete;
    ~Done() { self->onMainQueue_.fetch_sub(1, std::memory_order_release); }
    const std::shared_ptr<ServiceEndpoint> self;
  };
  auto done = std::make_shared<Done>(shared_from_this());
  services_.mainQueue.post([done = std::move(done), work = std::move(work)] { work(); });
}

void ServiceEndpoint::perform(CommandReply reply, std::function<void()> operation) {
  postCounted(
      [self = shared_from_this(), reply = std::move(reply), operation = std::move(operation)] {
        std::string description;
        std::string logged;
        try {
          operation();
          reply(true, std::nullopt);
          return;
        } catch (const Refusal& refusal) {
          description = refusal.what();
          logged = refusal.logText();
        } catch (const SleepTakenOver& refusal) {
          description = refusal.what();
          // Which program, when the setting can tell: the user asks "which one?" next.
          if (!refusal.holders().empty()) {
            logged = "Begin refused: sleep kept on by another program: " + refusal.holders();
          }
        } catch (const std::exception& error) {
          description = error.what();
        } catch (...) {
          description = "unknown failure";
        }
        self->services_.logger.log(LogLevel::kError, "Service operation: %{public}s",
                                   logged.empty() ? description : logged);
        reply(false, description);
      });
}

void ServiceEndpoint::status(StatusReply reply) {
  // Nothing of this connection waits on the main queue: the state its last operation left
  // (or a later one) is published already, and is the answer the main queue would give now.
  // An operation under way on the main queue (a tick ending the session, another
  // connection's call) may already have shown its effects, the setting written back: then the
  // answer waits for it on the main queue, as any other would.
  if (onMainQueue_.load(std::memory_order_acquire) == 0) {
    const SleepLease::Published state = controller_.published();
    if (!state.underWay) {
      reply(CompatibilityService::version, state.active, state.recoveryPending);
      return;
    }
  }
  postCounted([self = shared_from_this(), reply = std::move(reply)] {
    reply(CompatibilityService::version, self->controller_.active(),
          self->controller_.recoveryPending());
  });
}

void ServiceEndpoint::beginSession(std::int64_t minutes, CommandReply reply) {
  perform(std::move(reply), [this, minutes] {
    // Console user, battery, temperature, external displays, then the lid: only a lid
    // known to be open will do; an unreadable lid counts as closed.
    const dravik::SafetyReadings taken = readings(true);
    if (const auto refusal = dravik::firstRefusal(taken, uid_)) {
      throw Refusal(kBeginRefusal, refusalLogText("Begin", *refusal, taken, uid_));
    }
    const double now = services_.clock.now();
    controller_.begin(id_, minutes, now, false);
    if (services_.endings) services_.endings->began(now, minutes);
    services_.logger.log(LogLevel::kDefault,
                         "Session began; original system sleep setting journaled");
  });
}

void ServiceEndpoint::renewSession(CommandReply reply) {
  perform(std::move(reply), [this] {
    // The lid is not consulted: renewing with the lid closed is the normal case.
    const dravik::SafetyReadings taken = readings(false);
    const std::optional<dravik::SafetyRefusal> refusal = dravik::firstRefusal(taken, uid_);
    if (!refusal) {
      const double now = services_.clock.now();
      // A session that ends here either ran out of time or found its setting changed.
      watchEnding(
          services_.endings, controller_, [&] { controller_.renew(id_, now); },
          [&] {
            return services_.endings->lapseReason(now).value_or(EndingReason::kSettingChanged);
          });
      if (services_.endings) services_.endings->renewed(now);
      return;
    }
    watchEnding(
        services_.endings, controller_, [&] { controller_.end(id_); },
        [&] { return endingReason(refusal->check); });
    throw Refusal(kRenewRefusal,
                  refusalLogText("Renewal", *refusal, taken, uid_) + "; the session has ended");
  });
}

void ServiceEndpoint::endSession(CommandReply reply) {
  perform(std::move(reply), [this] {
    watchEnding(
        services_.endings, controller_, [this] { controller_.end(id_); },
        [] { return EndingReason::kEndedByClient; });
  });
}

void ServiceEndpoint::prepareForRemoval(CommandReply reply) {
  perform(std::move(reply), [this] {
    // Removal ends whoever's session runs, so only the user at the console may ask for it:
    // a connection kept from before the console changed hands may not.
    if (!consoleUserMatches()) throw ServiceFailure(kRemovalRefusal);
    watchEnding(
        services_.endings, controller_, [this] { controller_.pauseAndRestore(); },
        [] { return EndingReason::kRemoval; });
  });
}

void ServiceEndpoint::disconnected() {
  services_.mainQueue.post([self = shared_from_this()] {
    try {
      watchEnding(
          self->services_.endings, self->controller_, [&self] { self->controller_.end(self->id_); },
          [] { return EndingReason::kClientDisconnected; });
    } catch (const std::exception& error) {
      self->services_.logger.log(LogLevel::kError, "Disconnect recovery pending: %{public}s",
                                 error.what());
    }
  });
}

}  // namespace quellan
