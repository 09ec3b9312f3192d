// dravik-probe-client: a scriptable client of the sleep service for end-to-end tests.
// Reads one command per line on standard input and answers each with one line:
//   status      → "status <active 0|1> <recoveryPending 0|1>" or "fail <message>"
//   begin N     → "ok" or "fail <message>"
//   renew | end | remove → likewise
//   time-status N → N status calls one after another; "times" and each round trip in
//                   microseconds (for the benchmarks), or "fail <message>"
//   quit (or end of input) → exits 0
// All calls go through one CompatibilityClient, so the connection is kept between
// commands like a real session client's.

#include <asio.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <iostream>
#include <string>
#include <thread>

#include "DravikSystem/CompatibilityClient.h"
#include "AsioQueues/AsioMainQueue.h"
#include "AsioQueues/ThreadGlobalQueue.h"
#include "CodeIdentity/IdentityFiles.h"
#include "CodeIdentity/SodiumCodeSigning.h"
#include "LocalService/LocalServiceConnector.h"
#include "Platform/MachineRoot.h"

int main() {
  // The simulated MacBook's anchor and socket when DRAVIK_MACHINE is set, the Linux host's
  // otherwise.
  namespace platform = dravik::platform;
  const auto backend = platform::chooseHostBackend();
  platform::useHostBackend(backend);
  const std::string anchorPath = backend == platform::HostBackend::kLinux
                                     ? platform::linuxPath(platform::kLinuxTrustedAnchorPath)
                                     : platform::machinePath(platform::kTrustedAnchorPath);

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  dravik::platform::AsioMainQueue mainQueue(io);
  dravik::platform::ThreadGlobalQueue globalQueue;
  dravik::platform::SodiumCodeSigning codeSigning(anchorPath);
  dravik::platform::LocalServiceConnector connector(codeSigning);
  dravik::CompatibilityClient client(mainQueue, globalQueue, connector);

  auto answer = [](const std::string& line) { std::cout << line << std::endl; };
  auto done = [&](dravik::Result<dravik::Done> result) {
    answer(result.ok() ? "ok" : "fail " + result.error().text);
  };

  // Commands are read on their own thread and run one at a time on the main queue; the
  // next is read only after the previous one was answered.
  std::thread reader([&] {
    std::string line;
    while (std::getline(std::cin, line) && line != "quit") {
      std::promise<void> answered;
      auto finished = answered.get_future();
      asio::post(io, [&, line] {
        auto finish = [&answered](auto&&...) { answered.set_value(); };
        if (line == "status") {
          client.status([&, finish](dravik::Result<dravik::CompatibilityStatus> result) {
            if (result.ok()) {
              answer("status " + std::to_string(result.value().active) + " " +
                     std::to_string(result.value().recoveryPending));
            } else {
              answer("fail " + result.error().text);
            }
            finish();
          });
        } else if (line.rfind("time-status ", 0) == 0) {
          // Each call is made when the previous one has answered, on the same connection.
          auto left = std::make_shared<long long>(std::stoll(line.substr(12)));
          auto times = std::make_shared<std::string>("times");
          auto next = std::make_shared<std::function<void()>>();
          *next = [&, left, times, next, finish] {
            if (*left <= 0) {
              answer(*times);
              *next = nullptr;  // breaks the cycle through its own capture
              finish();
              return;
            }
            --*left;
            const auto start = std::chrono::steady_clock::now();
            client.status([&, start, times, next, finish](
                              dravik::Result<dravik::CompatibilityStatus> result) {
              if (!result.ok()) {
                answer("fail " + result.error().text);
                *next = nullptr;
                finish();
                return;
              }
              const auto took = std::chrono::steady_clock::now() - start;
              *times += " " + std::to_string(
                                  std::chrono::duration_cast<std::chrono::microseconds>(took)
                                      .count());
              (*next)();
            });
          };
          (*next)();
        } else if (line.rfind("begin ", 0) == 0) {
          client.begin(std::stoll(line.substr(6)), [&, finish](auto result) {
            done(result);
            finish();
          });
        } else if (line == "renew" || line == "end" || line == "remove") {
          auto reply = [&, finish](auto result) {
            done(result);
            finish();
          };
          if (line == "renew") client.renew(reply);
          if (line == "end") client.end(reply);
          if (line == "remove") client.prepareForRemoval(reply);
        } else {
          answer("error unknown command");
          finish();
        }
      });
      finished.wait();
    }
    asio::post(io, [&] {
      work.reset();
      io.stop();
    });
  });
  io.run();
  reader.join();
  return 0;
}
