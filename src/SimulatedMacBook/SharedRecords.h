#pragma once
// What users write into the simulated MacBook themselves: power assertions and service
// registrations. Each lives in a sticky, world-writable folder beside the root-owned state,
// one file per record, owned by the user that made it (only that user, or root, may replace
// or remove it). Readers open each file without following links, take only private regular
// files of bounded size, and learn the writer from the file's owner, never from its content,
// so no user can forge another's record nor reach the root state through these folders.
//
//   assertions/<id>        {"id", "properties", "renewedAt", "pid", "uid"}  (uid = owner)
//   registrations/<plist>  {"bundle", "program", "arguments", "token"}
//
// A registration's approval and running pid are root's to record, in the state's "services"
// section, tied to the registration file by its random token: removing the file (or
// replacing it with a new one) drops them.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "SimulatedMacBook/Machine.h"
#include "Platform/UniqueFd.h"

namespace dravik::platform::sim {

inline constexpr const char* kAssertionsDirectory = "assertions";
inline constexpr const char* kRegistrationsDirectory = "registrations";
inline constexpr std::size_t kMaxRecordBytes = 64 * 1024;

// The shared folder `name` of the state's directory, opened and checked (sticky, owned by
// root or the caller); absent when the machine has none.
std::optional<UniqueFd> openSharedFolder(int stateDirectory, const char* name);

// Every assertion whose file passes the checks; the others are skipped.
std::vector<Assertion> readSharedAssertions(int stateDirectory);
// One assertion file, when it exists and passes the checks (and belongs to `owner` when
// given).
std::optional<Assertion> readAssertionFile(int folder, const std::string& name,
                                           std::optional<uid_t> owner = std::nullopt);

// Replaces the state's "services" registrations with what the registration files and root's
// records say together (see above). Root's records without a token (made by root directly)
// stand on their own.
void mergeSharedRegistrations(Machine& machine, int stateDirectory);

// A fresh random token.
std::string newToken();

}  // namespace dravik::platform::sim
