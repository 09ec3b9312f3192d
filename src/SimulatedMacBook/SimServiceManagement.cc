/*
 * Implements the simulated service manager on top of a machine root directory. A daemon's property
 * list is read from its app bundle and validated by readShippedDaemon. Registering writes a record
 * file into the machine's shared registrations folder. Approvals, pids and last exits live as JSON
 * in the state's services section, keyed by property-list name. SimServiceManagement hands out one
 * SimDaemonService per name, and each of its calls reads the machine state afresh rather than
 * caching it. The free functions only edit a Machine in memory, and persisting it is left to the
 * caller, as unregister does through MachineState::update.
 */
#include "SimulatedMacBook/SimServiceManagement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "Platform/MachineRoot.h"
#include "SimulatedMacBook/Posix.h"
#include "SimulatedMacBook/SecureFiles.h"
#include "SimulatedMacBook/SharedRecords.h"

namespace dravik::platform::sim {
namespace {

using nlohmann::json;

// A file name: not empty, no slash, not "." or "..".
bool isFileName(const std::string& name) {
  // Refusing "." and ".." keeps a name from stepping out of its folder; only the whole name is
  // compared, so "a..b" passes.
  return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

// A relative path of file names only, so it cannot leave the bundle.
bool isInsideBundle(const std::string& path) {
  // An absolute path is refused before splitting; an empty one is refused here rather than split
  // into one empty component.
  if (path.empty() || path.front() == '/') return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    // On the last component slash is npos, so slash - start wraps and substr clamps it to the rest
    // of the string. "Contents//MacOS" fails on its empty middle component, a trailing slash on an
    // empty last one; "Contents/MacOS/daemon" checks three names and returns true.
    if (!isFileName(path.substr(start, slash - start))) return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

// Bundle-relative; disk access prefixes the machine root, while messages use it bare.
std::string launchDaemonsFolder(const std::string& bundle) {
  return bundle + "/" + kBundleLaunchDaemons;
}

// Used before every write: a missing or non-object section is replaced by an empty object,
// discarding its contents, and both member maps are created so callers can index them with
// operator[].
json& servicesSection(Machine& machine) {
  json& section = machine.sections[kServicesSection];
  if (!section.is_object()) section = json::object();
  if (!section.contains("registrations")) section["registrations"] = json::object();
  if (!section.contains("exits")) section["exits"] = json::object();
  return section;
}

// Read-only counterpart of servicesSection: it creates nothing, and a missing or non-object
// section or member gives nullptr, so a fresh machine reads as empty instead of throwing.
const json* servicesMember(const Machine& machine, const char* member) {
  auto section = machine.sections.find(kServicesSection);
  if (section == machine.sections.end() || !section->is_object()) return nullptr;
  auto found = section->find(member);
  if (found == section->end() || !found->is_object()) return nullptr;
  return &*found;
}

// Only bundle and program are required (at() throws without them); arguments, approved and token
// default, a JSON null pid counts as not running, and owner is read only when present.
ServiceRegistration registrationFromJson(const std::string& plist, const json& record) {
  ServiceRegistration registration;
  registration.plist = plist;
  registration.bundle = record.at("bundle").get<std::string>();
  registration.program = record.at("program").get<std::string>();
  registration.arguments = record.value("arguments", std::vector<std::string>{});
  registration.approved = record.value("approved", false);
  if (record.contains("pid") && !record.at("pid").is_null()) {
    registration.pid = record.at("pid").get<std::int64_t>();
  }
  registration.token = record.value("token", std::string());
  if (record.contains("owner")) registration.owner = record.at("owner").get<std::uint32_t>();
  return registration;
}

// The property list's bytes, every folder on the way checked; `*missing` when there is no
// such file or folder. Property lists are small: a larger file is refused unread.
std::string readWholeFile(const std::string& folder, const std::string& name, bool* missing) {
  try {
    UniqueFd directory = openTrustedDirectory(folder);
    // 65536 bytes is the size limit; an empty result means no such file, reported like a missing
    // one.
    auto file = openCheckedFile(directory.get(), name, 65536);
    if (!file) {
      *missing = true;
      return {};
    }
    return readCheckedFile(*file, folder + "/" + name);
  } catch (const std::system_error& error) {
    // ENOENT from any step, such as a folder that does not exist, also counts as missing; every
    // other error is rethrown as runtime_error with the path in front.
    if (error.code().value() == ENOENT) {
      *missing = true;
      return {};
    }
    throw std::runtime_error(folder + "/" + name + ": " + error.what());
  }
}

// create_directories leaves existing folders alone, but chmod runs every time on `path` itself, so
// a folder made earlier with another mode is reset to 0755.
void makeDirectory(const std::string& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) throw std::system_error(error, "mkdir " + path);
  if (::chmod(path.c_str(), 0755) != 0) throwPosixError("chmod " + path);
}

// write may take fewer bytes than asked, so it loops until all are written; EINTR retries and any
// other error throws naming the path.
void writeAll(int fd, const char* data, std::size_t size, const std::string& path) {
  for (std::size_t done = 0; done < size;) {
    ssize_t w = ::write(fd, data + done, size - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) throwPosixError("write " + path);
    done += static_cast<std::size_t>(w);
  }
}

// Writes `target` atomically from `source` (a file to copy) or `content`.
void replaceFile(const std::string& target, mode_t mode, const std::string* source,
                 const std::string& content) {
  // The pid suffix keeps two processes replacing one target apart; a leftover of the same name is
  // unlinked first because O_EXCL refuses an existing file.
  const std::string temporary = target + ".tmp." + std::to_string(::getpid());
  try {
    ::unlink(temporary.c_str());
    UniqueFd out(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) throwPosixError("open " + temporary);
    if (source != nullptr) {
      // O_NONBLOCK keeps the open from waiting if the source is a FIFO.
      UniqueFd in(::open(source->c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
      if (!in) throwPosixError("open " + *source);
      char buffer[65536];
      for (;;) {
        ssize_t n = ::read(in.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throwPosixError("read " + *source);
        if (n == 0) break;
        writeAll(out.get(), buffer, static_cast<std::size_t>(n), temporary);
      }
    } else {
      writeAll(out.get(), content.data(), content.size(), temporary);
    }
    // Mode and fsync come before rename so the target name only ever points at complete data with
    // its final mode.
    if (::fchmod(out.get(), mode) != 0) throwPosixError("fchmod " + temporary);
    if (::fsync(out.get()) != 0) throwPosixError("fsync " + temporary);
    out.reset();
    // rename() replaces a program that is running, where rewriting it in place would fail.
    if (::rename(temporary.c_str(), target.c_str()) != 0) throwPosixError("rename " + temporary);
  } catch (...) {
    ::unlink(temporary.c_str());
    // Any failure, rename included, removes the temporary and rethrows, leaving the old target as
    // it was.
    throw;
  }
}

// A handle on one property-list name within one bundle; it keeps only three strings and does all
// its work on the machine state at call time.
class SimDaemonService : public DaemonService {
 public:
  SimDaemonService(std::string root, std::string bundle, std::string plist)
      : root_(std::move(root)), bundle_(std::move(bundle)), plist_(std::move(plist)) {}

  // A registration is checked first and wins over the bundle, so a registered daemon keeps
  // reporting enabled or requiresApproval even if its property list no longer ships; a state that
  // cannot be read reports notFound.
  ServiceStatus status() override {
    try {
      if (auto registration = findRegistration(MachineState(root_).read(), plist_)) {
        return registration->approved ? ServiceStatus::enabled : ServiceStatus::requiresApproval;
      }
    } catch (const std::exception&) {
      return ServiceStatus::notFound;
    }
    try {
      return readShippedDaemon(root_, bundle_, plist_) ? ServiceStatus::notRegistered
                                                       : ServiceStatus::notFound;
    } catch (const std::exception&) {
      // It ships, but cannot be registered; registering says why.
      return ServiceStatus::notRegistered;
    }
  }

  // Checks in order: the property list ships and parses, its program exists as a regular file
  // under the root, and nothing is registered under the name yet.
  void registerService() override {
    auto shipped = readShippedDaemon(root_, bundle_, plist_);
    if (!shipped) {
      throw std::runtime_error("No launch daemon named \"" + plist_ + "\" ships in " +
                               launchDaemonsFolder(bundle_) + ".");
    }
    struct stat info {};
    // shipped->program is a machine path, so prefixing root_ gives the host path that stat needs.
    const std::string program = root_ + shipped->program;
    if (::stat(program.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
      throw std::runtime_error("The program " + shipped->program + " that \"" + plist_ +
                               "\" names does not exist.");
    }
    const MachineState state(root_);
    if (auto registration = findRegistration(state.read(), plist_)) {
      // The platform refuses a second registration until the user has decided on the
      // first; an approved one stays as it is (the supervisor reads the program from the
      // bundle each time it starts it).
      if (!registration->approved) {
        throw std::runtime_error("Operation not permitted: \"" + plist_ +
                                 "\" awaits the user's approval in Login Items.");
      }
      return;
    }
    // The record becomes its own file in the shared folder rather than an edit of the state JSON;
    // approved, pid and owner are not written, so it starts unapproved.
    UniqueFd directory = state.openDirectory();
    auto folder = openSharedFolder(directory.get(), kRegistrationsDirectory);
    if (!folder) throw std::runtime_error("The machine has no registrations folder.");
    const json record = {{"bundle", bundle_},
                         {"program", shipped->program},
                         {"arguments", shipped->arguments},
                         {"token", newToken()}};
    // A false result is taken as the name being taken, which refuses a registration that appeared
    // after the findRegistration check above.
    if (!createFileAt(folder->get(), plist_, record.dump(2) + "\n", 0644)) {
      throw std::runtime_error("Operation not permitted: \"" + plist_ +
                               "\" is already registered.");
    }
  }

  // Calls completion once, with nullopt on success or a message otherwise; exceptions are turned
  // into messages instead of escaping.
  void unregister(UnregisterCompletion completion) override {
    // The supervisor stops the daemon once its registration is gone; completing here, on
    // the caller's thread, is within the seam's contract.
    std::optional<std::string> error;
    try {
      const MachineState state(root_);
      auto registration = findRegistration(state.read(), plist_);
      if (!registration) {
        error = "The launch daemon \"" + plist_ + "\" is not registered.";
      } else if (!registration->token.empty()) {
        // The registration is its file; the sticky folder lets only its owner (or root)
        // remove it.
        UniqueFd directory = state.openDirectory();
        auto folder = openSharedFolder(directory.get(), kRegistrationsDirectory);
        // Every unlink failure, and a missing folder, is reported with the same "another user"
        // message whatever errno says.
        if (!folder || ::unlinkat(folder->get(), plist_.c_str(), 0) != 0) {
          error = "Operation not permitted: \"" + plist_ + "\" was registered by another user.";
        }
      } else {
        // A registration without a token was put straight into the state (putRegistration), so it
        // is erased from the services section through a state update.
        MachineState(root_).update([&](Machine& machine) { removeRegistration(machine, plist_); });
      }
    } catch (const std::exception& failure) {
      error = failure.what();
    }
    completion(std::move(error));
  }

 private:
  std::string root_;
  std::string bundle_;
  std::string plist_;
};

}  // namespace

std::optional<ShippedDaemon> readShippedDaemon(const std::string& root, const std::string& bundle,
                                               const std::string& plist) {
  // Names like "../x" or "" never reach the filesystem and read as not shipped, which status
  // reports as notFound.
  if (!isFileName(plist)) return std::nullopt;
  const std::string path = launchDaemonsFolder(bundle) + "/" + plist;
  bool missing = false;
  const std::string text = readWholeFile(root + launchDaemonsFolder(bundle), plist, &missing);
  if (missing) return std::nullopt;
  const std::string invalid = "The launch daemon property list " + path + " is invalid: ";
  // With exceptions off, bad JSON yields a discarded value, so "<plist/>" and "[]" end in the same
  // message.
  json document = json::parse(text, nullptr, false);
  if (document.is_discarded() || !document.is_object()) {
    throw std::runtime_error(invalid + "not a JSON object.");
  }
  auto program = document.find("BundleProgram");
  if (program == document.end() || !program->is_string() ||
      !isInsideBundle(program->get<std::string>())) {
    throw std::runtime_error(invalid + "\"BundleProgram\" must name a file inside the bundle.");
  }
  ShippedDaemon daemon;
  // E.g. bundle "/Applications/Test.app" with "Contents/MacOS/daemon" gives
  // "/Applications/Test.app/Contents/MacOS/daemon"; whether it exists is checked by
  // registerService, not here.
  daemon.program = bundle + "/" + program->get<std::string>();
  // ProgramArguments is optional, but when present every element must be a string; one bad element
  // throws and nothing partial is returned.
  if (auto arguments = document.find("ProgramArguments"); arguments != document.end()) {
    if (!arguments->is_array()) {
      throw std::runtime_error(invalid + "\"ProgramArguments\" must be a list of strings.");
    }
    for (const auto& argument : *arguments) {
      if (!argument.is_string()) {
        throw std::runtime_error(invalid + "\"ProgramArguments\" must be a list of strings.");
      }
      daemon.arguments.push_back(argument.get<std::string>());
    }
  }
  return daemon;
}

std::vector<ServiceRegistration> registrations(const Machine& machine) {
  std::vector<ServiceRegistration> result;
  if (const json* records = servicesMember(machine, "registrations")) {
    // Results follow the iteration order of the JSON object's keys.
    for (const auto& [plist, record] : records->items()) {
      result.push_back(registrationFromJson(plist, record));
    }
  }
  return result;
}

std::optional<ServiceRegistration> findRegistration(const Machine& machine,
                                                    const std::string& plist) {
  const json* records = servicesMember(machine, "registrations");
  if (records == nullptr) return std::nullopt;
  auto record = records->find(plist);
  if (record == records->end()) return std::nullopt;
  return registrationFromJson(plist, *record);
}

// Rebuilds the record from the struct, so keys it does not hold are dropped; pid, token and owner
// are written only when set, matching what registrationFromJson reads back.
void putRegistration(Machine& machine, const ServiceRegistration& registration) {
  json record = {{"bundle", registration.bundle},
                 {"program", registration.program},
                 {"arguments", registration.arguments},
                 {"approved", registration.approved}};
  if (registration.pid) record["pid"] = *registration.pid;
  if (!registration.token.empty()) record["token"] = registration.token;
  if (registration.owner) record["owner"] = *registration.owner;
  servicesSection(machine)["registrations"][registration.plist] = std::move(record);
}

bool removeRegistration(Machine& machine, const std::string& plist) {
  // erase returns how many keys went, 0 or 1, hence the bool.
  return servicesSection(machine)["registrations"].erase(plist) > 0;
}

std::optional<ServiceExit> lastExit(const Machine& machine, const std::string& plist) {
  const json* exits = servicesMember(machine, "exits");
  if (exits == nullptr) return std::nullopt;
  auto record = exits->find(plist);
  if (record == exits->end()) return std::nullopt;
  // Unlike registrations, both fields are required; a record missing either throws from at().
  return ServiceExit{record->at("pid").get<std::int64_t>(),
                     record->at("status").get<std::string>()};
}

void putLastExit(Machine& machine, const std::string& plist, const ServiceExit& exit) {
  servicesSection(machine)["exits"][plist] = {{"pid", exit.pid}, {"status", exit.status}};
}

// Read-modify-write through the struct, so every other field of the registration survives.
void setApproved(Machine& machine, const std::string& plist, bool approved) {
  auto registration = findRegistration(machine, plist);
  if (!registration) throw std::runtime_error("nothing is registered under \"" + plist + "\"");
  registration->approved = approved;
  putRegistration(machine, *registration);
}

std::string statusName(ServiceStatus status) {
  switch (status) {
    case ServiceStatus::notRegistered:
      return "not registered";
    case ServiceStatus::enabled:
      return "enabled";
    case ServiceStatus::requiresApproval:
      return "requires approval";
    case ServiceStatus::notFound:
      return "not found";
  }
  // Reached only for a value outside the four enumerators the switch handles.
  return "unknown";
}

SimServiceManagement::SimServiceManagement(std::string bundlePath, std::ostream* settingsOut)
    : SimServiceManagement(machineRoot(), std::move(bundlePath), settingsOut) {}

SimServiceManagement::SimServiceManagement(std::string root, std::string bundlePath,
                                           std::ostream* settingsOut)
    : root_(std::move(root)), bundle_(std::move(bundlePath)), settingsOut_(settingsOut) {}

// The name is not checked here; readShippedDaemon refuses bad names when the handle is used.
std::unique_ptr<DaemonService> SimServiceManagement::daemon(const std::string& plistName) {
  return std::make_unique<SimDaemonService>(root_, bundle_, plistName);
}

// A null stream makes this a no-op; otherwise it prints one approve command per unapproved
// registration, or a placeholder line, and prints a read failure rather than throwing it.
void SimServiceManagement::openSystemSettingsLoginItems() {
  if (settingsOut_ == nullptr) return;
  std::ostream& out = *settingsOut_;
  out << "System Settings > General > Login Items: on this machine, approve with\n";
  try {
    bool awaiting = false;
    for (const auto& registration : registrations(MachineState(root_).read())) {
      if (registration.approved) continue;
      out << "  dravik-machine --root " << root_ << " service approve " << registration.plist
          << "\n";
      awaiting = true;
    }
    if (!awaiting) out << "  (nothing awaits approval)\n";
  } catch (const std::exception& error) {
    out << "  (the machine cannot be read: " << error.what() << ")\n";
  }
  out.flush();
}

std::string ProgramBundleLocation::bundlePath() {
  std::error_code error;
  // On error program stays empty; the root is canonicalized so it compares with the resolved
  // program path, and kept as given when that fails.
  const std::string program = std::filesystem::read_symlink("/proc/self/exe", error).string();
  std::string root = machineRoot();
  if (!root.empty()) {
    auto canonical = std::filesystem::canonical(root, error);
    if (!error) root = canonical.string();
  }
  return bundlePathForProgram(program, root);
}

// Folders first, then each program with its signature, then property lists, which need their
// program already copied; a failure midway keeps what was copied before it.
std::string installApp(const std::string& root, const AppBundle& app) {
  if (!isFileName(app.appName)) {
    throw std::runtime_error("not an app name: \"" + app.appName + "\"");
  }
  const std::string bundle = "/Applications/" + app.appName;
  makeDirectory(root + "/Applications");
  makeDirectory(root + bundle);
  makeDirectory(root + bundle + "/Contents");
  makeDirectory(root + bundle + "/" + kBundlePrograms);
  for (const auto& program : app.programs) {
    const std::string signature = program + ".sig";
    struct stat info {};
    // Only the signature's existence is checked, not its content; it is looked up beside the built
    // program, outside the root.
    if (::stat(signature.c_str(), &info) != 0) {
      throw std::runtime_error(program + " is not signed: " + signature + " is missing");
    }
    const std::string name = std::filesystem::path(program).filename().string();
    const std::string target = root + bundle + "/" + kBundlePrograms + "/" + name;
    replaceFile(target, 0755, &program, {});
    replaceFile(target + ".sig", 0644, &signature, {});
  }
  if (!app.daemons.empty()) {
    makeDirectory(root + bundle + "/Contents/Library");
    makeDirectory(root + launchDaemonsFolder(bundle));
  }
  for (const auto& daemon : app.daemons) {
    if (!isFileName(daemon.plist) || !isFileName(daemon.program)) {
      throw std::runtime_error("not a property list and program name: \"" + daemon.plist +
                               "\", \"" + daemon.program + "\"");
    }
    const std::string program = bundle + "/" + kBundlePrograms + "/" + daemon.program;
    struct stat info {};
    if (::stat((root + program).c_str(), &info) != 0) {
      throw std::runtime_error("the daemon's program " + program + " is not in the bundle");
    }
    std::string label = daemon.plist;
    // The label drops a trailing ".plist" (6 characters): "test.daemon.plist" becomes
    // "test.daemon".
    if (label.ends_with(".plist")) label.resize(label.size() - 6);
    json plist = {{"Label", label},
                  {"BundleProgram", std::string(kBundlePrograms) + "/" + daemon.program}};
    if (!daemon.machService.empty()) plist["MachServices"] = {{daemon.machService, true}};
    replaceFile(root + launchDaemonsFolder(bundle) + "/" + daemon.plist, 0644, nullptr,
                plist.dump(2) + "\n");
  }
  return bundle;
}

}  // namespace dravik::platform::sim
