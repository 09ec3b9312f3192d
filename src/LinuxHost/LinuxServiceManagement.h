#pragma once
// Registration of the sleep service daemon on a Linux host: its systemd unit, enabled and
// started through systemd's D-Bus API, with polkit's administrator authentication standing
// in for the user's approval.
//
// The companion asks for one daemon by the name of its property list; here that name maps
// to one systemd unit (any other name is a daemon the platform cannot find). The states:
//
//   notFound          systemd does not know the unit file (GetUnitFileState fails), or
//                     systemd does not answer in time: nothing here can be installed then,
//                     and an attempt says why;
//   enabled           the unit file is "enabled" or "enabled-runtime";
//   requiresApproval  any other unit-file state, after this process's last registration
//                     was not authorised by polkit and no approval has been granted since;
//   notRegistered     any other unit-file state ("disabled", "masked", ...).
//
// registerService() never asks for a password: it checks the polkit action
// "org.freedesktop.systemd1.manage-unit-files" for this process without user interaction
// (root, or a policy that allows it outright, passes). Granted, it enables the unit
// (EnableUnitFiles), reloads systemd and starts the unit; otherwise the registration awaits
// approval and it throws. openSystemSettingsLoginItems() is the approval step: on a thread
// of its own it asks polkit again, now allowing the desktop's authentication agent to ask
// for an administrator's password, and when granted enables and starts the unit. The UI
// thread therefore never waits for a person, only for bounded bus calls.
//
// unregister() runs on a thread of its own: polkit (interactive), then DisableUnitFiles,
// StopUnit and Reload; its completion runs once, on that thread. authorizeUnregistering()
// asks polkit (interactive) on a thread of its own and changes nothing; a grant spares the
// next unregister() its own question.
//
// systemd checks polkit again itself for every call that changes a unit, for our bus name.
// The steps that may prompt (the approval step, removal) send those calls with the
// interactive-authorization flag, so that systemd's check can ask through the same agent
// when the earlier answer does not carry over (outside an active local session); without
// the flag systemd refuses with "Interactive authentication required".
//
// The memory of "awaiting approval" is this object's, shared by every DaemonService it
// makes, and lasts as long as the process. Bus calls are bounded: status() by
// kStatusTimeout, each systemd or polkit call by kManagerTimeout, an authentication that
// may prompt by kApprovalTimeout (a person types a password). A threaded step that is still
// running when this object goes keeps what it needs and ends on its own.

#include <chrono>
#include <memory>
#include <string>

#include "Platform/ServiceManagement.h"

namespace dravik::platform::linuxhost {

// The unit the package installs for the sleep service daemon.
inline constexpr const char* kSleepServiceUnit = "dravik-sleep-service.service";
// The polkit action systemd checks before it enables, disables, starts or stops a unit.
inline constexpr const char* kManageUnitFilesAction = "org.freedesktop.systemd1.manage-unit-files";

inline constexpr std::chrono::milliseconds kStatusTimeout{1000};
inline constexpr std::chrono::milliseconds kManagerTimeout{5000};
inline constexpr std::chrono::milliseconds kApprovalTimeout{120'000};

class LinuxServiceManagement : public ServiceManagement {
 public:
  // The daemon named `plistName` is the systemd unit `unit`.
  LinuxServiceManagement(std::string plistName, std::string unit);
  ~LinuxServiceManagement() override;

  std::unique_ptr<DaemonService> daemon(const std::string& plistName) override;
  // Asks polkit, letting it prompt, and enables and starts the unit once granted. Fire and
  // forget; a second call while one is still asking does nothing.
  void openSystemSettingsLoginItems() override;

  // Waits up to `limit` for the approval step started last to end; true when none runs.
  bool waitForApproval(std::chrono::milliseconds limit);

  struct Shared;

 private:
  std::string plistName_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace dravik::platform::linuxhost
