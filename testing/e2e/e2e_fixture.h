// What every end-to-end test shares: the binary and the peer program as child processes,
// fresh databases, a webhook receiver, and the steps of linking an instance at the peer.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <chrono>
#include <deque>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <pqxx/pqxx>
#include <string>
#include <thread>
#include <vector>

#include "parlo/util/base64.h"
#include "parlo/util/bytes.h"
#include "parlo/util/digest.h"
#include "pkg/amqp/connection.h"
#include "testing/broker_reader.h"
#include "testing/child_process.h"
#include "testing/eventually.h"
#include "testing/free_port.h"
#include "testing/fresh_database.h"
#include "testing/http_call.h"
#include "testing/service_env.h"
#include "testing/webhook_receiver.h"

namespace meridian::testing::e2e {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

inline constexpr const char* kGlobalKey = "e2e-global-key";

struct Peer {
  std::unique_ptr<ChildProcess> process;
  std::string url, rootKey, caFile, mediaCAFile, webVersionURL, control;
};

inline json::value parsed(const std::string& body) {
  boost::system::error_code ec;
  auto v = json::parse(body, ec);
  return ec ? json::value() : v;
}

// The lower-case hexadecimal SHA-256 of a text: how poll options travel, and how the peer
// names the bytes of a medium.
inline std::string sha256Hex(const std::string& s) {
  return parlo::util::hexEncode(parlo::util::SHA256Sum(parlo::util::toBytes(s)));
}

// The body of a refusal that carries `text` as its error.
inline std::string errorOf(const std::string& text) { return json::serialize(json::object{{"error", text}}); }

inline std::string text(const json::value& v, std::initializer_list<const char*> path) {
  const json::value* at = &v;
  for (const char* key : path) {
    const auto* o = at->if_object();
    if (o == nullptr || !o->contains(key)) return {};
    at = &o->at(key);
  }
  if (at->is_string()) return std::string(at->get_string());
  return json::serialize(*at);
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto url = ServiceEnv::require("MERIDIAN_TEST_POSTGRES_URL");
    if (!url) {
      if (HasFailure()) FAIL();
      GTEST_SKIP();
    }
    adminUrl_ = *url;
    mainDb_ = std::make_unique<FreshDatabase>(*url, "meridian_e2e");
    authDb_ = std::make_unique<FreshDatabase>(*url, "meridian_e2e_auth");
    dir_ = fs::temp_directory_path() / mainDb_->name();
    fs::create_directories(dir_);
  }

  void TearDown() override {
    meridian_.reset();
    peers_.clear();
    authDb_.reset();
    mainDb_.reset();
    std::error_code ec;
    if (dir_.empty()) return;
    // A failed test's folder keeps what the processes logged.
    if (HasFailure()) {
      std::cerr << "kept " << dir_.string() << " (logs of the binary and the peer)\n";
      return;
    }
    fs::remove_all(dir_, ec);
  }

  // Starts a peer program and reads the line that tells where it is. A name used before
  // starts it again on the folder of that earlier peer.
  Peer& startPeer(std::vector<std::string> args = {}, std::string name = {}) {
    if (name.empty()) name = "peer" + std::to_string(peers_.size());
    args.push_back("--dir");
    args.push_back((dir_ / name).string());
    Peer p;
    // A peer started again writes its output beside that of its earlier run.
    const std::string output = fs::exists(dir_ / (name + ".out")) ? name + "-" + std::to_string(peers_.size()) : name;
    p.process = std::make_unique<ChildProcess>(PEER_BINARY, args, processEnv(), dir_, output);
    std::string line = p.process->firstLine();
    auto v = json::parse(line.empty() ? "{}" : line);
    p.url = text(v, {"url"});
    p.rootKey = text(v, {"rootKey"});
    p.caFile = text(v, {"caFile"});
    p.mediaCAFile = text(v, {"mediaCAFile"});
    p.webVersionURL = text(v, {"webVersionURL"});
    p.control = text(v, {"control"});
    EXPECT_FALSE(p.url.empty()) << line << p.process->err();
    peers_.push_back(std::move(p));
    return peers_.back();
  }

  ChildProcess::Env processEnv() const {
    ChildProcess::Env env{{"PATH", "/usr/bin:/bin"}};
    if (const char* asan = std::getenv("ASAN_OPTIONS")) env["ASAN_OPTIONS"] = asan;
    return env;
  }

  // Starts the binary pointed at the peer and waits until it serves.
  void startMeridian(const Peer& peer, const ChildProcess::Env& extra = {}) {
    if (port_ == 0) port_ = unusedLoopbackPort();
    meridian_ = launch(peer, port_, extra, "meridian" + std::to_string(++starts_));
  }

  // One more process of the binary on the same databases, serving on `port` once this returns.
  std::unique_ptr<ChildProcess> launch(const Peer& peer, uint16_t port, const ChildProcess::Env& extra,
                                       const std::string& name) {
    ChildProcess::Env env = processEnv();
    env["POSTGRES_USERS_DB"] = mainDb_->dsn();
    if (!sqliteDevices_) env["POSTGRES_AUTH_DB"] = authDb_->dsn();
    env["DATABASE_SAVE_MESSAGES"] = "true";
    env["GLOBAL_API_KEY"] = kGlobalKey;
    env["SERVER_PORT"] = std::to_string(port);
    env["LOG_DIRECTORY"] = (dir_ / "logs").string();
    env["LOG_TYPE"] = "json";
    env["PARLO_SERVICE_URL"] = peer.url;
    env["PARLO_CERT_ROOT_KEY"] = peer.rootKey;
    env["PARLO_CA_FILE"] = peer.caFile;
    env["PARLO_WEB_VERSION_URL"] = peer.webVersionURL;
    for (const auto& [k, v] : extra) env[k] = v;
    auto p = std::make_unique<ChildProcess>(binary_, std::vector<std::string>{}, env, dir_, name);
    bool up = false;
    eventually(
        [&] {
          up = httpCall("GET", apiAt(port, "/server/ok")).status == 200;
          return up || !p->alive();
        },
        30s, 50ms);
    if (up) return p;
    ADD_FAILURE() << "meridian did not start: " << p->err();
    return p;
  }

  // From here on the binary runs from a link in the test's folder, with the SQLite device store
  // that lives beside it: the file is the test's own, however many tests run at once.
  void useSQLiteDeviceStore() {
    const fs::path linked = dir_ / "meridian";
    std::error_code ec;
    fs::create_hard_link(MERIDIAN_BINARY, linked, ec);
    if (ec) fs::copy_file(MERIDIAN_BINARY, linked, ec);
    ASSERT_FALSE(ec) << ec.message();
    binary_ = linked.string();
    sqliteDevices_ = true;
  }

  void stopMeridian() {
    meridian_->signal(SIGTERM);
    EXPECT_EQ(meridian_->wait(), 0) << meridian_->err();
  }

  std::string api(const std::string& path) const { return apiAt(port_, path); }
  static std::string apiAt(uint16_t port, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }

  // Creates an instance and connects it with the receiver as its webhook; its id.
  std::string createAndConnect(const std::string& name) {
    auto created = httpCall("POST", api("/instance/create"), kGlobalKey,
                            json::serialize(json::object{{"name", name}, {"token", "tok-" + name}}));
    EXPECT_EQ(created.status, 200) << created.body;
    std::string id = text(parsed(created.body), {"data", "id"});
    auto connected = httpCall("POST", api("/instance/connect"), "tok-" + name,
                              json::serialize(json::object{{"webhookUrl", receiver_.url()}, {"subscribe", {"ALL"}}}));
    EXPECT_EQ(connected.status, 200) << connected.body;
    return id;
  }

  // Creates and connects an instance (createAndConnect) and links it at the peer by its first
  // QR code; its id and the linked device's address, once the client is logged in.
  std::pair<std::string, std::string> linkedByQr(const Peer& peer, const std::string& name) {
    const size_t from = mark();
    const std::string id = createAndConnect(name);
    auto qr = event("QRCode", from, id);
    EXPECT_TRUE(qr) << seen();
    if (!qr) return {id, ""};
    auto link = httpCall("POST", peer.control + "/scan", "",
                         json::serialize(json::object{{"code", text(qr->second, {"data", "code"})}}));
    EXPECT_EQ(link.status, 200) << link.body;
    EXPECT_TRUE(loggedIn(name));
    return {id, text(parsed(link.body), {"jid"})};
  }

  // The first webhook post from index `from` on of that event (and instance), waiting for it.
  std::optional<std::pair<size_t, json::value>> event(const std::string& name, size_t from,
                                                      const std::string& instanceId = "",
                                                      std::chrono::seconds timeout = 30s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto posts = receiver_.waitFor(0);
      for (size_t i = from; i < posts.size(); ++i) {
        boost::system::error_code ec;
        auto v = json::parse(posts[i].body, ec);
        if (ec || text(v, {"event"}) != name) continue;
        if (!instanceId.empty() && text(v, {"instanceId"}) != instanceId) continue;
        return std::make_pair(i, v);
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  size_t mark() { return receiver_.count(); }
  // The events received so far, for failure messages.
  std::string seen() {
    std::string out;
    for (const auto& p : receiver_.waitFor(0)) {
      boost::system::error_code ec;
      auto v = json::parse(p.body, ec);
      out += (ec ? std::string("?") : text(v, {"event"})) + " ";
    }
    return out;
  }

  // Polls until the instance log holds the text.
  bool logHas(const std::string& id, const std::string& what, std::chrono::seconds timeout = 30s) {
    return eventually(
        [&] {
          return httpCall("GET", api("/instance/logs/" + id + "?limit=1000"), kGlobalKey).body.find(what) !=
                 std::string::npos;
        },
        timeout, 100ms);
  }

  std::optional<std::string> one(const std::string& dsn, const std::string& sql, const std::string& arg) {
    pqxx::connection c(dsn);
    pqxx::nontransaction tx(c);
    auto r = tx.exec_params(sql, arg);
    if (r.empty() || r[0][0].is_null()) return std::nullopt;
    return r[0][0].as<std::string>();
  }
  std::optional<std::string> rowJid(const std::string& id) {
    return one(mainDb_->dsn(), "SELECT jid FROM instances WHERE id = $1::uuid", id);
  }
  int deviceRows(const std::string& jid) {
    return std::stoi(*one(authDb_->dsn(), "SELECT count(*) FROM parlo_device WHERE jid = $1", jid));
  }

  // How many connections of the linked device `jid` the peer has had, or (live) holds now.
  int connectionsOfDevice(const Peer& peer, const std::string& jid, bool live = false) {
    auto all = parsed(httpCall("GET", peer.control + "/connections").body);
    int n = 0;
    if (all.is_array())
      for (const auto& c : all.get_array())
        n += text(c, {"device"}) == jid && (!live || text(c, {"ended"}) == "false") ? 1 : 0;
    return n;
  }

  // Polls until the instance's client is connected and logged in.
  bool loggedIn(const std::string& name, std::chrono::seconds timeout = 30s) {
    return eventually(
        [&] {
          auto st = status(name);
          return text(st, {"data", "Connected"}) == "true" && text(st, {"data", "LoggedIn"}) == "true";
        },
        timeout, 50ms);
  }
  bool rowConnected(const std::string& id) {
    return one(mainDb_->dsn(), "SELECT connected::text FROM instances WHERE id = $1::uuid", id) == "true";
  }

  json::value status(const std::string& name) {
    return parsed(httpCall("GET", api("/instance/status"), "tok-" + name).body);
  }

  std::string adminUrl_;
  std::unique_ptr<FreshDatabase> mainDb_, authDb_;
  fs::path dir_;
  std::deque<Peer> peers_;  // references stay valid as peers are added
  std::unique_ptr<ChildProcess> meridian_;
  std::string binary_ = MERIDIAN_BINARY;
  bool sqliteDevices_ = false;  // else the device store is PostgreSQL (POSTGRES_AUTH_DB)
  uint16_t port_ = 0;
  int starts_ = 0;
  WebhookReceiver receiver_;
};

class MessageEvents : public EndToEnd {
 protected:
  struct Account {
    std::string name, id, jid, number;
  };

  // Creates, connects (all events to the receiver, and to RabbitMQ) and links an instance as
  // a new device of the number.
  Account link(const Peer& peer, const std::string& name, const std::string& number) {
    const size_t from = mark();
    auto created = httpCall("POST", api("/instance/create"), kGlobalKey,
                            json::serialize(json::object{{"name", name}, {"token", "tok-" + name}}));
    EXPECT_EQ(created.status, 200) << created.body;
    const std::string id = text(parsed(created.body), {"data", "id"});
    auto connected =
        httpCall("POST", api("/instance/connect"), "tok-" + name,
                 json::serialize(json::object{
                     {"webhookUrl", receiver_.url()}, {"subscribe", {"ALL"}}, {"rabbitmqEnable", "enabled"}}));
    EXPECT_EQ(connected.status, 200) << connected.body;
    auto qr = event("QRCode", from, id);
    EXPECT_TRUE(qr) << seen();
    if (!qr) return {};
    auto scanned =
        httpCall("POST", peer.control + "/scan", "",
                 json::serialize(json::object{{"code", text(qr->second, {"data", "code"})}, {"phone", number}}));
    EXPECT_EQ(scanned.status, 200) << scanned.body;
    EXPECT_TRUE(loggedIn(name));
    Account linked{name, id, text(parsed(scanned.body), {"jid"}), number};
    // Logged in is not yet reachable: until its pre-keys are up, no other device can start a
    // session with it, and a message to the account would reach none of its devices.
    EXPECT_TRUE(keysUploaded(peer, linked)) << name;
    return linked;
  }

  // The first "Connected" event of the instance from `from` on that carries that push name.
  std::optional<json::value> connectedAs(const Account& a, const std::string& name, size_t from) {
    for (auto e = event("Connected", from, a.id); e; e = event("Connected", e->first + 1, a.id)) {
      if (text(e->second, {"data", "pushName"}) == name) return e->second;
    }
    return std::nullopt;
  }

  // Waits until the account's linked device has uploaded pre-keys.
  bool keysUploaded(const Peer& peer, const Account& a) {
    return eventually(
        [&] {
          auto v = parsed(httpCall("GET", peer.control + "/devices").body);
          if (v.is_array()) {
            for (const auto& d : v.get_array()) {
              if (text(d, {"jid"}) == a.jid && text(d, {"preKeys"}) != "0" && !text(d, {"preKeys"}).empty())
                return true;
            }
          }
          return false;
        },
        30s, 50ms);
  }

  // The first "Message" event of the instance from `from` on whose message id is `msgId`.
  std::optional<json::value> messageEvent(const std::string& instanceId, const std::string& msgId, size_t from,
                                          const char* name = "Message") {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto posts = receiver_.waitFor(0);
      for (size_t i = from; i < posts.size(); ++i) {
        boost::system::error_code ec;
        auto v = json::parse(posts[i].body, ec);
        if (ec || text(v, {"event"}) != name || text(v, {"instanceId"}) != instanceId) continue;
        if (text(v, {"data", "Info", "ID"}) == msgId || text(v, {"data", "messageId"}) == msgId) return v;
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  // Sends through the account's device at the peer; the message id.
  std::string send(const Peer& peer, const Account& from, const Account& to, json::object what) {
    what["to"] = to.number;
    auto r = httpCall("POST", peer.control + "/accounts/" + from.number + "/send", "", json::serialize(what));
    EXPECT_EQ(r.status, 200) << r.body;
    return text(parsed(r.body), {"id"});
  }

  void push(const Peer& peer, const Account& to, const json::value& node) {
    auto r = httpCall("POST", peer.control + "/devices/" + to.jid + "/nodes", "", json::serialize(node));
    EXPECT_EQ(r.status, 200) << r.body;
  }

  // The instance's results of a poll, once it holds a vote on it (404 until then).
  parlo::http::Response pollResults(const Account& a, const std::string& pollId) {
    auto results = httpCall("GET", api("/polls/" + pollId + "/results"), "tok-" + a.name);
    eventually(
        [&] {
          if (results.status != 404) return true;
          results = httpCall("GET", api("/polls/" + pollId + "/results"), "tok-" + a.name);
          return results.status != 404;
        },
        10s, 50ms);
    return results;
  }

  // Polls a query of the main database until it returns a row.
  std::optional<std::string> waitRow(const std::string& dsn, const std::string& sql, const std::string& arg) {
    std::optional<std::string> v;
    meridian::testing::eventually([&] { return (v = one(dsn, sql, arg)).has_value(); }, 15s, 50ms);
    return v;
  }
};

}  // namespace meridian::testing::e2e
