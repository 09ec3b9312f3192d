/*
 * Reads the records users leave in the shared folders beside the machine state and turns them into
 * assertions and service registrations. openSharedFolder opens one folder and checks it.
 * readRecord parses one file into a JSON object paired with the uid that owns the file.
 * readAssertionFile and readSharedAssertions build assertions from these. mergeSharedRegistrations
 * joins registration files with root's "services" records, keeping approval and pid only where
 * token and bundle still match. newToken makes the 32-hex-digit token that ties them together.
 */
#include "SimulatedMacBook/SharedRecords.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <system_error>

#include "SimulatedMacBook/Posix.h"
#include "SimulatedMacBook/SecureFiles.h"

namespace dravik::platform::sim {
namespace {

using nlohmann::json;

// Accepts one to ten ASCII digits, so "42" passes while "", "-1" and "12345678901" fail.
bool isDecimal(const std::string& name) {
  if (name.empty() || name.size() > 10) return false;
  for (char c : name) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Rejects empty names, anything starting with '.' (which covers ".", ".." and hidden files) and
// anything containing a slash.
bool isRecordName(const std::string& name) {
  return !name.empty() && name.front() != '.' && name.find('/') == std::string::npos;
}

// The record's JSON object, or absent for a file that fails the checks or does not parse.
std::optional<std::pair<json, uid_t>> readRecord(int folder, const std::string& name,
                                                 std::optional<uid_t> owner) {
  try {
    // Without an `owner`, kAnyOwner is passed; a file failing openCheckedFile's checks yields no
    // record.
    auto file = openCheckedFile(folder, name, kMaxRecordBytes, owner ? *owner : kAnyOwner);
    if (!file) return std::nullopt;
    // With exceptions turned off, bad JSON gives a discarded value instead of throwing.
    json record = json::parse(readCheckedFile(*file, name), nullptr, false);
    if (record.is_discarded() || !record.is_object()) return std::nullopt;
    // The owner comes from the file's stat data, never from its content.
    return std::make_pair(std::move(record), file->info.st_uid);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<UniqueFd> openSharedFolder(int stateDirectory, const char* name) {
  // With O_NOFOLLOW, a symbolic link in the folder's place makes openat fail instead of being
  // followed.
  UniqueFd folder(::openat(stateDirectory, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) {
    // Only a missing folder counts as absent; every other open error throws.
    if (errno == ENOENT) return std::nullopt;
    throwPosixError(std::string("open ") + name);
  }
  struct stat info {};
  if (::fstat(folder.get(), &info) != 0) throwPosixError(std::string("stat ") + name);
  // The checks run on the opened descriptor, so they concern the very folder later reads go
  // through.
  if (!S_ISDIR(info.st_mode) || (info.st_mode & S_ISVTX) == 0 || !trustedOwner(info.st_uid)) {
    throw std::system_error(EPERM, std::generic_category(),
                            std::string(name) + " is not a sticky folder of the machine's owner");
  }
  return folder;
}

std::optional<Assertion> readAssertionFile(int folder, const std::string& name,
                                           std::optional<uid_t> owner) {
  // Only decimal names are read, so the name can be compared with the record's id below.
  if (!isDecimal(name)) return std::nullopt;
  auto record = readRecord(folder, name, owner);
  if (!record) return std::nullopt;
  try {
    Assertion assertion = assertionFromJson(record->first);
    // The writer is the file's owner: a record claiming another user is refused.
    if (std::to_string(assertion.id) != name || assertion.uid != record->second) {
      return std::nullopt;
    }
    return assertion;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<Assertion> readSharedAssertions(int stateDirectory) {
  std::vector<Assertion> assertions;
  auto folder = openSharedFolder(stateDirectory, kAssertionsDirectory);
  if (!folder) return assertions;
  forEachEntry(folder->get(), [&](const std::string& name) {
    if (auto assertion = readAssertionFile(folder->get(), name)) {
      assertions.push_back(std::move(*assertion));
    }
  });
  // Directory order is unspecified, so results are sorted by id to give callers a stable order.
  std::sort(assertions.begin(), assertions.end(),
            [](const Assertion& a, const Assertion& b) { return a.id < b.id; });
  return assertions;
}

void mergeSharedRegistrations(Machine& machine, int stateDirectory) {
  auto folder = openSharedFolder(stateDirectory, kRegistrationsDirectory);
  auto section = machine.sections.find("services");
  const bool hasSection = section != machine.sections.end() && section->is_object();
  json recorded =
      hasSection && section->contains("registrations") && section->at("registrations").is_object()
          ? section->at("registrations")
          : json::object();
  json merged = json::object();
  for (const auto& [plist, record] : recorded.items()) {
    // Only root's entries without a token carry over unchanged; entries with one are rebuilt from
    // their files, so an entry whose file is gone disappears.
    if (record.is_object() && !record.contains("token")) merged[plist] = record;
  }
  if (folder) {
    forEachEntry(folder->get(), [&](const std::string& plist) {
      // A file cannot displace a token-less entry of the same name.
      if (!isRecordName(plist) || merged.contains(plist)) return;
      auto file = readRecord(folder->get(), plist, std::nullopt);
      if (!file) return;
      const json& shared = file->first;
      if (!shared.contains("bundle") || !shared["bundle"].is_string() ||
          !shared.contains("program") || !shared["program"].is_string() ||
          !shared.contains("token") || !shared["token"].is_string()) {
        return;
      }
      // Every rebuilt entry starts unapproved with no arguments and records the file's owning uid.
      json entry = {{"bundle", shared["bundle"]}, {"program", shared["program"]},
                    {"arguments", json::array()}, {"approved", false},
                    {"token", shared["token"]},   {"owner", file->second}};
      if (shared.contains("arguments") && shared["arguments"].is_array()) {
        for (const auto& argument : shared["arguments"]) {
          // Arguments that are not strings are dropped one by one instead of rejecting the file.
          if (argument.is_string()) entry["arguments"].push_back(argument);
        }
      }
      // Root's approval and pid hold for this very registration only.
      if (auto mine = recorded.find(plist); mine != recorded.end() && mine->is_object() &&
                                            mine->value("token", json()) == shared["token"] &&
                                            mine->value("bundle", json()) == shared["bundle"]) {
        entry["approved"] = mine->value("approved", false);
        if (mine->contains("pid")) entry["pid"] = mine->at("pid");
      }
      merged[plist] = std::move(entry);
    });
  }
  // With no section and nothing to add, no empty "services" section is created.
  if (!hasSection && merged.empty()) return;
  json& services = machine.sections["services"];
  if (!services.is_object()) services = json::object();
  services["registrations"] = std::move(merged);
}

std::string newToken() {
  unsigned char bytes[16];
  // Flags 0 wait for the random pool; a short read is treated as failure.
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    throwPosixError("getrandom");
  }
  std::string token;
  char hex[3];
  for (unsigned char byte : bytes) {
    // Each byte becomes two lowercase hex digits (0x0a gives "0a"); hex holds two digits plus the
    // terminator.
    std::snprintf(hex, sizeof hex, "%02x", byte);
    token += hex;
  }
  return token;
}

}  // namespace dravik::platform::sim
