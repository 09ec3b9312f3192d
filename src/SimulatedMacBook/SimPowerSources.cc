/*
 * Answers copyInfo by reading the state file on each call and copying its providingType and
 * sources, either of which may be absent. An unreadable state or the powerSourcesAbsent fault
 * gives no info at all.
 */
#include "SimulatedMacBook/SimPowerSources.h"

#include <exception>
#include <utility>

namespace dravik::platform::sim {

SimPowerSources::SimPowerSources() = default;
SimPowerSources::SimPowerSources(std::string root) : state_(std::move(root)) {}

std::optional<PowerSourcesInfo> SimPowerSources::copyInfo() {
  try {
    Machine machine = state_.read();
    if (machine.faults.powerSourcesAbsent) return std::nullopt;
    return PowerSourcesInfo{machine.powerSources.providingType, machine.powerSources.sources};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace dravik::platform::sim
