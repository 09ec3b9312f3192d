#include "QuellanSleepService/Listener.h"

#include <optional>

#include "CodeIdentity/CodeSigningStatus.h"
#include "CodeIdentity/GuestIntegrity.h"
#include "QuellanSleepService/ServiceEndpoint.h"

namespace quellan {
namespace {

// Uids remembered at most; past it, counts whose window has ended are forgotten.
constexpr std::size_t kMaxRememberedUids = 256;

}  // namespace

Listener::Listener(SleepLease& controller, dravik::PowerDriver& power,
                   const DaemonServices& services,
                   const SleepServiceClientAuthentication& authentication)
    : controller_(controller),
      power_(power),
      services_(services),
      authentication_(authentication) {}

std::string Listener::refusalReason(const ClientSignatureError& error) {
  namespace platform = dravik::platform;
  switch (error.kind()) {
    case ClientSignatureError::Kind::identity:
      return "not an accepted client";
    case ClientSignatureError::Kind::hash:
      return "signature check failed (no code directory hash)";
    case ClientSignatureError::Kind::security:
      break;
  }
  switch (error.status()) {
    case platform::kCodeSigningUnsigned:
      return "not signed";
    case platform::kCodeSigningGuestUnprotected:
      return std::string("unprotected process (") +
             platform::guestProblemName(platform::lastGuestProblem()) + ")";
    case platform::kCodeSigningProcessGone:
    case platform::kCodeSigningNoSuchProcess:
      return "process gone";
    default:
      return "signature check failed (status " + std::to_string(error.status()) + ")";
  }
}

bool Listener::shouldAcceptNewConnection(dravik::platform::IncomingConnection& connection) {
  // Root is refused even at the console; with nobody at the console the console uid is 0,
  // so everyone is refused.
  std::uint32_t uid = connection.effectiveUserIdentifier();
  if (uid == 0 || uid != services_.console.consoleUid()) {
    logRefusal(uid, connection.processIdentifier(), "not the console user");
    return false;
  }

  std::optional<ClientSignature> signature;
  std::shared_ptr<dravik::platform::Code> judged;
  try {
    // The pidfd names the very process on the socket, even if its pid is reused.
    signature = connection.pidfd() >= 0
                    ? authentication_.authenticatePidfd(connection.pidfd(), &judged)
                    : authentication_.authenticate(connection.processIdentifier());
  } catch (const ClientSignatureError& error) {
    // Read on this thread, right after the judgement that failed.
    logRefusal(uid, connection.processIdentifier(), refusalReason(error));
    return false;
  }

  // Pinned to the code just judged: its first check finds the process unchanged instead of
  // judging it whole again.
  if (judged) {
    connection.setCodeSigningRequirement(signature->connectionRequirement(), std::move(judged));
  } else {
    connection.setCodeSigningRequirement(signature->connectionRequirement());
  }
  auto endpoint = ServiceEndpoint::make(uid, controller_, power_, services_);
  connection.setExportedObject(endpoint);
  auto ended = [endpoint] { endpoint->disconnected(); };
  connection.setInvalidationHandler(ended);
  connection.setInterruptionHandler(ended);
  connection.resume();
  return true;
}

void Listener::connectionRefusedUnjudged(uid_t uid, pid_t pid, const char* reason) {
  logRefusal(uid, pid, reason);
}

void Listener::logRefusal(uid_t uid, pid_t pid, const std::string& reason) {
  const double now = services_.clock.now();
  std::string summary;
  {
    std::lock_guard lock(refusalsMutex_);
    if (refusals_.size() >= kMaxRememberedUids && refusals_.find(uid) == refusals_.end()) {
      for (auto it = refusals_.begin(); it != refusals_.end();) {
        const bool ended = now - it->second.windowStart >= kRefusalWindowSeconds;
        it = ended && it->second.dropped == 0 ? refusals_.erase(it) : std::next(it);
      }
      // Every remembered uid is still within its window: this one is not logged, and
      // nothing grows.
      if (refusals_.size() >= kMaxRememberedUids) return;
    }
    auto [it, added] = refusals_.try_emplace(uid);
    RefusalCount& count = it->second;
    if (added || now - count.windowStart >= kRefusalWindowSeconds) {
      if (count.dropped > 0) {
        summary = "dropped " + std::to_string(count.dropped) + " more refusal lines for uid " +
                  std::to_string(uid) + " in the last " +
                  std::to_string(static_cast<long>(now - count.windowStart)) + " s";
      }
      count = RefusalCount{now, 0, 0};
    }
    if (count.lines >= kRefusalLinesPerWindow) {
      ++count.dropped;
      return;
    }
    ++count.lines;
  }
  if (!summary.empty()) services_.logger.log(dravik::platform::LogLevel::kDefault, summary);
  services_.logger.log(dravik::platform::LogLevel::kDefault,
                       "refused a connection: uid " + std::to_string(uid) + ", pid " +
                           std::to_string(pid) + ": " + reason);
}

}  // namespace quellan
