#pragma once
// Absolute platform paths ("/usr/bin/pmset", "/Library/...") are resolved inside the
// machine root named by DRAVIK_MACHINE; without it they stand as they are. This is the
// only place that reads the variable.
//
// It is also where a program learns which machine it runs on: the simulated MacBook when
// DRAVIK_MACHINE is set (and not empty), the Linux host otherwise (chooseHostBackend). A
// composition root makes that choice once, at its start, with useHostBackend(); the paths
// of the roles below then follow it. Code that never makes the choice (libraries under
// test, programs that run only on the simulator) keeps the machine root's paths.

#include <string>
#include <string_view>

namespace dravik::platform {

// The machine root ("" when DRAVIK_MACHINE is unset or empty).
std::string machineRoot();
// `absolutePath` (which must start with '/') inside the machine root.
std::string machinePath(std::string_view absolutePath);

enum class HostBackend { kSimulatedMacBook, kLinux };

// The backend the environment names: kSimulatedMacBook when DRAVIK_MACHINE is set and not
// empty, else kLinux.
HostBackend chooseHostBackend();
// Makes `backend` this process's backend (a composition root calls it once, before it
// builds anything; not thread-safe against the readers below).
void useHostBackend(HostBackend backend);
// This process's backend; kSimulatedMacBook until useHostBackend() says otherwise.
HostBackend hostBackend();

// The root below which the Linux host's paths lie: "" for "/", the default. Test hook: the
// environment variable DRAVIK_LINUX_ROOT moves it (read with secure_getenv, so a program
// started with raised privileges ignores it); trailing slashes are dropped.
std::string linuxRoot();
// `absolutePath` (which must start with '/') below linuxRoot().
std::string linuxPath(std::string_view absolutePath);

// The Linux host's fixed places, below linuxRoot(). The socket directory is root's and
// 0755 (users connect) and also holds the daemon's lifetime lock: it is the service's
// runtime directory, the one place besides the journal directory its unit lets it write
// (packaging/dravik-sleep-service.service). The journal directory is root's and 0700; the
// trust anchor is a package's file.
inline constexpr const char* kLinuxSocketDirectory = "/run/dravik";
inline constexpr const char* kLinuxDaemonLockPath = "/run/dravik/daemon.lock";
inline constexpr const char* kLinuxJournalDirectory = "/var/lib/dravik";
inline constexpr const char* kLinuxTrustedAnchorPath = "/usr/share/dravik/anchor.pub";
// Test builds only: the file that arms the daemon's crash points.
inline constexpr const char* kLinuxCrashPointsPath = "/var/lib/dravik-daemon-crash-at";

}  // namespace dravik::platform
