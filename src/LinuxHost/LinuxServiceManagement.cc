#include "LinuxHost/LinuxServiceManagement.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "LinuxHost/SystemBus.h"

namespace dravik::platform::linuxhost {

struct LinuxServiceManagement::Shared {
  explicit Shared(std::string unitName) : unit(std::move(unitName)) {}

  const std::string unit;
  SystemBus bus;  // for the calls made on the caller's thread
  std::mutex mutex;
  std::condition_variable changed;
  bool awaitingApproval = false;
  bool approving = false;
  // polkit granted a removal that has not been carried out yet.
  bool unregisteringAuthorised = false;
};

namespace {

const BusObject kSystemd{"org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                         "org.freedesktop.systemd1.Manager"};
const BusObject kPolkit{"org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
                        "org.freedesktop.PolicyKit1.Authority"};
constexpr std::uint32_t kAllowUserInteraction = 1;

// This process's start time in clock ticks since boot (field 22 of /proc/self/stat), which
// polkit pairs with the pid so that a recycled pid is not taken for this process.
std::optional<std::uint64_t> processStartTime() {
  std::ifstream file("/proc/self/stat");
  std::string line;
  if (!std::getline(file, line)) return std::nullopt;
  // The command name (field 2) may hold spaces and parentheses: count from its last ')'.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  for (int index = 3; index <= 22; ++index) {
    if (!(fields >> field)) return std::nullopt;
  }
  try {
    std::size_t used = 0;
    const unsigned long long value = std::stoull(field, &used);
    if (used != field.size()) return std::nullopt;
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

enum class Verdict { granted, refused, dismissed, unanswered };

struct Authorization {
  Verdict verdict = Verdict::unanswered;
  std::string detail;  // why there was no answer
};

// polkit's verdict on managing unit files for this process. With `interactive` the desktop's
// authentication agent may ask for an administrator's password.
Authorization authorize(SystemBus& bus, bool interactive) {
  const std::optional<std::uint64_t> startTime = processStartTime();
  if (!startTime) return {Verdict::unanswered, "this process's start time cannot be read"};
  int authorized = 0;
  bool dismissed = false;
  const std::optional<CallFailure> failure = bus.call(
      kPolkit, "CheckAuthorization", interactive ? kApprovalTimeout : kManagerTimeout,
      [&](sd_bus_message* call) {
        return sd_bus_message_append(
            call, "(sa{sv})sa{ss}us", "unix-process", 3, "pid", "u",
            static_cast<std::uint32_t>(::getpid()), "start-time", "t", *startTime, "uid", "i",
            static_cast<std::int32_t>(::getuid()), kManageUnitFilesAction, 0,
            interactive ? kAllowUserInteraction : 0U, "");
      },
      [&](sd_bus_message* reply) {
        int r = sd_bus_message_enter_container(reply, 'r', "bba{ss}");
        if (r <= 0) return r;
        int challenge = 0;
        if ((r = sd_bus_message_read(reply, "bb", &authorized, &challenge)) <= 0) return r;
        if ((r = sd_bus_message_enter_container(reply, 'a', "{ss}")) <= 0) return r;
        for (;;) {
          const char* key = nullptr;
          const char* value = nullptr;
          r = sd_bus_message_read(reply, "{ss}", &key, &value);
          if (r < 0) return r;
          if (r == 0) break;
          if (std::string(key) == "polkit.dismissed" && *value != '\0') dismissed = true;
        }
        if ((r = sd_bus_message_exit_container(reply)) < 0) return r;
        if ((r = sd_bus_message_exit_container(reply)) < 0) return r;
        return 1;
      });
  if (failure) {
    return {Verdict::unanswered, failure->message.empty() ? failure->name : failure->message};
  }
  if (authorized != 0) return {Verdict::granted, ""};
  return {dismissed ? Verdict::dismissed : Verdict::refused, ""};
}

int appendNothing(sd_bus_message*) { return 0; }
int readAnything(sd_bus_message*) { return 1; }

std::string describe(const std::string& what, const std::string& unit,
                     const CallFailure& failure) {
  std::string text = "Could not " + what + " " + unit + ": ";
  if (!failure.name.empty() && !failure.message.empty()) return text + failure.message;
  if (!failure.name.empty()) return text + failure.name;
  return text + "systemd did not answer (" + failure.message + ")";
}

int readJobPath(sd_bus_message* reply) {
  const char* job = nullptr;
  return sd_bus_message_read_basic(reply, 'o', &job);
}

// How a call that changes systemd's state is sent. systemd checks polkit itself before it
// carries such a call out, for the caller's bus name, which polkit does not take for the
// process it just authorised: outside an active local session (where an "auth_admin_keep"
// answer carries over) that check needs an authentication of its own. An interactive step
// lets systemd ask for it through the same desktop agent (the call then may take as long as
// a person typing a password); one that must not prompt leaves systemd to answer at once.
struct Change {
  bool interactive = false;

  std::chrono::milliseconds timeout() const {
    return interactive ? kApprovalTimeout : kManagerTimeout;
  }
  // Wraps `append` so that the call carries the interactive-authorization flag when allowed.
  SystemBus::MessageFunction call(SystemBus::MessageFunction append) const {
    return [append = std::move(append), interactive = interactive](sd_bus_message* call) {
      if (interactive) {
        const int r = sd_bus_message_set_allow_interactive_authorization(call, 1);
        if (r < 0) return r;
      }
      return append(call);
    };
  }
};

// A change that may wait for a person waits long; so that a hung systemd does not hold it
// that long (and carry the change out after it was reported as failed), systemd first has
// to answer a question about the unit in the time of a status check.
std::optional<CallFailure> unanswered(SystemBus& bus, const std::string& unit, Change change) {
  if (!change.interactive) return std::nullopt;
  return bus.call(
      kSystemd, "GetUnitFileState", kStatusTimeout,
      [&](sd_bus_message* call) { return sd_bus_message_append(call, "s", unit.c_str()); },
      readAnything);
}

// Enables the unit, has systemd reload its configuration and starts the unit; the failure's
// description, or nothing.
std::optional<std::string> enableAndStart(SystemBus& bus, const std::string& unit, Change change) {
  if (std::optional<CallFailure> failure = unanswered(bus, unit, change)) {
    return describe("enable", unit, *failure);
  }
  std::optional<CallFailure> failure = bus.call(
      kSystemd, "EnableUnitFiles", change.timeout(), change.call([&](sd_bus_message* call) {
        return sd_bus_message_append(call, "asbb", 1, unit.c_str(), 0, 0);
      }),
      [](sd_bus_message* reply) {
        int carriesInstallInfo = 0;
        return sd_bus_message_read_basic(reply, 'b', &carriesInstallInfo);
      });
  if (failure) return describe("enable", unit, *failure);
  if ((failure = bus.call(kSystemd, "Reload", change.timeout(), change.call(appendNothing),
                          readAnything))) {
    return describe("reload systemd's configuration for", unit, *failure);
  }
  failure =
      bus.call(kSystemd, "StartUnit", change.timeout(), change.call([&](sd_bus_message* call) {
        return sd_bus_message_append(call, "ss", unit.c_str(), "replace");
      }),
               readJobPath);
  if (failure) return describe("start", unit, *failure);
  return std::nullopt;
}

// Disables and stops the unit and has systemd reload its configuration.
std::optional<std::string> disableAndStop(SystemBus& bus, const std::string& unit, Change change) {
  if (std::optional<CallFailure> failure = unanswered(bus, unit, change)) {
    return describe("disable", unit, *failure);
  }
  std::optional<CallFailure> failure = bus.call(
      kSystemd, "DisableUnitFiles", change.timeout(), change.call([&](sd_bus_message* call) {
        return sd_bus_message_append(call, "asb", 1, unit.c_str(), 0);
      }),
      [](sd_bus_message* reply) { return sd_bus_message_enter_container(reply, 'a', "(sss)"); });
  if (failure) return describe("disable", unit, *failure);
  failure = bus.call(kSystemd, "StopUnit", change.timeout(), change.call([&](sd_bus_message* call) {
    return sd_bus_message_append(call, "ss", unit.c_str(), "replace");
  }),
                     readJobPath);
  // A unit systemd has not loaded is not running: nothing to stop.
  if (failure && failure->name != "org.freedesktop.systemd1.NoSuchUnit") {
    return describe("stop", unit, *failure);
  }
  if ((failure = bus.call(kSystemd, "Reload", change.timeout(), change.call(appendNothing),
                          readAnything))) {
    return describe("reload systemd's configuration for", unit, *failure);
  }
  return std::nullopt;
}

// Why `verb` ("enable", "disable") was not done when polkit did not grant it.
std::string refusal(const std::string& verb, const std::string& unit,
                    const Authorization& authorization) {
  const std::string doing = verb.substr(0, verb.size() - 1) + "ing";  // "enabling"
  switch (authorization.verdict) {
    case Verdict::granted:
      break;
    case Verdict::refused:
      return "Operation not permitted: an administrator did not authorise " + doing + " " + unit +
             ".";
    case Verdict::dismissed:
      return "Operation not permitted: the administrator authentication for " + doing + " " +
             unit + " was dismissed.";
    case Verdict::unanswered:
      return "Could not " + verb + " " + unit + ": polkit did not answer (" +
             authorization.detail + ")";
  }
  return "";
}

class LinuxDaemonService : public DaemonService {
 public:
  // `shared` is null for a daemon this machine does not know.
  explicit LinuxDaemonService(std::shared_ptr<LinuxServiceManagement::Shared> shared)
      : shared_(std::move(shared)) {}

  ServiceStatus status() override {
    if (!shared_) return ServiceStatus::notFound;
    std::string state;
    const std::optional<CallFailure> failure = shared_->bus.call(
        kSystemd, "GetUnitFileState", kStatusTimeout,
        [&](sd_bus_message* call) {
          return sd_bus_message_append(call, "s", shared_->unit.c_str());
        },
        [&](sd_bus_message* reply) {
          const char* text = nullptr;
          const int r = sd_bus_message_read_basic(reply, 's', &text);
          if (r > 0) state = text;
          return r;
        });
    // No unit file, or no systemd to ask: nothing that could be installed.
    if (failure) return ServiceStatus::notFound;
    std::lock_guard lock(shared_->mutex);
    if (state == "enabled" || state == "enabled-runtime") {
      shared_->awaitingApproval = false;
      return ServiceStatus::enabled;
    }
    return shared_->awaitingApproval ? ServiceStatus::requiresApproval
                                     : ServiceStatus::notRegistered;
  }

  void registerService() override {
    if (!shared_) {
      throw std::runtime_error("No such daemon: this machine installs none by that name.");
    }
    const Authorization authorization = authorize(shared_->bus, false);
    if (authorization.verdict == Verdict::unanswered) {
      throw std::runtime_error(refusal("enable", shared_->unit, authorization));
    }
    if (authorization.verdict != Verdict::granted) {
      std::lock_guard lock(shared_->mutex);
      shared_->awaitingApproval = true;
      throw std::runtime_error("Operation not permitted: enabling " + shared_->unit +
                               " awaits an administrator's approval.");
    }
    {
      std::lock_guard lock(shared_->mutex);
      shared_->awaitingApproval = false;
    }
    // polkit said yes without asking anybody, so systemd's own check will too.
    if (std::optional<std::string> error =
            enableAndStart(shared_->bus, shared_->unit, Change{false})) {
      throw std::runtime_error(*error);
    }
  }

  void unregister(UnregisterCompletion completion) override {
    removalStep(
        std::move(completion),
        [](LinuxServiceManagement::Shared& shared, SystemBus& bus) -> std::optional<std::string> {
          // An authorisation asked for just before (authorizeUnregistering) is used once rather
          // than asked for again; systemd checks every change itself anyway.
          bool authorised = false;
          {
            std::lock_guard lock(shared.mutex);
            authorised = std::exchange(shared.unregisteringAuthorised, false);
          }
          Authorization authorization{Verdict::granted, ""};
          if (!authorised) authorization = authorize(bus, true);
          if (authorization.verdict != Verdict::granted) {
            return refusal("disable", shared.unit, authorization);
          }
          return disableAndStop(bus, shared.unit, Change{true});
        });
  }

  void authorizeUnregistering(UnregisterCompletion completion) override {
    removalStep(
        std::move(completion),
        [](LinuxServiceManagement::Shared& shared, SystemBus& bus) -> std::optional<std::string> {
          const Authorization authorization = authorize(bus, true);
          if (authorization.verdict != Verdict::granted) {
            return refusal("disable", shared.unit, authorization);
          }
          std::lock_guard lock(shared.mutex);
          shared.unregisteringAuthorised = true;
          return std::nullopt;
        });
  }

 private:
  using Step = std::optional<std::string> (*)(LinuxServiceManagement::Shared&, SystemBus&);

  // Runs `step` on a thread of its own, with a bus connection of its own (the caller's stays
  // free meanwhile), and completes once with its outcome.
  void removalStep(UnregisterCompletion completion, Step step) {
    if (!shared_) {
      completion("No such daemon: this machine installs none by that name.");
      return;
    }
    auto work = [shared = shared_, completion, step]() {
      std::optional<std::string> error;
      try {
        SystemBus bus;
        error = step(*shared, bus);
      } catch (const std::exception& failure) {
        error = failure.what();
      }
      completion(std::move(error));
    };
    try {
      std::thread(std::move(work)).detach();
    } catch (const std::system_error& failure) {
      completion(std::string("Could not disable ") + shared_->unit + ": " + failure.what());
    }
  }

  std::shared_ptr<LinuxServiceManagement::Shared> shared_;
};

}  // namespace

LinuxServiceManagement::LinuxServiceManagement(std::string plistName, std::string unit)
    : plistName_(std::move(plistName)), shared_(std::make_shared<Shared>(std::move(unit))) {}

LinuxServiceManagement::~LinuxServiceManagement() = default;

std::unique_ptr<DaemonService> LinuxServiceManagement::daemon(const std::string& plistName) {
  return std::make_unique<LinuxDaemonService>(plistName == plistName_ ? shared_ : nullptr);
}

void LinuxServiceManagement::openSystemSettingsLoginItems() {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->approving) return;
    shared_->approving = true;
  }
  auto work = [shared = shared_] {
    std::string outcome;
    try {
      SystemBus bus;
      const Authorization authorization = authorize(bus, true);
      if (authorization.verdict == Verdict::granted) {
        {
          std::lock_guard lock(shared->mutex);
          shared->awaitingApproval = false;
        }
        outcome = enableAndStart(bus, shared->unit, Change{true}).value_or("");
      } else {
        outcome = refusal("enable", shared->unit, authorization);
      }
    } catch (const std::exception& failure) {
      outcome = failure.what();
    }
    // Nobody waits for this step; the window's next refresh shows its result.
    if (!outcome.empty()) std::cerr << "Approval: " << outcome << "\n";
    std::lock_guard lock(shared->mutex);
    shared->approving = false;
    shared->changed.notify_all();
  };
  try {
    std::thread(std::move(work)).detach();
  } catch (const std::system_error&) {
    std::lock_guard lock(shared_->mutex);
    shared_->approving = false;
  }
}

bool LinuxServiceManagement::waitForApproval(std::chrono::milliseconds limit) {
  std::unique_lock lock(shared_->mutex);
  return shared_->changed.wait_for(lock, limit, [&] { return !shared_->approving; });
}

}  // namespace dravik::platform::linuxhost
