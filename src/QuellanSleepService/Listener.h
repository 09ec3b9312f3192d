#pragma once
// Listener: decides for every incoming connection whether it comes from an accepted
// client (the non-root user at the console, running one of our signed client programs),
// pins an accepted connection to the exact code that was validated, and exports a fresh
// ServiceEndpoint on it.
//
// Every refusal leaves one line in the daemon's log, "refused a connection: uid U, pid P:
// <reason>", where the reason is one of: not the console user; not signed; signature
// check failed (status N); not an accepted client; unprotected process (<what was wrong:
// traced thread, other namespace, dumpable, foreign code, anonymous code, patched code,
// ...>); process gone; connection cap reached; judgement cap reached. Nothing is sent to the
// peer. Lines are limited per uid (kRefusalLinesPerWindow in each kRefusalWindowSeconds of
// daemon time) so that another local user cannot flood the system log; the first line
// logged for that uid after a window in which lines were dropped says how many.
//
// Threading: shouldAcceptNewConnection() runs on a judgement thread of the transport, one
// per new connection and several at once, never on the main queue nor on the thread that
// serves established connections (judging a peer reads and hashes its program); it touches
// no lease state (it only hands the shared lease and driver to the endpoint it makes). Its
// only state is the refusal log's per-uid counts, under their own lock. Nothing here is
// owned; all of it lives as long as the daemon.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "DravikSystem/Power.h"
#include "LocalService/ServiceListener.h"
#include "QuellanServiceAuth/ClientSignature.h"
#include "QuellanServiceCore/SleepLease.h"
#include "QuellanSleepService/DaemonServices.h"

namespace quellan {

class Listener : public dravik::platform::ServiceListenerDelegate {
 public:
  static constexpr int kRefusalLinesPerWindow = 5;
  static constexpr double kRefusalWindowSeconds = 60.0;

  Listener(SleepLease& controller, dravik::PowerDriver& power, const DaemonServices& services,
           const SleepServiceClientAuthentication& authentication);

  bool shouldAcceptNewConnection(dravik::platform::IncomingConnection& connection) override;
  void connectionRefusedUnjudged(uid_t uid, pid_t pid, const char* reason) override;

  // The reason logged for a refused signature check.
  static std::string refusalReason(const ClientSignatureError& error);

 private:
  void logRefusal(uid_t uid, pid_t pid, const std::string& reason);

  struct RefusalCount {
    double windowStart = 0;
    int lines = 0;
    std::uint64_t dropped = 0;
  };

  SleepLease& controller_;
  dravik::PowerDriver& power_;
  DaemonServices services_;
  const SleepServiceClientAuthentication& authentication_;
  std::mutex refusalsMutex_;
  std::map<uid_t, RefusalCount> refusals_;  // guarded by refusalsMutex_
};

}  // namespace quellan
