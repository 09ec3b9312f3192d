/*
 * Implements the dravik-machine command line, which reads and edits a simulated machine's state
 * under a machine root. runMachineCommand picks the root (a leading --root or machineRoot()) and
 * hands the remaining words to run, which dispatches on the first word. Read-only commands call
 * MachineState::read, and every edit goes through change, which passes a lambda to
 * MachineState::update. Handlers report problems only by throwing: UsageError becomes exit status
 * 2 with the short usage line, and any other std::exception becomes 1. The fault command is
 * table-driven, so the help text, faultKinds and faultsText all name the same sixteen faults.
 */
#include "MachineCommand.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <iomanip>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "Platform/MachineRoot.h"
#include "SimulatedMacBook/MachineState.h"
#include "SimulatedMacBook/SimMachine.h"
#include "SimulatedMacBook/SimServiceManagement.h"
#include "QuellanServiceProtocol/ServiceProtocol.h"

namespace dravik::platform::sim {
namespace {

// Printed after every usage error's message by runMachineCommand; the full text is only shown for
// help.
constexpr const char* kUsageLine =
    "usage: dravik-machine [--root DIR] <command> (dravik-machine help lists the commands)";

// Printed to `out` with exit status 0 for help or --help, which works even without a machine root;
// its faults list names the same entries as faultKinds, so both need to change together.
constexpr const char* kHelp =
    "usage: dravik-machine [--root DIR] <command>   (or DRAVIK_MACHINE=DIR)\n"
    "commands:\n"
    "  create [--force] [--pmset PATH]      make a machine (lid open, 80 % on AC, built-in\n"
    "                                       display, thermal 0, console uid 501, sleep on)\n"
    "  lid open|close\n"
    "  sleep-now                            ask the Mac to sleep (refused while\n"
    "                                       SleepDisabled is set)\n"
    "  battery N [--on-battery|--on-ac]     one internal battery at N %\n"
    "  battery none                         no battery (AC power)\n"
    "  display add [--builtin] | remove [ID] | none\n"
    "  thermal N\n"
    "  console UID                          0 = nobody at the console\n"
    "  app run|quit BUNDLE-ID\n"
    "  sleep-disabled 0|1                   the system setting (pmset and root domain)\n"
    "  property NAME bool|int|double|string VALUE\n"
    "  property NAME unset                  a root-domain property\n"
    "  clock advance SECONDS | freeze | run  move time on; stop it; let it run again\n"
    "  fault NAME [VALUE] | fault clear [NAME]\n"
    "  install-app --from DIR               install Quellan Compatibility.app from the\n"
    "                                       signed programs in DIR (the build's bin/)\n"
    "  service show                         registered daemons, their state and pid\n"
    "  service approve|revoke PLIST         the user's switch in Login Items\n"
    "  show                                 the state, and what the Mac does now\n"
    "  json                                 the state as JSON\n"
    "faults:\n"
    "  root-domain-missing, open-returns CODE, display-count-fails CODE,\n"
    "  display-list-fails CODE, display-count N, power-sources-absent,\n"
    "  assertion-create-returns CODE, assertion-set-property-returns CODE,\n"
    "  assertion-release-returns CODE, root-domain-lag SECONDS, root-domain-never-follows,\n"
    "  pmset-hang, pmset-fork-child [SECONDS], pmset-exit STATUS, pmset-output-bytes N,\n"
    "  pmset-invalid-utf8\n"
    "CODE is decimal or 0x followed by up to 8 hexadecimal digits.\n";

// Bad input: exit status 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A command that could not be carried out: exit status 1.
struct CommandError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Succeeds only when std::from_chars consumes the whole text, so "12x", " 12", "+12" and "" all
// give nullopt, as does a value outside Number's range. For double, from_chars also accepts "inf"
// and "nan", which is why the double callers check std::isfinite themselves.
template <typename Number>
std::optional<Number> parseNumber(const std::string& text) {
  Number value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Both bounds are inclusive: with 0 and 255, "255" passes, while "256" or "-1" throw a UsageError
// that quotes the range and the text.
std::int64_t integerArgument(const std::string& text, const std::string& what, std::int64_t min,
                             std::int64_t max) {
  auto value = parseNumber<std::int64_t>(text);
  if (!value || *value < min || *value > max) {
    throw UsageError(what + " must be a whole number from " + std::to_string(min) + " to " +
                     std::to_string(max) + ", not \"" + text + "\"");
  }
  return *value;
}

// Accepts 0 and fractions such as "1.5"; negatives, "inf" and "nan" are usage errors.
double secondsArgument(const std::string& text, const std::string& what) {
  auto value = parseNumber<double>(text);
  if (!value || !std::isfinite(*value) || *value < 0) {
    throw UsageError(what + " must be a number of seconds, 0 or more, not \"" + text + "\"");
  }
  return *value;
}

// A platform return code: decimal (may be negative) or a 32-bit pattern in hexadecimal.
std::int32_t codeArgument(const std::string& text) {
  // std::from_chars with base 16 does not skip a "0x" prefix, so it is stripped by hand; the size
  // check sends a bare "0x" to the decimal branch, where it fails on the 'x'.
  if (text.size() > 2 && (text.starts_with("0x") || text.starts_with("0X"))) {
    std::uint32_t bits = 0;
    const char* begin = text.data() + 2;
    // More than 8 significant hex digits overflow uint32_t, so from_chars reports an error and
    // control falls through to the throw below.
    auto [end, error] = std::from_chars(begin, text.data() + text.size(), bits, 16);
    if (error == std::errc() && end == text.data() + text.size()) {
      // The conversion keeps the bit pattern, so "0xFFFFFFFF" becomes -1 and "0x80000001" becomes
      // -2147483647.
      return static_cast<std::int32_t>(bits);
    }
  } else if (auto value = parseNumber<std::int32_t>(text)) {
    return *value;
  }
  throw UsageError("a code must be a 32-bit number (decimal or 0x...), not \"" + text + "\"");
}

// Only the exact texts "0" and "1" are accepted; "true" or "01" are usage errors, unlike the bool
// type of the property command.
bool flagArgument(const std::string& text, const std::string& what) {
  if (text == "0") return false;
  if (text == "1") return true;
  throw UsageError(what + " must be 0 or 1, not \"" + text + "\"");
}

// The counts include the command word at args[0], and both bounds are inclusive; `form` is the
// syntax quoted in the error.
void expectCount(const std::vector<std::string>& args, std::size_t min, std::size_t max,
                 const std::string& form) {
  if (args.size() < min || args.size() > max) throw UsageError("expected: " + form);
}

// One row of the fault table. `name` is matched exactly by faultKind; `value` is the placeholder
// shown in messages, and one starting with '[' marks the value optional. `set` parses the value
// and throws UsageError on bad text; `clear` puts the field back to the default it has in a fresh
// Faults.
struct FaultKind {
  const char* name;
  const char* value;  // what the value is, or nullptr for a switch
  // Required-value setters dereference the optional without checking; run only calls them after
  // making sure a value was given.
  std::function<void(Faults&, const std::optional<std::string>&)> set;
  std::function<void(Faults&)> clear;
};

// A function-local static, built once on first use and kept for the life of the program, so run
// can capture a FaultKind by reference inside its update lambdas. pmset-fork-child with no value
// holds for 60 seconds.
const std::vector<FaultKind>& faultKinds() {
  using V = const std::optional<std::string>&;
  static const std::vector<FaultKind> kinds = {
      {"root-domain-missing", nullptr, [](Faults& f, V) { f.rootDomainMissing = true; },
       [](Faults& f) { f.rootDomainMissing = false; }},
      {"open-returns", "CODE", [](Faults& f, V v) { f.openReturns = codeArgument(*v); },
       [](Faults& f) { f.openReturns = 0; }},
      {"display-count-fails", "CODE",
       [](Faults& f, V v) { f.displayCountFails = codeArgument(*v); },
       [](Faults& f) { f.displayCountFails = 0; }},
      {"display-list-fails", "CODE", [](Faults& f, V v) { f.displayListFails = codeArgument(*v); },
       [](Faults& f) { f.displayListFails = 0; }},
      {"display-count", "N",
       [](Faults& f, V v) {
         // The display count is optional, so "display-count 0" is a set fault that reports zero
         // displays, not the same as clearing it.
         f.displayCount =
             static_cast<std::uint32_t>(integerArgument(*v, "the display count", 0, UINT32_MAX));
       },
       [](Faults& f) { f.displayCount.reset(); }},
      {"power-sources-absent", nullptr, [](Faults& f, V) { f.powerSourcesAbsent = true; },
       [](Faults& f) { f.powerSourcesAbsent = false; }},
      {"assertion-create-returns", "CODE",
       [](Faults& f, V v) { f.assertionCreateReturns = codeArgument(*v); },
       [](Faults& f) { f.assertionCreateReturns = 0; }},
      {"assertion-set-property-returns", "CODE",
       [](Faults& f, V v) { f.assertionSetPropertyReturns = codeArgument(*v); },
       [](Faults& f) { f.assertionSetPropertyReturns = 0; }},
      {"assertion-release-returns", "CODE",
       [](Faults& f, V v) { f.assertionReleaseReturns = codeArgument(*v); },
       [](Faults& f) { f.assertionReleaseReturns = 0; }},
      {"root-domain-lag", "SECONDS",
       [](Faults& f, V v) { f.rootDomainLag = secondsArgument(*v, "the lag"); },
       [](Faults& f) { f.rootDomainLag = 0; }},
      {"root-domain-never-follows", nullptr, [](Faults& f, V) { f.rootDomainNeverFollows = true; },
       [](Faults& f) { f.rootDomainNeverFollows = false; }},
      {"pmset-hang", nullptr, [](Faults& f, V) { f.pmsetHang = true; },
       [](Faults& f) { f.pmsetHang = false; }},
      {"pmset-fork-child", "[SECONDS]",
       [](Faults& f, V v) { f.pmsetForkChild = v ? secondsArgument(*v, "the hold") : 60.0; },
       [](Faults& f) { f.pmsetForkChild.reset(); }},
      {"pmset-exit", "STATUS",
       [](Faults& f, V v) {
         // Exit statuses run from 0 to 255, and 0 is still a set fault, distinct from the cleared
         // state.
         f.pmsetExitStatus = static_cast<int>(integerArgument(*v, "the exit status", 0, 255));
       },
       [](Faults& f) { f.pmsetExitStatus.reset(); }},
      {"pmset-output-bytes", "N",
       [](Faults& f, V v) {
         // The upper bound is 2^32 = 4294967296, one more than UINT32_MAX, which fits in the
         // uint64_t field.
         f.pmsetOutputBytes = static_cast<std::uint64_t>(
             integerArgument(*v, "the output size", 0, std::int64_t{1} << 32));
       },
       [](Faults& f) { f.pmsetOutputBytes.reset(); }},
      {"pmset-invalid-utf8", nullptr, [](Faults& f, V) { f.pmsetInvalidUtf8 = true; },
       [](Faults& f) { f.pmsetInvalidUtf8 = false; }},
  };
  return kinds;
}

// A linear search over the table; an unknown name is a usage error, so "fault clear bogus" exits
// with 2.
const FaultKind& faultKind(const std::string& name) {
  for (const auto& kind : faultKinds()) {
    if (name == kind.name) return kind;
  }
  throw UsageError("unknown fault \"" + name + "\"");
}

// Always 8 lowercase hex digits of the 32-bit pattern: -1 prints as "0xffffffff", which
// codeArgument parses back to the same code.
std::string codeText(std::int32_t code) {
  std::ostringstream text;
  text << "0x" << std::hex << std::setw(8) << std::setfill('0') << static_cast<std::uint32_t>(code);
  return text.str();
}

// Formats one alternative of a variant value: bool prints as true/false rather than ostream's 1/0,
// strings get quotes, and everything else goes through a fresh ostringstream, so show's fixed
// precision does not reach these values.
std::string valueText(const auto& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::string>) {
          return "\"" + v + "\"";
        } else {
          std::ostringstream text;
          text << v;
          return text.str();
        }
      },
      value);
}

// Joins "key = value" pairs with ", " in the map's iteration order; an empty map prints "(empty)".
std::string mapText(const auto& map) {
  std::string text;
  for (const auto& [key, value] : map) {
    if (!text.empty()) text += ", ";
    text += key + " = " + valueText(value);
  }
  return text.empty() ? "(empty)" : text;
}

// Lists only the faults that differ from a fresh Faults, in table order, or "none". Codes print
// through codeText, and optional faults print whenever they hold a value, even 0.
std::string faultsText(const Faults& f) {
  std::vector<std::string> parts;
  if (f.rootDomainMissing) parts.push_back("root-domain-missing");
  if (f.openReturns) parts.push_back("open-returns " + codeText(f.openReturns));
  if (f.displayCountFails) parts.push_back("display-count-fails " + codeText(f.displayCountFails));
  if (f.displayListFails) parts.push_back("display-list-fails " + codeText(f.displayListFails));
  if (f.displayCount) parts.push_back("display-count " + std::to_string(*f.displayCount));
  if (f.powerSourcesAbsent) parts.push_back("power-sources-absent");
  if (f.assertionCreateReturns)
    parts.push_back("assertion-create-returns " + codeText(f.assertionCreateReturns));
  if (f.assertionSetPropertyReturns)
    parts.push_back("assertion-set-property-returns " + codeText(f.assertionSetPropertyReturns));
  if (f.assertionReleaseReturns)
    parts.push_back("assertion-release-returns " + codeText(f.assertionReleaseReturns));
  std::ostringstream number;
  // The lag is a plain double whose cleared value is 0, so only a nonzero lag is listed.
  if (f.rootDomainLag) {
    number << f.rootDomainLag;
    parts.push_back("root-domain-lag " + number.str() + " s");
  }
  if (f.rootDomainNeverFollows) parts.push_back("root-domain-never-follows");
  if (f.pmsetHang) parts.push_back("pmset-hang");
  if (f.pmsetForkChild) {
    std::ostringstream hold;
    hold << *f.pmsetForkChild;
    parts.push_back("pmset-fork-child " + hold.str() + " s");
  }
  if (f.pmsetExitStatus) parts.push_back("pmset-exit " + std::to_string(*f.pmsetExitStatus));
  if (f.pmsetOutputBytes)
    parts.push_back("pmset-output-bytes " + std::to_string(*f.pmsetOutputBytes));
  if (f.pmsetInvalidUtf8) parts.push_back("pmset-invalid-utf8");
  if (parts.empty()) return "none";
  std::string text;
  for (const auto& part : parts) text += (text.empty() ? "" : ", ") + part;
  return text;
}

// Prints the state for people: "now" is read once so the pending and lapse countdowns share one
// instant. std::fixed with 3 decimals applies to every double streamed straight to `out`, and the
// setting stays on `out` after return.
void show(const std::string& root, const Machine& m, std::ostream& out) {
  const double now = continuousNow(m);
  out << std::fixed << std::setprecision(3);
  out << "machine root: " << root << "\n";
  out << "the Mac now: " << describe(macNow(m)) << "\n";
  out << "lid: " << (m.lidClosed ? "closed" : "open") << "\n";
  out << "root domain: " << mapText(m.rootDomain) << "\n";
  out << "pmset reports: SleepDisabled " << (m.pmsetSleepDisabled ? 1 : 0) << "\n";
  if (m.pendingSleepDisabled) {
    // A countdown from the shared now: effectiveAt 12.5 with now 10.25 prints "in 2.250 s".
    out << "pending: root domain SleepDisabled becomes "
        << (m.pendingSleepDisabled->value ? "true" : "false") << " in "
        << m.pendingSleepDisabled->effectiveAt - now << " s\n";
  }
  out << "power: providing type "
      << (m.powerSources.providingType ? "\"" + *m.powerSources.providingType + "\"" : "absent")
      << "\n";
  // Three cases are kept apart: no list at all, an empty list (what "battery none" leaves), and a
  // list whose entries may each lack a description.
  if (!m.powerSources.sources) {
    out << "  no source list\n";
  } else if (m.powerSources.sources->empty()) {
    out << "  no power sources\n";
  } else {
    for (const auto& source : *m.powerSources.sources) {
      out << "  source: " << (source ? mapText(*source) : "no description") << "\n";
    }
  }
  out << "displays:";
  if (m.displays.empty()) out << " none";
  for (const auto& display : m.displays) {
    out << " " << display.id << (display.builtin ? " (built-in)" : " (external)");
  }
  out << "\n";
  out << "thermal state: " << m.thermalState << "\n";
  out << "console uid: " << m.consoleUid << "\n";
  out << "console session locked: " << m.consoleLocks << " times\n";
  out << "running applications:";
  if (m.runningApplications.empty()) out << " none";
  for (const auto& app : m.runningApplications) out << " " << app;
  out << "\n";
  out << "assertions:";
  if (m.assertions.empty()) out << " none";
  out << "\n";
  for (const auto& assertion : m.assertions) {
    out << "  " << assertion.id << " (pid " << assertion.pid
        << "): " << mapText(assertion.properties);
    // Only assertions for which lapseAfter gives a duration get a countdown: renewedAt 100, lapse
    // 30, now 110 prints "lapses in 20.000 s".
    if (auto after = lapseAfter(assertion)) {
      out << "; lapses in " << assertion.renewedAt + *after - now << " s";
    }
    out << "\n";
  }
  // Reads the continuous clock a second time, so on a running clock it can differ slightly from
  // `now`.
  out << "clock: continuous " << continuousNow(m) << " s, uptime " << uptimeNow(m) << " s ("
      << (m.frozenClock ? "frozen" : "running") << "; offsets " << m.continuousOffset << " s, "
      << m.uptimeOffset << " s)\n";
  out << "faults: " << faultsText(m.faults) << "\n";
  // Sections this tool does not format are listed by key only; their contents appear in the json
  // output.
  if (!m.sections.empty()) {
    out << "other sections:";
    for (const auto& [key, value] : m.sections.items()) out << " " << key;
    out << "\n";
  }
}

// Parses "property NAME TYPE [VALUE]" (args[1] is the name, args[2] the type) and runs inside
// change's edit, so its UsageErrors are thrown from within state.update. "unset" takes exactly
// three words and every type takes exactly four.
void setProperty(Machine& m, const std::vector<std::string>& args) {
  const std::string form = "property NAME bool|int|double|string VALUE, or property NAME unset";
  expectCount(args, 3, 4, form);
  const std::string& name = args[1];
  const std::string& type = args[2];
  if (type == "unset") {
    expectCount(args, 3, 3, form);
    m.rootDomain.erase(name);
    return;
  }
  expectCount(args, 4, 4, form);
  const std::string& text = args[3];
  if (type == "bool") {
    // Unlike flagArgument, a bool property accepts true, false, 1 and 0.
    if (text == "true" || text == "1") {
      m.rootDomain[name] = true;
    } else if (text == "false" || text == "0") {
      m.rootDomain[name] = false;
    } else {
      throw UsageError("a bool must be true, false, 1 or 0, not \"" + text + "\"");
    }
  } else if (type == "int") {
    // Stored as a 64-bit integer: "42" is accepted, "4.2" and "42 " are not.
    auto value = parseNumber<std::int64_t>(text);
    if (!value) throw UsageError("not a whole number: \"" + text + "\"");
    m.rootDomain[name] = *value;
  } else if (type == "double") {
    auto value = parseNumber<double>(text);
    // Rejects the "nan" and "inf" that from_chars accepts for double.
    if (!value || !std::isfinite(*value)) throw UsageError("not a number: \"" + text + "\"");
    m.rootDomain[name] = *value;
  } else if (type == "string") {
    // The text is stored as given, including an empty string.
    m.rootDomain[name] = text;
  } else {
    throw UsageError("unknown property type \"" + type + "\" (bool, int, double, string, unset)");
  }
}

// Runs a command that changes the machine; `change` may throw UsageError before anything is
// written.
int change(MachineState& state, const std::function<void(Machine&)>& edit) {
  // Always returns 0; any failure from update or from the edit propagates as an exception to
  // runMachineCommand, which turns it into the exit status.
  state.update(edit);
  return 0;
}

// Runs before run opens MachineState or checks the user, because it makes the machine. The pmset
// program defaults to "pmset" in programDirectory; stat only checks that the path exists. --force
// sets options.replace, and --pmset without a following path is a usage error.
int create(const std::string& root, const std::vector<std::string>& args,
           const std::string& programDirectory, std::ostream& out) {
  MachineOptions options;
  options.pmsetProgram = programDirectory + "/pmset";
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--force") {
      options.replace = true;
    } else if (args[i] == "--pmset" && i + 1 < args.size()) {
      options.pmsetProgram = args[++i];
    } else {
      throw UsageError("expected: create [--force] [--pmset PATH]");
    }
  }
  struct stat info {};
  if (::stat(options.pmsetProgram.c_str(), &info) != 0) {
    throw CommandError("no pmset stand-in at " + options.pmsetProgram + "; pass --pmset PATH");
  }
  createMachine(root, options);
  out << "created a machine at " << root << "\n";
  return 0;
}

// The companion app and its daemon, as the build makes them.
constexpr const char* kQuellanAppName = "Quellan Compatibility.app";
// Each of these must exist in the --from directory; the daemon program is one of them, so it is
// always checked too.
constexpr const char* kQuellanPrograms[] = {"QuellanCompatibility", "QuellanSleepService",
                                            "quellan-compat-cli"};
constexpr const char* kQuellanDaemonProgram = "QuellanSleepService";

// Accepts exactly "install-app --from DIR" with DIR non-empty. Every program is stat-checked in
// order, and the first missing one stops with exit 1 before installApp is called. The bundle gets
// one daemon, described by the service's plist, the program name and the service name;
// installApp's returned bundle path is printed.
int installQuellanApp(const std::string& root, const std::vector<std::string>& args,
                      std::ostream& out) {
  if (args.size() != 3 || args[1] != "--from" || args[2].empty()) {
    throw UsageError("expected: install-app --from DIR");
  }
  AppBundle app;
  app.appName = kQuellanAppName;
  for (const char* program : kQuellanPrograms) {
    const std::string path = args[2] + "/" + program;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) throw CommandError("no program at " + path);
    app.programs.push_back(path);
  }
  app.daemons.push_back({quellan::CompatibilityService::plist(), kQuellanDaemonProgram,
                         quellan::CompatibilityService::name()});
  const std::string bundle = installApp(root, app);
  out << "installed " << bundle << " in " << root << "\n";
  return 0;
}

// "service show" only reads; approve and revoke edit the approval through change.
int service(MachineState& state, const std::vector<std::string>& args, std::ostream& out) {
  const std::string form = "service show, or service approve|revoke PLIST";
  expectCount(args, 2, 3, form);
  if (args[1] == "show") {
    expectCount(args, 2, 2, form);
    const Machine m = state.read();
    const auto all = registrations(m);
    if (all.empty()) out << "no registered daemons\n";
    for (const auto& registration : all) {
      // Approval maps to the enabled or requiresApproval status name, and a pid, when present,
      // means the daemon is running.
      out << registration.plist << ": "
          << statusName(registration.approved ? ServiceStatus::enabled
                                              : ServiceStatus::requiresApproval)
          << ", "
          << (registration.pid ? "running (pid " + std::to_string(*registration.pid) + ")"
                               : std::string("not running"))
          << "\n  program " << registration.program << "\n";
    }
    // Exits are kept after their registration is gone: they tell how a removal ended.
    auto exits = m.sections.find(kServicesSection);
    // Walks the plists recorded under "exits" in the services section and prints only those for
    // which lastExit returns a result.
    if (exits != m.sections.end() && exits->contains("exits")) {
      for (const auto& [plist, record] : exits->at("exits").items()) {
        if (auto exit = lastExit(m, plist)) {
          out << plist << ": last run (pid " << exit->pid << ") " << exit->status << "\n";
        }
      }
    }
    return 0;
  }
  if (args[1] == "approve" || args[1] == "revoke") {
    expectCount(args, 3, 3, form);
    const bool approve = args[1] == "approve";
    return change(state, [&](Machine& m) {
      try {
        // Any runtime_error from setApproved, even a UsageError, is rethrown as CommandError, so a
        // bad plist gives exit status 1, not 2.
        setApproved(m, args[2], approve);
      } catch (const std::runtime_error& error) {
        throw CommandError(error.what());
      }
    });
  }
  throw UsageError("expected: " + form);
}

// Order matters: create runs before the state is opened, show, json and "service show" need no
// root, and every other word meets the euid check first. So a non-root user who mistypes a command
// is told it needs root (exit 1), not that it is unknown.
int run(const std::string& root, const std::vector<std::string>& args,
        const std::string& programDirectory, std::ostream& out) {
  const std::string& command = args[0];
  if (command == "create") return create(root, args, programDirectory, out);

  MachineState state(root);
  if (command == "show") {
    expectCount(args, 1, 1, "show");
    show(root, state.read(), out);
    return 0;
  }
  if (command == "json") {
    expectCount(args, 1, 1, "json");
    out << toJson(state.read()).dump(2) << "\n";
    return 0;
  }
  // Root programs trust every reading: only root changes them (users may look).
  const bool onlyLooks = command == "service" && args.size() == 2 && args[1] == "show";
  // Only the effective uid is checked; 0 is required for every changing command.
  if (!onlyLooks && ::geteuid() != 0) {
    throw CommandError("changing the simulated machine needs root");
  }
  if (command == "lid") {
    expectCount(args, 2, 2, "lid open|close");
    if (args[1] != "open" && args[1] != "close") throw UsageError("expected: lid open|close");
    return change(state, [&](Machine& m) { setLidClosed(m, args[1] == "close"); });
  }
  if (command == "sleep-now") {
    expectCount(args, 1, 1, "sleep-now");
    return change(state, [](Machine& m) { requestSleep(m); });
  }
  if (command == "battery") {
    const std::string form = "battery N [--on-battery|--on-ac], or battery none";
    expectCount(args, 2, 3, form);
    // "battery none" reports AC power and replaces the source list with an empty one, which show
    // prints as "no power sources".
    if (args[1] == "none") {
      expectCount(args, 2, 2, form);
      return change(state, [](Machine& m) {
        m.powerSources.providingType = "AC Power";
        m.powerSources.sources.emplace();
      });
    }
    // The charge is accepted from 0 to 1000.
    const auto percent = static_cast<int>(integerArgument(args[1], "the charge", 0, 1000));
    std::optional<bool> onBattery;
    if (args.size() == 3) {
      if (args[2] == "--on-battery") {
        onBattery = true;
      } else if (args[2] == "--on-ac") {
        onBattery = false;
      } else {
        throw UsageError("expected: " + form);
      }
    }
    return change(state, [&](Machine& m) {
      // Without a flag the power state is read inside the edit: on battery only when providingType
      // is present and equals "Battery Power", otherwise on AC.
      setBattery(m, percent, onBattery.value_or(m.powerSources.providingType == "Battery Power"));
    });
  }
  if (command == "display") {
    const std::string form = "display add [--builtin] | remove [ID] | none";
    expectCount(args, 2, 3, form);
    // The only extra word allowed after "add" is --builtin.
    if (args[1] == "add") {
      if (args.size() == 3 && args[2] != "--builtin") throw UsageError("expected: " + form);
      const bool builtin = args.size() == 3;
      std::uint32_t id = 0;
      change(state, [&](Machine& m) {
        // The id is taken from nextDisplayId inside the edit and copied out by reference, so it
        // can be printed after change returns.
        id = m.nextDisplayId++;
        m.displays.push_back(Display{id, builtin});
      });
      out << "display " << id << " added\n";
      return 0;
    }
    // With an ID, the exact display is removed, built-in or not; without one, the last external
    // display in list order goes.
    if (args[1] == "remove") {
      std::optional<std::uint32_t> id;
      if (args.size() == 3) {
        id = static_cast<std::uint32_t>(integerArgument(args[2], "the display id", 0, UINT32_MAX));
      }
      return change(state, [&](Machine& m) {
        auto it = m.displays.end();
        if (id) {
          it = std::find_if(m.displays.begin(), m.displays.end(),
                            [&](const Display& d) { return d.id == *id; });
          if (it == m.displays.end()) throw CommandError("no display " + std::to_string(*id));
        } else {
          auto last = std::find_if(m.displays.rbegin(), m.displays.rend(),
                                   [](const Display& d) { return !d.builtin; });
          if (last == m.displays.rend()) throw CommandError("no external display to remove");
          // prev(last.base()) turns the reverse iterator into a forward one on the same element:
          // for displays [1 built-in, 2 external, 3 built-in], display 2 is erased.
          it = std::prev(last.base());
        }
        m.displays.erase(it);
      });
    }
    if (args[1] == "none") {
      expectCount(args, 2, 2, form);
      return change(state, [](Machine& m) { m.displays.clear(); });
    }
    throw UsageError("expected: " + form);
  }
  if (command == "thermal") {
    expectCount(args, 2, 2, "thermal N");
    const auto value =
        static_cast<int>(integerArgument(args[1], "the thermal state", INT32_MIN, INT32_MAX));
    return change(state, [&](Machine& m) { m.thermalState = value; });
  }
  if (command == "console") {
    expectCount(args, 2, 2, "console UID");
    // Per the help text, uid 0 means nobody is at the console.
    const auto uid = static_cast<std::uint32_t>(integerArgument(args[1], "the uid", 0, UINT32_MAX));
    return change(state, [&](Machine& m) { m.consoleUid = uid; });
  }
  if (command == "app") {
    expectCount(args, 3, 3, "app run|quit BUNDLE-ID");
    const std::string& bundle = args[2];
    if (bundle.empty()) throw UsageError("the bundle identifier is empty");
    if (args[1] == "run") {
      return change(state, [&](Machine& m) {
        auto& apps = m.runningApplications;
        // Running an app that is already listed adds nothing, so the list holds no duplicates.
        if (std::find(apps.begin(), apps.end(), bundle) == apps.end()) apps.push_back(bundle);
      });
    }
    if (args[1] == "quit") {
      // Removes every matching entry and is no error when the app was not running.
      return change(state, [&](Machine& m) { std::erase(m.runningApplications, bundle); });
    }
    throw UsageError("expected: app run|quit BUNDLE-ID");
  }
  if (command == "sleep-disabled") {
    expectCount(args, 2, 2, "sleep-disabled 0|1");
    const bool disabled = flagArgument(args[1], "the setting");
    return change(state, [&](Machine& m) { setSleepDisabled(m, disabled); });
  }
  if (command == "property") {
    // The parsing happens inside setProperty, within the edit, rather than before change as for
    // the other commands.
    return change(state, [&](Machine& m) { setProperty(m, args); });
  }
  if (command == "clock") {
    const std::string form = "clock advance SECONDS | freeze | run";
    expectCount(args, 2, 3, form);
    // freezeClock and runClock take a Machine& and are passed straight to change; neither form
    // accepts extra words.
    if (args[1] == "freeze" && args.size() == 2) return change(state, freezeClock);
    if (args[1] == "run" && args.size() == 2) return change(state, runClock);
    if (args[1] != "advance" || args.size() != 3) throw UsageError("expected: " + form);
    const double seconds = secondsArgument(args[2], "the time to advance");
    return change(state, [&](Machine& m) { advanceClock(m, seconds); });
  }
  if (command == "fault") {
    expectCount(args, 2, 3, "fault NAME [VALUE], or fault clear [NAME]");
    if (args[1] == "clear") {
      // Clearing everything resets to a default-built Faults.
      if (args.size() == 2) return change(state, [](Machine& m) { m.faults = Faults{}; });
      const FaultKind& kind = faultKind(args[2]);
      return change(state, [&](Machine& m) { kind.clear(m.faults); });
    }
    const FaultKind& kind = faultKind(args[1]);
    std::optional<std::string> value;
    if (args.size() == 3) value = args[2];
    // Only a bracketed placeholder makes the value optional: "[SECONDS]" lets "fault
    // pmset-fork-child" stand alone, setting a 60-second hold.
    const bool optional = kind.value != nullptr && kind.value[0] == '[';
    if (kind.value == nullptr && value) {
      throw UsageError("fault " + args[1] + " takes no value");
    }
    if (kind.value != nullptr && !optional && !value) {
      throw UsageError("expected: fault " + args[1] + " " + kind.value);
    }
    // Setting the fault on a scratch Faults first makes a bad value, such as "fault pmset-exit
    // 300", throw a UsageError (exit 2) before update is called; the same setter then runs on the
    // real faults.
    Faults probe;
    kind.set(probe, value);  // checks the value before anything is written
    return change(state, [&](Machine& m) { kind.set(m.faults, value); });
  }
  if (command == "service") return service(state, args, out);
  if (command == "install-app") return installQuellanApp(root, args, out);
  throw UsageError("unknown command \"" + command + "\"");
}

}  // namespace

// --root is recognised only as the very first word, and a missing or empty directory after it is a
// usage error. help works without a root; every other command needs one from --root or
// machineRoot().
int runMachineCommand(const std::vector<std::string>& arguments,
                      const std::string& programDirectory, std::ostream& out, std::ostream& err) {
  std::vector<std::string> args = arguments;
  std::string root = machineRoot();
  try {
    if (!args.empty() && args[0] == "--root") {
      if (args.size() < 2 || args[1].empty()) throw UsageError("--root needs a directory");
      root = args[1];
      args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty()) throw UsageError("no command");
    if (args[0] == "help" || args[0] == "--help") {
      out << kHelp;
      return 0;
    }
    if (root.empty()) {
      throw UsageError("no machine root: pass --root DIR or set DRAVIK_MACHINE");
    }
    return run(root, args, programDirectory, out);
  } catch (const UsageError& error) {
    err << "dravik-machine: " << error.what() << "\n" << kUsageLine << "\n";
    return 2;
  } catch (const std::exception& error) {
    // Covers CommandError and anything else thrown while reading, updating or creating the
    // machine.
    err << "dravik-machine: " << error.what() << "\n";
    return 1;
  }
}

}  // namespace dravik::platform::sim
