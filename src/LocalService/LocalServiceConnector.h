#pragma once
// The client side of the local service transport: connections to a service's Unix-domain
// socket, served by one background thread each.
//
// Before anything is sent the client makes its own process non-dumpable (the service
// refuses dumpable clients) and checks its peer: the socket and every directory above it
// must be root's and replaceable by no one else (lstat from / down, no links), the process
// behind it must run as root and, when a requirement was set, its code must satisfy it
// (looked up by the socket's pidfd). A connect refused because the service's queue of
// pending connections is full (EAGAIN) is tried again for up to 6 seconds.
// A peer that fails, a connect that fails, a malformed reply or a lost connection fails
// every call through its proxy's error handler, exactly once, and runs the invalidation
// handler once. The interruption handler is never called: a lost connection is not
// re-established. Replies and error handlers run on the connection's thread, or on the
// caller's when the connection has already ended.

#include <functional>
#include <memory>
#include <string>

#include "Platform/CodeSigning.h"
#include "Platform/ServiceConnection.h"

namespace dravik::platform {

// True when `path` is absolute and every directory from / down to it is a real directory
// (not a link) owned by root and not writable by group or others unless sticky, and the
// path itself is a socket owned by root. Checked with lstat, component by component.
bool rootArrangedSocketPath(const std::string& path);

class LocalServiceConnector : public ServiceConnector {
 public:
  struct Options {
    // Tests that cannot run the service as root turn this off, and with it the check of
    // the socket's directories.
    bool requireRootPeer = true;
    // Called on the connection's thread each time a connect refused with EAGAIN is about
    // to be tried again (diagnostics, tests).
    std::function<void()> connectRetried;
  };

  // `codeSigning` is not owned and must outlive every connection made.
  explicit LocalServiceConnector(CodeSigning& codeSigning);
  LocalServiceConnector(CodeSigning& codeSigning, Options options);

  // Connects to serviceSocketPath(serviceName) on resume().
  std::shared_ptr<ServiceConnection> connect(const std::string& serviceName) override;

 private:
  CodeSigning& codeSigning_;
  Options options_;
};

}  // namespace dravik::platform
