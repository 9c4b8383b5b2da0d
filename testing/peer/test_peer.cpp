// The test peer's server side; the only translation unit of testing/ that includes Beast.
#include "testing/peer/test_peer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>

#include "parlo/socket/frame.h"
#include "parlo/socket/noise_cipher.h"
#include "parlo/socket/noise_handshake.h"
#include "parlo/util/channel.h"
#include "parlo/util/io_runtime.h"
#include "parlo/util/strconv.h"
#include "testing/peer/test_ca.h"
#include "waWa6/WAWebProtobufsWa6.pb.h"

namespace meridian::testing::peer {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using parlo::socket::FrameAssembler;
using parlo::socket::NoiseCipher;
using parlo::socket::NoiseHandshake;
using parlo::util::Bytes;
using parlo::util::ByteView;
using parlo::util::Error;
using parlo::util::Result;
namespace keys = parlo::util::keys;

// Everything the peer, its sessions and its dial functions share, held through shared_ptr so that
// a session still winding down can use it after the Peer is gone. Options, keys and the TLS
// context are settled in TestPeer::Start before listening and only read afterwards. What changes
// later is the atomic counter, the session channel and the two groups behind holdMu and openMu.
struct PeerState {
  PeerOptions options;
  std::string webVersionScript;
  net::ssl::context ssl{net::ssl::context::tls_server};
  keys::KeyPair root = keys::NewKeyPair();
  keys::KeyPair serverStatic = keys::NewKeyPair();
  // Filled by announce once a session is ready for the test, and read by NextSession. A connection
  // that fails before that point does not appear here.
  parlo::util::Channel<std::shared_ptr<PeerSession>> sessions =
      parlo::util::Channel<std::shared_ptr<PeerSession>>::unbounded();
  // Atomic because sessions on different strands raise it while the test reads it.
  std::atomic<int> refused{0};
  // Client hellos kept unanswered (holdHellos) until released.
  std::mutex holdMu;
  std::condition_variable holdCv;
  bool released = false;
  // Counts hellos ever held. Releasing does not lower it, so after two were held WaitHeldHellos(2,
  // ...) succeeds even once both are answered.
  size_t heldCount = 0;
  // Calling an entry posts the answer to that session's strand.
  std::vector<std::function<void()>> held;
  // Every session so far, closed when the peer stops; none is added after that.
  std::mutex openMu;
  bool stopped = false;
  std::vector<std::weak_ptr<PeerSession>> opened;
};

uint64_t unixNow() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// One client connection as the service sees it, whatever carries it: the connection header,
// the frames, the Noise responder and how frames reach the stand-in. Carrying whole messages
// (reading, writing, closing, pausing) is the subclass's part, on strand_.
class Session : public PeerSession, public std::enable_shared_from_this<Session> {
 public:
  Session(net::any_io_executor strand, std::shared_ptr<PeerState> state)
      : state_(std::move(state)), strand_(std::move(strand)) {}

  net::any_io_executor strandFor() const { return strand_; }

  // Switches frames from the inbox to callbacks. The backlog is handed over under deliverMu_,
  // which deliver also takes, so a frame arriving meanwhile comes after it: with three frames
  // waiting, onFrame runs three times before this returns. A null onFrame sends later frames to
  // the inbox again. Callbacks run with the lock held and must not call Deliver themselves.
  void Deliver(std::function<void(Bytes)> onFrame, std::function<void()> onEnd) override {
    std::lock_guard lk(deliverMu_);
    if (onFrame) {
      while (auto waiting = inbox_.tryReceive()) onFrame(std::move(*waiting));
      // The end came before this callback was set and end() will not report it again, so it is
      // reported here, after the backlog.
      if (deliveredEnded_ && onEnd) onEnd();
    }
    onFrame_ = std::move(onFrame);
    onEnd_ = std::move(onEnd);
  }

  Result<Bytes> Receive(Duration timeout) override {
    auto r = inbox_.receiveFor(timeout);
    // Only the closed channel is reworded; other errors reach the caller as receiveFor gave them.
    if (!r && r.error().is(parlo::util::ErrChannelClosed)) return parlo::util::fail(Error("peer session ended"));
    return r;
  }

  void Send(ByteView frame) override {
    // The lambda carries its own Bytes because frame is only a view, which the caller may drop
    // before strand_ gets to it. Holding self keeps the session alive until then.
    net::post(strand_, [self = shared_from_this(), f = parlo::util::toBytes(frame)] { self->sendFrameNow(f); });
  }

  void SendCorrupted(ByteView frame) override {
    net::post(strand_, [self = shared_from_this(), f = parlo::util::toBytes(frame)] { self->sendFrameNow(f, true); });
  }

  // Changes the ciphers on strand_, where they are used, and waits, so the counters are in place
  // on return. The wait also keeps done and the arguments alive for the lambda, which captures by
  // reference. Called from strand_ itself, it would block for good. Before the client's finish, or
  // without Noise, there are no ciphers and nothing changes.
  void SetCountersForTesting(uint64_t receive, uint64_t send) override {
    std::promise<void> done;
    net::post(strand_, [&] {
      if (recv_) recv_->setCounterForTesting(receive);
      if (send_) send_->setCounterForTesting(send);
      done.set_value();
    });
    done.get_future().wait();
  }

  // Sends the bytes exactly as given, with no framing and no encryption, so a test can send split,
  // joined or malformed frames.
  void SendMessage(Bytes message) override {
    net::post(strand_, [self = shared_from_this(), m = std::move(message)]() mutable {
      self->queueWrite(std::make_shared<Bytes>(std::move(m)), false);
    });
  }

  void SendText(std::string text) override {
    net::post(strand_, [self = shared_from_this(), t = std::move(text)] {
      self->queueWrite(std::make_shared<Bytes>(t.begin(), t.end()), true);
    });
  }

  bool Ended() const override {
    std::lock_guard lk(mu_);
    return ended_;
  }
  // True means end() has run. It closes the inbox and calls onEnd_ before it sets ended_, so both
  // have happened by then.
  bool WaitEnded(Duration timeout) override {
    std::unique_lock lk(mu_);
    return endedCv_.wait_for(lk, timeout, [&] { return ended_; });
  }
  int CloseCode() const override {
    std::lock_guard lk(mu_);
    return closeCode_;
  }
  std::vector<std::pair<std::string, std::string>> RequestHeaders() const override {
    std::lock_guard lk(mu_);
    return headers_;
  }
  std::string RequestTarget() const override {
    std::lock_guard lk(mu_);
    return target_;
  }
  keys::Key32 ClientStatic() const override {
    std::lock_guard lk(mu_);
    return clientStatic_;
  }
  Bytes ClientPayload() const override {
    std::lock_guard lk(mu_);
    return clientPayload_;
  }
  Bytes HandshakeHash() const override {
    std::lock_guard lk(mu_);
    return hash_;
  }

 protected:
  // On strand_: sends one whole message.
  virtual void queueWrite(std::shared_ptr<Bytes> data, bool text) = 0;

  void requested(std::string target, std::vector<std::pair<std::string, std::string>> headers) {
    std::lock_guard lk(mu_);
    target_ = std::move(target);
    headers_ = std::move(headers);
  }

  // After the opening request, once the connection is a WebSocket.
  void upgraded() {
    // With Noise, onClientFinish announces instead, so the client's key and payload are already
    // known when NextSession returns such a session.
    if (!state_->options.noise) announce();
  }

  // On strand_: one whole message from the client; false ends the connection.
  bool onMessage(std::shared_ptr<Bytes> data, bool binary) {
    // Text messages are skipped without ending the connection.
    if (!binary) return true;
    if (header_.empty()) {
      // The connection header comes once, in front of the first frame.
      if (data->size() < 4 || !std::equal(data->begin(), data->begin() + 4, parlo::socket::WAConnHeader.begin())) {
        return false;
      }
      // What follows the header stays in data for the assembler: a first message of 50 bytes
      // leaves 46. The header itself is kept because answerHello passes it to hs_.Start.
      header_.assign(data->begin(), data->begin() + 4);
      data->erase(data->begin(), data->begin() + 4);
    }
    std::vector<parlo::socket::Frame> frames;
    // One message can yield several frames or none. They are handled in order, and the first one
    // refused stops the rest.
    assembler_.Feed(data, frames);
    for (auto& f : frames) {
      if (!onFrame(f.copy())) return false;
    }
    return true;
  }

  // Once, when the client's side is gone; closeCode is what the client's close carried.
  void end(int closeCode = 0) {
    {
      std::lock_guard lk(deliverMu_);
      // A second call, as when both sides close, must not report the end to the callback again.
      if (!deliveredEnded_) {
        deliveredEnded_ = true;
        inbox_.close();
        if (onEnd_) onEnd_();
      }
    }
    std::lock_guard lk(mu_);
    // The first end decides the code; a later call cannot overwrite it.
    if (!ended_) closeCode_ = closeCode;
    ended_ = true;
    endedCv_.notify_all();
  }

  std::shared_ptr<PeerState> state_;
  net::any_io_executor strand_;

 private:
  void announce() { state_->sessions.send(std::static_pointer_cast<PeerSession>(shared_from_this())); }

  // The lock is held through the callback, so once Deliver(nullptr, nullptr) has returned, the old
  // callback is neither running nor called again.
  void deliver(Bytes frame) {
    std::lock_guard lk(deliverMu_);
    if (onFrame_) {
      onFrame_(std::move(frame));
    } else {
      inbox_.send(std::move(frame));
    }
  }

  // One frame from the client; false ends the connection.
  bool onFrame(Bytes frame) {
    // Without Noise, stage_ and the ciphers play no part: the frame body is already the plaintext.
    if (!state_->options.noise) {
      deliver(std::move(frame));
      return true;
    }
    switch (stage_) {
      case Stage::Hello:
        return onClientHello(frame);
      case Stage::Finish:
        return onClientFinish(frame);
      case Stage::Open: {
        // A frame that does not open ends the connection instead of being skipped.
        auto plain = recv_->OpenNext(frame);
        if (!plain) return false;
        deliver(Bytes(plain->begin(), plain->end()));
        return true;
      }
    }
    return false;
  }

  // Accepts only a client hello with a 32-byte ephemeral key; anything else ends the connection.
  // With holdHellos set and nothing released yet, the answer is stored for ReleaseHellos. True is
  // returned all the same, so the connection stays open and the client sees silence.
  bool onClientHello(const Bytes& frame) {
    WAWebProtobufsWa6::HandshakeMessage msg;
    if (!msg.ParseFromArray(frame.data(), static_cast<int>(frame.size())) || !msg.has_clienthello() ||
        msg.clienthello().ephemeral().size() != 32) {
      return false;
    }
    if (state_->options.holdHellos) {
      // Testing released and storing the answer share one lock; otherwise ReleaseHellos could run
      // in between and leave this hello unanswered.
      std::lock_guard lk(state_->holdMu);
      if (!state_->released) {
        ++state_->heldCount;
        state_->held.push_back([self = shared_from_this(), msg] {
          // ReleaseHellos runs on its caller's thread, so the answer is posted to strand_, where
          // the handshake state belongs. onMessage has returned true long before, so a refusal has
          // to close the session here.
          net::post(self->strand_, [self, msg] {
            if (!self->answerHello(msg)) self->Close(0);
          });
        });
        state_->holdCv.notify_all();
        return true;
      }
    }
    return answerHello(msg);
  }
  // The responder's half of the Noise exchange. Each step on hs_ changes its running state, so the
  // order must match the client's: both ephemeral keys, their shared secret, the encrypted static
  // key, the static key's shared secret, then the encrypted certificate chain. With two steps
  // swapped, the client could not open the ciphertexts. The helloFault cases each bend one part of
  // the answer.
  bool answerHello(const WAWebProtobufsWa6::HandshakeMessage& msg) {
    const HelloFault fault = state_->options.helloFault;
    if (fault == HelloFault::CloseOnHello || fault == HelloFault::ResetOnHello) return false;
    // Sends nothing but moves on. The next frame is then refused by onClientFinish, which accepts
    // none while a fault is set.
    if (fault == HelloFault::NoAnswer) {
      stage_ = Stage::Finish;
      return true;
    }
    keys::Key32 clientEphemeral;
    std::copy_n(msg.clienthello().ephemeral().begin(), 32, clientEphemeral.begin());
    hs_.Start(parlo::socket::NoiseStartPattern, header_);
    hs_.Authenticate(clientEphemeral);
    ephemeral_ = keys::NewKeyPair();
    hs_.Authenticate(ephemeral_.Pub);
    if (!hs_.MixSharedSecretIntoKey(ephemeral_.Priv, clientEphemeral)) return false;
    Bytes staticPlain(state_->serverStatic.Pub.begin(), state_->serverStatic.Pub.end());
    // The extra byte is sealed with the rest, so the ciphertext authenticates and the client finds
    // 33 bytes where a key has 32.
    if (fault == HelloFault::LongStaticPlaintext) staticPlain.push_back(0x00);
    auto staticCt = hs_.Encrypt(staticPlain);
    if (!staticCt) return false;
    // Flipped after Encrypt, so hs_ carries on from the good ciphertext and only the copy sent to
    // the client fails to authenticate.
    if (fault == HelloFault::CorruptStatic) (*staticCt)[0] ^= 0x01;
    if (!hs_.MixSharedSecretIntoKey(state_->serverStatic.Priv, clientEphemeral)) return false;
    auto chain = MakeCertChain(state_->root, state_->serverStatic.Pub, unixNow(), state_->options.certFault);
    auto payloadCt = hs_.Encrypt(chain);
    if (!payloadCt) return false;

    WAWebProtobufsWa6::HandshakeMessage answer;
    auto* hello = answer.mutable_serverhello();
    size_t ephemeralLen = fault == HelloFault::ShortEphemeral ? 31 : 32;
    // Only the sent copy has a wrong length, 31 bytes here or 33 below; the handshake steps used
    // the whole key.
    std::string ephemeral(ephemeral_.Pub.begin(), ephemeral_.Pub.begin() + static_cast<std::ptrdiff_t>(ephemeralLen));
    if (fault == HelloFault::LongEphemeral) ephemeral.push_back('\0');
    hello->set_ephemeral(ephemeral);
    if (fault != HelloFault::MissingStatic) hello->set_static_(staticCt->data(), staticCt->size());
    if (fault != HelloFault::MissingPayload) hello->set_payload(payloadCt->data(), payloadCt->size());
    std::string out;
    // The partial form does not insist on required fields, so an answer without its static key or
    // payload can still be sent.
    answer.SerializePartialToString(&out);
    sendPlainFrame(parlo::util::asBytes(out));
    stage_ = Stage::Finish;
    return true;
  }

  // Completes the handshake. The client's static key has to be decrypted first, because its shared
  // secret with ephemeral_ is mixed in before the payload can be opened. A failure ends the
  // connection without announcing it. With a helloFault set, no finish is accepted.
  bool onClientFinish(const Bytes& frame) {
    if (state_->options.helloFault != HelloFault::None) return false;
    WAWebProtobufsWa6::HandshakeMessage msg;
    if (!msg.ParseFromArray(frame.data(), static_cast<int>(frame.size())) || !msg.has_clientfinish()) return false;
    auto clientStatic = hs_.Decrypt(parlo::util::asBytes(msg.clientfinish().static_()));
    if (!clientStatic || clientStatic->size() != 32) return false;
    keys::Key32 cs;
    std::copy_n(clientStatic->begin(), 32, cs.begin());
    if (!hs_.MixSharedSecretIntoKey(ephemeral_.Priv, cs)) return false;
    auto payload = hs_.Decrypt(parlo::util::asBytes(msg.clientfinish().payload()));
    if (!payload) return false;
    auto final = hs_.Split();
    if (!final) return false;
    // The responder receives with the initiator's sending key and sends with the other.
    auto recv = NoiseCipher::New(final->first);
    auto send = NoiseCipher::New(final->second);
    if (!recv || !send) return false;
    recv_.emplace(std::move(*recv));
    send_.emplace(std::move(*send));
    {
      // Stored before announce, so a test that gets the session from NextSession can read them at
      // once.
      std::lock_guard lk(mu_);
      clientStatic_ = cs;
      clientPayload_ = std::move(*payload);
      hash_ = parlo::util::toBytes(hs_.hash());
    }
    stage_ = Stage::Open;
    announce();
    return true;
  }

  // Frames body unencrypted: the server hello, and whatever is sent while there is no send_. If
  // EncodeFrame fails, nothing goes out.
  void sendPlainFrame(ByteView body) {
    auto frame = parlo::socket::EncodeFrame({}, body.size(), [&](parlo::util::MutableByteView out) {
      std::copy(body.begin(), body.end(), out.begin());
      return parlo::util::ok();
    });
    if (frame) queueWrite(*frame, false);
  }

  // Seals plain as the next frame, or sends it unencrypted while there is no send_. The sealed
  // body is 16 bytes longer than the plaintext, so 100 bytes take 116. corrupt flips one bit after
  // sealing, so the frame no longer authenticates; an unsealed frame is sent unchanged.
  void sendFrameNow(const Bytes& plain, bool corrupt = false) {
    if (!send_) return sendPlainFrame(plain);
    auto frame = parlo::socket::EncodeFrame({}, plain.size() + 16, [&](parlo::util::MutableByteView out) {
      auto r = send_->SealNext(plain, out);
      if (corrupt) out.back() ^= 0x01;
      return r;
    });
    if (frame) queueWrite(*frame, false);
  }

  // Moves forward only: Hello until the hello is dealt with, Finish until the client's finish is
  // accepted, then Open.
  enum class Stage { Hello, Finish, Open };

  // The fields from here to send_ belong to strand_ and have no lock.
  FrameAssembler assembler_;
  Bytes header_;
  Stage stage_ = Stage::Hello;
  NoiseHandshake hs_;
  // Kept after the hello because onClientFinish needs the private half.
  keys::KeyPair ephemeral_;
  std::optional<NoiseCipher> recv_;
  // Empty until the handshake is done; sendFrameNow takes that as the sign to send unencrypted.
  std::optional<NoiseCipher> send_;
  parlo::util::Channel<Bytes> inbox_ = parlo::util::Channel<Bytes>::unbounded();
  // Where frames go instead of the inbox while set (Deliver); held while one is handed over.
  std::mutex deliverMu_;
  std::function<void(Bytes)> onFrame_;
  std::function<void()> onEnd_;
  bool deliveredEnded_ = false;

  // Guards the fields below, which strand_ writes and test threads read through the getters. end()
  // lets go of deliverMu_ before taking it.
  mutable std::mutex mu_;
  std::condition_variable endedCv_;
  bool ended_ = false;
  int closeCode_ = 0;
  std::string target_;
  std::vector<std::pair<std::string, std::string>> headers_;
  // These three are filled together by onClientFinish; without Noise they keep their initial
  // values.
  keys::Key32 clientStatic_{};
  Bytes clientPayload_;
  Bytes hash_;
};

// A connection over TLS and WebSocket on a socket of its own.
class TcpSession final : public Session {
 public:
  // The socket was accepted onto a strand of its own, which becomes strand_. The base is built
  // first, so get_executor runs before sock is moved into ws_.
  TcpSession(tcp::socket sock, std::shared_ptr<PeerState> state)
      : Session(sock.get_executor(), std::move(state)), ws_(std::move(sock), state_->ssl), readGate_(strand_) {}

  // The whole life of one connection: the TLS handshake, one HTTP request read by hand so that it
  // can be recorded and judged, then the script, a refusal, or the WebSocket upgrade and its read
  // loop. redirect_error puts failures into ec instead of throwing. Each exit calls end(), without
  // which WaitEnded and Receive would go on waiting.
  net::awaitable<void> run() {
    auto self = shared_from_this();
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    boost::system::error_code ec;
    co_await ws_.next_layer().async_handshake(net::ssl::stream_base::server,
                                              net::redirect_error(net::use_awaitable, ec));
    if (!ec) co_await http::async_read(ws_.next_layer(), buf, req, net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return end();
    {
      std::vector<std::pair<std::string, std::string>> headers;
      // Names are lower-cased so that they compare alike however the client wrote them.
      for (const auto& f : req) headers.emplace_back(parlo::util::AsciiLower(f.name_string()), std::string(f.value()));
      requested(std::string(req.target()), std::move(headers));
    }
    // Tested before the refusal, so a peer that refuses upgrades still serves the script. The
    // target must match exactly: /sw.js?v=1 does not.
    if (!state_->webVersionScript.empty() && !websocket::is_upgrade(req) && req.target() == "/sw.js") {
      http::response<http::string_body> res{http::status::ok, req.version()};
      res.set(http::field::content_type, "application/javascript");
      res.body() = state_->webVersionScript;
      res.keep_alive(false);
      res.prepare_payload();
      co_await http::async_write(ws_.next_layer(), res, net::redirect_error(net::use_awaitable, ec));
      co_await ws_.next_layer().async_shutdown(net::redirect_error(net::use_awaitable, ec));
      beast::get_lowest_layer(ws_).socket().close(ec);
      co_return end();
    }
    if (state_->options.refuseUpgradeStatus != 0) {
      // Counted before the response is written, so Refused() already includes it when the client
      // sees the refusal.
      state_->refused++;
      http::response<http::string_body> res{static_cast<http::status>(state_->options.refuseUpgradeStatus), 11};
      res.body() = "refused";
      res.prepare_payload();
      co_await http::async_write(ws_.next_layer(), res, net::redirect_error(net::use_awaitable, ec));
      beast::get_lowest_layer(ws_).socket().close(ec);
      co_return end();
    }
    // A longer message makes async_read fail, which ends the session.
    ws_.read_message_max(2 * parlo::socket::FrameMaxSize);
    ws_.binary(true);
    co_await ws_.async_accept(req, net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return end();
    upgraded();

    for (;;) {
      // A loop and not a single test, because reading may be paused again between the cancel and
      // this coroutine's resumption. The expiry is as far off as the clock allows, so it is the
      // cancel in PauseReading that ends the wait.
      while (readPaused_) {
        readGate_.expires_at(net::steady_timer::time_point::max());
        co_await readGate_.async_wait(net::redirect_error(net::use_awaitable, ec));
      }
      beast::flat_buffer msg;
      co_await ws_.async_read(msg, net::redirect_error(net::use_awaitable, ec));
      if (ec) break;
      // onMessage needs a Bytes of its own, from which it may cut the header.
      auto data = std::make_shared<Bytes>(net::buffer_size(msg.data()));
      net::buffer_copy(net::buffer(*data), msg.data());
      if (!onMessage(std::move(data), ws_.got_binary())) break;
    }
    // Stays 0 when the client went away without a close frame.
    const int closeCode = ws_.reason().code;
    if (state_->options.helloFault == HelloFault::ResetOnHello) {
      // Closing with a zero linger time sends a reset instead of the orderly end.
      beast::get_lowest_layer(ws_).socket().set_option(net::socket_base::linger(true, 0), ec);
    }
    beast::get_lowest_layer(ws_).socket().close(ec);
    end(closeCode);
  }

  // A positive code starts the WebSocket closing handshake; zero or less closes the socket at
  // once, with no close frame. The work is only posted: run notices the close at its read and
  // calls end(), so the session may not have ended when this returns.
  void Close(int code) override {
    net::post(strand_, [self = tcpSelf(), code] {
      if (code <= 0) {
        boost::system::error_code ec;
        beast::get_lowest_layer(self->ws_).socket().close(ec);
        return;
      }
      self->ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code)),
                            [self](boost::system::error_code) {});
    });
  }

  // Waits until strand_ has the new value, so it must not be called from strand_. A read already
  // under way is not interrupted: its message is still handled, and the loop stops before the next
  // one.
  void PauseReading(bool paused) override {
    std::promise<void> done;
    net::post(strand_, [&] {
      readPaused_ = paused;
      if (!paused) readGate_.cancel();
      done.set_value();
    });
    done.get_future().wait();
  }

 private:
  std::shared_ptr<TcpSession> tcpSelf() { return std::static_pointer_cast<TcpSession>(shared_from_this()); }

  // Beast allows one write at a time, so the front of writes_ is the one in flight and the others
  // wait behind it. A size of 1 after adding means nothing was in flight; at 2, the running
  // write's handler picks this one up.
  void queueWrite(std::shared_ptr<Bytes> data, bool text) override {
    writes_.emplace_back(std::move(data), text);
    if (writes_.size() == 1) writeNext();
  }

  void writeNext() {
    ws_.text(writes_.front().second);
    // net::buffer does not own the bytes, so the entry stays at the front until the handler pops
    // it. After an error the waiting messages are dropped.
    ws_.async_write(net::buffer(*writes_.front().first), [self = tcpSelf()](boost::system::error_code ec, size_t) {
      self->writes_.pop_front();
      if (!ec && !self->writes_.empty()) self->writeNext();
      if (ec) self->writes_.clear();
    });
  }

  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws_;
  std::deque<std::pair<std::shared_ptr<Bytes>, bool>> writes_;
  // On strand_: while set, the read loop waits on the gate instead of reading.
  bool readPaused_ = false;
  net::steady_timer readGate_;
};

class LocalConn;

// The service's end of a connection made inside this process (InProcessDial): whole messages
// pass between it and the client's end on the strand they share, with no socket, TLS or
// WebSocket framing between them, so that the stand-in's own clients (the accounts' phones)
// hold no descriptors.
class LocalSession final : public Session {
 public:
  using Session::Session;

  void Close(int code) override {
    net::post(strand_, [self = localSelf(), code] { self->closeNow(code); });
  }

  // Messages that arrive while paused wait in held_. Resuming passes them through onMessage in
  // order, ahead of newer ones, since fromClient runs on the same strand. The loop stops once one
  // of them ends the session. This waits for strand_, so it must not be called from there.
  void PauseReading(bool paused) override {
    std::promise<void> done;
    net::post(strand_, [&] {
      paused_ = paused;
      while (!paused_ && !held_.empty() && !Ended()) {
        auto next = std::move(held_.front());
        held_.pop_front();
        if (!onMessage(std::move(next), true)) closeNow(0);
      }
      done.set_value();
    });
    done.get_future().wait();
  }

  // On strand_, from the client's end.
  void start(const std::shared_ptr<LocalConn>& client, std::string target, const parlo::socket::HTTPHeaders& headers) {
    client_ = client;
    std::vector<std::pair<std::string, std::string>> lower;
    for (const auto& [name, value] : headers) lower.emplace_back(parlo::util::AsciiLower(name), value);
    // Recorded before upgraded(), which may announce the session to a test that reads them
    // straight away.
    requested(std::move(target), std::move(lower));
    upgraded();
  }
  // data must belong to the service alone, because onMessage cuts the connection header off it.
  void fromClient(std::shared_ptr<Bytes> data) {
    if (Ended()) return;
    if (paused_) {
      held_.push_back(std::move(data));
      return;
    }
    if (!onMessage(std::move(data), true)) closeNow(0);
  }
  // The client closed (with a WebSocket close code) or dropped (0) its end.
  void clientLeft(int code) { end(code); }

 private:
  std::shared_ptr<LocalSession> localSelf() { return std::static_pointer_cast<LocalSession>(shared_from_this()); }
  void queueWrite(std::shared_ptr<Bytes> data, bool text) override;
  // A positive code is a WebSocket close, which the client answers with the same code.
  void closeNow(int code);

  // On strand_.
  std::weak_ptr<LocalConn> client_;
  bool paused_ = false;
  std::deque<std::shared_ptr<Bytes>> held_;
};

// The client's end of a connection made inside this process.
class LocalConn final : public parlo::socket::WebSocketConn, public std::enable_shared_from_this<LocalConn> {
 public:
  LocalConn(net::any_io_executor strand, std::shared_ptr<LocalSession> service, size_t readLimit)
      : strand_(std::move(strand)), service_(std::move(service)), readLimit_(readLimit) {}

  // One read takes one message or the final error. Start the next read only after the handler has
  // been called, since a second AsyncRead would replace the one still waiting.
  void AsyncRead(ReadHandler done) override {
    net::post(strand_, [self = shared_from_this(), done = std::move(done)]() mutable {
      self->reader_ = std::move(done);
      self->handOver();
    });
  }

  void AsyncWrite(std::shared_ptr<const Bytes> data, WriteHandler done) override {
    net::post(strand_, [self = shared_from_this(), data = std::move(data), done = std::move(done)] {
      if (self->ended_) {
        if (done) done(parlo::util::fail(*self->ended_));
        return;
      }
      // A copy, because the caller's bytes are shared and const while the service changes its own.
      self->service_->fromClient(std::make_shared<Bytes>(*data));
      if (done) done(parlo::util::ok());
    });
  }

  // done gets success even if the connection had already ended. Otherwise the service learns the
  // code first, then a waiting read fails.
  void Close(int code, WriteHandler done) override {
    net::post(strand_, [self = shared_from_this(), code, done = std::move(done)] {
      if (!self->ended_) {
        self->service_->clientLeft(code);
        self->finish(Error("the connection was closed"));
      }
      if (done) done(parlo::util::ok());
    });
  }

  // Acts as a lost connection: the service sees code 0, and reads report ErrConnectionEOF once the
  // queue is empty.
  void Drop() override {
    net::post(strand_, [self = shared_from_this()] {
      if (self->ended_) return;
      self->service_->clientLeft(0);
      self->finish(Error(parlo::socket::ErrConnectionEOF));
    });
  }

  // On strand_, from the service's end.
  void fromService(std::shared_ptr<Bytes> data, bool text) {
    if (ended_) return;
    // A message of exactly readLimit_ bytes still passes.
    if (data->size() > readLimit_) {
      // As a WebSocket client refuses a message past its limit: a close with 1009.
      service_->clientLeft(1009);
      return finish(Error("the message is larger than the read limit"));
    }
    inbox_.push_back({text ? MessageType::Text : MessageType::Binary, std::move(data)});
    handOver();
  }
  // The connection ended: reads fail with why once what arrived before it was read.
  void finish(Error why) {
    if (ended_) return;
    ended_ = std::move(why);
    handOver();
  }

 private:
  // Pairs the waiting read with the oldest message or, once the queue is empty, with the end. It
  // is called whenever a read, a message or the end arrives, and does nothing until there is a
  // pair. The handler is taken out of reader_ before it is called, so it runs once for each read.
  void handOver() {
    if (!reader_) return;
    if (!inbox_.empty()) {
      auto next = std::move(inbox_.front());
      inbox_.pop_front();
      std::exchange(reader_, nullptr)(std::move(next));
    } else if (ended_) {
      std::exchange(reader_, nullptr)(parlo::util::fail(*ended_));
    }
  }

  net::any_io_executor strand_;
  std::shared_ptr<LocalSession> service_;
  const size_t readLimit_;
  // On strand_.
  std::deque<Message> inbox_;
  ReadHandler reader_;
  // Empty while the connection is open; set once, then the error for later reads and writes.
  std::optional<Error> ended_;
};

// Stands after LocalConn because it needs the complete type. Messages sent after the end, or once
// the client's object is gone, are dropped silently.
void LocalSession::queueWrite(std::shared_ptr<Bytes> data, bool text) {
  if (auto c = client_.lock(); c && !Ended()) c->fromService(std::move(data), text);
}

// Finishing the client's end marks it as ended, so a later Close or Drop there does not call
// clientLeft again.
void LocalSession::closeNow(int code) {
  if (Ended()) return;
  if (auto c = client_.lock())
    c->finish(code > 0 ? Error("the service closed the connection") : Error(parlo::socket::ErrConnectionEOF));
  end(code);
}

class Peer final : public TestPeer {
 public:
  Peer(std::shared_ptr<PeerState> state, TestCertificates certs)
      : state_(std::move(state)),
        certs_(std::move(certs)),
        acceptor_(net::make_strand(parlo::util::IoRuntime::shared().context())) {}

  // Closes on the acceptor's strand, where the accept handler reads open_, and waits because the
  // lambda uses this and a local promise; the peer must therefore not be destroyed on that strand.
  // Sessions only have their close posted and may finish after this returns, on the state they
  // share.
  ~Peer() override {
    std::promise<void> closed;
    net::post(acceptor_.get_executor(), [&] {
      boost::system::error_code ec;
      *open_ = false;
      acceptor_.close(ec);
      closed.set_value();
    });
    closed.get_future().wait();
    {
      // The held answers keep their sessions alive.
      std::lock_guard hl(state_->holdMu);
      state_->held.clear();
    }
    std::lock_guard lk(state_->openMu);
    // InProcessDial tests this under the same lock: a dial is either in opened and closed below,
    // or sees stopped and fails.
    state_->stopped = true;
    for (auto& w : state_->opened) {
      if (auto s = w.lock()) s->Close(0);
    }
  }

  Result<void> listen() {
    boost::system::error_code ec;
    tcp::endpoint ep(net::ip::make_address("127.0.0.1"), state_->options.port);
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return parlo::util::fail(Error("test peer failed to listen: " + ec.message()));
    // With port 0 the system picks a free port, so the real one is read back for URL() and Port().
    port_ = acceptor_.local_endpoint().port();
    acceptNext();
    return parlo::util::ok();
  }

  std::string URL() const override { return "wss://127.0.0.1:" + std::to_string(port_) + "/ws/chat"; }
  uint16_t Port() const override { return port_; }
  const std::string& TrustedCAs() const override { return certs_.caPem; }
  const TestCertificates& Certificates() const override { return certs_; }
  const keys::KeyPair& RootKey() const override { return state_->root; }
  const keys::KeyPair& StaticKey() const override { return state_->serverStatic; }
  Result<std::shared_ptr<PeerSession>> NextSession(Duration timeout) override {
    return state_->sessions.receiveFor(timeout);
  }
  int Refused() const override { return state_->refused.load(); }
  bool WaitHeldHellos(size_t n, Duration timeout) override {
    std::unique_lock lk(state_->holdMu);
    return state_->holdCv.wait_for(lk, timeout, [&] { return state_->heldCount >= n; });
  }
  // released stays true, so later hellos are answered at once. The answers are taken out under the
  // lock and called after it is let go.
  void ReleaseHellos() override {
    std::vector<std::function<void()>> held;
    {
      std::lock_guard lk(state_->holdMu);
      state_->released = true;
      held.swap(state_->held);
    }
    for (auto& answer : held) answer();
  }
  parlo::socket::DialFunction InProcessDial() override {
    // Captures the state and not this, so a dial function kept longer than the peer reports that
    // the peer has stopped.
    return [state = state_](const parlo::util::Context& ctx, const std::string& url,
                            const parlo::socket::HTTPHeaders& headers, size_t readLimit,
                            parlo::socket::WebSocketConn::DialHandler done) {
      if (ctx.done()) return done(parlo::util::fail(*ctx.err()));
      auto strand = net::make_strand(parlo::util::IoRuntime::shared().context());
      auto service = std::make_shared<LocalSession>(strand, state);
      auto client = std::make_shared<LocalConn>(strand, service, readLimit);
      {
        std::lock_guard lk(state->openMu);
        if (state->stopped) return done(parlo::util::fail(Error("the test peer has stopped")));
        state->opened.push_back(service);
      }
      // The path of the URL, as a request line carries it.
      const auto host = url.find("://");
      const auto path = url.find('/', host == std::string::npos ? 0 : host + 3);
      std::string target = path == std::string::npos ? "/" : url.substr(path);
      // start runs before done, so the service has the request before the client gets its
      // connection. Both ends run on this strand, which lets them call each other directly without
      // a lock.
      net::post(strand, [service, client, target = std::move(target), headers, done = std::move(done)]() mutable {
        service->start(client, std::move(target), headers);
        done(std::shared_ptr<parlo::socket::WebSocketConn>(client));
      });
    };
  }

 private:
  void acceptNext() {
    // Each connection gets a strand of its own, so the handlers of one session never overlap.
    acceptor_.async_accept(net::make_strand(parlo::util::IoRuntime::shared().context()),
                           [this, open = open_](boost::system::error_code ec, tcp::socket sock) {
                             // An accept that completed just before the close may run after the
                             // peer is gone; only the shared flag is safe to read then.
                             if (ec || !*open) return;
                             // Answers go out as they are made, as the service's do: held
                             // back behind an unacknowledged frame, one waits out the other
                             // side's delayed acknowledgement.
                             boost::system::error_code ignored;
                             sock.set_option(tcp::no_delay(true), ignored);
                             auto s = std::make_shared<TcpSession>(std::move(sock), state_);
                             {
                               std::lock_guard lk(state_->openMu);
                               state_->opened.push_back(s);
                             }
                             // The function object holds the session until its coroutine
                             // ends: the list keeps only weak references, and the coroutine
                             // starts on its own loop's thread, maybe after this one let go.
                             net::co_spawn(
                                 s->strandFor(), [s] { return s->run(); }, net::detached);
                             // Each accept starts the next, so one is pending at a time; the early
                             // return above ends the chain.
                             acceptNext();
                           });
  }

  std::shared_ptr<PeerState> state_;
  TestCertificates certs_;
  tcp::acceptor acceptor_;
  // Read and cleared on the acceptor's strand only.
  std::shared_ptr<bool> open_ = std::make_shared<bool>(true);
  uint16_t port_ = 0;
};

}  // namespace

// Finishes the shared state before listen, because a connection may arrive as soon as that
// succeeds and sessions read the options and keys without a lock. Certificates and keys given in
// options replace the generated ones. A certificate or key that TLS refuses, or a port that cannot
// be bound, gives an error and no peer.
Result<std::unique_ptr<TestPeer>> TestPeer::Start(PeerOptions options, std::string webVersionScript) {
  auto certs = options.certificates ? Result<TestCertificates>(*options.certificates) : MakeTestCertificates();
  if (!certs) return parlo::util::fail(certs.error());
  auto state = std::make_shared<PeerState>();
  if (options.rootKey) state->root = *options.rootKey;
  if (options.staticKey) state->serverStatic = *options.staticKey;
  state->options = options;
  state->webVersionScript = std::move(webVersionScript);
  // An idle connection has no TLS record in flight: its read and write buffers (some 34 KiB)
  // go back until the next record, so that thousands of idle connections stay small.
  SSL_CTX_set_mode(state->ssl.native_handle(), SSL_MODE_RELEASE_BUFFERS);
  boost::system::error_code ec;
  state->ssl.use_certificate_chain(net::buffer(certs->serverCertPem), ec);
  if (!ec) state->ssl.use_private_key(net::buffer(certs->serverKeyPem), net::ssl::context::pem, ec);
  if (ec) return parlo::util::fail(Error("test peer TLS set-up failed: " + ec.message()));
  auto peer = std::make_unique<Peer>(state, *certs);
  if (auto r = peer->listen(); !r) return parlo::util::fail(r.error());
  return std::unique_ptr<TestPeer>(std::move(peer));
}

}  // namespace meridian::testing::peer
