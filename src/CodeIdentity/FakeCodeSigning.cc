/*
 * Implements the in-memory CodeSigning. Programs are keyed by path, processes by pid, and pidfds
 * map to pids; status switches, yield-nothing switches and the call log sit beside them, and all
 * of it is guarded by the single mutex_. Each operation takes the lock, clears its output, records
 * itself through enter (createRequirement logs its own line), and returns a switched status first.
 * A FakeCode holds only a pid and a FakeStaticCode only a path, so programs and processes are
 * looked up again at every check.
 */
#include "CodeIdentity/FakeCodeSigning.h"

#include "CodeIdentity/CodeSigningStatus.h"

namespace dravik::platform {

namespace {

// Holding only the pid is what lets execProcess and endProcess reach Codes already handed out:
// each check looks up the path the pid runs now.
class FakeCode final : public Code {
 public:
  explicit FakeCode(std::int32_t pid) : pid(pid) {}
  const std::int32_t pid;
};

// The path is fixed at creation, but its program is looked up at each check, so a program
// registered later is still found.
class FakeStaticCode final : public StaticCode {
 public:
  explicit FakeStaticCode(std::string path) : path(std::move(path)) {}
  const std::string path;
};

}  // namespace

// Facts and information come from the same arguments, so the requirement judged and the reported
// information agree. unique holds the cdhash's bytes.
FakeCodeSigning::Program FakeCodeSigning::signedProgram(const std::string& identifier,
                                                        const std::string& team,
                                                        const Cdhash& cdhash, bool anchorTrusted,
                                                        std::vector<std::string> fields) {
  Program program;
  program.facts = CodeFacts{anchorTrusted, identifier, cdhash, team, std::move(fields)};
  program.information.identifier = identifier;
  program.information.teamIdentifier = team;
  program.information.unique = std::vector<std::uint8_t>(cdhash.begin(), cdhash.end());
  return program;
}

// Registering a path again replaces its program.
void FakeCodeSigning::addProgram(const std::string& path, Program program) {
  std::lock_guard lock(mutex_);
  programs_[path] = std::move(program);
}

void FakeCodeSigning::addProcess(std::int32_t pid, const std::string& path) {
  std::lock_guard lock(mutex_);
  processes_[pid] = path;
}

void FakeCodeSigning::addPidfd(int pidfd, std::int32_t pid) {
  std::lock_guard lock(mutex_);
  pidfds_[pidfd] = pid;
}

// An exec is modelled as pointing the pid at another path.
void FakeCodeSigning::execProcess(std::int32_t pid, const std::string& path) {
  addProcess(pid, path);
}

// The pid's pidfd mappings stay; copyGuestWithPidfd on them then gets kCodeSigningNoSuchProcess
// from guest.
void FakeCodeSigning::endProcess(std::int32_t pid) {
  std::lock_guard lock(mutex_);
  processes_.erase(pid);
}

// A status of 0 stays stored but acts as no switch, because callers go on when enter returns 0.
void FakeCodeSigning::setStatus(Operation operation, OSStatus status) {
  std::lock_guard lock(mutex_);
  statuses_[operation] = status;
}

void FakeCodeSigning::setYieldsNothing(Operation operation, bool yieldsNothing) {
  std::lock_guard lock(mutex_);
  if (yieldsNothing) {
    yieldsNothing_.insert(operation);
  } else {
    yieldsNothing_.erase(operation);
  }
}

std::vector<std::string> FakeCodeSigning::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// The caller must hold mutex_. Example: checkValidity with flags 16 and a compiled requirement
// records "checkValidity flags=16 <its text>". A requirement of another type, or none, adds no
// text.
OSStatus FakeCodeSigning::enter(Operation operation, const std::string& name, std::uint32_t flags,
                                const Requirement* requirement) {
  std::string call = name + " flags=" + std::to_string(flags);
  if (const auto* compiled = dynamic_cast<const CompiledRequirement*>(requirement))
    call += " " + compiled->text();
  calls_.push_back(std::move(call));
  auto it = statuses_.find(operation);
  return it == statuses_.end() ? kCodeSigningOk : it->second;
}

// Order matters: an unregistered path is kCodeSigningUnsigned before the requirement is looked at.
// With no requirement, being registered is enough; a requirement of another type is
// kCodeSigningInvalidObject.
OSStatus FakeCodeSigning::judge(const std::string& path, const Requirement* requirement) const {
  auto program = programs_.find(path);
  if (program == programs_.end()) return kCodeSigningUnsigned;
  if (requirement == nullptr) return kCodeSigningOk;
  const auto* compiled = dynamic_cast<const CompiledRequirement*>(requirement);
  if (compiled == nullptr) return kCodeSigningInvalidObject;
  return compiled->evaluate(program->second.facts) ? kCodeSigningOk : kCodeSigningRequirementFailed;
}

// This operation records the requirement text but no flags, and skips enter. A switched status
// counts only when it is non-zero, and it is checked before yield-nothing. Otherwise compile's
// status is returned, together with whatever it left in compiled.
OSStatus FakeCodeSigning::createRequirement(const std::string& text,
                                            std::shared_ptr<const Requirement>* requirement) {
  std::lock_guard lock(mutex_);
  requirement->reset();
  calls_.push_back("createRequirement " + text);
  auto it = statuses_.find(Operation::kCreateRequirement);
  if (it != statuses_.end() && it->second != kCodeSigningOk) return it->second;
  if (yieldsNothing_.count(Operation::kCreateRequirement)) return kCodeSigningOk;
  std::shared_ptr<const CompiledRequirement> compiled;
  const OSStatus status = CompiledRequirement::compile(text, &compiled);
  *requirement = std::move(compiled);
  return status;
}

// The caller holds mutex_ and has already emptied *code, so the yield-nothing switch returns 0
// with no Code.
OSStatus FakeCodeSigning::guest(std::int32_t pid, std::shared_ptr<Code>* code) {
  if (yieldsNothing_.count(Operation::kCopyGuest)) return kCodeSigningOk;
  if (!processes_.count(pid)) return kCodeSigningNoSuchProcess;
  *code = std::make_shared<FakeCode>(pid);
  return kCodeSigningOk;
}

OSStatus FakeCodeSigning::copyGuestWithPid(std::int32_t pid, std::shared_ptr<Code>* code) {
  std::lock_guard lock(mutex_);
  code->reset();
  if (OSStatus status = enter(Operation::kCopyGuest, "copyGuestWithPid", 0, nullptr)) return status;
  return guest(pid, code);
}

OSStatus FakeCodeSigning::copyGuestWithPidfd(int pidfd, std::shared_ptr<Code>* code) {
  std::lock_guard lock(mutex_);
  code->reset();
  if (OSStatus status = enter(Operation::kCopyGuest, "copyGuestWithPidfd", 0, nullptr))
    return status;
  auto it = pidfds_.find(pidfd);
  // A descriptor never registered is not a pidfd to the fake, which matches
  // kCodeSigningInvalidObject's meaning.
  if (it == pidfds_.end()) return kCodeSigningInvalidObject;
  return guest(it->second, code);
}

OSStatus FakeCodeSigning::checkValidity(const Code& code, std::uint32_t flags,
                                        const Requirement* requirement) {
  std::lock_guard lock(mutex_);
  if (OSStatus status = enter(Operation::kCheckValidity, "checkValidity", flags, requirement))
    return status;
  const auto* fake = dynamic_cast<const FakeCode*>(&code);
  if (fake == nullptr) return kCodeSigningInvalidObject;
  auto process = processes_.find(fake->pid);
  // A Code whose pid has since ended reports kCodeSigningProcessGone, not
  // kCodeSigningNoSuchProcess, because the process existed when the Code was made.
  if (process == processes_.end()) return kCodeSigningProcessGone;
  return judge(process->second, requirement);
}

OSStatus FakeCodeSigning::copyStaticCode(const Code& code, std::uint32_t flags,
                                         std::shared_ptr<StaticCode>* staticCode) {
  std::lock_guard lock(mutex_);
  staticCode->reset();
  if (OSStatus status = enter(Operation::kCopyStaticCode, "copyStaticCode", flags, nullptr))
    return status;
  // Checked after enter, so a non-zero switched status wins over yield-nothing.
  if (yieldsNothing_.count(Operation::kCopyStaticCode)) return kCodeSigningOk;
  const auto* fake = dynamic_cast<const FakeCode*>(&code);
  if (fake == nullptr) return kCodeSigningInvalidObject;
  auto process = processes_.find(fake->pid);
  if (process == processes_.end()) return kCodeSigningProcessGone;
  *staticCode = std::make_shared<FakeStaticCode>(process->second);
  return kCodeSigningOk;
}

OSStatus FakeCodeSigning::createStaticCodeWithPath(const std::string& path,
                                                   std::shared_ptr<StaticCode>* staticCode) {
  std::lock_guard lock(mutex_);
  staticCode->reset();
  if (OSStatus status =
          enter(Operation::kCreateStaticCodeWithPath, "createStaticCodeWithPath", 0, nullptr))
    return status;
  if (yieldsNothing_.count(Operation::kCreateStaticCodeWithPath)) return kCodeSigningOk;
  *staticCode = std::make_shared<FakeStaticCode>(path);
  return kCodeSigningOk;
}

OSStatus FakeCodeSigning::checkStaticValidity(const StaticCode& code, std::uint32_t flags,
                                              const Requirement* requirement) {
  std::lock_guard lock(mutex_);
  if (OSStatus status =
          enter(Operation::kCheckStaticValidity, "checkStaticValidity", flags, requirement))
    return status;
  const auto* fake = dynamic_cast<const FakeStaticCode*>(&code);
  if (fake == nullptr) return kCodeSigningInvalidObject;
  return judge(fake->path, requirement);
}

OSStatus FakeCodeSigning::copySigningInformation(const StaticCode& code, std::uint32_t flags,
                                                 SigningInformation* information) {
  std::lock_guard lock(mutex_);
  *information = {};
  if (OSStatus status =
          enter(Operation::kCopySigningInformation, "copySigningInformation", flags, nullptr))
    return status;
  const auto* fake = dynamic_cast<const FakeStaticCode*>(&code);
  if (fake == nullptr) return kCodeSigningInvalidObject;
  auto program = programs_.find(fake->path);
  if (program == programs_.end()) return kCodeSigningUnsigned;
  *information = program->second.information;
  return kCodeSigningOk;
}

}  // namespace dravik::platform
