// The transport over a real socket: an in-process service behind a ServiceListener, and
// either the LocalServiceConnector or a raw socket playing a misbehaving client.

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "LocalService/FakeCodeSigning.h"
#include "LocalService/Frame.h"
#include "LocalService/LocalServiceConnector.h"
#include "LocalService/ServiceListener.h"
#include "Platform/UniqueFd.h"

namespace dravik::platform {
namespace {

using namespace std::chrono_literals;
using quellan::QuellanSleepServiceProtocol;

// Upper limit for every wait in these tests: eventually(), RawClient's polls and Outcome::get()
// all give up after it, so a broken transport fails a test instead of hanging it.
constexpr auto kBound = 10s;  // generous bound for anything that should happen promptly
const std::string kService = "test.dravik.sleep-service";

// Polls `predicate` every 2 ms until it holds (true) or the deadline passes (false). The predicate
// always runs at least once, and once the deadline has passed the loop returns false without
// checking again.
template <class Predicate>
bool eventually(Predicate predicate) {
  auto deadline = std::chrono::steady_clock::now() + kBound;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Answers at once with canned replies, or holds every reply for the test to send.
class TestService : public QuellanSleepServiceProtocol {
 public:
  // Read on the service thread each time a call arrives. Setting it affects only calls that come
  // in afterwards; replies already queued stay queued.
  std::atomic<bool> holdReplies{false};
  // Counts calls that reached the object. Tests check it to prove that a refused or cut-off peer
  // had nothing served.
  std::atomic<int> calls{0};
  std::atomic<std::int64_t> lastMinutes{0};
  std::atomic<std::thread::id> callThread;

  void status(StatusReply reply) override {
    record();
    // The copied reply waits in held_ and is sent only by release().
    if (holdReplies) return hold([reply] { reply(1, true, false); });
    reply(1, true, false);
  }
  void beginSession(std::int64_t minutes, CommandReply reply) override {
    // Kept so a test can check that the minutes argument, even a negative one, arrives unchanged.
    lastMinutes = minutes;
    command(std::move(reply), false, "当前不能开始保持唤醒");
  }
  void renewSession(CommandReply reply) override { command(std::move(reply), true, std::nullopt); }
  // Sends an empty message, not none. AllFiveOperationsRoundTrip expects "refused []" here and "
  // none" for nullopt, so the transport must keep the two apart.
  void endSession(CommandReply reply) override { command(std::move(reply), false, ""); }
  void prepareForRemoval(CommandReply reply) override {
    command(std::move(reply), true, std::nullopt);
  }

  std::size_t held() {
    std::lock_guard lock(mutex_);
    return held_.size();
  }
  // Sends (or, with `send` false, drops unsent) every held reply.
  void release(bool send = true) {
    std::vector<std::function<void()>> replies;
    {
      std::lock_guard lock(mutex_);
      replies.swap(held_);
    }
    // With send false, the reply functions are destroyed without being called.
    // DroppedReplyFreesItsSlot relies on this to show that dropping a reply frees its call's slot.
    if (send) {
      for (auto& r : replies) r();
    }
  }

 private:
  // Stores the calling thread so a test can compare it with the judging thread and its own.
  void record() {
    ++calls;
    callThread = std::this_thread::get_id();
  }
  void command(CommandReply reply, bool ok, std::optional<std::string> message) {
    record();
    if (holdReplies) return hold([reply, ok, message] { reply(ok, message); });
    reply(ok, message);
  }
  void hold(std::function<void()> send) {
    std::lock_guard lock(mutex_);
    held_.push_back(std::move(send));
  }

  std::mutex mutex_;
  std::vector<std::function<void()>> held_;
};

// Judges each incoming connection for the listener. It records who connected, can park a set
// number of judgements, and on accept attaches the shared TestService and counting handlers.
class TestDelegate : public ServiceListenerDelegate {
 public:
  explicit TestDelegate(std::shared_ptr<TestService> service) : service_(std::move(service)) {}

  // When false, connections are refused. This happens before any handler or exported object is
  // set, so a refused connection never changes invalidations.
  std::atomic<bool> accept{true};
  std::atomic<bool> pin{false};
  std::atomic<int> accepted{0};
  // The invalidation and interruption handlers both count here, so a count of exactly 1 shows that
  // only one of them ran, and only once.
  std::atomic<int> invalidations{0};
  std::atomic<uid_t> uid{9999};
  std::atomic<pid_t> pid{0};
  std::atomic<bool> hadPidfd{false};
  std::atomic<std::thread::id> thread;
  // Number of judgements parked at the gate right now. Tests wait for it to reach a count before
  // acting, so they know a judgement is in progress.
  std::atomic<int> judging{0};

  // Why the transport closed connections before judging them, in order.
  void connectionRefusedUnjudged(uid_t, pid_t, const char* reason) override {
    std::lock_guard lock(unjudgedMutex_);
    unjudged_.push_back(reason);
  }
  std::vector<std::string> unjudged() const {
    std::lock_guard lock(unjudgedMutex_);
    return unjudged_;
  }

  // The next `count` judgements wait until releaseJudgements(), as a slow one (a program
  // being hashed) would.
  void holdJudgements(int count) {
    std::lock_guard lock(gateMutex_);
    toHold_ = count;
    open_ = false;
  }
  void releaseJudgements() {
    {
      std::lock_guard lock(gateMutex_);
      open_ = true;
    }
    gate_.notify_all();
  }

  // The fields below keep only the most recent connection's identity, and they are written before
  // any wait. Tests that read them should therefore have a single connection judged at that point.
  bool shouldAcceptNewConnection(IncomingConnection& connection) override {
    uid = connection.effectiveUserIdentifier();
    pid = connection.processIdentifier();
    hadPidfd = connection.pidfd() >= 0;
    thread = std::this_thread::get_id();
    {
      std::unique_lock lock(gateMutex_);
      // Only the first toHold_ judgements after holdJudgements() take this branch. Later ones pass
      // straight through even while the gate is closed.
      if (toHold_ > 0) {
        --toHold_;
        ++judging;
        // The predicate guards against spurious wakeups and against a notify_all that came before
        // this wait began.
        gate_.wait(lock, [this] { return open_; });
        --judging;
      }
    }
    if (!accept) return false;
    if (pin) connection.setCodeSigningRequirement("identifier \"pinned\"");
    connection.setExportedObject(service_);
    connection.setInvalidationHandler([this] { ++invalidations; });
    connection.setInterruptionHandler([this] { ++invalidations; });
    // The connection is resumed only after its object and handlers are set, so no message or end
    // can arrive before they exist.
    connection.resume();
    ++accepted;
    return true;
  }

 private:
  mutable std::mutex unjudgedMutex_;
  std::vector<std::string> unjudged_;
  std::shared_ptr<TestService> service_;
  std::mutex gateMutex_;
  std::condition_variable gate_;
  int toHold_ = 0;    // guarded by gateMutex_
  bool open_ = true;  // guarded by gateMutex_
};

// A client that speaks raw bytes.
class RawClient {
 public:
  // Connects at construction. If connect fails, connected_ stays false and later reads time out or
  // fail.
  explicit RawClient(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path is zero-filled by `{}` and at most its size minus one bytes are copied, so the path
    // always stays NUL-terminated. Longer paths are cut short.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  bool connected() const { return connected_; }
  int fd() const { return fd_.get(); }

  // As a client must, the first send waits for the service's welcome.
  void send(const std::vector<std::uint8_t>& bytes) {
    if (!welcomed_) {
      ASSERT_TRUE(awaitWelcome()) << "the service did not welcome the connection";
    }
    sendNow(bytes);
  }
  // Without waiting for the welcome.
  void sendNow(const std::vector<std::uint8_t>& bytes) {
    ASSERT_EQ(::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  }
  // Reads exactly one byte, which must be kServiceWelcome. A timeout, a close or any other byte
  // leaves welcomed_ false.
  bool awaitWelcome() {
    std::uint8_t c = 0;
    welcomed_ = readable() && ::recv(fd_.get(), &c, 1, 0) == 1 && c == kServiceWelcome;
    return welcomed_;
  }
  // Reads one reply frame; nullopt when the peer closed or nothing came in time.
  std::optional<Reply> readReply() {
    if (!welcomed_ && !awaitWelcome()) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    while (true) {
      if (bytes.size() >= kFrameHeader) {
        auto length = frameBodyLength(std::span(bytes).first<kFrameHeader>());
        if (length && bytes.size() >= kFrameHeader + *length) return decodeReply(bytes);
      }
      std::uint8_t c;
      if (!readable() || ::recv(fd_.get(), &c, 1, 0) != 1) return std::nullopt;
      bytes.push_back(c);
    }
  }
  // True once the peer has closed the connection (data before the end is discarded).
  bool closedByPeer() {
    std::uint8_t buffer[4096];
    while (readable()) {
      ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
      if (n <= 0) return true;
    }
    return false;
  }

 private:
  // Waits up to kBound for POLLIN. The call returns 1 also for hangup or error, which the
  // following recv then reports.
  bool readable() {
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, int(std::chrono::milliseconds(kBound).count())) == 1;
  }

  UniqueFd fd_;
  bool connected_ = false;
  bool welcomed_ = false;
};

// One encoded status request. The third field is 0, since status carries no argument.
std::vector<std::uint8_t> statusRequest(std::uint64_t id) {
  return encodeRequest({id, Operation::status, 0});
}

class LocalServiceTest : public ::testing::Test {
 protected:
  // Each test gets a fresh directory from mkdtemp, and DRAVIK_MACHINE points at it before any
  // listener or connector is made.
  LocalServiceTest() {
    char pattern[] = "/tmp/dravik-transport-XXXXXX";
    root_ = ::mkdtemp(pattern);
    ::setenv("DRAVIK_MACHINE", root_.c_str(), 1);
  }
  // The listener is destroyed before the variable is cleared and the directory removed, so its own
  // cleanup runs while both still exist.
  ~LocalServiceTest() override {
    listener_.reset();
    ::unsetenv("DRAVIK_MACHINE");
    std::filesystem::remove_all(root_);
  }

  // The directory check stays strict when the tests run as root, as in CI.
  ServiceListener::Options listenerOptions() {
    ServiceListener::Options options;
    // Off when the tests do not run as root, since the directories under a temporary directory
    // cannot then be root's.
    options.requireRootOwnedDirectory = ::geteuid() == 0;
    return options;
  }
  LocalServiceConnector::Options connectorOptions() {
    LocalServiceConnector::Options options;
    options.requireRootPeer = ::geteuid() == 0;
    return options;
  }

  // Replaces any earlier listener. The listener serves delegate_ and serverSigning_, which are
  // fixture members that outlive it.
  ServiceListener& listen(ServiceListener::Options options) {
    listener_ = std::make_unique<ServiceListener>(kService, delegate_, serverSigning_, options);
    listener_->resume();
    return *listener_;
  }
  ServiceListener& listen() { return listen(listenerOptions()); }

  std::string root_;
  // Declared before delegate_ because delegate_ is initialised from it, and members are
  // initialised in declaration order.
  std::shared_ptr<TestService> service_ = std::make_shared<TestService>();
  TestDelegate delegate_{service_};
  FakeCodeSigning serverSigning_;
  FakeCodeSigning clientSigning_;
  std::unique_ptr<ServiceListener> listener_;
};

// Collects one call's outcome through a proxy.
struct Outcome {
  std::promise<std::string> promise;
  std::future<std::string> future = promise.get_future();
  // Counts every delivery, including ones after the first. Tests check it to prove that each call
  // completed exactly once.
  std::atomic<int> deliveries{0};

  std::function<void()> onError() {
    return [this] { deliver("error"); };
  }
  QuellanSleepServiceProtocol::StatusReply statusReply() {
    // Bools go through to_string as 0 or 1: reply(1, true, false) reads as "status 1 1 0".
    return [this](std::int64_t v, bool a, bool r) {
      deliver("status " + std::to_string(v) + " " + std::to_string(a) + " " + std::to_string(r));
    };
  }
  QuellanSleepServiceProtocol::CommandReply commandReply() {
    return [this](bool ok, std::optional<std::string> message) {
      deliver(std::string(ok ? "ok" : "refused") + (message ? " [" + *message + "]" : " none"));
    };
  }
  // "nothing" means neither a reply nor an error came within kBound.
  std::string get() {
    if (future.wait_for(kBound) != std::future_status::ready) return "nothing";
    return future.get();
  }

 private:
  void deliver(std::string text) {
    // Only the first delivery fills the promise. A second set_value would throw std::future_error.
    if (++deliveries == 1) promise.set_value(std::move(text));
  }
};

TEST_F(LocalServiceTest, AllFiveOperationsRoundTrip) {
  listen();
  LocalServiceConnector connector(clientSigning_, connectorOptions());
  // connect() only creates the connection. Nothing is dialled until resume() below.
  auto connection = connector.connect(kService);
  connection->setCodeSigningRequirement("the daemon's requirement");
  connection->resume();

  // One proxy per call, each with its own error handler, so each call's outcome is checked
  // separately.
  Outcome status, begin, renew, end, remove;
  connection->remoteObjectProxy(status.onError())->status(status.statusReply());
  connection->remoteObjectProxy(begin.onError())->beginSession(-480, begin.commandReply());
  connection->remoteObjectProxy(renew.onError())->renewSession(renew.commandReply());
  connection->remoteObjectProxy(end.onError())->endSession(end.commandReply());
  connection->remoteObjectProxy(remove.onError())->prepareForRemoval(remove.commandReply());

  EXPECT_EQ(status.get(), "status 1 1 0");
  EXPECT_EQ(begin.get(), "refused [当前不能开始保持唤醒]");
  EXPECT_EQ(renew.get(), "ok none");
  EXPECT_EQ(end.get(), "refused []");
  EXPECT_EQ(remove.get(), "ok none");
  // -480 minutes arrives unchanged, so a negative signed argument is carried intact.
  EXPECT_EQ(service_->lastMinutes, -480);

  // The server learnt who connected, judging it on a thread of its own, and served the
  // calls on its service thread.
  EXPECT_EQ(delegate_.uid, ::geteuid());
  EXPECT_EQ(delegate_.pid, ::getpid());
  EXPECT_TRUE(delegate_.hadPidfd);
  EXPECT_NE(delegate_.thread.load(), std::this_thread::get_id());
  EXPECT_NE(service_->callThread.load(), std::this_thread::get_id());
  EXPECT_NE(service_->callThread.load(), delegate_.thread.load());
  // The client checked the daemon's code before sending.
  EXPECT_EQ(clientSigning_.requirementsChecked(),
            std::vector<std::string>{"the daemon's requirement"});
}

TEST_F(LocalServiceTest, ClientSendsNothingToAPeerFailingItsRequirement) {
  listen();
  // Makes the client's check of the service's code fail. The call must then fail through its error
  // handler before any byte reaches the service.
  clientSigning_.holds = false;
  LocalServiceConnector connector(clientSigning_, connectorOptions());
  auto connection = connector.connect(kService);
  std::atomic<int> invalidated{0};
  connection->setInvalidationHandler([&] { ++invalidated; });
  connection->setCodeSigningRequirement("the daemon's requirement");
  connection->resume();
  Outcome first, second;
  auto proxy = connection->remoteObjectProxy(first.onError());
  proxy->status(first.statusReply());
  EXPECT_EQ(first.get(), "error");
  // Once ended, later calls fail at once.
  connection->remoteObjectProxy(second.onError())->renewSession(second.commandReply());
  EXPECT_EQ(second.get(), "error");
  // Zero calls at the service shows that nothing was sent to the peer that failed the check.
  EXPECT_EQ(service_->calls, 0);
  EXPECT_TRUE(eventually([&] { return invalidated == 1; }));
}

// No listener exists, so there is no socket to connect to, and the call must still end through its
// error handler rather than hang.
TEST_F(LocalServiceTest, NoServiceFailsTheCall) {
  LocalServiceConnector connector(clientSigning_, connectorOptions());
  auto connection = connector.connect(kService);
  connection->resume();
  Outcome outcome;
  connection->remoteObjectProxy(outcome.onError())->status(outcome.statusReply());
  EXPECT_EQ(outcome.get(), "error");
}

TEST_F(LocalServiceTest, LostConnectionFailsEveryOutstandingCallOnceAndTellsTheServer) {
  listen();
  // Both calls stay outstanding on the server side, so the loss below has two pending calls to
  // fail.
  service_->holdReplies = true;
  LocalServiceConnector connector(clientSigning_, connectorOptions());
  auto connection = connector.connect(kService);
  std::atomic<int> clientInvalidated{0};
  connection->setInvalidationHandler([&] { ++clientInvalidated; });
  connection->resume();
  Outcome a, b;
  connection->remoteObjectProxy(a.onError())->status(a.statusReply());
  connection->remoteObjectProxy(b.onError())->endSession(b.commandReply());
  // Waiting until both calls are held makes sure they reached the service before it goes away.
  ASSERT_TRUE(eventually([&] { return service_->held() == 2; }));

  listener_.reset();  // the service goes away
  EXPECT_EQ(a.get(), "error");
  EXPECT_EQ(b.get(), "error");
  EXPECT_TRUE(eventually([&] { return clientInvalidated == 1; }));
  EXPECT_EQ(delegate_.invalidations, 1);
  // Replies sent after the service's transport is gone go nowhere.
  service_->release();
  EXPECT_EQ(a.deliveries, 1);
  EXPECT_EQ(b.deliveries, 1);
}

TEST_F(LocalServiceTest, ClientInvalidateEndsCallsAndTheServerIsToldOnce) {
  listen();
  service_->holdReplies = true;
  LocalServiceConnector connector(clientSigning_, connectorOptions());
  auto connection = connector.connect(kService);
  connection->resume();
  Outcome a;
  connection->remoteObjectProxy(a.onError())->status(a.statusReply());
  ASSERT_TRUE(eventually([&] { return service_->held() == 1; }));
  // The call is still outstanding when the client ends the connection. Its error handler must run,
  // and the server's invalidation handler once.
  connection->invalidate();
  EXPECT_EQ(a.get(), "error");
  EXPECT_TRUE(eventually([&] { return delegate_.invalidations == 1; }));
  service_->release();
  // Releasing the replies and dropping the client connection afterwards must not run the server's
  // handler a second time.
  connection.reset();
  EXPECT_EQ(delegate_.invalidations, 1);
}

TEST_F(LocalServiceTest, DroppedReplyFreesItsSlot) {
  auto options = listenerOptions();
  // With one slot, the second call can be served only if the dropped first reply gave its slot
  // back.
  options.maxOutstandingCalls = 1;
  auto& listener = listen(options);
  service_->holdReplies = true;
  RawClient client(listener.socketPath());
  ASSERT_TRUE(client.connected());

  // send() waits for the welcome first, then writes call 1.
  client.send(statusRequest(1));
  ASSERT_TRUE(eventually([&] { return service_->held() == 1; }));
  // Drop the first call's reply unsent: the one slot must come free for the next call.
  service_->holdReplies = true;
  // Destroys the held reply unsent. The second call below can then be read only if that
  // destruction freed the slot.
  service_->release(/*send=*/false);
  client.send(statusRequest(2));
  ASSERT_TRUE(eventually([&] { return service_->held() == 1; }));
  EXPECT_EQ(service_->calls, 2);
  service_->release();
  auto reply = client.readReply();
  ASSERT_TRUE(reply.has_value());
  // The only reply that comes is call 2's, since call 1's reply was dropped.
  EXPECT_EQ(reply->callId, 2u);
}

// An exported object that calls each reply twice.
class TwiceService : public TestService {
 public:
  void status(StatusReply reply) override {
    reply(1, false, false);
    reply(2, true, true);
  }
};

TEST_F(LocalServiceTest, SecondReplyIsIgnored) {
  auto twice = std::make_shared<TwiceService>();
  TestDelegate delegate(twice);
  listener_ =
      std::make_unique<ServiceListener>(kService, delegate, serverSigning_, listenerOptions());
  listener_->resume();
  RawClient client(listener_->socketPath());
  client.send(statusRequest(1));
  client.send(statusRequest(2));
  auto first = client.readReply();
  auto second = client.readReply();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->callId, 1u);
  EXPECT_EQ(std::get<StatusReplyBody>(first->body).version, 1);
  EXPECT_EQ(second->callId, 2u);
  // Call 2's reply also carries version 1, the first invocation's value. So the ignored second
  // invocation did not replace or follow it.
  EXPECT_EQ(std::get<StatusReplyBody>(second->body).version, 1);
  listener_.reset();
}

TEST_F(LocalServiceTest, MalformedFramesCloseTheConnection) {
  auto& listener = listen();
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  };
  // A status request whose byte at offset 4 is overwritten, the case labelled unknown operation.
  auto bad = statusRequest(1);
  bad[4] = 0x09;
  // One extra byte, plus a one-higher header byte 3, for the case the label calls a trailing byte.
  auto trailing = statusRequest(1);
  trailing.push_back(0);
  trailing[3] += 1;
  const Case cases[] = {
      {"zero length", {0, 0, 0, 0}},
      {"huge length", {0x7f, 0, 0, 0, 1}},
      {"unknown operation", bad},
      {"trailing byte", trailing},
      {"a reply sent to the server",
       encodeReply({1, Operation::status, StatusReplyBody{1, false, false}})},
  };
  int expectedInvalidations = 0;
  // A new raw client per case. Each is welcomed, so it is accepted before the bad bytes, and each
  // closure must run the server's invalidation handler once more.
  for (const auto& c : cases) {
    RawClient client(listener.socketPath());
    ASSERT_TRUE(client.connected()) << c.what;
    client.send(c.bytes);
    EXPECT_TRUE(client.closedByPeer()) << c.what;
    ++expectedInvalidations;
    // The running count shows that each case's connection was invalidated exactly once before the
    // next case begins.
    EXPECT_TRUE(eventually([&] { return delegate_.invalidations == expectedInvalidations; }))
        << c.what;
  }
  // No malformed frame may reach the service, not even one that decodes as a reply.
  EXPECT_EQ(service_->calls, 0);
}

TEST_F(LocalServiceTest, RefusedConnectionIsClosedWithoutHandlers) {
  delegate_.accept = false;
  auto& listener = listen();
  RawClient client(listener.socketPath());
  // The refused connection is closed without a welcome. closedByPeer sees the close even without
  // one.
  EXPECT_TRUE(client.closedByPeer());
  EXPECT_TRUE(eventually([&] { return listener.connectionCount() == 0; }));
  EXPECT_EQ(delegate_.invalidations, 0);
}

TEST_F(LocalServiceTest, PeerStallingMidFrameIsCutOffWhileAnIdlePeerIsNot) {
  auto options = listenerOptions();
  // A peer that stops partway through a frame for longer than this is cut off.
  options.stallSeconds = 0.2;
  auto& listener = listen(options);
  RawClient idle(listener.socketPath());
  RawClient staller(listener.socketPath());
  auto frame = statusRequest(1);
  // Sends the first 6 bytes of the frame and nothing more, leaving the frame unfinished.
  staller.send({frame.begin(), frame.begin() + 6});
  EXPECT_TRUE(staller.closedByPeer());

  // The idle peer, connected before the staller, still gets answers.
  idle.send(statusRequest(7));
  auto reply = idle.readReply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->callId, 7u);
}

TEST_F(LocalServiceTest, ConnectionsPerUserAreCapped) {
  auto options = listenerOptions();
  options.maxConnectionsPerUser = 3;
  auto& listener = listen(options);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(std::make_unique<RawClient>(listener.socketPath()));
  // Waiting until all three are accepted makes them count against the cap before the flood starts.
  ASSERT_TRUE(eventually([&] { return delegate_.accepted == 3; }));

  // The flood: every further connection from the same uid is closed unjudged.
  for (int i = 0; i < 20; ++i) {
    RawClient extra(listener.socketPath());
    EXPECT_TRUE(extra.closedByPeer());
  }
  EXPECT_EQ(delegate_.accepted, 3);
  EXPECT_EQ(listener.connectionCount(), 3u);
  // Each is told to the delegate, for its log.
  EXPECT_EQ(delegate_.unjudged(), std::vector<std::string>(20, "connection cap reached"));

  // A connection inside the cap is still served.
  clients[1]->send(statusRequest(5));
  auto reply = clients[1]->readReply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->callId, 5u);

  // A freed place can be taken again.
  clients.pop_back();
  ASSERT_TRUE(eventually([&] { return listener.connectionCount() == 2; }));
  RawClient again(listener.socketPath());
  EXPECT_TRUE(eventually([&] { return delegate_.accepted == 4; }));
}

TEST_F(LocalServiceTest, PinnedClientWhoseCodeStopsHoldingIsCutOff) {
  // The delegate pins a requirement on each accepted connection, to be checked against
  // serverSigning_.
  delegate_.pin = true;
  listen();
  LocalServiceConnector connector(clientSigning_, connectorOptions());
  auto connection = connector.connect(kService);
  connection->resume();
  Outcome first, second;
  connection->remoteObjectProxy(first.onError())->status(first.statusReply());
  EXPECT_EQ(first.get(), "status 1 1 0");
  // Checked when pinned and again before the message.
  const auto checked = serverSigning_.requirementsChecked();
  ASSERT_FALSE(checked.empty());
  for (const auto& requirement : checked) EXPECT_EQ(requirement, "identifier \"pinned\"");

  // From now on the client's code no longer satisfies the requirement. The next message must end
  // the connection without being served.
  serverSigning_.holds = false;
  connection->remoteObjectProxy(second.onError())->renewSession(second.commandReply());
  EXPECT_EQ(second.get(), "error");
  EXPECT_EQ(service_->calls, 1);
  EXPECT_TRUE(eventually([&] { return delegate_.invalidations == 1; }));
}

TEST_F(LocalServiceTest, PinnedClientWhoseCodeCannotBeFoundIsCutOffAtItsFirstMessage) {
  delegate_.pin = true;
  // The server cannot look up the peer's code, so the first message closes the connection and is
  // not served.
  serverSigning_.guestLookupFails = true;
  auto& listener = listen();
  RawClient client(listener.socketPath());
  client.send(statusRequest(1));
  EXPECT_TRUE(client.closedByPeer());
  EXPECT_EQ(service_->calls, 0);
}

TEST_F(LocalServiceTest, CallFloodWithoutReadingStaysBounded) {
  auto options = listenerOptions();
  options.maxOutstandingCalls = 4;
  auto& listener = listen(options);
  service_->holdReplies = true;
  RawClient client(listener.socketPath());
  ASSERT_TRUE(client.connected());
  // The welcome is read first. The raw non-blocking sends below then need no further waiting.
  ASSERT_TRUE(client.awaitWelcome());

  // Write as many calls as the socket takes without ever reading a reply.
  std::size_t sent = 0;
  // Non-blocking sends stop at the first one the socket does not fully take. So sent counts the
  // frames queued in the socket, at most 20000.
  for (std::uint64_t id = 1; id <= 20000; ++id) {
    auto frame = statusRequest(id);
    if (::send(client.fd(), frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL) !=
        ssize_t(frame.size())) {
      break;
    }
    ++sent;
  }
  EXPECT_GT(sent, 100u);
  // With four replies held, the server has read exactly the cap and stopped reading, however many
  // frames wait in the socket.
  ASSERT_TRUE(eventually([&] { return service_->held() == 4; }));
  EXPECT_EQ(service_->calls, 4);

  // As replies drain, the next calls are read; never more than the cap at once.
  service_->release();
  ASSERT_TRUE(eventually([&] { return service_->held() == 4; }));
  EXPECT_EQ(service_->calls, 8);
  // A flood within the cap's flow control keeps the connection open.
  EXPECT_EQ(listener.connectionCount(), 1u);
}

TEST_F(LocalServiceTest, SocketIsOpenToUsersAndReplacesAStaleOne) {
  auto path = serviceSocketPath(kService);
  // The directory is made 0755, so the listener's directory check passes when tests run as root.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ::chmod(std::filesystem::path(path).parent_path().c_str(), 0755);
  {
    // A socket file left behind by a killed daemon.
    UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(stale.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  auto& listener = listen();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Mode 0666 lets clients of any user connect.
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  RawClient client(listener.socketPath());
  client.send(statusRequest(3));
  EXPECT_TRUE(client.readReply().has_value());
  listener_.reset();
  // Destroying the listener removes its socket file.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(LocalServiceTest, UnsafePlacesAreRefused) {
  auto path = serviceSocketPath(kService);
  auto directory = std::filesystem::path(path).parent_path();
  std::filesystem::create_directories(directory);

  ::chmod(directory.c_str(), 0777);
  ServiceListener writableByOthers(kService, delegate_, serverSigning_, listenerOptions());
  EXPECT_THROW(writableByOthers.resume(), std::system_error);

  ::chmod(directory.c_str(), 0755);
  { std::ofstream(path) << "not a socket"; }
  ServiceListener notASocket(kService, delegate_, serverSigning_, listenerOptions());
  EXPECT_THROW(notASocket.resume(), std::system_error);
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
}

// A slow judgement of a new peer holds up neither the connections already served nor the
// next peer's judgement.
// The verdict is on the process as it is while it is judged; a call sent before the verdict
// may come from other code of that process before an exec (connect, write a call, exec a
// signed program to be judged). Such a connection is closed, even when the verdict accepts,
// and the call is never served; a peer that waits for the welcome is served.
TEST_F(LocalServiceTest, ACallSentBeforeTheVerdictClosesTheConnection) {
  auto& listener = listen();
  // The next connection's judgement is parked at the gate.
  delegate_.holdJudgements(1);
  // Releases the judgements on any exit, including a failed ASSERT. Otherwise a parked judgement
  // could block the listener's teardown in the fixture's destructor.
  struct Release {
    TestDelegate& delegate;
    ~Release() { delegate.releaseJudgements(); }
  } release{delegate_};
  RawClient early(listener.socketPath());
  // Sending only after the judgement is parked makes sure the bytes arrive before the verdict.
  ASSERT_TRUE(eventually([&] { return delegate_.judging == 1; }));
  early.sendNow(statusRequest(1));
  delegate_.releaseJudgements();
  EXPECT_TRUE(early.closedByPeer());
  EXPECT_TRUE(eventually([&] { return listener.connectionCount() == 0; }));
  EXPECT_EQ(service_->calls, 0);
  // The connection was closed before any handler was set, so the delegate's counter stays 0.
  EXPECT_EQ(delegate_.invalidations, 0);
  EXPECT_EQ(delegate_.unjudged(), std::vector<std::string>{"sent before it was accepted"});

  // The gate is now open and no judgement is held, so this peer is judged at once. It waits for
  // the welcome before sending.
  RawClient patient(listener.socketPath());
  ASSERT_TRUE(patient.awaitWelcome());
  patient.send(statusRequest(2));
  auto reply = patient.readReply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->callId, 2u);
}

TEST_F(LocalServiceTest, ASlowJudgementHoldsUpNoOtherConnection) {
  auto& listener = listen();
  RawClient established(listener.socketPath());
  established.send(statusRequest(1));
  ASSERT_TRUE(established.readReply().has_value());

  // Only the next judgement, the slow peer's, is parked. The one for `next` below passes through.
  delegate_.holdJudgements(1);
  struct Release {
    TestDelegate& delegate;
    ~Release() { delegate.releaseJudgements(); }
  } release{delegate_};
  RawClient slow(listener.socketPath());
  ASSERT_TRUE(eventually([&] { return delegate_.judging == 1; }));

  established.send(statusRequest(2));
  auto reply = established.readReply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->callId, 2u);
  RawClient next(listener.socketPath());
  next.send(statusRequest(3));
  reply = next.readReply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->callId, 3u);

  // Once judged, the slow peer is served too.
  delegate_.releaseJudgements();
  // send() waits for the welcome, which the slow peer gets only after its verdict.
  slow.send(statusRequest(4));
  reply = slow.readReply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->callId, 4u);
}

TEST_F(LocalServiceTest, JudgementsAtOnceAreCappedPerUser) {
  auto options = listenerOptions();
  // Two judgements may run at once per user. Both are parked below, so a third connection from the
  // same uid must be refused unjudged.
  options.maxJudgementsPerUser = 2;
  auto& listener = listen(options);
  delegate_.holdJudgements(2);
  struct Release {
    TestDelegate& delegate;
    ~Release() { delegate.releaseJudgements(); }
  } release{delegate_};
  RawClient first(listener.socketPath());
  RawClient second(listener.socketPath());
  ASSERT_TRUE(eventually([&] { return delegate_.judging == 2; }));
  RawClient third(listener.socketPath());
  EXPECT_TRUE(third.closedByPeer());
  EXPECT_EQ(delegate_.unjudged(), std::vector<std::string>{"judgement cap reached"});

  delegate_.releaseJudgements();
  first.send(statusRequest(1));
  EXPECT_TRUE(first.readReply().has_value());
}

// Bytes on an accepted connection must come from the process that connected: a child that
// inherited the socket (an unsigned program forked by a signed client, say) is cut off.
TEST_F(LocalServiceTest, MessageFromAnotherProcessOnTheConnectionCutsItOff) {
  auto& listener = listen();
  RawClient client(listener.socketPath());
  client.send(statusRequest(1));
  ASSERT_TRUE(client.readReply().has_value());

  // The child inherits the connected socket and writes a full frame on it. _exit skips the test
  // framework's exit handlers in the child.
  const pid_t child = ::fork();
  if (child == 0) {
    auto frame = statusRequest(2);
    ::_exit(::send(client.fd(), frame.data(), frame.size(), MSG_NOSIGNAL) == ssize_t(frame.size())
                ? 0
                : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Exit status 0 means the child's whole frame was written to the socket.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(client.closedByPeer());
  // Only the parent's first call was served. The child's frame closed the connection instead.
  EXPECT_EQ(service_->calls, 1);
  EXPECT_TRUE(eventually([&] { return delegate_.invalidations == 1; }));
}

// A storm of connections from others fills the service's queue of pending connections; the
// client tries again instead of failing its call.
TEST_F(LocalServiceTest, ConnectRefusedByAFullQueueIsTriedAgain) {
  const std::string path = serviceSocketPath(kService);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ::chmod(std::filesystem::path(path).parent_path().c_str(), 0755);
  // A bare server socket stands in for the service here, so the test controls exactly when
  // connections are accepted.
  UniqueFd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(server.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Backlog 0 fills the pending queue after very few connections. The non-blocking connects below
  // then fail with EAGAIN instead of waiting.
  ASSERT_EQ(::listen(server.get(), 0), 0);
  std::vector<UniqueFd> storm;
  bool full = false;
  // Stops at the first refused connect, or after 64 accepted ones as a bound.
  while (!full && storm.size() < 64) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      storm.push_back(std::move(fd));
    } else {
      ASSERT_EQ(errno, EAGAIN);
      full = true;
    }
  }
  ASSERT_TRUE(full);

  std::atomic<int> retries{0};
  auto options = connectorOptions();
  options.connectRetried = [&] { ++retries; };
  LocalServiceConnector connector(clientSigning_, options);
  auto connection = connector.connect(kService);
  connection->resume();
  Outcome outcome;
  connection->remoteObjectProxy(outcome.onError())->status(outcome.statusReply());
  // The connector has met EAGAIN and is retrying. Its call is still open, not failed.
  ASSERT_TRUE(eventually([&] { return retries > 0; }));

  // The storm passes: the service takes what waits, then the client's connection.
  for (std::size_t i = 0; i < storm.size(); ++i) UniqueFd(::accept(server.get(), nullptr, nullptr));
  storm.clear();
  UniqueFd accepted(::accept(server.get(), nullptr, nullptr));
  ASSERT_TRUE(accepted.valid());
  // The client sends nothing before the service's welcome (a call would already be
  // waiting: it was made before the connection).
  pollfd early{accepted.get(), POLLIN, 0};
  // No bytes for 300 ms shows the client holds its already-made call until the welcome.
  EXPECT_EQ(::poll(&early, 1, 300), 0) << "the client sent before it was welcomed";
  const std::uint8_t welcome = kServiceWelcome;
  ASSERT_EQ(::send(accepted.get(), &welcome, 1, MSG_NOSIGNAL), 1);
  std::vector<std::uint8_t> request(kFrameHeader + 0);
  std::vector<std::uint8_t> bytes;
  std::optional<Request> decoded;
  // Reads the request one byte at a time until the header's stated body length has fully arrived,
  // then decodes it.
  while (!decoded) {
    std::uint8_t c;
    ASSERT_EQ(::recv(accepted.get(), &c, 1, 0), 1);
    bytes.push_back(c);
    if (bytes.size() >= kFrameHeader) {
      auto length = frameBodyLength(std::span(bytes).first<kFrameHeader>());
      ASSERT_TRUE(length.has_value());
      if (bytes.size() == kFrameHeader + *length) decoded = decodeRequest(bytes);
    }
  }
  // Answers with the call id the client chose, so the reply is matched to the outstanding call.
  auto reply =
      encodeReply(Reply{decoded->callId, Operation::status, StatusReplyBody{1, false, true}});
  ASSERT_EQ(::send(accepted.get(), reply.data(), reply.size(), MSG_NOSIGNAL),
            ssize_t(reply.size()));
  EXPECT_EQ(outcome.get(), "status 1 0 1");
}

TEST_F(LocalServiceTest, ClientMakesItselfUndumpableBeforeItConnects) {
  listen();
  // The process is made dumpable first, so a result of 0 afterwards shows that the connector
  // turned it off.
  ASSERT_EQ(::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0), 0);
  LocalServiceConnector connector(clientSigning_, connectorOptions());
  auto connection = connector.connect(kService);
  connection->resume();
  Outcome outcome;
  connection->remoteObjectProxy(outcome.onError())->status(outcome.statusReply());
  EXPECT_EQ(outcome.get(), "status 1 1 0");
  EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
}

// The client trusts the root process behind the socket only where no one but root could
// have put the socket.
TEST_F(LocalServiceTest, SocketMustLieWhereOnlyRootCouldHavePutIt) {
  // Only root can own and chown these directories, so without root the test is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the directories";
  auto& listener = listen();
  const std::string path = listener.socketPath();
  const std::string runDirectory = std::filesystem::path(path).parent_path();
  const std::string varDirectory = std::filesystem::path(runDirectory).parent_path();
  EXPECT_TRUE(rootArrangedSocketPath(path));

  struct Case {
    const char* name;
    std::function<void()> make;
    std::function<void()> undo;
    bool trusted;
  };
  const std::string link = root_ + "/linked";
  // Each case changes one place on the path, checks the function and a real call, then restores
  // it. A sticky directory writable by others is the only change still trusted.
  const std::vector<Case> cases = {
      {"directory writable by others", [&] { ::chmod(runDirectory.c_str(), 0777); },
       [&] { ::chmod(runDirectory.c_str(), 0755); }, false},
      {"directory writable by its group", [&] { ::chmod(varDirectory.c_str(), 0775); },
       [&] { ::chmod(varDirectory.c_str(), 0755); }, false},
      {"sticky directory writable by others", [&] { ::chmod(runDirectory.c_str(), 01777); },
       [&] { ::chmod(runDirectory.c_str(), 0755); }, true},
      {"directory of another user", [&] { ASSERT_EQ(::chown(varDirectory.c_str(), 501, 0), 0); },
       [&] { ASSERT_EQ(::chown(varDirectory.c_str(), 0, 0), 0); }, false},
      {"socket of another user", [&] { ASSERT_EQ(::lchown(path.c_str(), 501, 0), 0); },
       [&] { ASSERT_EQ(::lchown(path.c_str(), 0, 0), 0); }, false},
  };
  for (const Case& c : cases) {
    c.make();
    EXPECT_EQ(rootArrangedSocketPath(path), c.trusted) << c.name;
    LocalServiceConnector connector(clientSigning_, connectorOptions());
    auto connection = connector.connect(kService);
    connection->resume();
    Outcome outcome;
    connection->remoteObjectProxy(outcome.onError())->status(outcome.statusReply());
    EXPECT_EQ(outcome.get(), c.trusted ? "status 1 1 0" : "error") << c.name;
    c.undo();
  }

  // A link anywhere on the way.
  std::filesystem::create_directory_symlink(varDirectory, link);
  EXPECT_FALSE(
      rootArrangedSocketPath(link + "/run/" + std::filesystem::path(path).filename().string()));
  EXPECT_FALSE(rootArrangedSocketPath("relative/path.sock"));
  EXPECT_FALSE(rootArrangedSocketPath(runDirectory + "/../run/" +
                                      std::filesystem::path(path).filename().string()));
}

}  // namespace
}  // namespace dravik::platform
