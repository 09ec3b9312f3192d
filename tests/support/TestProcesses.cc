/*
 * Starts test programs with fork and execve, either running one to its end while collecting its
 * output against a deadline, or keeping one alive behind two pipes for a command-and-answer
 * exchange. Both paths copy the arguments and environment before forking, so the pointers that
 * execArray builds refer to strings the child owns. The child redirects its descriptors, then
 * drops to the requested user, then execs. LineProtocolClient's send, kill and destructor share
 * pid_, in_, out_ and buffered_; kill resets pid_ so that a later kill or the destructor does not
 * signal or reap the same process twice.
 */
#include "tests/support/TestProcesses.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace dravik::testsupport {

void becomeUserInChild(uid_t uid) {
  if (uid == 0) return;
  // Groups and gid are changed before the uid because dropping the uid first would remove the
  // privilege needed for the other two; any failure exits 126 so the parent can tell it apart from
  // a failed exec (127).
  if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
      ::setresuid(uid, uid, uid) != 0) {
    ::_exit(126);
  }
}

std::vector<char*> execArray(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (std::string& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

std::pair<int, std::string> runCapturing(const std::vector<std::string>& arguments,
                                         const std::vector<std::string>& environment, uid_t uid,
                                         std::chrono::seconds limit, bool withErrors) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // Copies are needed because execArray takes mutable strings; making them before fork gives the
  // child its own copies to point into.
  std::vector<std::string> argv = arguments;
  std::vector<std::string> envp = environment;
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    // Standard error shares the same pipe, so both streams arrive interleaved in the order the
    // program wrote them.
    if (withErrors) ::dup2(out[1], STDERR_FILENO);
    becomeUserInChild(uid);
    ::execve(argv[0].c_str(), execArray(argv).data(), execArray(envp).data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // On time-out the child is killed and the loop ends; the waitpid below reaps it, and since it
    // did not exit normally the status becomes -1.
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    // A poll time-out or interruption loops back; the deadline is recomputed each turn, so the
    // loop still ends.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[512];
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;  // the program and every child holding its output are done
    output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Example: a program that exits with 3 gives {3, its output}; one killed at the limit gives {-1,
  // whatever it wrote before}.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

LineProtocolClient::LineProtocolClient(const std::vector<std::string>& arguments,
                                       const std::vector<std::string>& environment, uid_t uid,
                                       std::chrono::seconds answerLimit)
    : answerLimit_(answerLimit) {
  // `in` carries commands to the child's standard input and `out` carries its answers back;
  // O_CLOEXEC keeps the spare ends out of the executed program, while the dup2 copies do not carry
  // that flag and stay open.
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> argv = arguments;
  std::vector<std::string> envp = environment;
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    becomeUserInChild(uid);
    ::execve(argv[0].c_str(), execArray(argv).data(), execArray(envp).data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // The parent keeps only the write end of `in` and the read end of `out`.
  in_ = in[1];
  out_ = out[0];
}

LineProtocolClient::~LineProtocolClient() {
  // The child is killed and reaped before its pipes are closed.
  kill();
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
}

void LineProtocolClient::kill() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

std::string LineProtocolClient::send(const std::string& command) {
  const std::string line = command + "\n";
  // A failed or short write is reported the same way as a time-out, as "".
  if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "";
  const auto deadline = std::chrono::steady_clock::now() + answerLimit_;
  for (;;) {
    // A line already buffered from an earlier read is returned before anything more is read, so
    // surplus lines wait for the following send.
    if (auto end = buffered_.find('\n'); end != std::string::npos) {
      std::string answer = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return answer;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[512];
    const ssize_t n = ::read(out_, buffer, sizeof buffer);
    // End of file or a read error means the program ended.
    if (n <= 0) return "";
    buffered_.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace dravik::testsupport
