// Control routes of linking (QR scans, codes, companion pairing), the connections and the devices, and the nodes pushed
// to them.
#include "testing/peer/control_service.h"

namespace meridian::testing::peer::control {

// How long a linking request waits for the companion to finish its part.
constexpr Duration kLinkWait{20000};

// Looks at the requests a connection sends and notes what other routes need later: the number that
// asked for a linking code, a sync after a key share, and a logout. Each path returns the default
// reply, so noting something does not change the answer.
Reply Service::observe(int id, const Node& iq) {
  const auto& children = iq.GetChildren();
  // The requests of interest here have exactly one child; others are passed over before the lock
  // is taken.
  if (children.size() != 1) return Reply::Default();
  const Node& child = children.front();
  std::lock_guard lk(mu_);
  auto it = connections_.find(id);
  if (it == connections_.end()) return Reply::Default();
  if (child.Tag == "link_code_companion_reg" && child.AttrGetter().OptionalString("stage") == "companion_hello") {
    // enterCode later finds the connection by this number, so a connection that never sent this
    // stage cannot be linked by code.
    it->second.codeNumber = child.AttrGetter().OptionalJIDOrEmpty("jid").User;
  } else if (child.Tag == "sync" && iq.AttrGetter().OptionalString("xmlns") == "w:sync:app:state") {
    // A sync before any key share does not count, since the device could not have used the shared
    // keys for it.
    if (auto d = devices_.find(it->second.device); d != devices_.end() && d->second.keyShareSent)
      d->second.appStateSynced = true;
  } else if (child.Tag == "remove-companion-device" && !it->second.device.empty()) {
    // A logout: the service forgets the device, so it cannot log in again.
    devices_.erase(it->second.device);
  }
  return Reply::Default();
}

// Each ref is "2@" and 32 hex digits from 16 random bytes, so it holds neither '#' nor ',', the
// two characters byCode cuts at.
std::vector<std::string> Service::newRefs(int n) {
  std::vector<std::string> refs;
  for (int i = 0; i < n; ++i) refs.push_back("2@" + parlo::util::hexEncode(parlo::util::randomBytes(16)));
  return refs;
}

// Moves waiting nodes from the session to c.nodes. The filter accepts everything and the zero wait
// returns at once, so the loop ends when the session has nothing left.
void Service::drain(Connection& c) {
  for (;;) {
    auto n = c.svc->Next([](const Node&) { return true; }, Duration(0));
    if (!n) return;
    c.nodes.push_back(std::move(*n));
  }
}

// Finds or creates the account for a number; an empty number asks for a new one. It changes
// accounts_ without locking, so the caller holds mu_.
std::pair<std::string, PhoneAccount*> Service::account(std::string number) {
  if (number.empty()) {
    do {
      auto r = parlo::util::randomArray<4>();
      uint32_t v = (uint32_t{r[0]} << 24) | (uint32_t{r[1]} << 16) | (uint32_t{r[2]} << 8) | r[3];
      // The remainder plus 10000000 has eight digits whatever was drawn: 90000005 leaves 5 and
      // gives 10000005, so the number is 491510000005. The loop draws again if the account exists.
      number = "4915" + std::to_string(10000000 + v % 90000000);
    } while (accounts_.count(number) != 0);
  }
  return {number, &accounts_[number]};
}

// Gives the connection's phone its account key and addresses, then lists the device. It must run
// before ScanQR or EnterCode, which work with that phone, and under mu_. The returned key lets the
// caller remove the entry if linking fails.
std::string Service::prepareDevice(Connection& c, const std::string& number) {
  auto [user, acc] = account(number);
  // The number is used up even if linking fails: with nextDevice at 3, this attempt is device 3
  // and a retry is device 4.
  const uint16_t device = acc->nextDevice++;
  c.phone->AccountKey = acc->key;
  c.phone->DeviceJID = parlo::types::NewJID(user, parlo::types::DefaultUserServer);
  c.phone->DeviceJID.Device = device;
  // The hidden address is the number with a 1 in front, so 4915 would become 14915, with the same
  // device number as the other address.
  c.phone->DeviceLID = parlo::types::NewJID("1" + user, parlo::types::HiddenUserServer);
  c.phone->DeviceLID.Device = device;
  // With the phone kept in the entry, listDevices and linkedDevicesOf can ask whether linking is
  // finished and pass over the device until then.
  Device d{c.phone->DeviceJID, c.phone->DeviceLID, c.phone, {}};
  devices_[d.jid.String()] = d;
  return d.jid.String();
}

// The shared end of scan and enterCode: waits for the companion, then answers. Call it without
// mu_, which it takes itself on failure; the wait would also block observe and the other routes
// that need the lock.
void Service::answerLinked(Context& ctx, const std::shared_ptr<PrimaryPhone>& phone, const std::string& key) {
  if (phone->WaitLinked(kLinkWait)) {
    // The account's phone is there from the start: what the linked device sends the account
    // reaches it, and it is in the device list the first time anyone asks.
    auto sender = phoneOf(phone->DeviceJID.User);
    // Saved before the phone's result is checked, because the device is linked even if the
    // account's phone did not start.
    if (started_) save();
    if (!sender) {
      return ctx.json(502, json::object{{"error", "the account's phone did not start: " + sender.error().message()},
                                        {"jid", phone->DeviceJID.String()}});
    }
    // Only queued, so the answer can arrive before the device has its keys. A test that needs them
    // waits for "appStateKeys" in the device list.
    shareAppStateKeysWith(phone->DeviceJID);
    ctx.json(200, json::object{{"jid", phone->DeviceJID.String()},
                               {"lid", phone->DeviceLID.String()},
                               {"phone", phone->DeviceJID.User}});
    return;
  }
  {
    std::lock_guard lk(mu_);
    // Removes the entry prepareDevice made, so the failed attempt does not stay among the devices.
    devices_.erase(key);
  }
  json::array problems;
  for (const auto& p : phone->Problems()) problems.emplace_back(p);
  std::string why = phone->PairErrorAnswer();
  ctx.json(422, json::object{{"error", why.empty() ? "the companion did not finish linking" : why},
                             {"problems", std::move(problems)}});
}

// Finds the connection that was given the ref in a QR code. The caller holds mu_ and must not use
// the pointer after releasing it.
Connection* Service::byCode(const std::string& code) {
  std::string ref = code;
  if (auto hash = code.find('#'); hash != std::string::npos) ref = code.substr(hash + 1);
  // The ref is the text after the first '#', if there is one, up to the first comma:
  // "x#2@ab,k1,k2" gives "2@ab". A bare ref has neither and is compared whole.
  ref = ref.substr(0, ref.find(','));
  for (auto& [id, c] : connections_) {
    for (const auto& r : c.refs) {
      if (r == ref) return &c;
    }
  }
  return nullptr;
}

// Takes the code from a JSON body or, if the body is not JSON, from its plain text. The connection
// is picked under mu_, then the scan and the wait run without it.
void Service::scan(Context& ctx) {
  std::string code;
  json::value v;
  if (auto b = body(ctx)) {
    v = std::move(*b);
    if (const auto* s = findCode(v)) code = std::string(*s);
  } else {
    code = ctx.request().body;
  }
  while (!code.empty() && (code.back() == '\n' || code.back() == '\r' || code.back() == ' ')) code.pop_back();
  if (code.empty()) return ctx.json(400, json::object{{"error", "no QR code given"}});
  std::shared_ptr<ServiceSession> svc;
  std::shared_ptr<PrimaryPhone> phone;
  std::string key;
  {
    std::lock_guard lk(mu_);
    Connection* c = byCode(code);
    // A connection without a phone is not registering, so even a matching ref cannot link it.
    if (c == nullptr || c->session->Ended() || !c->phone) {
      return ctx.json(404, json::object{{"error", "no connection is showing that QR code"}});
    }
    // Shared pointers are copied so that the session and phone stay alive after mu_ is released.
    svc = c->svc;
    phone = c->phone;
    // If no phone is named, prepareDevice gets an empty number and the device joins a newly made
    // account.
    key = prepareDevice(*c, digitsOf(memberText(v, "phone")));
  }
  if (auto r = phone->ScanQR(*svc, code); !r) {
    std::lock_guard lk(mu_);
    // ScanQR refused the code, so the device listed just above is taken out again.
    devices_.erase(key);
    return ctx.json(400, json::object{{"error", r.error().message()}});
  }
  answerLinked(ctx, phone, key);
}

// Like scan, but the connection is found by the number it asked a code for, since the code itself
// does not tell which connection shows it.
void Service::enterCode(Context& ctx) {
  auto v = body(ctx);
  if (!v) return ctx.json(400, json::object{{"error", v.error().message()}});
  const std::string code = memberText(*v, "code");
  const std::string number = digitsOf(memberText(*v, "phone"));
  std::shared_ptr<ServiceSession> svc;
  std::shared_ptr<PrimaryPhone> phone;
  std::string key;
  {
    std::lock_guard lk(mu_);
    std::vector<Connection*> waiting;
    for (auto& [id, c] : connections_) {
      // Without a number, every open connection that asked for a code is a candidate; with one,
      // only those that asked for that number.
      if (c.phone && !c.codeNumber.empty() && !c.session->Ended() && (number.empty() || c.codeNumber == number)) {
        waiting.push_back(&c);
      }
    }
    if (waiting.empty()) return ctx.json(404, json::object{{"error", "no connection asked for a linking code"}});
    // Guessing could link the wrong one. Two connections for different numbers are told apart by
    // "phone"; two for the same number still give 409.
    if (waiting.size() > 1) {
      return ctx.json(409, json::object{{"error", "several connections asked for a code: name the phone"}});
    }
    // The newest request is the one whose code the instance shows.
    Connection& c = *waiting.back();
    svc = c.svc;
    phone = c.phone;
    // The number comes from the connection, because the request may have left "phone" out.
    key = prepareDevice(c, c.codeNumber);
  }
  if (auto r = phone->EnterCode(*svc, code); !r) {
    std::lock_guard lk(mu_);
    devices_.erase(key);
    return ctx.json(400, json::object{{"error", r.error().message()}});
  }
  answerLinked(ctx, phone, key);
}

// Sends an unlinked connection a further batch of refs. mu_ is held throughout, so no scan can
// come between recording the refs and sending them.
void Service::pairDevice(Context& ctx) {
  auto v = body(ctx);
  if (!v) return ctx.json(400, json::object{{"error", v.error().message()}});
  std::string refsText = memberText(*v, "refs");
  // Text that is not a number becomes 0 here and is refused by the range check below.
  int n = refsText.empty() ? options_.refs : std::atoi(refsText.c_str());
  if (n < 1 || n > 64) return ctx.json(400, json::object{{"error", "refs must be 1 to 64"}});
  std::lock_guard lk(mu_);
  Connection* c = nullptr;
  // A code takes precedence: if it matches nothing, "connection" is not tried and the answer is
  // 404.
  if (const auto* code = findCode(*v)) {
    c = byCode(std::string(*code));
  } else if (std::string id = memberText(*v, "connection"); !id.empty()) {
    auto it = connections_.find(std::atoi(id.c_str()));
    if (it != connections_.end()) c = &it->second;
  }
  if (c == nullptr || !c->phone || c->session->Ended()) {
    return ctx.json(404, json::object{{"error", "no unlinked connection matches"}});
  }
  auto refs = newRefs(n);
  // The new refs are added to the old ones, so byCode still finds the connection by a code from an
  // earlier batch.
  c->refs.insert(c->refs.end(), refs.begin(), refs.end());
  c->svc->SendNode(
      PrimaryPhone::PairDeviceRequest(refs, "pair-device-" + parlo::util::hexEncode(parlo::util::randomBytes(4))));
  json::array list;
  for (const auto& r : refs) list.emplace_back(r);
  ctx.json(200, json::object{{"refs", std::move(list)}});
}

// Reads the connection without locking; listConnections holds mu_ around it. "registering" is true
// just when the connection has a phone to link with.
json::object Service::describe(const Connection& c) const {
  json::array refs;
  for (const auto& r : c.refs) refs.emplace_back(r);
  return json::object{{"id", c.id},
                      {"device", c.device},
                      {"registering", c.phone != nullptr},
                      {"refs", std::move(refs)},
                      {"ended", c.session->Ended()}};
}

void Service::listConnections(Context& ctx) {
  std::lock_guard lk(mu_);
  json::array out;
  for (const auto& [id, c] : connections_) out.push_back(describe(c));
  ctx.json(200, out);
}

void Service::listDevices(Context& ctx) {
  std::lock_guard lk(mu_);
  json::array out;
  for (const auto& [key, d] : devices_) {
    if (d.phone && !d.phone->WaitLinked(Duration(0))) continue;  // devices the stand-in runs have no phone
    bool connected = false;
    // One open session is enough. at() throws for an unknown id, so an ended connection must stay
    // in connections_ as long as a device lists it.
    for (int id : d.connections) connected = connected || !connections_.at(id).session->Ended();
    // "preKeys": the one-time pre-keys the device uploaded and nobody took yet, so a test
    // can wait until others can start sessions with it; "appStateKeys": the device received
    // the account's app-state keys from the phone and synced with them (never for the phone
    // itself, which makes them).
    const bool keysHeld = d.appStateSynced && !d.keyShareID.empty() && relay_.Receipted(d.jid, d.keyShareID);
    out.push_back(json::object{{"jid", d.jid.String()},
                               {"lid", d.lid.String()},
                               {"phone", d.jid.User},
                               {"connected", connected},
                               {"preKeys", relay_.PreKeysHeld(d.jid)},
                               {"appStateKeys", keysHeld}});
  }
  ctx.json(200, out);
}

// Hands out what the connections sent since the last call and forgets it, so a node is returned
// once. The nodes are grouped by connection, in the order of ids, and not merged by time. The
// caller holds mu_ and has checked the ids.
void Service::nodesOf(Context& ctx, const std::vector<int>& ids) {
  json::array out;
  for (int id : ids) {
    Connection& c = connections_.at(id);
    drain(c);
    for (const auto& n : c.nodes) out.push_back(json::value_from(n));
    c.nodes.clear();
  }
  ctx.json(200, out);
}

void Service::deviceNodes(Context& ctx) {
  std::lock_guard lk(mu_);
  auto it = devices_.find(ctx.param("jid"));
  if (it == devices_.end()) return ctx.json(404, json::object{{"error", "no such device"}});
  // Covers every connection the device has had, so nodes from before a reconnect are included.
  nodesOf(ctx, it->second.connections);
}

void Service::connectionNodes(Context& ctx) {
  std::lock_guard lk(mu_);
  // An id that is not a number becomes 0 and gives 404 unless a connection 0 exists.
  int id = std::atoi(ctx.param("id").c_str());
  if (connections_.count(id) == 0) return ctx.json(404, json::object{{"error", "no such connection"}});
  nodesOf(ctx, {id});
}

// Sends the body as a node, unchanged, on one connection of the device. It is parsed before the
// lock is taken, so a bad body is answered 400 even for an unknown device.
void Service::pushNode(Context& ctx) {
  Node node;
  if (auto r = node.UnmarshalJSON(ctx.request().body); !r) {
    return ctx.json(400, json::object{{"error", "not a node: " + r.error().message()}});
  }
  std::lock_guard lk(mu_);
  auto it = devices_.find(ctx.param("jid"));
  if (it == devices_.end()) return ctx.json(404, json::object{{"error", "no such device"}});
  // Goes from the last connection added to the first, so after a reconnect the node takes the
  // newest open one.
  for (auto id = it->second.connections.rbegin(); id != it->second.connections.rend(); ++id) {
    Connection& c = connections_.at(*id);
    if (c.session->Ended()) continue;
    c.svc->SendNode(node);
    return ctx.json(200, json::object{{"connection", c.id}});
  }
  ctx.json(409, json::object{{"error", "the device is not connected"}});
}

// Builds one notification and sends it to each connected linked device of an account. Fields left
// out get defaults, and each device receives the same node with the same id.
void Service::pushNotification(Context& ctx) {
  auto v = body(ctx);
  if (!v) return ctx.json(400, json::object{{"error", v.error().message()}});
  const auto* o = v->if_object();
  const std::string type = memberText(*v, "type");
  if (o == nullptr || type.empty()) return ctx.json(400, json::object{{"error", "type is required"}});
  std::string from = memberText(*v, "from");
  json::object attrs{{"id", parlo::util::hexEncode(parlo::util::randomBytes(8))},
                     {"t", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count())},
                     {"from", from.empty() ? parlo::types::ServerJID.String() : from},
                     {"type", type}};
  if (auto it = o->find("attrs"); it != o->end()) {
    if (!it->value().is_object()) return ctx.json(400, json::object{{"error", "attrs must be an object"}});
    // Given attributes replace the defaults: "attrs": {"t": "5"} overrides the current time, and
    // "type" or "id" can be replaced the same way.
    for (const auto& [name, value] : it->value().get_object()) attrs[name] = value;
  }
  json::object form{{"Tag", "notification"}, {"Attrs", std::move(attrs)}};
  if (auto it = o->find("content"); it != o->end()) form["Content"] = it->value();
  Node node;
  // The pieces are joined as JSON and parsed like pushNode's body, so attributes or content of a
  // wrong form are refused here with 400.
  if (auto r = node.UnmarshalJSON(json::serialize(form)); !r) {
    return ctx.json(400, json::object{{"error", "not a notification: " + r.error().message()}});
  }
  auto user = userOf(ctx.param("number"));
  if (!user) return ctx.json(400, json::object{{"error", "the address must name a test account"}});
  std::lock_guard lk(mu_);
  bool known = false;
  json::array reached;
  for (const auto& [key, d] : devices_) {
    // The account may be named by its number or by the user part of its hidden address.
    if (d.jid.User != user->User && d.lid.User != user->User) continue;
    known = true;
    // The account's phone is the stand-in's own: what a test pushes is for the devices
    // linked to it.
    if (!d.phone && d.jid.Device == 0) continue;
    // The newest open connection gets the node, and the break keeps a device with several from
    // getting it twice.
    for (auto id = d.connections.rbegin(); id != d.connections.rend(); ++id) {
      Connection& c = connections_.at(*id);
      if (c.session->Ended()) continue;
      c.svc->SendNode(node);
      reached.emplace_back(d.jid.String());
      break;
    }
  }
  // known tells an account without any device (404) from one whose linked devices are all offline,
  // or that has only its phone (409).
  if (!known) return ctx.json(404, json::object{{"error", "no such account"}});
  if (reached.empty()) return ctx.json(409, json::object{{"error", "no device of the account is connected"}});
  // The id is read back from the node because "attrs" may have replaced the random one.
  ctx.json(200, json::object{{"id", node.AttrGetter().OptionalString("id")}, {"devices", std::move(reached)}});
}

}  // namespace meridian::testing::peer::control
