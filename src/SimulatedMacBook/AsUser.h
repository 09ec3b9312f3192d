#pragma once
// Test support: runs a piece of code as another user, in a child process.

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace dravik::platform::sim {

// Runs `attempt` in a child process as `uid` (group `uid`, no supplementary groups); its
// exit status, 120 when the child could not become `uid`, 121 when `attempt` threw, or -1
// when the child did not exit normally. The caller must be root.
inline int asUser(uid_t uid, const std::function<int()>& attempt) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(120);
    int status = 121;
    try {
      status = attempt();
    } catch (...) {
    }
    ::_exit(status);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace dravik::platform::sim
