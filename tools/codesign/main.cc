// dravik-codesign: makes signing identities and signs and checks programs.
//
//   dravik-codesign anchor new --out DIR
//   dravik-codesign cert issue --anchor DIR --team TEAM [--field OID]... --out DIR
//   dravik-codesign sign --cert DIR --identifier ID PROGRAM
//   dravik-codesign verify --anchor-pub FILE --requirement TEXT PROGRAM
//   dravik-codesign install-anchor --anchor DIR [--anchor DIR]... --root MACHINE_ROOT
//   dravik-codesign dev-identity --dir DIR [--team TEAM]
//
// Exit status: 0 done (verify: requirement satisfied), 1 failed, 2 bad usage.

#include <algorithm>
#include <cstdio>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include "CodeIdentity/CodeSigningStatus.h"
#include "CodeIdentity/IdentityFiles.h"
#include "CodeIdentity/SodiumCodeSigning.h"

namespace {

using namespace dravik::platform;

// Printed after the message of every UsageError that main catches.
constexpr const char* kUsage =
    "usage:\n"
    "  dravik-codesign anchor new --out DIR\n"
    "  dravik-codesign cert issue --anchor DIR --team TEAM [--field OID]... --out DIR\n"
    "  dravik-codesign sign --cert DIR --identifier ID PROGRAM\n"
    "  dravik-codesign verify --anchor-pub FILE --requirement TEXT PROGRAM\n"
    "  dravik-codesign install-anchor --anchor DIR [--anchor DIR]... --root MACHINE_ROOT\n"
    "  dravik-codesign dev-identity --dir DIR [--team TEAM]\n";

// Not derived from std::exception, so main can map it to exit status 2 while every other exception
// gives 1.
struct UsageError {
  std::string message;
};

// Options of the form "--name value" (repeatable ones collect every value) and at most
// `positionals` plain arguments.
struct Arguments {
  // Keys are option names without the leading "--"; each vector holds the values in the order
  // given.
  std::map<std::string, std::vector<std::string>> options;
  std::vector<std::string> positionals;

  // Requires exactly one value: an absent or repeated option throws UsageError.
  std::string one(const std::string& name) const {
    auto it = options.find(name);
    if (it == options.end()) throw UsageError{"missing --" + name};
    if (it->second.size() != 1) throw UsageError{"--" + name + " given more than once"};
    return it->second.front();
  }
  // The fallback applies only when the option is absent; giving it twice still throws through one.
  std::string oneOr(const std::string& name, const std::string& fallback) const {
    return options.count(name) ? one(name) : fallback;
  }
  std::vector<std::string> all(const std::string& name) const {
    auto it = options.find(name);
    return it == options.end() ? std::vector<std::string>{} : it->second;
  }
};

// Each "--name" takes the following argument as its value even when that also starts with "--", so
// ["--out", "--team"] sets out to "--team". Names not in `known` throw; every other argument is
// positional, and their count must equal `positionals` exactly.
Arguments parse(const std::vector<std::string>& args, const std::vector<std::string>& known,
                std::size_t positionals) {
  Arguments parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.rfind("--", 0) == 0) {
      const std::string name = arg.substr(2);
      if (std::find(known.begin(), known.end(), name) == known.end())
        throw UsageError{"unknown option " + arg};
      if (i + 1 >= args.size()) throw UsageError{arg + " needs a value"};
      parsed.options[name].push_back(args[++i]);
    } else {
      parsed.positionals.push_back(arg);
    }
  }
  if (parsed.positionals.size() != positionals)
    throw UsageError{positionals == 0 ? "unexpected argument " + parsed.positionals.front()
                                      : "expected exactly one PROGRAM"};
  return parsed;
}

// Compiles the requirement, opens the program, checks it under strict validation against that
// requirement, then reads its signing information; the first failing step skips the rest and its
// status is printed by name and number with exit 1.
int verify(const Arguments& a) {
  SodiumCodeSigning signing(a.one("anchor-pub"));
  const std::string& program = a.positionals.front();
  std::string error;
  std::shared_ptr<const CompiledRequirement> compiled;
  if (CompiledRequirement::compile(a.one("requirement"), &compiled, &error) != kCodeSigningOk) {
    std::fprintf(stderr, "dravik-codesign: requirement does not compile: %s\n", error.c_str());
    return 1;
  }
  std::shared_ptr<StaticCode> code;
  OSStatus status = signing.createStaticCodeWithPath(program, &code);
  if (status == kCodeSigningOk)
    status = signing.checkStaticValidity(*code, CodeSigning::kStrictValidate, compiled.get());
  SigningInformation info;
  if (status == kCodeSigningOk)
    status = signing.copySigningInformation(*code, CodeSigning::kSigningInformation, &info);
  if (status != kCodeSigningOk) {
    std::fprintf(stderr, "dravik-codesign: %s: %s (%d)\n", program.c_str(),
                 codeSigningStatusName(status), static_cast<int>(status));
    return 1;
  }
  std::printf("%s: satisfies the requirement (identifier %s, team %s, cdhash %s)\n",
              program.c_str(), info.identifier->c_str(), info.teamIdentifier->c_str(),
              toHex(info.unique->data(), info.unique->size()).c_str());
  return 0;
}

// The first word picks the command; "anchor" and "cert" also need a second word ("new" or
// "issue"), so their options start after two words. Example: "cert issue --anchor A --team T --out
// O" leaves rest as the six words from "--anchor".
int run(const std::vector<std::string>& args) {
  if (args.empty()) throw UsageError{"no command"};
  const std::string& command = args[0];
  if (command == "anchor" || command == "cert") {
    if (args.size() < 2 || args[1] != (command == "anchor" ? "new" : "issue"))
      throw UsageError{"unknown command " + command + (args.size() > 1 ? " " + args[1] : "")};
  }
  const std::vector<std::string> rest(
      args.begin() + (command == "anchor" || command == "cert" ? 2 : 1), args.end());
  if (command == "anchor") {
    const Arguments a = parse(rest, {"out"}, 0);
    createAnchorDirectory(a.one("out"));
    std::printf("anchor written to %s\n", a.one("out").c_str());
  } else if (command == "cert") {
    const Arguments a = parse(rest, {"anchor", "team", "field", "out"}, 0);
    issueCertificateDirectory(a.one("anchor"), a.one("team"), a.all("field"), a.one("out"));
    std::printf("certificate for team %s written to %s\n", a.one("team").c_str(),
                a.one("out").c_str());
  } else if (command == "sign") {
    const Arguments a = parse(rest, {"cert", "identifier"}, 1);
    signProgramFile(a.one("cert"), a.one("identifier"), a.positionals.front());
    std::printf("signed %s as %s\n", a.positionals.front().c_str(), a.one("identifier").c_str());
  } else if (command == "verify") {
    // Only verify returns its own status; the other commands return 0 unless they throw.
    return verify(parse(rest, {"anchor-pub", "requirement"}, 1));
  } else if (command == "install-anchor") {
    const Arguments a = parse(rest, {"anchor", "root"}, 0);
    // parse accepts a missing option, so at least one --anchor is required here.
    if (a.all("anchor").empty()) throw UsageError{"missing --anchor"};
    installAnchorPublicKeys(a.all("anchor"), a.one("root"));
    // The destination is printed as the root with kTrustedAnchorPath appended directly.
    std::printf("%s installed in %s%s\n", a.all("anchor").size() == 1 ? "anchor" : "anchors",
                a.one("root").c_str(), kTrustedAnchorPath);
  } else if (command == "dev-identity") {
    const Arguments a = parse(rest, {"dir", "team"}, 0);
    ensureDevelopmentIdentity(a.one("dir"), a.oneOr("team", "Q7TX2KM9RZ"));
  } else {
    throw UsageError{"unknown command " + command};
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // argv + 1 skips the program's own name.
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const UsageError& e) {
    std::fprintf(stderr, "dravik-codesign: %s\n%s", e.message.c_str(), kUsage);
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dravik-codesign: %s\n", e.what());
    return 1;
  }
}
