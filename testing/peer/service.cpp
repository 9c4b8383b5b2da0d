/*
 * Plays the service's end of a client connection: it sends the login verdict, answers requests and
 * keeps the client's frames for tests to look at. Serve puts each arriving frame on the session's
 * serial queue, where onFrame decodes it and handle picks the answers from the test's hook, the
 * phone, the accounts' state or the built-in defaults. Tests wait in Next on their own threads, so
 * the kept frames and upload counts are shared under mu_, and cv_ signals new ones.
 */
#include "testing/peer/service.h"

#include <chrono>

#include "parlo/binary/codec.h"
#include "parlo/protoutil/wire.h"
#include "parlo/types/jid.h"
#include "testing/peer/accounts.h"
#include "testing/peer/appstate.h"
#include "testing/peer/groups.h"
#include "testing/peer/links.h"
#include "testing/peer/media_server.h"
#include "testing/peer/newsletters.h"
#include "testing/peer/pictures.h"
#include "testing/peer/privacy.h"
#include "waWa6/WAWebProtobufsWa6.pb.h"

namespace meridian::testing::peer {

using parlo::binary::AttrMap;

std::shared_ptr<ServiceSession> ServiceSession::Serve(std::shared_ptr<PeerSession> session, ServiceOptions options) {
  std::shared_ptr<ServiceSession> s(new ServiceSession(std::move(session), std::move(options)));
  if (s->options_.accounts) {
    WAWebProtobufsWa6::ClientPayload payload;
    auto bytes = s->session_->ClientPayload();
    auto parsed = parlo::protoutil::unmarshal(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), payload);
    // A payload without a username, or one that does not parse, joins no account and leaves
    // device_ empty.
    if (parsed && payload.has_username()) {
      s->device_ = parlo::types::NewJID(std::to_string(payload.username()), parlo::types::DefaultUserServer);
      s->device_.Device = static_cast<uint16_t>(payload.device());
      s->options_.accounts->Attach(s->device_, s);
    }
  }
  ServiceSession* raw = s.get();
  // Queued turns hold a raw pointer, so they do not keep the session alive. The flag is held
  // through a shared pointer and outlives it, which lets a late turn see that the session is gone
  // before touching it.
  auto run = [raw, gone = raw->gone_](auto turn) {
    return [raw, gone, turn = std::move(turn)]() mutable {
      if (!gone->load()) turn(*raw);
    };
  };
  // Posted before Deliver is called, so the verdict is the first turn and goes ahead of any answer
  // to a frame.
  raw->turns_.post(run([](ServiceSession& self) { self.start(); }));
  s->session_->Deliver(
      [raw, run](parlo::util::Bytes frame) {
        raw->turns_.post(run([frame = std::move(frame)](ServiceSession& self) { self.onFrame(frame); }));
      },
      [raw, run] { raw->turns_.post(run([](ServiceSession& self) { self.cv_.notify_all(); })); });
  return s;
}

ServiceSession::ServiceSession(std::shared_ptr<PeerSession> session, ServiceOptions options)
    : session_(std::move(session)), options_(std::move(options)), preKeyCount_(options_.preKeyCount) {}

ServiceSession::~ServiceSession() {
  // No frame is handed over once Deliver returns; the turn under way (unless it is this one,
  // which lets the session go) finishes before the session does.
  session_->Deliver({}, {});
  gone_->store(true);
  turns_.close();
  if (!turns_.runningHere()) turns_.waitIdle();
}

void ServiceSession::start() {
  Node login;
  if (options_.loginNode) {
    login = *options_.loginNode;
  } else {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    login = Node{"success", {{"t", std::to_string(now.count())}}, {}};
    if (auto lid = parlo::types::ParseJID(options_.lid); !options_.lid.empty() && lid) login.Attrs.Set("lid", *lid);
  }
  // An empty tag suppresses the verdict only; afterLogin still runs.
  if (!login.Tag.empty()) SendNode(login);
  if (options_.afterLogin) options_.afterLogin();
}

std::optional<Node> DecodeFrame(const parlo::util::Bytes& frame) {
  auto unpacked = parlo::binary::Unpack(frame);
  if (!unpacked) return std::nullopt;
  auto node = parlo::binary::Unmarshal(unpacked->bytes());
  if (!node) return std::nullopt;
  return std::move(*node);
}

// A frame that does not decode is dropped: it is neither answered nor kept for Next.
void ServiceSession::onFrame(const parlo::util::Bytes& frame) {
  if (auto node = DecodeFrame(frame)) handle(std::move(*node), frame);
}

// Gathers the answers, stores the frame, wakes the waiters and sends last, so a request is already
// in received_ when the client gets its answer. A Silent reply leaves the list empty, but the
// frame is kept all the same.
void ServiceSession::handle(Node node, const parlo::util::Bytes& frame) {
  std::vector<Node> answers;
  if (node.Tag == "iq") {
    Reply r = options_.onIQ ? options_.onIQ(node) : Reply::Default();
    if (r.kind == Reply::Kind::Answer) {
      answers.push_back(std::move(r.node));
    } else if (r.kind == Reply::Kind::Default) {
      // An empty list from the phone still counts as handled: nothing is sent and the later
      // sources are not asked.
      std::optional<std::vector<Node>> fromPhone = options_.phone ? options_.phone->OnNode(node) : std::nullopt;
      if (fromPhone) {
        answers = std::move(*fromPhone);
      } else if (auto fromState = accountsAnswer(node)) {
        answers.push_back(std::move(*fromState));
      } else if (auto a = defaultAnswer(node)) {
        answers.push_back(std::move(*a));
      }
    }
  }
  // Offered to the same handlers as a request, but whatever they answer is discarded.
  if (node.Tag == "presence") (void)accountsAnswer(node);
  // Views and reactions sent to a channel are acknowledged by the service.
  if (node.Tag != "iq" && options_.newsletters) {
    if (auto a = options_.newsletters->OnNode(node, device_)) answers.push_back(std::move(*a));
  }
  if (node.Tag != "iq" && options_.onNode) options_.onNode(node);
  {
    std::lock_guard lk(mu_);
    received_.push_back(frame);
  }
  cv_.notify_all();
  for (const auto& a : answers) SendNode(a);
}

// The first source with an answer ends the search, so the order decides when two would take the
// same node. When none of them answers, handle passes an "iq" on to defaultAnswer.
std::optional<Node> ServiceSession::accountsAnswer(const Node& node) {
  if (options_.accounts) {
    if (auto a = options_.accounts->OnNode(node, device_)) return a;
  }
  if (options_.appState) {
    if (auto a = options_.appState->OnNode(node, device_)) return a;
  }
  if (options_.privacy) {
    if (auto a = options_.privacy->OnNode(node, device_)) return a;
  }
  // handle offers other nodes to the newsletters itself; without this check a presence would reach
  // them twice.
  if (options_.newsletters && node.Tag == "iq") {
    if (auto a = options_.newsletters->OnNode(node, device_)) return a;
  }
  if (options_.links) {
    if (auto a = options_.links->OnNode(node, device_)) return a;
  }
  if (options_.pictures) {
    if (auto a = options_.pictures->OnNode(node, device_)) return a;
  }
  if (options_.groups) return options_.groups->OnNode(node, device_);
  return std::nullopt;
}

// Chooses by namespace and type. An empty result means silence, while a request no branch takes
// gets a 501 error, so the client is not left waiting.
std::optional<Node> ServiceSession::defaultAnswer(const Node& iq) {
  auto ag = iq.AttrGetter();
  std::string xmlns = ag.OptionalString("xmlns");
  std::string type = ag.OptionalString("type");
  const auto& children = iq.GetChildren();
  // Answers to the server's own requests need no answer.
  if (type == "result" || type == "error") return std::nullopt;
  if (xmlns == "w:m" && options_.media) return options_.media->MediaConnAnswer(iq);
  if (xmlns == "w:p") {
    if (!options_.answerPings) return std::nullopt;
    return Result(iq);
  }
  // Reports the starting count plus the keys uploaded since: starting at 5, an upload of 30 keys
  // makes the next answer "35".
  if (xmlns == "encrypt" && type == "get" && !children.empty() && children[0].Tag == "count") {
    return Result(iq, {Node{"count", {{"value", std::to_string(preKeyCount_.load())}}, {}}});
  }
  if (xmlns == "encrypt" && type == "set") {
    size_t keys = iq.GetChildByTag({"list"}).GetChildren().size();
    {
      std::lock_guard lk(mu_);
      uploads_.push_back(keys);
    }
    preKeyCount_.fetch_add(static_cast<int>(keys));
    return Result(iq);
  }
  // The own privacy token issued to a contact.
  if (xmlns == "privacy" && type == "set") return Result(iq);
  if (xmlns == "passive" || xmlns == "md" || xmlns == "urn:xmpp:whatsapp:push") {
    if (xmlns == "urn:xmpp:whatsapp:push" && type == "get") return Result(iq, {Node{"settings", {}, {}}});
    return Result(iq);
  }
  return ErrorAnswer(iq, 501, "feature-not-implemented");
}

// Scans the kept frames from the oldest, decoding each anew, and removes just the one that
// matches. The deadline is fixed at the start, so wake-ups for other nodes do not extend the wait.
// match runs with mu_ held and must not call Next or Uploads on this session, which would lock it
// again.
parlo::util::Result<Node> ServiceSession::Next(const std::function<bool(const Node&)>& match, Duration timeout) {
  std::unique_lock lk(mu_);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (auto it = received_.begin(); it != received_.end(); ++it) {
      if (auto n = DecodeFrame(*it); n && match(*n)) {
        received_.erase(it);
        return std::move(*n);
      }
    }
    if (cv_.wait_until(lk, deadline) == std::cv_status::timeout) {
      return parlo::util::fail(parlo::util::Error("no matching node from the client"));
    }
  }
}

parlo::util::Result<Node> ServiceSession::NextIQ(std::string_view xmlns, Duration timeout) {
  std::string ns(xmlns);
  return Next([ns](const Node& n) { return n.Tag == "iq" && n.AttrGetter().OptionalString("xmlns") == ns; }, timeout);
}

void ServiceSession::SendNode(const Node& node) {
  auto data = parlo::binary::Marshal(node);
  if (data) session_->Send(*data);
}

std::vector<size_t> ServiceSession::Uploads() const {
  std::lock_guard lk(mu_);
  return uploads_;
}

// Echoes the request's id, which is how the client pairs an answer with its request.
Node ServiceSession::Result(const Node& iq, std::vector<Node> content) {
  Node n{"iq",
         {{"id", iq.AttrGetter().OptionalString("id")},
          {"type", std::string("result")},
          {"from", parlo::types::ServerJID}},
         {}};
  if (!content.empty()) n.Content = std::move(content);
  return n;
}

Node ServiceSession::ErrorAnswer(const Node& iq, int code, const std::string& text) {
  Node n{
      "iq",
      {{"id", iq.AttrGetter().OptionalString("id")}, {"type", std::string("error")}, {"from", parlo::types::ServerJID}},
      std::vector<Node>{{"error", {{"code", std::to_string(code)}, {"text", text}}, {}}}};
  return n;
}

Node ServiceSession::StreamError(const std::string& code, const std::string& conflictType) {
  Node n{"stream:error", {}, {}};
  if (!code.empty()) n.Attrs.Set("code", code);
  if (!conflictType.empty()) n.Content = std::vector<Node>{{"conflict", {{"type", conflictType}}, {}}};
  return n;
}

// The caller's extra attributes go in first and the reason is set afterwards, as decimal text.
Node ServiceSession::Failure(int reason, AttrMap extra) {
  Node n{"failure", std::move(extra), {}};
  n.Attrs.Set("reason", std::to_string(reason));
  return n;
}

}  // namespace meridian::testing::peer
