/*
 * Implements the client checks of ClientSignature.h on top of a CodeSigning service that is handed
 * in. authenticate() and authenticatePidfd() look up the running code of a process and pass it to
 * authenticateCode(). That method checks the running code against the provenance requirement, then
 * takes its code on disk to validate(). validate() checks that code strictly, reads its signing
 * information, and finally checks it again against a requirement pinned to the identifier and hash
 * it just read. inspectExecutable() enters validate() from a file path instead. Every refusal
 * leaves as a ClientSignatureError, whose kind separates a failed call (with its status) from a
 * missing or unaccepted identity or a bad hash.
 */
#include "QuellanServiceAuth/ClientSignature.h"

#include <cstdio>

#include "QuellanServiceProtocol/ServiceProtocol.h"

namespace quellan {

using dravik::platform::Code;
using dravik::platform::CodeSigning;
using dravik::platform::OSStatus;
using dravik::platform::Requirement;
using dravik::platform::SigningInformation;
using dravik::platform::StaticCode;

namespace {

// The only code directory hash length validate() accepts; printed as hex it gives the 40 digits of
// the pin.
constexpr std::size_t kCdhashBytes = 20;

// Inserts both values verbatim, so callers pass an identifier already checked against the client
// list and the lower-case hex built in validate(). For example, dravik and 0a0b…ff give identifier
// "dravik" and cdhash H"0a0b…ff".
std::string pinningRequirement(const std::string& identifier, const std::string& cdhash) {
  return "anchor apple generic and identifier \"" + identifier + "\" and cdhash H\"" + cdhash +
         "\"";
}

}  // namespace

std::string ClientSignature::connectionRequirement() const {
  return pinningRequirement(identifier, cdhash);
}

// Builds the description once at construction, so the noexcept what() only returns a pointer into
// what_. The switch covers the three kinds the factories pass.
ClientSignatureError::ClientSignatureError(Kind kind, OSStatus status)
    : kind_(kind), status_(status) {
  switch (kind) {
    case Kind::security:
      what_ = "client signature: security (" + std::to_string(status) + ")";
      break;
    case Kind::identity:
      what_ = "client signature: identity";
      break;
    case Kind::hash:
      what_ = "client signature: hash";
      break;
  }
}

ClientSignatureError ClientSignatureError::security(OSStatus status) {
  return ClientSignatureError(Kind::security, status);
}
ClientSignatureError ClientSignatureError::identity() {
  return ClientSignatureError(Kind::identity, 0);
}
ClientSignatureError ClientSignatureError::hash() { return ClientSignatureError(Kind::hash, 0); }

SleepServiceClientAuthentication::SleepServiceClientAuthentication(CodeSigning& codeSigning)
    : codeSigning_(codeSigning) {}

const std::string& SleepServiceClientAuthentication::provenance() {
  // A function-local static: built once, on first use, thread-safely.
  static const std::string text =
      std::string("anchor apple generic and (\n") + "  certificate leaf[subject.OU] = \"" +
      CompatibilityService::team + "\" or\n" +
      "  certificate leaf[field.1.2.840.113635.100.6.1.9] exists or\n" +
      "  certificate leaf[field.1.2.840.113635.100.6.1.25.1] exists\n" + ")";
  return text;
}

std::shared_ptr<const Requirement> SleepServiceClientAuthentication::compile(
    const std::string& text) const {
  std::shared_ptr<const Requirement> requirement;
  // A nonzero status is a failed call and becomes a security refusal. A zero status that still
  // yields no requirement object becomes an identity refusal.
  if (OSStatus status = codeSigning_.createRequirement(text, &requirement))
    throw ClientSignatureError::security(status);
  if (!requirement) throw ClientSignatureError::identity();
  return requirement;
}

ClientSignature SleepServiceClientAuthentication::authenticate(
    std::int32_t processIdentifier) const {
  // Identifiers of 0 and below are refused before any code signing call is made.
  if (processIdentifier < 1) throw ClientSignatureError::identity();
  std::shared_ptr<Code> code;
  const OSStatus status = codeSigning_.copyGuestWithPid(processIdentifier, &code);
  return authenticateCode(status, code);
}

ClientSignature SleepServiceClientAuthentication::authenticatePidfd(
    int pidfd, std::shared_ptr<Code>* judged) const {
  if (pidfd < 0) throw ClientSignatureError::identity();
  std::shared_ptr<Code> code;
  const OSStatus status = codeSigning_.copyGuestWithPidfd(pidfd, &code);
  ClientSignature signature = authenticateCode(status, code);
  // Reached only when authenticateCode() returned, so on any refusal *judged is left untouched.
  if (judged != nullptr) *judged = std::move(code);
  return signature;
}

ClientSignature SleepServiceClientAuthentication::authenticateCode(
    OSStatus status, const std::shared_ptr<Code>& code) const {
  // Both lookup entry points share this refusal path: a nonzero lookup status is a security
  // refusal, and a null code is an identity refusal.
  if (status != 0) throw ClientSignatureError::security(status);
  if (!code) throw ClientSignatureError::identity();
  // The running code is checked against provenance with flags 0 before its code on disk is taken.
  // validate() then compiles the same text again for its own strict check.
  const auto requirement = compile(provenance());
  if (OSStatus checked = codeSigning_.checkValidity(*code, 0, requirement.get()))
    throw ClientSignatureError::security(checked);
  std::shared_ptr<StaticCode> staticCode;
  if (OSStatus copied = codeSigning_.copyStaticCode(*code, 0, &staticCode))
    throw ClientSignatureError::security(copied);
  if (!staticCode) throw ClientSignatureError::identity();
  return validate(*staticCode, CompatibilityService::team);
}

ClientSignature SleepServiceClientAuthentication::validate(const StaticCode& staticCode,
                                                           const std::string& expectedTeam) const {
  // The signing information is read only from code that has passed strict validation against
  // provenance.
  const auto requirement = compile(provenance());
  if (OSStatus status = codeSigning_.checkStaticValidity(staticCode, CodeSigning::kStrictValidate,
                                                         requirement.get()))
    throw ClientSignatureError::security(status);

  SigningInformation information;
  if (OSStatus status = codeSigning_.copySigningInformation(
          staticCode, CodeSigning::kSigningInformation, &information))
    throw ClientSignatureError::security(status);

  // The order is identifier, then team, then hash, and the first failing field decides the kind.
  // So an unaccepted identifier with no hash is an identity refusal.
  if (!information.identifier) throw ClientSignatureError::identity();
  const std::string identifier = *information.identifier;
  if (!CompatibilityService::clientIdentifiers().count(identifier))
    throw ClientSignatureError::identity();

  if (!information.teamIdentifier) throw ClientSignatureError::identity();
  const std::string team = *information.teamIdentifier;
  // An exact string comparison: a team that differs only in case or by a trailing space is
  // refused.
  if (team != expectedTeam) throw ClientSignatureError::identity();

  if (!information.unique) throw ClientSignatureError::hash();
  const auto& unique = *information.unique;
  if (unique.size() != kCdhashBytes) throw ClientSignatureError::hash();

  std::string cdhash;
  // Each byte becomes two lower-case hex digits, and digits holds them plus the terminator. So 20
  // bytes give 40 digits; for example, 0x0a then 0xff gives "0aff".
  for (std::uint8_t byte : unique) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", byte);
    cdhash += digits;
  }

  // Confirms that the code itself satisfies a requirement naming the hash its signing information
  // reported. If that report disagrees with the code, this fails as a security refusal.
  const auto pinning = compile(pinningRequirement(identifier, cdhash));
  if (OSStatus status = codeSigning_.checkStaticValidity(staticCode, 0, pinning.get()))
    throw ClientSignatureError::security(status);

  return ClientSignature{identifier, team, cdhash};
}

// Maps a failed creation status to security and a null result to identity, as the process path
// does. No running-code check precedes validate() here.
ClientSignature SleepServiceClientAuthentication::inspectExecutable(const std::string& path) const {
  std::shared_ptr<StaticCode> staticCode;
  if (OSStatus status = codeSigning_.createStaticCodeWithPath(path, &staticCode))
    throw ClientSignatureError::security(status);
  if (!staticCode) throw ClientSignatureError::identity();
  return validate(*staticCode, CompatibilityService::team);
}

}  // namespace quellan
