/*
 * Implements the simulated power-assertion calls on files in the machine's assertions folder, one
 * per assertion, named by its decimal id. create, setProperty and release each open a Place, which
 * is a fresh read of the machine state plus a descriptor for the folder. They check the matching
 * fault code first and then work on files by name. Lapsing is judged against the simulated
 * continuous clock at the moment of each call, and ownAssertion deletes any lapsed file of this
 * user it meets. Exceptions derived from std::exception become kReturnError, or false in exists.
 */
#include "SimulatedMacBook/SimPowerAssertions.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include "SimulatedMacBook/SecureFiles.h"
#include "SimulatedMacBook/SharedRecords.h"

namespace dravik::platform::sim {
namespace {

// Any alternative other than a string counts as a number, so "TimeoutSeconds" passes both as an
// int64 and as a double.
bool isNumber(const AssertionValue& value) { return !std::holds_alternative<std::string>(value); }

// An assertion for which lapseAfter gives nothing never lapses. The 1e-9 slack lets a clock that
// reached renewedAt plus the timeout count as lapsed despite rounding: renewed at 0 with 30 s, an
// advance of 29.9 then 0.1 may sum just under 30.0 and still lapses.
bool lapsed(const Assertion& assertion, double now) {
  auto after = lapseAfter(assertion);
  return after && now + 1e-9 >= assertion.renewedAt + *after;
}

// The machine (for its faults and clock) and its assertions folder.
struct Place {
  Machine machine;
  UniqueFd folder;
};

// The folder is opened relative to the machine's directory descriptor. A missing folder throws, so
// the callers' catch turns it into kReturnError.
Place open(const MachineState& state) {
  UniqueFd directory = state.openDirectory();
  Place place;
  place.machine = state.read();
  auto folder = openSharedFolder(directory.get(), kAssertionsDirectory);
  if (!folder) throw std::runtime_error("the machine has no assertions folder");
  place.folder = std::move(*folder);
  return place;
}

// This user's live assertion `id`; a lapsed one is removed on the way.
std::optional<Assertion> ownAssertion(const Place& place, std::uint32_t id) {
  const std::string name = std::to_string(id);
  // Passing this process's effective uid keeps another user's file with the same id from being
  // returned, so callers report kReturnNotFound for it.
  auto assertion = readAssertionFile(place.folder.get(), name, ::geteuid());
  if (!assertion) return std::nullopt;
  if (lapsed(*assertion, continuousNow(place.machine))) {
    ::unlinkat(place.folder.get(), name.c_str(), 0);
    return std::nullopt;
  }
  return assertion;
}

}  // namespace

SimPowerAssertions::SimPowerAssertions() = default;
SimPowerAssertions::SimPowerAssertions(std::string root) : state_(std::move(root)) {}

// The arguments are checked before the machine is read, so a bad argument is reported even when
// the machine is unreadable or a fault is set.
std::int32_t SimPowerAssertions::create(const AssertionProperties& properties, std::uint32_t* id) {
  auto type = properties.find("AssertType");
  if (type == properties.end() || !std::holds_alternative<std::string>(type->second)) {
    return kReturnBadArgument;
  }
  auto timeout = properties.find("TimeoutSeconds");
  if (timeout != properties.end() && !isNumber(timeout->second)) return kReturnBadArgument;
  try {
    Place place = open(state_);
    if (place.machine.faults.assertionCreateReturns != 0) {
      return place.machine.faults.assertionCreateReturns;
    }
    // The new id is one past the highest numeric file name in the folder. For example, with files
    // 1 and 4 present, next becomes 2 and then 5.
    std::uint32_t next = 1;
    forEachEntry(place.folder.get(), [&](const std::string& name) {
      // Only names of 1 to 10 decimal digits count as ids; dotfiles and other names are ignored.
      // Ten digits keep stoull in range, and values of 0xffffffff or more are skipped so next
      // cannot wrap here.
      if (name.empty() || name.size() > 10 ||
          name.find_first_not_of("0123456789") != std::string::npos) {
        return;
      }
      const unsigned long long taken = std::stoull(name);
      if (taken >= next && taken < 0xffffffffULL) next = static_cast<std::uint32_t>(taken + 1);
    });
    Assertion assertion;
    assertion.properties = properties;
    assertion.renewedAt = continuousNow(place.machine);
    assertion.pid = ::getpid();
    assertion.uid = ::geteuid();
    // Another process may take the same id first: the exclusive link decides.
    for (int attempt = 0; attempt < 1000; ++attempt, ++next) {
      // next wraps to 0 only after 0xffffffff, and 0 is never handed out as an id.
      if (next == 0) next = 1;
      assertion.id = next;
      // A false result moves on to the next id. *id is written only on success, so on every
      // failure it keeps the caller's value.
      if (createFileAt(place.folder.get(), std::to_string(next),
                       assertionToJson(assertion).dump() + "\n", 0644)) {
        *id = next;
        return 0;
      }
    }
  } catch (const std::exception&) {
  }
  return kReturnError;
}

std::int32_t SimPowerAssertions::setProperty(std::uint32_t id, const std::string& key,
                                             const AssertionValue& value) {
  if (key == "TimeoutSeconds" && !isNumber(value)) return kReturnBadArgument;
  try {
    Place place = open(state_);
    if (place.machine.faults.assertionSetPropertyReturns != 0) {
      return place.machine.faults.assertionSetPropertyReturns;
    }
    auto assertion = ownAssertion(place, id);
    if (!assertion) return kReturnNotFound;
    assertion->properties[key] = value;
    // Only a new "TimeoutSeconds" renews the assertion. Setting other keys leaves renewedAt alone
    // and so does not postpone the lapse.
    if (key == "TimeoutSeconds") assertion->renewedAt = continuousNow(place.machine);
    // The folder is sticky: the rename can replace only our own file.
    replaceFileAt(place.folder.get(), std::to_string(id), assertionToJson(*assertion).dump() + "\n",
                  0644);
    return 0;
  } catch (const std::exception&) {
    return kReturnError;
  }
}

std::int32_t SimPowerAssertions::release(std::uint32_t id) {
  try {
    Place place = open(state_);
    if (place.machine.faults.assertionReleaseReturns != 0) {
      return place.machine.faults.assertionReleaseReturns;
    }
    // Another user's, unknown or lapsed id stops here as not found. A failed unlink below, such as
    // for a file removed since this check, is also reported as not found.
    if (!ownAssertion(place, id)) return kReturnNotFound;
    if (::unlinkat(place.folder.get(), std::to_string(id).c_str(), 0) != 0) return kReturnNotFound;
    return 0;
  } catch (const std::exception&) {
    return kReturnError;
  }
}

// No fault is consulted and no uid is passed, unlike in the other three calls.
bool SimPowerAssertions::exists(std::uint32_t id) {
  try {
    return findAssertion(state_.read(), id) != nullptr;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace dravik::platform::sim
