// A small program for code identity tests, signed and run by them.
//   identity_test_program                    exits at once
//   identity_test_program wait               runs until its standard input ends
//   identity_test_program wait-exec PROGRAM  reads one byte from standard input, then
//                                            becomes `PROGRAM wait` (same input)
//   identity_test_program dumpable-wait      waits, leaving itself dumpable
//   identity_test_program protected-wait     makes itself non-dumpable, as clients of the
//                                            service do, then waits
//   identity_test_program protected-thread-wait  the same, with a second thread that
//                                            waits too
//   identity_test_program dumpable-thread-wait  dumpable-wait with a second thread that
//                                            waits too
//   identity_test_program dumpable-on-input  the same as protected-wait, and makes itself
//                                            dumpable again once a byte arrives
//   identity_test_program dlopen-on-input LIBRARY  the same as protected-wait, and loads
//                                            LIBRARY once a byte arrives on its input
//   identity_test_program exec-on-input MODE  the same as protected-wait, and once a byte
//                                            arrives becomes `itself MODE`, its output sent
//                                            to /dev/null
//   identity_test_program code-in-memory     the same, but first maps executable memory
//                                            of its own (as injected code would)
//   identity_test_program patched-code       the same, but first rewrites a byte of its own
//                                            code through /proc/self/mem (unchanged in
//                                            value, as a patch written through a descriptor
//                                            opened early would leave the page)
// The protected and dumpable modes write "ready\n" to standard output once they wait.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace {

int waitForInput(bool tellReady) {
  if (tellReady) [[maybe_unused]]
    auto n = ::write(1, "ready\n", 6);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "wait") == 0) return waitForInput(false);
  if (argc >= 2 && std::strcmp(argv[1], "dumpable-wait") == 0) return waitForInput(true);
  if (argc >= 2 && std::strcmp(argv[1], "protected-wait") == 0) {
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return 2;
    return waitForInput(true);
  }
  if (argc >= 2 && std::strcmp(argv[1], "protected-thread-wait") == 0) {
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return 2;
    std::thread([] { ::pause(); }).detach();
    return waitForInput(true);
  }
  if (argc >= 2 && std::strcmp(argv[1], "dumpable-thread-wait") == 0) {
    std::thread([] { ::pause(); }).detach();
    return waitForInput(true);
  }
  if (argc >= 2 && std::strcmp(argv[1], "dumpable-on-input") == 0) {
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return 2;
    [[maybe_unused]] auto n = ::write(1, "ready\n", 6);
    char c;
    if (::read(0, &c, 1) != 1) return 0;
    if (::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0) return 2;
    return waitForInput(false);
  }
  if (argc >= 3 && std::strcmp(argv[1], "dlopen-on-input") == 0) {
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return 2;
    [[maybe_unused]] auto n = ::write(1, "ready\n", 6);
    char c;
    if (::read(0, &c, 1) != 1) return 0;
    if (::dlopen(argv[2], RTLD_NOW) == nullptr) return 2;
    return waitForInput(false);
  }
  if (argc >= 3 && std::strcmp(argv[1], "exec-on-input") == 0) {
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return 2;
    [[maybe_unused]] auto n = ::write(1, "ready\n", 6);
    char c;
    if (::read(0, &c, 1) != 1) return 0;
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devNull < 0 || ::dup2(devNull, 1) < 0) return 2;
    char* args[] = {argv[0], argv[2], nullptr};
    ::execv("/proc/self/exe", args);
    return 127;
  }
  if (argc >= 2 && std::strcmp(argv[1], "code-in-memory") == 0) {
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return 2;
    void* code = ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (code == MAP_FAILED) return 2;
    return waitForInput(true);
  }
  if (argc >= 2 && std::strcmp(argv[1], "patched-code") == 0) {
    const auto* target = reinterpret_cast<const unsigned char*>(&waitForInput);
    const unsigned char byte = *target;
    const int memory = ::open("/proc/self/mem", O_RDWR | O_CLOEXEC);
    if (memory < 0 || ::pwrite(memory, &byte, 1, reinterpret_cast<off_t>(target)) != 1) return 2;
    ::close(memory);
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return 2;
    return waitForInput(true);
  }
  if (argc >= 3 && std::strcmp(argv[1], "wait-exec") == 0) {
    char c;
    if (::read(0, &c, 1) != 1) return 0;
    char wait[] = "wait";
    char* args[] = {argv[2], wait, nullptr};
    ::execv(argv[2], args);
    return 127;
  }
  return 0;
}
