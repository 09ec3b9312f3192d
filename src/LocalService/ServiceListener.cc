#include "LocalService/ServiceListener.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <asio.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <system_error>
#include <thread>

#include "LocalService/Frame.h"
#include "LocalService/PeerCredentials.h"
#include "Platform/UniqueFd.h"

namespace dravik::platform {
namespace {

using Socket = asio::local::stream_protocol::socket;
using Clock = std::chrono::steady_clock;

// Owns the io_context. Replies hold it weakly so that one arriving after the listener is
// gone posts nothing.
struct Runtime {
  asio::io_context io;
};

std::system_error posixError(const std::string& what, int error = errno) {
  return std::system_error(error, std::generic_category(), what);
}

}  // namespace

class Session;

class ServiceListener::Impl {
 public:
  Impl(std::string path, ServiceListenerDelegate& delegate, CodeSigning& codeSigning,
       Options options)
      : path(std::move(path)),
        delegate(delegate),
        codeSigning(codeSigning),
        options(options),
        retryTimer(runtime->io) {}

  void resume();
  void shutdown();
  void accept();
  void onAccepted(Socket socket);
  void judge(std::shared_ptr<Session> session, uid_t uid);
  void judged(const std::shared_ptr<Session>& session, uid_t uid, bool accepted);
  void removed(const std::shared_ptr<Session>& session, uid_t uid);
  void refusedUnjudged(uid_t uid, pid_t pid, const char* reason) noexcept {
    try {
      delegate.connectionRefusedUnjudged(uid, pid, reason);
    } catch (...) {
    }
  }

  const std::string path;
  ServiceListenerDelegate& delegate;
  CodeSigning& codeSigning;
  const Options options;
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>();
  std::optional<asio::local::stream_protocol::acceptor> acceptor;
  asio::steady_timer retryTimer;
  std::thread thread;
  bool bound = false;
  // Service thread only.
  std::set<std::shared_ptr<Session>> sessions;
  std::map<uid_t, std::size_t> perUser;
  std::map<uid_t, std::size_t> judgingPerUser;
  std::atomic<std::size_t> count{0};

  // Judgements run on threads of their own; shutdown waits for the last to finish.
  std::mutex judgesMutex;
  std::condition_variable judgesDone;
  std::size_t judges = 0;  // guarded by judgesMutex
};

// One accepted socket. Lives on the service thread; handlers keep it alive.
class Session : public IncomingConnection, public std::enable_shared_from_this<Session> {
 public:
  Session(ServiceListener::Impl& owner, Socket socket, PeerCredentials peer)
      : owner_(owner),
        socket_(std::move(socket)),
        peer_(std::move(peer)),
        frameTimer_(owner.runtime->io),
        writeTimer_(owner.runtime->io) {}

  uid_t effectiveUserIdentifier() const override { return peer_.uid; }
  pid_t processIdentifier() const override { return peer_.pid; }
  int pidfd() const override { return peer_.pidfd.get(); }

  void setCodeSigningRequirement(const std::string& text) override {
    setCodeSigningRequirement(text, nullptr);
  }
  void setCodeSigningRequirement(const std::string& text, std::shared_ptr<Code> judged) override {
    pinned_ = true;
    requirement_.reset();
    code_.reset();
    std::shared_ptr<const Requirement> requirement;
    std::shared_ptr<Code> code = std::move(judged);
    if (owner_.codeSigning.createRequirement(text, &requirement) != 0 || !requirement) return;
    if (!peer_.pidfd.valid()) return;
    if (!code && (owner_.codeSigning.copyGuestWithPidfd(peer_.pidfd.get(), &code) != 0 || !code))
      return;
    // The first check reads and hashes the program; done here, on the judgement thread,
    // later checks find it unchanged and cost no hashing on the service thread.
    if (owner_.codeSigning.checkValidity(*code, 0, requirement.get()) != 0) return;
    requirement_ = std::move(requirement);
    code_ = std::move(code);
  }
  void setExportedObject(std::shared_ptr<quellan::QuellanSleepServiceProtocol> object) override {
    exported_ = std::move(object);
  }
  void setInvalidationHandler(std::function<void()> handler) override {
    invalidationHandler_ = std::move(handler);
  }
  void setInterruptionHandler(std::function<void()> handler) override {
    interruptionHandler_ = std::move(handler);
  }
  void resume() override {
    asio::post(owner_.runtime->io, [self = shared_from_this()] {
      self->resumed_ = true;
      self->startIfReady();
    });
  }

  // Bytes the peer has sent that are waiting unread (0 when none, or when it cannot be told).
  std::size_t waitingBytes() {
    int waiting = 0;
    if (::ioctl(socket_.native_handle(), FIONREAD, &waiting) != 0) return 1;
    return waiting > 0 ? static_cast<std::size_t>(waiting) : 0;
  }

  void markAccepted() {
    accepted_ = true;
    startIfReady();
  }

  // Ends the connection once; an accepted one tells its owner through the handler.
  void close() {
    if (closed_) return;
    closed_ = true;
    asio::error_code ignored;
    socket_.shutdown(Socket::shutdown_both, ignored);
    socket_.close(ignored);
    frameTimer_.cancel();
    writeTimer_.cancel();
    writeQueue_.clear();
    inbuf_.clear();
    auto self = shared_from_this();
    owner_.removed(self, peer_.uid);
    auto handler = std::move(invalidationHandler_);
    invalidationHandler_ = nullptr;
    interruptionHandler_ = nullptr;
    exported_.reset();
    if (accepted_ && handler) {
      try {
        handler();
      } catch (...) {
      }
    }
  }

  // A call's reply was written, or dropped unsent: its slot is free again. A reply given
  // while the frames read are being served (a call answered at once) leaves the rest to
  // that loop, which looks at the cap before each frame.
  void callFinished() {
    if (outstanding_ > 0) --outstanding_;
    if (!closed_ && started_ && !serving_) processInput();
  }

  // A reply is sent at once when nothing is queued before it and the socket takes it whole
  // (the usual case: replies are small and the peer reads them); only what the socket does
  // not take waits in the queue, under the stall limit.
  void enqueueWrite(std::span<const std::uint8_t> frame) {
    if (closed_) return;
    if (!writing_ && writeQueue_.empty()) {
      ssize_t n;
      do {
        n = ::send(socket_.native_handle(), frame.data(), frame.size(),
                   MSG_DONTWAIT | MSG_NOSIGNAL);
      } while (n < 0 && errno == EINTR);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return close();
      if (n == static_cast<ssize_t>(frame.size())) return callFinished();
      if (n > 0) frame = frame.subspan(static_cast<std::size_t>(n));
    }
    writeQueue_.emplace_back(frame.begin(), frame.end());
    if (!writing_) writeNext();
  }

 private:
  void startIfReady() {
    if (closed_ || started_ || !accepted_ || !resumed_) return;
    started_ = true;
    // The welcome goes first into an empty socket buffer: a send of one byte that does not
    // go through means the peer is gone.
    const std::uint8_t welcome = kServiceWelcome;
    ssize_t n;
    do {
      n = ::send(socket_.native_handle(), &welcome, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n != 1) return close();
    readMore();
  }

  void readMore() {
    if (closed_ || reading_ || outstanding_ >= owner_.options.maxOutstandingCalls) return;
    reading_ = true;
    socket_.async_wait(Socket::wait_read, [self = shared_from_this()](asio::error_code ec) {
      self->reading_ = false;
      if (self->closed_) return;
      if (ec) return self->close();
      self->receive();
    });
  }

  // Reads what has arrived. The kernel hands over the sender's credentials with every
  // read and never joins bytes of two senders in one: bytes from any process other than
  // the one that connected (a child that inherited the socket, say) end the connection.
  void receive() {
    iovec data = {readBuffer_.data(), readBuffer_.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(socket_.native_handle(), &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return readMore();
      return close();
    }
    if (n == 0) return close();
    if (!sentByPeer(message)) return close();
    inbuf_.insert(inbuf_.end(), readBuffer_.begin(), readBuffer_.begin() + n);
    processInput();
  }

  bool sentByPeer(const msghdr& message) const {
    if ((message.msg_flags & MSG_CTRUNC) != 0) return false;
    for (const cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr;
         c = CMSG_NXTHDR(const_cast<msghdr*>(&message), const_cast<cmsghdr*>(c))) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_CREDENTIALS ||
          c->cmsg_len != CMSG_LEN(sizeof(ucred))) {
        continue;
      }
      ucred sender;
      std::memcpy(&sender, CMSG_DATA(c), sizeof sender);
      return sender.pid == peer_.pid && sender.uid == peer_.uid;
    }
    return false;
  }

  // Serves every whole frame buffered, as far as the outstanding-call cap allows.
  void processInput() {
    serving_ = true;
    serveFrames();
    serving_ = false;
  }

  void serveFrames() {
    bool consumed = false;
    bool partial = false;
    while (!closed_) {
      if (outstanding_ >= owner_.options.maxOutstandingCalls) break;
      if (inbuf_.size() < kFrameHeader) {
        partial = !inbuf_.empty();
        break;
      }
      auto length = frameBodyLength(std::span(inbuf_).first<kFrameHeader>());
      if (!length) return close();
      if (inbuf_.size() < kFrameHeader + *length) {
        partial = true;
        break;
      }
      auto request = decodeRequest(std::span(inbuf_).first(kFrameHeader + *length));
      inbuf_.erase(inbuf_.begin(), inbuf_.begin() + std::ptrdiff_t(kFrameHeader + *length));
      consumed = true;
      if (!request || !stillHolds()) return close();
      dispatch(*request);
    }
    if (closed_) return;
    // A frame must arrive whole within the stall limit of its first byte; a peer held back
    // by our own cap is not stalling.
    bool paused = outstanding_ >= owner_.options.maxOutstandingCalls;
    if (consumed || !partial || paused) cancelTimer(frameTimer_, frameGeneration_, frameArmed_);
    if (partial && !paused && !frameArmed_) armTimer(frameTimer_, frameGeneration_, frameArmed_);
    readMore();
  }

  bool stillHolds() {
    if (!pinned_) return true;
    if (!requirement_ || !code_) return false;
    return owner_.codeSigning.checkValidity(*code_, 0, requirement_.get()) == 0;
  }

  void dispatch(const Request& request);

  void writeNext() {
    if (closed_ || writeQueue_.empty()) return;
    writing_ = true;
    armTimer(writeTimer_, writeGeneration_, writeArmed_);
    asio::async_write(socket_, asio::buffer(writeQueue_.front()),
                      [self = shared_from_this()](asio::error_code ec, std::size_t) {
                        self->writing_ = false;
                        self->cancelTimer(self->writeTimer_, self->writeGeneration_,
                                          self->writeArmed_);
                        if (self->closed_) return;
                        if (ec) return self->close();
                        self->writeQueue_.pop_front();
                        self->writeNext();
                        self->callFinished();
                      });
  }

  void armTimer(asio::steady_timer& timer, std::uint64_t& generation, bool& armed) {
    armed = true;
    auto mine = ++generation;
    timer.expires_after(std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(owner_.options.stallSeconds)));
    timer.async_wait([self = shared_from_this(), &generation, mine](asio::error_code ec) {
      if (ec || self->closed_ || generation != mine) return;
      self->close();
    });
  }
  void cancelTimer(asio::steady_timer& timer, std::uint64_t& generation, bool& armed) {
    if (!armed) return;
    armed = false;
    ++generation;
    timer.cancel();
  }

  ServiceListener::Impl& owner_;
  Socket socket_;
  PeerCredentials peer_;
  bool pinned_ = false;
  std::shared_ptr<const Requirement> requirement_;
  std::shared_ptr<Code> code_;
  std::shared_ptr<quellan::QuellanSleepServiceProtocol> exported_;
  std::function<void()> invalidationHandler_;
  std::function<void()> interruptionHandler_;

  bool accepted_ = false;
  bool resumed_ = false;
  bool started_ = false;
  bool closed_ = false;
  bool reading_ = false;
  bool writing_ = false;
  bool serving_ = false;  // within processInput()
  std::size_t outstanding_ = 0;
  std::array<std::uint8_t, 4096> readBuffer_{};
  std::vector<std::uint8_t> inbuf_;
  std::deque<std::vector<std::uint8_t>> writeQueue_;
  asio::steady_timer frameTimer_;
  asio::steady_timer writeTimer_;
  std::uint64_t frameGeneration_ = 0;
  std::uint64_t writeGeneration_ = 0;
  bool frameArmed_ = false;
  bool writeArmed_ = false;
};

namespace {

// One call's reply, shared by every copy of the reply function handed to the exported
// object. The first send wins; dropping it unsent frees the call's slot.
class ReplySlot {
 public:
  ReplySlot(std::weak_ptr<Runtime> runtime, std::weak_ptr<Session> session)
      : runtime_(std::move(runtime)), session_(std::move(session)) {}
  ReplySlot(const ReplySlot&) = delete;
  ReplySlot& operator=(const ReplySlot&) = delete;
  ~ReplySlot() {
    if (!done_.exchange(true)) post([](Session& s) { s.callFinished(); });
  }

  void send(const Reply& reply) {
    if (done_.exchange(true)) return;
    std::vector<std::uint8_t> frame;
    try {
      frame = encodeReply(reply);
    } catch (const std::invalid_argument&) {
      // The daemon produced something the wire cannot carry; the client then sees the
      // connection fail rather than a made-up answer.
      return post([](Session& s) { s.close(); });
    }
    post([frame = std::move(frame)](Session& s) { s.enqueueWrite(frame); });
  }

  // The same for a status reply, whose frame is made without allocating.
  void sendStatus(std::uint64_t callId, const StatusReplyBody& body) {
    if (done_.exchange(true)) return;
    post([frame = encodeStatusReply(callId, body)](Session& s) { s.enqueueWrite(frame); });
  }

 private:
  // Runs `work` on the service thread: at once when called there (a reply given while its
  // call is dispatched), else posted to it.
  template <class F>
  void post(F work) {
    auto runtime = runtime_.lock();
    if (!runtime) return;
    if (runtime->io.get_executor().running_in_this_thread()) {
      if (auto s = session_.lock()) work(*s);
      return;
    }
    asio::post(runtime->io, [session = session_, work = std::move(work)]() mutable {
      if (auto s = session.lock()) work(*s);
    });
  }

  std::weak_ptr<Runtime> runtime_;
  std::weak_ptr<Session> session_;
  std::atomic<bool> done_{false};
};

}  // namespace

void Session::dispatch(const Request& request) {
  if (!exported_) return close();
  ++outstanding_;
  auto slot = std::make_shared<ReplySlot>(owner_.runtime, weak_from_this());
  auto callId = request.callId;
  auto operation = request.operation;
  // Made only for a command: a status call copies nothing it does not use.
  auto commandReply = [&slot, callId, operation] {
    return [slot, callId, operation](bool ok, std::optional<std::string> message) {
      slot->send(Reply{callId, operation, CommandReplyBody{ok, std::move(message)}});
    };
  };
  // Keep the object alive through the call even if the call closes this connection.
  auto object = exported_;
  try {
    switch (operation) {
      case Operation::status:
        object->status([slot = std::move(slot), callId](std::int64_t version, bool active,
                                                        bool recoveryPending) {
          slot->sendStatus(callId, StatusReplyBody{version, active, recoveryPending});
        });
        break;
      case Operation::beginSession:
        object->beginSession(request.minutes, commandReply());
        break;
      case Operation::renewSession:
        object->renewSession(commandReply());
        break;
      case Operation::endSession:
        object->endSession(commandReply());
        break;
      case Operation::prepareForRemoval:
        object->prepareForRemoval(commandReply());
        break;
    }
  } catch (...) {
    close();
  }
}

void ServiceListener::Impl::resume() {
  namespace fs = std::filesystem;
  fs::path socketFile(path);
  fs::path directory = socketFile.parent_path();
  std::error_code ec;
  if (!fs::exists(directory, ec)) {
    fs::create_directories(directory, ec);
    if (ec) throw std::system_error(ec, "cannot create " + directory.string());
    if (::chmod(directory.c_str(), 0755) != 0) throw posixError("chmod " + directory.string());
  }
  struct stat st {};
  if (::lstat(directory.c_str(), &st) != 0) throw posixError("lstat " + directory.string());
  if (!S_ISDIR(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
      (options.requireRootOwnedDirectory && st.st_uid != 0)) {
    throw posixError("unsafe socket directory " + directory.string(), EPERM);
  }
  if (::lstat(socketFile.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) throw posixError("not a socket: " + socketFile.string(), EEXIST);
    if (::unlink(socketFile.c_str()) != 0) throw posixError("unlink " + socketFile.string());
  }

  acceptor.emplace(runtime->io);
  asio::local::stream_protocol::endpoint endpoint(path);
  acceptor->open(endpoint.protocol());
  // Every read then carries its sender's credentials (accepted sockets inherit it).
  int on = 1;
  if (::setsockopt(acceptor->native_handle(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0)
    throw posixError("setsockopt SO_PASSCRED");
  acceptor->bind(endpoint);
  bound = true;
  // Users connect; the directory (root's, not writable by others) keeps the file safe.
  if (::chmod(socketFile.c_str(), 0666) != 0) throw posixError("chmod " + socketFile.string());
  acceptor->listen(asio::socket_base::max_listen_connections);
  accept();
  thread = std::thread([runtime = runtime] {
    auto guard = asio::make_work_guard(runtime->io);
    runtime->io.run();
  });
}

void ServiceListener::Impl::shutdown() {
  if (thread.joinable()) {
    // First no new connection, hence no new judgement; then wait for the judgements still
    // running (they post their verdicts to the service thread, which still runs); then
    // close every connection and stop.
    std::promise<void> accepting;
    asio::post(runtime->io, [this, &accepting] {
      asio::error_code ignored;
      acceptor->close(ignored);
      retryTimer.cancel();
      accepting.set_value();
    });
    accepting.get_future().wait();
    {
      std::unique_lock lock(judgesMutex);
      judgesDone.wait(lock, [this] { return judges == 0; });
    }
    asio::post(runtime->io, [this] {
      auto all = sessions;
      for (const auto& session : all) session->close();
      runtime->io.stop();
    });
    thread.join();
  }
  sessions.clear();
  if (acceptor) {
    asio::error_code ignored;
    acceptor->close(ignored);
  }
  if (bound) ::unlink(path.c_str());
}

void ServiceListener::Impl::accept() {
  acceptor->async_accept([this](asio::error_code ec, Socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
    if (ec) {
      // Out of descriptors, most likely: wait a little instead of spinning.
      retryTimer.expires_after(std::chrono::milliseconds(100));
      retryTimer.async_wait([this](asio::error_code wait) {
        if (!wait) accept();
      });
      return;
    }
    onAccepted(std::move(socket));
    accept();
  });
}

void ServiceListener::Impl::onAccepted(Socket socket) {
  auto peer = readPeerCredentials(socket.native_handle());
  if (!peer) return;  // closed by the socket's destructor
  int on = 1;
  if (::setsockopt(socket.native_handle(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) return;
  asio::error_code ec;
  socket.native_non_blocking(true, ec);
  if (ec) return;
  std::size_t& live = perUser[peer->uid];
  if (live >= options.maxConnectionsPerUser) {
    refusedUnjudged(peer->uid, peer->pid, "connection cap reached");
    return;
  }
  std::size_t& judging = judgingPerUser[peer->uid];
  if (judging >= options.maxJudgementsPerUser) {
    if (judging == 0) judgingPerUser.erase(peer->uid);
    refusedUnjudged(peer->uid, peer->pid, "judgement cap reached");
    return;
  }
  const uid_t uid = peer->uid;
  ++live;
  ++judging;
  ++count;
  auto session = std::make_shared<Session>(*this, std::move(socket), std::move(*peer));
  sessions.insert(session);
  judge(std::move(session), uid);
}

// Judging a peer may read and hash its program: it runs on a thread of its own, so that no
// judgement, however slow, holds up the connections already served or the next one, and
// its verdict is applied on the service thread.
void ServiceListener::Impl::judge(std::shared_ptr<Session> session, uid_t uid) {
  {
    std::lock_guard lock(judgesMutex);
    ++judges;
  }
  auto work = [this, session, uid]() mutable {
    bool accepted = false;
    try {
      accepted = delegate.shouldAcceptNewConnection(*session);
    } catch (...) {
      accepted = false;
    }
    asio::post(runtime->io, [this, session, uid, accepted] { judged(session, uid, accepted); });
    session.reset();
    std::lock_guard lock(judgesMutex);
    if (--judges == 0) judgesDone.notify_all();
  };
  try {
    std::thread(std::move(work)).detach();
  } catch (const std::system_error&) {
    // No thread to be had: refuse rather than judge here.
    refusedUnjudged(uid, session->processIdentifier(), "no thread to judge it");
    {
      std::lock_guard lock(judgesMutex);
      if (--judges == 0) judgesDone.notify_all();
    }
    judged(session, uid, false);
  }
}

void ServiceListener::Impl::judged(const std::shared_ptr<Session>& session, uid_t uid,
                                   bool accepted) {
  auto it = judgingPerUser.find(uid);
  if (it != judgingPerUser.end() && --it->second == 0) judgingPerUser.erase(it);
  // The verdict is on the process as it was while it was judged. Anything the peer sent
  // before the verdict may have been sent by other code of the same process before that
  // (it connected, wrote a call, then exec'ed a signed program to be judged): a client waits
  // for the welcome before it sends, so bytes already waiting mean such a peer.
  if (accepted && session->waitingBytes() != 0) {
    refusedUnjudged(uid, session->processIdentifier(), "sent before it was accepted");
    accepted = false;
  }
  if (accepted) {
    session->markAccepted();
  } else {
    session->close();
  }
}

void ServiceListener::Impl::removed(const std::shared_ptr<Session>& session, uid_t uid) {
  if (sessions.erase(session) == 0) return;
  auto it = perUser.find(uid);
  if (it != perUser.end() && --it->second == 0) perUser.erase(it);
  --count;
}

ServiceListener::ServiceListener(const std::string& serviceName, ServiceListenerDelegate& delegate,
                                 CodeSigning& codeSigning)
    : ServiceListener(serviceName, delegate, codeSigning, Options{}) {}

ServiceListener::ServiceListener(const std::string& serviceName, ServiceListenerDelegate& delegate,
                                 CodeSigning& codeSigning, Options options)
    : impl_(
          std::make_unique<Impl>(serviceSocketPath(serviceName), delegate, codeSigning, options)) {}

ServiceListener::~ServiceListener() { impl_->shutdown(); }

void ServiceListener::resume() { impl_->resume(); }

const std::string& ServiceListener::socketPath() const { return impl_->path; }

std::size_t ServiceListener::connectionCount() const { return impl_->count.load(); }

}  // namespace dravik::platform
