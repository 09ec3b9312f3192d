#pragma once
// Child processes for tests: a program run as a given user with exactly the environment it
// is given, to its end with its output captured, or kept running to speak a line protocol
// (one command line in, one answer line out: the probe client's, dravik-probe-client).
//
// A child that cannot become its user exits 126; one that cannot be started, 127. Children
// are killed (SIGKILL) and reaped when their object goes. Test threads only.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace dravik::testsupport {

// In a forked child only: becomes `uid` (gid the same, no supplementary groups), or exits
// 126. uid 0 keeps the caller's identity.
void becomeUserInChild(uid_t uid);

// A null-terminated array for execve pointing into `strings`, which must outlive it.
std::vector<char*> execArray(std::vector<std::string>& strings);

// Runs `arguments` as `uid` with exactly `environment`, standard input /dev/null, until it
// ends or `limit` passes (then it is killed). Its exit status (-1 when it did not exit) and
// its standard output, with its standard error too when `withErrors`.
std::pair<int, std::string> runCapturing(const std::vector<std::string>& arguments,
                                         const std::vector<std::string>& environment, uid_t uid,
                                         std::chrono::seconds limit, bool withErrors = false);

// A program speaking a line protocol on its standard input and output.
class LineProtocolClient {
 public:
  // Starts `arguments` as `uid` with exactly `environment`; each answer is awaited for at
  // most `answerLimit`.
  LineProtocolClient(const std::vector<std::string>& arguments,
                     const std::vector<std::string>& environment, uid_t uid,
                     std::chrono::seconds answerLimit);
  LineProtocolClient(const LineProtocolClient&) = delete;
  LineProtocolClient& operator=(const LineProtocolClient&) = delete;
  ~LineProtocolClient();

  // Sends one command line; the answer line, "" on time-out or when the program ended.
  std::string send(const std::string& command);
  // Kills the program now (SIGKILL) and reaps it.
  void kill();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::chrono::seconds answerLimit_;
  std::string buffered_;
};

}  // namespace dravik::testsupport
