// What the daemon spends judging a protected client (uid 501, non-dumpable, two threads):
// the check before each message of an established connection, and the judgement of a new
// connection once the program's hash is known. Run as root.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CodeIdentity/GuestIntegrity.h"
#include "CodeIdentity/SodiumCodeSigning.h"
#include "CodeIdentity/TestIdentity.h"
#include "QuellanServiceAuth/ClientSignature.h"

namespace {

using namespace dravik::platform;

struct Fixture {
  explicit Fixture(const char* mode = "protected-thread-wait") {
    ::chmod(ids.dir().c_str(), 0755);
    RunOptions options;
    options.uid = 501;
    options.awaitReady = true;
    running = std::make_unique<RunningProgram>(program, std::vector<std::string>{mode}, options);
  }
  TestIdentities ids;
  std::string program = ids.signedProgram("client", "dravik");
  std::unique_ptr<RunningProgram> running;
};

// Arguments: the client's threads (1 or 2); whether the kernel's ptrace events are used (1)
// or every thread's tracer is read (0), as where the events cannot be had.
void BM_CheckBeforeEachMessage(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root");
    return;
  }
  useTracerEvents(state.range(1) != 0);
  struct Restore {
    ~Restore() { useTracerEvents(true); }
  } restore;
  Fixture fixture(state.range(0) == 1 ? "protected-wait" : "protected-thread-wait");
  SodiumCodeSigning signing(fixture.ids.anchorPublicKey());
  quellan::SleepServiceClientAuthentication authentication(signing);
  const auto signature = authentication.authenticate(fixture.running->pid());
  std::shared_ptr<Code> code;
  std::shared_ptr<const Requirement> pinned;
  if (signing.copyGuestWithPid(fixture.running->pid(), &code) != 0 ||
      signing.createRequirement(signature.connectionRequirement(), &pinned) != 0 ||
      signing.checkValidity(*code, 0, pinned.get()) != 0) {
    state.SkipWithError("setup failed");
    return;
  }
  for (auto _ : state) {
    if (signing.checkValidity(*code, 0, pinned.get()) != 0) {
      state.SkipWithError("check failed");
      break;
    }
  }
}
BENCHMARK(BM_CheckBeforeEachMessage)
    ->ArgsProduct({{1, 2}, {1, 0}})
    ->ArgNames({"threads", "events"})
    ->Unit(benchmark::kMicrosecond);

// A new connection from a client whose program was judged before.
void BM_JudgeNewConnection(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root");
    return;
  }
  Fixture fixture;
  SodiumCodeSigning signing(fixture.ids.anchorPublicKey());
  quellan::SleepServiceClientAuthentication authentication(signing);
  benchmark::DoNotOptimize(authentication.authenticate(fixture.running->pid()));
  const std::uint64_t hashedBefore = SodiumCodeSigning::programsHashed();
  for (auto _ : state) {
    benchmark::DoNotOptimize(authentication.authenticate(fixture.running->pid()));
  }
  state.counters["hashes"] =
      static_cast<double>(SodiumCodeSigning::programsHashed() - hashedBefore);
}
BENCHMARK(BM_JudgeNewConnection)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
