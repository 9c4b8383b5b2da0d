/*
 * Drives the event stream end to end over loopback: a real HTTP server with the "/ws" route, one
 * producer behind it, and listeners connecting through real sockets. Events go in by calling
 * Produce on the fixture's producer and are checked at the far end, in the bytes each listener
 * reads, and in the instance logs. Two kinds of listener are used: a library client in a child
 * process for ordinary behaviour, and a hand-written one for stalls, resets and malformed frames.
 * A connection is registered on the server's side, so tests wait for listener counts or log lines
 * before they produce.
 */
#include "pkg/events/websocket/websocket_producer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <functional>
#include <mutex>
#include <thread>

#include "parlo/http/http_client.h"
#include "pkg/server/http_server.h"
#include "testing/eventually.h"
#include "testing/instance_logs.h"

using meridian::testing::eventually;

namespace meridian::events::websocket {
namespace {

using namespace std::chrono_literals;

// A real WebSocket client (python3-websockets) in a child process: it prints "OPEN" or
// "STATUS <code>", then every frame as a JSON-quoted line; "close" on its input closes it.
class Listener {
 public:
  // The child's stdin and stdout become two pipes, which carry the commands and the printed lines.
  // If the program cannot be started the child exits with 127, and line() then sees the end of
  // output and returns an empty string.
  explicit Listener(const std::string& url) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    // The fixture's server thread is already running here, so between fork and exec the child may
    // make only async-signal-safe calls, as another thread could have held a lock at the moment of
    // the fork.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::execl("/usr/bin/python3", "python3", MERIDIAN_WS_LISTENER, url.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
  }
  // The child is not trusted to end by itself when its input closes: SIGTERM stops it and waitpid
  // reaps it, so no process is left over after the test.
  ~Listener() {
    if (toChild_ >= 0) ::close(toChild_);
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    ::close(fromChild_);
  }

  // The next line, without its line feed; empty when none came (bounded wait).
  std::string line() {
    // One read may bring several lines or part of one, so whatever follows the first line feed
    // stays in buf_ for the next call. The 30 seconds bound each wait for data, not the whole
    // call.
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      pollfd p{fromChild_, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) return {};
      char chunk[4096];
      ssize_t n = ::read(fromChild_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  // The next frame the listener received, decoded from its quoted line.
  std::string frame() {
    std::string l = line();
    // A line that is not quoted is a state such as CLOSED. Returning it with a prefix makes a
    // failed comparison show what came in place of the frame. Frames have to be quoted because
    // each ends in a line feed of its own.
    if (l.empty() || l[0] != '"') return "not a frame: " + l;
    return std::string(boost::json::parse(l).as_string());
  }
  // The six bytes are the word and its line feed. The negation is there because a plain cast to
  // void does not silence GCC's unused-result warning for write.
  void close() { (void)!::write(toChild_, "close\n", 6); }

 private:
  pid_t pid_ = -1;
  int toChild_ = -1, fromChild_ = -1;
  std::string buf_;
};

// A listener speaking the frames by hand, for what the python client does not do: stop
// reading for a while, send control frames of its choosing, see the bytes of each answer.
class RawListener {
 public:
  // Performs the opening handshake and returns once the answer's headers are in, whatever the
  // status; tests check status() themselves.
  explicit RawListener(uint16_t port, const std::string& query) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    write("GET /ws?" + query +
          " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    while (in_.find("\r\n\r\n") == std::string::npos && fill()) {
    }
    size_t end = in_.find("\r\n\r\n");
    status_ = in_.substr(0, in_.find("\r\n"));
    // Frames may arrive in the same read as the answer, so only the headers and their blank line
    // (end + 4) are dropped. With no complete answer, everything is dropped.
    in_.erase(0, end == std::string::npos ? in_.size() : end + 4);
  }
  ~RawListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Ends the connection with a reset rather than a close.
  void reset() {
    // Lingering switched on with a timeout of zero makes close() drop unsent data and send a reset
    // instead of the normal end of stream.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    // Keeps the destructor from closing the same number again, which could by then belong to
    // another socket.
    fd_ = -1;
  }

  const std::string& status() const { return status_; }
  // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
  // connection into an error instead of a SIGPIPE that would kill the test process; the error
  // itself is dropped and shows only in what frame() returns next.
  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  // A masked frame, as clients send them.
  void sendFrame(uint8_t opcode, std::string_view payload) {
    // The high bit marks the frame as final, and in the length byte it marks the payload as
    // masked. For a ping (0x9) with the 13 bytes "are you there" the header is 0x89 0x8D, followed
    // by the mask.
    std::string f(1, static_cast<char>(0x80 | opcode));
    if (payload.size() < 126) {
      f += static_cast<char>(0x80 | payload.size());
    } else {
      f += static_cast<char>(0x80 | 127);
      for (int i = 7; i >= 0; --i) f += static_cast<char>((payload.size() >> (8 * i)) & 0xFF);
    }
    // Any four bytes would do: the mask travels in the frame, and the server undoes it with the
    // same XOR.
    const char mask[4] = {0x0F, 0x1E, 0x2D, 0x3C};
    f.append(mask, 4);
    for (size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
    write(f);
  }
  struct Frame {
    int opcode = -1;  // -1: the connection ended (or nothing came in time)
    std::string payload;
  };
  // Takes one whole frame off the front of in_, reading more until it is complete. Bytes of later
  // frames stay for the next call.
  Frame frame() {
    for (;;) {
      if (in_.size() >= 2) {
        const auto b0 = static_cast<uint8_t>(in_[0]), b1 = static_cast<uint8_t>(in_[1]);
        EXPECT_EQ(b1 & 0x80, 0) << "a server frame is masked";
        EXPECT_NE(b0 & 0x80, 0) << "a server frame is not final";
        // The low seven bits are the length itself up to 125; 126 and 127 announce a big-endian
        // length in the next two or eight bytes. A payload of 300 comes as 126, 0x01, 0x2C, so
        // head becomes 4.
        size_t len = b1 & 0x7F, head = 2;
        if (len == 126 && in_.size() >= 4) {
          len = (static_cast<uint8_t>(in_[2]) << 8) | static_cast<uint8_t>(in_[3]);
          head = 4;
        } else if (len == 127 && in_.size() >= 10) {
          len = 0;
          for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<uint8_t>(in_[2 + i]);
          head = 10;
        }
        // While the longer length has not fully arrived, len still holds the marker 126 or 127 and
        // head is still 2. Without this check that marker would be taken for the length and the
        // frame cut in the wrong place.
        if ((b1 & 0x7F) < 126 || head > 2) {
          if (in_.size() >= head + len) {
            Frame f{b0 & 0x0F, in_.substr(head, len)};
            in_.erase(0, head + len);
            return f;
          }
        }
      }
      if (!fill()) return {};
    }
  }

 private:
  // Appends what one read gives. A timeout, an orderly end and a reset all return false, so
  // callers cannot tell them apart.
  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) return false;
    char chunk[65536];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n <= 0) return false;
    in_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string in_;
  std::string status_;
};

class WebsocketStreamTest : public ::testing::Test {
 protected:
  // Listening is done before the thread starts, so the port chosen by the system is known to url()
  // and early connections wait in the backlog until serve() takes them.
  void SetUp() override {
    registerWsRoute(engine_, "global-key", producer_);
    server_ = std::make_unique<server::HttpServer>(engine_);
    ASSERT_TRUE(server_->listen("127.0.0.1:0"));
    serving_ = std::thread([this] { (void)server_->serve(); });
  }
  void TearDown() override {
    (void)server_->shutdown(5s);
    // A std::thread destroyed while still joinable terminates the process, so the join has to come
    // before the fixture is destroyed.
    serving_.join();
  }
  std::string url(const std::string& query) const {
    return "ws://127.0.0.1:" + std::to_string(server_->port()) + "/ws?" + query;
  }
  // Waits (bounded) until the producer holds these many listeners.
  bool waitForCounts(size_t instances, size_t broadcast) {
    return eventually([&] { return producer_.listenerCounts() == std::make_pair(instances, broadcast); }, 30s, 10ms);
  }
  // Waits for at least n matching lines, counted since the test began, so a second occurrence is
  // awaited with n = 2.
  bool waitForLog(const std::string& id, const std::string& text, size_t n) {
    return eventually([&] { return logs_.count(id, text) >= n; }, 30s, 10ms);
  }

  // The order matters: the producer is built from the logs' manager, and the route in engine_
  // keeps a reference to the producer. Members are destroyed in reverse, so the server and engine
  // go before what they refer to.
  testing::InstanceLogs logs_;
  WebsocketProducer producer_{logs_.manager()};
  server::Engine engine_;
  std::unique_ptr<server::HttpServer> server_;
  std::thread serving_;
};

// The keys tried include one character too many, one too few, an empty one and none at all.
TEST_F(WebsocketStreamTest, OnlyTheGlobalKeyAdmitsAListener) {
  for (std::string query :
       {"token=instance-token&instanceId=i1", "instanceId=i1", "token=global-key2", "token=global-ke", "token="}) {
    Listener l(url(query));
    EXPECT_EQ(l.line(), "STATUS 401") << query;
  }
  // The key with a plain request that is no handshake: refused by the upgrade.
  parlo::http::Request req;
  req.url = "http://127.0.0.1:" + std::to_string(server_->port()) + "/ws?token=global-key";
  auto plain = parlo::http::perform(parlo::util::Context(), req);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->status, 400);
  // The key is checked before any upgrade is tried, so the same plain request now gets the route's
  // own 401 and not the 400 above.
  req.url = "http://127.0.0.1:" + std::to_string(server_->port()) + "/ws?token=nope";
  plain = parlo::http::perform(parlo::util::Context(), req);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 401);
  EXPECT_EQ(plain->body, R"({"error":"Token inválido"})");
  EXPECT_EQ(producer_.listenerCounts(), std::make_pair(size_t{0}, size_t{0}));
}

TEST_F(WebsocketStreamTest, InstanceAndBroadcastListeners) {
  Listener one(url("token=global-key&instanceId=i1"));
  Listener all(url("token=global-key"));
  Listener two(url("token=global-key&instanceId=i2"));
  for (auto* l : {&one, &all, &two}) ASSERT_EQ(l->line(), "OPEN");
  ASSERT_TRUE(waitForCounts(2, 1));

  const std::string e1 = R"({"event":"Message","data":{"text":"a<b & c>d"},"instanceId":"i1"})";
  const std::string e2 = R"({"event":"Receipt","instanceId":"i2"})";
  ASSERT_TRUE(producer_.Produce("i1.Message", e1, "i1", "token-1"));
  ASSERT_TRUE(producer_.Produce("i2.receipt", e2, "i2", "token-2"));
  // No listener of its own: the broadcast listener still gets it.
  ASSERT_TRUE(producer_.Produce("i3.presence", "{}", "i3", "token-3"));

  const std::string f1 = one.frame();
  EXPECT_EQ(f1,
            "{\"payload\":\"{\\\"event\\\":\\\"Message\\\",\\\"data\\\":{\\\"text\\\":\\\"a\\u003cb \\u0026 "
            "c\\u003ed\\\"},\\\"instanceId\\\":\\\"i1\\\"}\",\"queue\":\"i1.message\"}\n");
  // Decoding the frame and then its payload gives the envelope back.
  auto decoded = boost::json::parse(f1).as_object();
  EXPECT_EQ(decoded.at("payload").as_string(), e1);
  EXPECT_EQ(all.frame(), f1);
  EXPECT_EQ(all.frame(), encodeFrame("i2.receipt", e2));
  EXPECT_EQ(all.frame(), encodeFrame("i3.presence", "{}"));
  EXPECT_EQ(two.frame(), encodeFrame("i2.receipt", e2));  // and not i1's event before it
  // The frame carries the queue name in lower case, while the log line keeps the caller's
  // spelling.
  EXPECT_EQ(logs_.count("i1", "Mensagem websocket enviada com sucesso para instância i1 na fila i1.Message"), 1u);

  all.close();
  EXPECT_EQ(all.line(), "CLOSED");
  // The client can see its close before the server has dropped the connection; waiting keeps the
  // next event from being sent to a listener that has gone.
  ASSERT_TRUE(waitForCounts(2, 0));
  ASSERT_TRUE(producer_.Produce("i1.message", e1, "i1", ""));
  EXPECT_EQ(one.frame(), encodeFrame("i1.message", e1));
}

TEST_F(WebsocketStreamTest, ClosingAnOlderListenerRemovesOnlyItself) {
  Listener older(url("token=global-key&instanceId=i1"));
  ASSERT_EQ(older.line(), "OPEN");
  ASSERT_TRUE(waitForLog("i1", "Cliente websocket adicionado para instância: i1", 1));
  Listener newer(url("token=global-key&instanceId=i1"));
  ASSERT_EQ(newer.line(), "OPEN");
  // The listener count cannot show this step: it is 1 before and after the replacement. Only the
  // second log line tells that the newer connection has taken the entry.
  ASSERT_TRUE(waitForLog("i1", "Cliente websocket adicionado para instância: i1", 2));

  ASSERT_TRUE(producer_.Produce("i1.message", "{\"n\":1}", "i1", ""));
  EXPECT_EQ(newer.frame(), encodeFrame("i1.message", "{\"n\":1}"));

  older.close();
  EXPECT_EQ(older.line(), "CLOSED");  // it had received nothing
  // RemoveClient logs this line even when it erases nothing, and does so after its change to the
  // map, so the count checked next is settled.
  ASSERT_TRUE(waitForLog("i1", "Cliente websocket removido para instância: i1", 1));
  EXPECT_EQ(producer_.listenerCounts(), std::make_pair(size_t{1}, size_t{0}));
  ASSERT_TRUE(producer_.Produce("i1.message", "{\"n\":2}", "i1", ""));
  EXPECT_EQ(newer.frame(), encodeFrame("i1.message", "{\"n\":2}"));

  newer.close();
  EXPECT_EQ(newer.line(), "CLOSED");
  ASSERT_TRUE(waitForCounts(0, 0));
}

TEST_F(WebsocketStreamTest, ShutdownTellsListenersTheServerIsGoingAway) {
  Listener one(url("token=global-key&instanceId=i1"));
  Listener all(url("token=global-key"));
  for (auto* l : {&one, &all}) ASSERT_EQ(l->line(), "OPEN");
  ASSERT_TRUE(waitForCounts(1, 1));
  ASSERT_TRUE(server_->shutdown(5s)) << "the listeners answered the close, so nothing was left to force";
  // 1001 is the WebSocket close code for an endpoint that is going away.
  for (auto* l : {&one, &all}) EXPECT_EQ(l->line(), "ENDED 1001");
  EXPECT_TRUE(waitForCounts(0, 0));
}

// Several instances' events at once, far more than the socket takes while the listener does
// not read: every frame arrives whole, each sender's in its order, none lost.
TEST_F(WebsocketStreamTest, AListenerThatStopsReadingStillGetsEveryFrameInOrder) {
  RawListener l(server_->port(), "token=global-key&instanceId=i1");
  ASSERT_EQ(l.status(), "HTTP/1.1 101 Switching Protocols");
  ASSERT_TRUE(waitForCounts(1, 0));
  // Each sender's padding adds up to 20 × (200000 + 300 + 70000) = 5,406,000 bytes, so the three
  // send over 16 MB.
  constexpr int kSenders = 3, kEach = 60;
  std::vector<std::thread> senders;
  std::atomic<int> failed{0};
  for (int t = 0; t < kSenders; ++t) {
    senders.emplace_back([&, t] {
      for (int n = 0; n < kEach; ++n) {
        // Sizes cross the header's length forms and make writes stop part-way.
        std::string pad(n % 3 == 0 ? 200000 : n % 3 == 1 ? 300 : 70000, 'a' + t);
        std::string payload = std::to_string(t) + " " + std::to_string(n) + " " + pad;
        // Produce returns only when the outcome of the instance listener's write is known, so a
        // sender has one frame under way at a time and its own order is fixed.
        if (!producer_.Produce("i1.message", payload, "i1", "")) ++failed;
      }
    });
  }
  // The senders fill the socket meanwhile.
  std::this_thread::sleep_for(300ms);
  std::vector<int> next(kSenders, 0);
  for (int i = 0; i < kSenders * kEach; ++i) {
    auto f = l.frame();
    ASSERT_EQ(f.opcode, 1) << "frame " << i;
    ASSERT_EQ(f.payload.back(), '\n');
    auto decoded = boost::json::parse(f.payload).as_object();
    ASSERT_EQ(decoded.at("queue").as_string(), "i1.message");
    std::string payload(decoded.at("payload").as_string());
    int t = payload[0] - '0';
    // For "1 7 bbb..." the sender is 1, stoi reads 7 and stops at the space, and padAt is 4; as 7
    // % 3 is 1, 300 letters must follow.
    int n = std::stoi(payload.substr(2));
    ASSERT_TRUE(t >= 0 && t < kSenders) << payload.substr(0, 20);
    EXPECT_EQ(n, next[t]) << "sender " << t;
    next[t] = n + 1;
    const size_t padAt = payload.find(' ', 2) + 1;
    EXPECT_EQ(payload.size() - padAt, size_t(n % 3 == 0 ? 200000 : n % 3 == 1 ? 300 : 70000));
    // A foreign letter here would mean that the bytes of two senders' frames were mixed.
    EXPECT_EQ(payload.find_first_not_of(static_cast<char>('a' + t), padAt), std::string::npos);
  }
  // Joined only after all frames are read: senders blocked on a full socket would never finish if
  // the test waited for them first.
  for (auto& s : senders) s.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(logs_.count("i1", "Mensagem websocket enviada com sucesso para instância i1 na fila i1.message"),
            size_t{kSenders * kEach});
}

// The instance's listener cannot be written to: the event fails, and the broadcast listeners
// do not get it either. The instance listener here sits on a server of its own that keeps it
// registered after it broke, which the producer's route would not.
TEST_F(WebsocketStreamTest, AFailedInstanceWriteStopsTheEvent) {
  Listener all(url("token=global-key"));
  ASSERT_EQ(all.line(), "OPEN");
  ASSERT_TRUE(waitForCounts(0, 1));

  server::Engine heldEngine;
  // Guards held, which the server's side sets in onOpen while the test thread polls it.
  std::mutex mu;
  std::shared_ptr<server::WebSocket> held;
  heldEngine.GET("/ws", {[&](server::Context& c) {
                   server::WebSocketUpgrade up;
                   up.onOpen = [&](const std::shared_ptr<server::WebSocket>& conn) {
                     std::lock_guard lk(mu);
                     held = conn;
                   };
                   c.upgradeWebSocket(std::move(up));
                 }});
  server::HttpServer heldServer(heldEngine);
  ASSERT_TRUE(heldServer.listen("127.0.0.1:0"));
  std::thread heldServing([&] { (void)heldServer.serve(); });
  // Also when a check below ends the test early.
  std::shared_ptr<void> stopHeld(nullptr, [&](void*) {
    (void)heldServer.shutdown(5s);
    // A shared_ptr runs its deleter even for a null pointer, which a unique_ptr would not, so
    // stopHeld works as a scope guard. Declared after the server and its thread, it runs before
    // they are destroyed.
    heldServing.join();
  });

  struct Case {
    const char* name;
    // Breaks the connection: from the server's side, or by the listener's reset.
    std::function<void(RawListener&, server::WebSocket&)> breakIt;
  };
  const std::vector<Case> cases{
      {"closed by the server", [](RawListener&, server::WebSocket& conn) { conn.close(); }},
      {"reset by the listener", [](RawListener& l, server::WebSocket&) { l.reset(); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    {
      std::lock_guard lk(mu);
      // Otherwise the second case would pick up the first case's broken connection in the poll
      // below.
      held.reset();
    }
    RawListener raw(heldServer.port(), "");
    ASSERT_EQ(raw.status(), "HTTP/1.1 101 Switching Protocols") << c.name;
    std::shared_ptr<server::WebSocket> conn;
    // The listener may read the 101 answer before onOpen has stored the connection.
    eventually(
        [&] {
          std::lock_guard lk(mu);
          conn = held;
          return conn != nullptr;
        },
        3s, 1ms);
    ASSERT_TRUE(conn) << c.name;
    producer_.AddClient("i1", conn);

    const std::string before = "{\"n\":" + std::to_string(++n) + "}";
    // A delivered event first shows that both listeners are wired up, and reading it from each
    // leaves the broadcast stream empty for the comparison further down.
    ASSERT_TRUE(producer_.Produce("i1.message", before, "i1", "")) << c.name;
    EXPECT_EQ(raw.frame().payload, encodeFrame("i1.message", before)) << c.name;
    EXPECT_EQ(all.frame(), encodeFrame("i1.message", before)) << c.name;

    c.breakIt(raw, *conn);
    // Bounded: until the connection's end is seen, a write may still go out.
    const bool failing = eventually([&] { return !conn->send("probe").get(); }, 3s, 1ms);
    ASSERT_TRUE(failing) << c.name;

    const std::string lost = "{\"lost\":" + std::to_string(n) + "}";
    const std::string errorLine = "Erro ao enviar mensagem websocket para i1: ";
    // The log keeps the lines of earlier cases, so only the difference counts.
    const size_t errorsBefore = logs_.count("i1", errorLine);
    auto r = producer_.Produce("i1.message", lost, "i1", "");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(logs_.count("i1", errorLine), errorsBefore + 1) << c.name;
    EXPECT_GE(logs_.count("i1", errorLine + r.error().message()), 1u) << c.name;
    // The broadcast listener's next frame is the next event, not the failed one.
    ASSERT_TRUE(producer_.Produce("i2.message", lost, "i2", "")) << c.name;
    EXPECT_EQ(all.frame(), encodeFrame("i2.message", lost)) << c.name;
    // The held server has no onClose handler, so the broken connection has to be taken out by
    // hand.
    producer_.RemoveClient("i1", conn);
  }
  EXPECT_EQ(logs_.count("i1", "Erro ao enviar mensagem broadcast websocket"), 0u);
}

TEST_F(WebsocketStreamTest, ControlFramesAndViolationsAreAnswered) {
  {
    RawListener l(server_->port(), "token=global-key&instanceId=i1");
    ASSERT_EQ(l.status(), "HTTP/1.1 101 Switching Protocols");
    ASSERT_TRUE(waitForCounts(1, 0));
    l.sendFrame(0x1, "ignored");
    // The text frame before it gets no answer, so the first frame to come back must be the pong,
    // with the ping's payload.
    l.sendFrame(0x9, "are you there");
    auto pong = l.frame();
    EXPECT_EQ(pong.opcode, 0xA);
    EXPECT_EQ(pong.payload, "are you there");
    ASSERT_TRUE(producer_.Produce("i1.message", "{}", "i1", ""));
    auto event = l.frame();
    EXPECT_EQ(event.opcode, 0x1);
    EXPECT_EQ(event.payload, encodeFrame("i1.message", "{}"));
    l.sendFrame(0x8, std::string("\x03\xE8", 2));  // 1000
    auto close = l.frame();
    EXPECT_EQ(close.opcode, 0x8);
    // The server's close frame repeats the listener's code.
    EXPECT_EQ(close.payload, std::string("\x03\xE8", 2));
    EXPECT_EQ(l.frame().opcode, -1) << "the connection ends after the close";
    ASSERT_TRUE(waitForCounts(0, 0));
  }
  struct Case {
    const char* name;
    std::string sent;
    std::string closePayload;
  };
  const std::string tooBig = [] {
    // 0x81 is a final text frame; 0xFF says masked, with the length in the next eight bytes.
    std::string f = "\x81\xFF";
    // 1048577, one byte over 1 MiB, written as 00 00 00 00 00 10 00 01. Only the header is sent,
    // with the letters "mask" as its masking key, so the server has to refuse on the announced
    // length alone.
    const uint64_t n = (uint64_t{1} << 20) + 1;
    for (int i = 7; i >= 0; --i) f += static_cast<char>((n >> (8 * i)) & 0xFF);
    return f + "mask";
  }();
  for (const Case& c :
       std::vector<Case>{{"a message over the limit", tooBig, std::string("\x03\xF1", 2)},
                         {"an unmasked frame", std::string("\x81\x01x", 3), std::string("\x03\xEA", 2)}}) {
    RawListener l(server_->port(), "token=global-key");
    ASSERT_EQ(l.status(), "HTTP/1.1 101 Switching Protocols");
    ASSERT_TRUE(waitForCounts(0, 1)) << c.name;
    l.write(c.sent);
    auto close = l.frame();
    EXPECT_EQ(close.opcode, 0x8) << c.name;
    // The expected codes are 0x03F1 = 1009, message too big, and 0x03EA = 1002, protocol error.
    EXPECT_EQ(close.payload, c.closePayload) << c.name;
    EXPECT_EQ(l.frame().opcode, -1) << c.name;
    // Also needed by the next case, whose wait for one broadcast listener must not be met by this
    // connection.
    ASSERT_TRUE(waitForCounts(0, 0)) << c.name;
  }
}

}  // namespace
}  // namespace meridian::events::websocket
