// Status round trip over the real socket: client proxy -> listener -> exported object ->
// reply -> client. Target: under 100 µs median (reported, not asserted).

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>

#include "LocalService/FakeCodeSigning.h"
#include "LocalService/LocalServiceConnector.h"
#include "LocalService/ServiceListener.h"

namespace dravik::platform {
namespace {

// The listener and the connector must use this same name for connect to reach the listener.
const std::string kService = "bench.dravik.sleep-service";

// Each call is answered at once with fixed values, so the timing measures the transport rather
// than any service work.
class StatusService : public quellan::QuellanSleepServiceProtocol {
 public:
  void status(StatusReply reply) override { reply(1, false, false); }
  void beginSession(std::int64_t, CommandReply reply) override { reply(true, std::nullopt); }
  void renewSession(CommandReply reply) override { reply(true, std::nullopt); }
  void endSession(CommandReply reply) override { reply(true, std::nullopt); }
  void prepareForRemoval(CommandReply reply) override { reply(true, std::nullopt); }
};

class AcceptAll : public ServiceListenerDelegate {
 public:
  // Each accepted connection gets its own StatusService and is configured before it is resumed.
  bool shouldAcceptNewConnection(IncomingConnection& connection) override {
    connection.setCodeSigningRequirement("identifier \"bench\"");
    connection.setExportedObject(std::make_shared<StatusService>());
    connection.resume();
    return true;
  }
};

// Takes a copy, sorts it and picks index floor(p*n), clamped to the last element. With 10 samples,
// p=0.99 gives index 9, the largest, and p=0.5 gives index 5. Callers pass a non-empty vector.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}

void BM_StatusRoundTrip(benchmark::State& state) {
  // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array. DRAVIK_MACHINE
  // is pointed at the new directory before the listener and connector are made.
  char pattern[] = "/tmp/dravik-bench-XXXXXX";
  std::string root = ::mkdtemp(pattern);
  ::setenv("DRAVIK_MACHINE", root.c_str(), 1);
  {
    FakeCodeSigning signing;
    AcceptAll delegate;
    ServiceListener::Options listenerOptions;
    // Root ownership is demanded only when running as root, because a directory made by mkdtemp is
    // owned by the effective user.
    listenerOptions.requireRootOwnedDirectory = ::geteuid() == 0;
    ServiceListener listener(kService, delegate, signing, listenerOptions);
    listener.resume();
    LocalServiceConnector::Options connectorOptions;
    connectorOptions.requireRootPeer = ::geteuid() == 0;
    LocalServiceConnector connector(signing, connectorOptions);
    auto connection = connector.connect(kService);
    connection->setCodeSigningRequirement("identifier \"daemon\"");
    connection->resume();
    auto proxy = connection->remoteObjectProxy([] {});

    std::vector<double> micros;
    // A fresh promise is needed each iteration because a promise can be set only once. Each
    // iteration waits for its own reply.
    for (auto _ : state) {
      auto start = std::chrono::steady_clock::now();
      std::promise<void> done;
      proxy->status([&done](std::int64_t, bool, bool) { done.set_value(); });
      done.get_future().wait();
      micros.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
              .count());
    }
    if (!micros.empty()) {
      state.counters["p50_us"] = percentile(micros, 0.50);
      state.counters["p99_us"] = percentile(micros, 0.99);
    }
  }
  ::unsetenv("DRAVIK_MACHINE");
  // The directory is removed only after the block above has destroyed the listener and the
  // connection.
  std::filesystem::remove_all(root);
}
// The p99 statistic is taken across the five repetitions. Real time is used because the thread
// mostly sleeps while waiting for the reply.
BENCHMARK(BM_StatusRoundTrip)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ComputeStatistics("p99", [](const std::vector<double>& v) { return percentile(v, 0.99); })
    ->UseRealTime();

}  // namespace
}  // namespace dravik::platform

BENCHMARK_MAIN();
