/*
 * Turns absolute platform paths into paths under roots named by environment variables, and keeps
 * the process-wide backend choice that composition roots set once.
 */
#include "Platform/MachineRoot.h"

#include <atomic>
#include <cstdlib>

namespace dravik::platform {
namespace {

// Atomic, so a load on another thread sees a whole value; it holds kSimulatedMacBook until
// useHostBackend() stores another.
std::atomic<HostBackend> chosenBackend{HostBackend::kSimulatedMacBook};

// Stops at one character, so "/x//" becomes "/x" while "/" stays "/".
std::string withoutTrailingSlashes(std::string value) {
  while (value.size() > 1 && value.back() == '/') value.pop_back();
  return value;
}

}  // namespace

std::string machineRoot() {
  const char* root = std::getenv("DRAVIK_MACHINE");
  if (root == nullptr) return {};
  return withoutTrailingSlashes(root);
}

std::string machinePath(std::string_view absolutePath) {
  return machineRoot() + std::string(absolutePath);
}

HostBackend chooseHostBackend() {
  const char* machine = std::getenv("DRAVIK_MACHINE");
  // An empty DRAVIK_MACHINE counts as unset and picks kLinux.
  return machine != nullptr && *machine != '\0' ? HostBackend::kSimulatedMacBook
                                                : HostBackend::kLinux;
}

void useHostBackend(HostBackend backend) { chosenBackend.store(backend); }

HostBackend hostBackend() { return chosenBackend.load(); }

std::string linuxRoot() {
  const char* root = ::secure_getenv("DRAVIK_LINUX_ROOT");
  if (root == nullptr) return {};
  std::string value = withoutTrailingSlashes(root);
  // A root of "/" (or "//", trimmed to "/") becomes "", so linuxPath("/run") stays "/run" rather
  // than "//run".
  return value == "/" ? std::string() : value;
}

std::string linuxPath(std::string_view absolutePath) {
  return linuxRoot() + std::string(absolutePath);
}

}  // namespace dravik::platform
