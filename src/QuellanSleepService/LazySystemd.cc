// libsystemd, loaded the first time the daemon (or dravik-session, which links this file
// too) calls into it.
//
// Only the Linux host backend talks to the system bus and to systemd; on the simulated
// MacBook nothing does. Linked as a needed library, libsystemd and the six libraries it
// needs in turn (libcap, libgcrypt, libgpg-error, liblzma, libzstd, liblz4) were mapped and
// relocated at every start all the same, some 800 KiB of the idle daemon's resident memory.
// This file defines, in the daemon's program itself, every sd_* function the program calls;
// each looks the real one up once (dlopen of libsystemd.so.0, dlsym) and calls it. The
// program is linked with --as-needed, so libsystemd is no longer a needed library. Should a
// new call be added without a forwarder here, the linker resolves it from libsystemd as
// before (and makes it needed again): nothing breaks, the memory comes back.
//
// Each forwarder is the function of <systemd/sd-bus.h> or <systemd/sd-daemon.h> itself, so
// the compiler holds it to the header's prototype. When the library cannot be loaded, a call
// fails as the library's own calls fail: a negative errno (-ENOSYS), or a null pointer from
// an unref, which frees nothing since nothing was made.

#include <dlfcn.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>

#include <cerrno>
#include <cstdarg>

namespace {

void* systemdSymbol(const char* name) {
  // Thread-safe once: the first call from any thread loads it.
  static void* const library = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  return library == nullptr ? nullptr : ::dlsym(library, name);
}

template <typename Function>
Function* real(Function*, const char* name) {
  return reinterpret_cast<Function*>(systemdSymbol(name));
}

}  // namespace

// The real function, looked up once; `failure` when libsystemd is missing.
#define DRAVIK_SYSTEMD_CALL(name, failure, ...)                      \
  do {                                                               \
    static auto* const function = real(&::name, #name);              \
    if (function == nullptr) return failure;                         \
    return function(__VA_ARGS__);                                    \
  } while (false)

extern "C" {

int sd_bus_open_system(sd_bus** ret) { DRAVIK_SYSTEMD_CALL(sd_bus_open_system, -ENOSYS, ret); }

int sd_bus_open_user(sd_bus** ret) { DRAVIK_SYSTEMD_CALL(sd_bus_open_user, -ENOSYS, ret); }

sd_bus* sd_bus_close_unref(sd_bus* bus) {
  DRAVIK_SYSTEMD_CALL(sd_bus_close_unref, static_cast<sd_bus*>(nullptr), bus);
}

sd_bus* sd_bus_flush_close_unref(sd_bus* bus) {
  DRAVIK_SYSTEMD_CALL(sd_bus_flush_close_unref, static_cast<sd_bus*>(nullptr), bus);
}

int sd_bus_is_open(sd_bus* bus) { DRAVIK_SYSTEMD_CALL(sd_bus_is_open, -ENOSYS, bus); }

int sd_bus_is_ready(sd_bus* bus) { DRAVIK_SYSTEMD_CALL(sd_bus_is_ready, -ENOSYS, bus); }

int sd_bus_process(sd_bus* bus, sd_bus_message** r) {
  DRAVIK_SYSTEMD_CALL(sd_bus_process, -ENOSYS, bus, r);
}

int sd_bus_wait(sd_bus* bus, uint64_t timeout_usec) {
  DRAVIK_SYSTEMD_CALL(sd_bus_wait, -ENOSYS, bus, timeout_usec);
}

int sd_bus_call(sd_bus* bus, sd_bus_message* m, uint64_t usec, sd_bus_error* ret_error,
                sd_bus_message** reply) {
  DRAVIK_SYSTEMD_CALL(sd_bus_call, -ENOSYS, bus, m, usec, ret_error, reply);
}

int sd_bus_call_method(sd_bus* bus, const char* destination, const char* path,
                       const char* interface, const char* member, sd_bus_error* ret_error,
                       sd_bus_message** reply, const char* types, ...) {
  static auto* const function = real(&::sd_bus_call_methodv, "sd_bus_call_methodv");
  if (function == nullptr) return -ENOSYS;
  va_list arguments;
  va_start(arguments, types);
  const int result =
      function(bus, destination, path, interface, member, ret_error, reply, types, arguments);
  va_end(arguments);
  return result;
}

int sd_bus_message_new_method_call(sd_bus* bus, sd_bus_message** m, const char* destination,
                                   const char* path, const char* interface,
                                   const char* member) {
  DRAVIK_SYSTEMD_CALL(sd_bus_message_new_method_call, -ENOSYS, bus, m, destination, path,
                      interface, member);
}

int sd_bus_send(sd_bus* bus, sd_bus_message* m, uint64_t* cookie) {
  DRAVIK_SYSTEMD_CALL(sd_bus_send, -ENOSYS, bus, m, cookie);
}

int sd_bus_message_set_expect_reply(sd_bus_message* m, int b) {
  DRAVIK_SYSTEMD_CALL(sd_bus_message_set_expect_reply, -ENOSYS, m, b);
}

sd_bus_message* sd_bus_message_unref(sd_bus_message* m) {
  DRAVIK_SYSTEMD_CALL(sd_bus_message_unref, static_cast<sd_bus_message*>(nullptr), m);
}

int sd_bus_message_append(sd_bus_message* m, const char* types, ...) {
  static auto* const function = real(&::sd_bus_message_appendv, "sd_bus_message_appendv");
  if (function == nullptr) return -ENOSYS;
  va_list arguments;
  va_start(arguments, types);
  const int result = function(m, types, arguments);
  va_end(arguments);
  return result;
}

int sd_bus_message_read(sd_bus_message* m, const char* types, ...) {
  static auto* const function = real(&::sd_bus_message_readv, "sd_bus_message_readv");
  if (function == nullptr) return -ENOSYS;
  va_list arguments;
  va_start(arguments, types);
  const int result = function(m, types, arguments);
  va_end(arguments);
  return result;
}

int sd_bus_message_read_basic(sd_bus_message* m, char type, void* p) {
  DRAVIK_SYSTEMD_CALL(sd_bus_message_read_basic, -ENOSYS, m, type, p);
}

int sd_bus_message_open_container(sd_bus_message* m, char type, const char* contents) {
  DRAVIK_SYSTEMD_CALL(sd_bus_message_open_container, -ENOSYS, m, type, contents);
}

int sd_bus_message_close_container(sd_bus_message* m) {
  DRAVIK_SYSTEMD_CALL(sd_bus_message_close_container, -ENOSYS, m);
}

int sd_bus_message_enter_container(sd_bus_message* m, char type, const char* contents) {
  DRAVIK_SYSTEMD_CALL(sd_bus_message_enter_container, -ENOSYS, m, type, contents);
}

int sd_bus_message_exit_container(sd_bus_message* m) {
  DRAVIK_SYSTEMD_CALL(sd_bus_message_exit_container, -ENOSYS, m);
}

int sd_bus_get_fd(sd_bus* bus) { DRAVIK_SYSTEMD_CALL(sd_bus_get_fd, -ENOSYS, bus); }

int sd_bus_get_unique_name(sd_bus* bus, const char** unique) {
  DRAVIK_SYSTEMD_CALL(sd_bus_get_unique_name, -ENOSYS, bus, unique);
}

int sd_bus_add_match_async(sd_bus* bus, sd_bus_slot** slot, const char* match,
                           sd_bus_message_handler_t callback,
                           sd_bus_message_handler_t install_callback, void* userdata) {
  DRAVIK_SYSTEMD_CALL(sd_bus_add_match_async, -ENOSYS, bus, slot, match, callback,
                      install_callback, userdata);
}

sd_bus_slot* sd_bus_slot_unref(sd_bus_slot* slot) {
  DRAVIK_SYSTEMD_CALL(sd_bus_slot_unref, static_cast<sd_bus_slot*>(nullptr), slot);
}

int sd_bus_message_is_method_error(sd_bus_message* m, const char* name) {
  DRAVIK_SYSTEMD_CALL(sd_bus_message_is_method_error, -ENOSYS, m, name);
}

void sd_bus_error_free(sd_bus_error* e) {
  static auto* const function = real(&::sd_bus_error_free, "sd_bus_error_free");
  if (function != nullptr) function(e);
}

int sd_bus_error_is_set(const sd_bus_error* e) {
  // No library, no error it could have set.
  DRAVIK_SYSTEMD_CALL(sd_bus_error_is_set, 0, e);
}

int sd_notify(int unset_environment, const char* state) {
  DRAVIK_SYSTEMD_CALL(sd_notify, -ENOSYS, unset_environment, state);
}

}  // extern "C"
