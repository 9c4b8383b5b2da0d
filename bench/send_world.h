// The world the HTTP send benchmarks run in: the peer program, the built binary pointed at it
// with two linked instances (the sender and the recipient), and a bare library client that
// can be linked next to them for the reference runs. Needs the PostgreSQL of scripts/services
// (source .services/env first).
#pragma once

#include <unistd.h>

#include <boost/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "parlo/client.h"
#include "parlo/store/sqlstore/container.h"
#include "parlo/util/bytes.h"
#include "testing/child_process.h"
#include "testing/free_port.h"
#include "testing/fresh_database.h"
#include "testing/http_call.h"
#include "testing/service_env.h"

namespace bench {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using meridian::testing::ChildProcess;
using meridian::testing::httpCall;

inline std::string number(int i) { return std::to_string(4915800000000LL + ::getpid() % 10000 * 1000 + i); }

// The peer program, the binary pointed at it and two linked instances: the sender and the
// recipient; a bare library client can be linked next to them.
struct World {
  std::unique_ptr<meridian::testing::FreshDatabase> mainDb, authDb, bareDb;
  fs::path dir;
  std::unique_ptr<ChildProcess> peer, meridian;
  ChildProcess::Env env{{"PATH", "/usr/bin:/bin"}};
  std::string api, control, recipient;
  std::string error;
  std::shared_ptr<parlo::store::sqlstore::Container> store;
  std::shared_ptr<parlo::Client> bare;

  explicit World(const char* pg) {
    mainDb = std::make_unique<meridian::testing::FreshDatabase>(pg, "meridian_bench_send");
    authDb = std::make_unique<meridian::testing::FreshDatabase>(pg, "meridian_bench_send_auth");
    bareDb = std::make_unique<meridian::testing::FreshDatabase>(pg, "meridian_bench_send_lib");
    dir = fs::temp_directory_path() / mainDb->name();
    fs::create_directories(dir);
    peer = std::make_unique<ChildProcess>(
        PEER_BINARY,
        std::vector<std::string>{"--dir", (dir / "peer").string(), "--env-file", (dir / "peer.env").string()}, env, dir,
        "peer");
    if (peer->firstLine().empty()) {
      error = "the peer program did not start";
      return;
    }
    for (const auto& [k, v] : meridian::testing::ServiceEnv::parseFile((dir / "peer.env").string())) env[k] = v;
    const uint16_t port = meridian::testing::unusedLoopbackPort();
    api = "http://127.0.0.1:" + std::to_string(port);
    env["POSTGRES_USERS_DB"] = mainDb->dsn();
    env["POSTGRES_AUTH_DB"] = authDb->dsn();
    env["DATABASE_SAVE_MESSAGES"] = "true";
    env["GLOBAL_API_KEY"] = "bench-key";
    env["SERVER_PORT"] = std::to_string(port);
    env["LOG_DIRECTORY"] = (dir / "logs").string();
    env["LOG_TYPE"] = "json";
    meridian = std::make_unique<ChildProcess>(MERIDIAN_BINARY, std::vector<std::string>{}, env, dir, "meridian");
    while (httpCall("GET", api + "/server/ok").status != 200) {
      if (!meridian->alive()) {
        error = "meridian did not start";
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    control = env["PEER_CONTROL_URL"];
    recipient = number(1);
    for (int i = 0; i < 2; ++i) {
      if (!linkInstance(i)) {
        error = "linking an instance failed";
        return;
      }
    }
  }
  ~World() {
    if (bare) bare->Disconnect();
    bare.reset();
    if (store) (void)store->Close();
    if (meridian) {
      meridian->signal(SIGTERM);
      (void)meridian->wait();
    }
    meridian.reset();
    peer.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  static std::string token(int i) { return "bench-send-" + std::to_string(i); }

  bool linkInstance(int i) {
    (void)httpCall("POST", api + "/instance/create", "bench-key",
                   json::serialize(json::object{{"name", token(i)}, {"token", token(i)}}));
    (void)httpCall("POST", api + "/instance/connect", token(i),
                   json::serialize(json::object{{"webhookUrl", "disabled"}, {"subscribe", {"MESSAGE"}}}));
    std::string qr;
    for (int t = 0; t < 600 && qr.empty(); ++t) {
      qr = member(httpCall("GET", api + "/instance/qr", token(i)).body, {"data", "code"});
      if (qr.empty()) std::this_thread::sleep_for(50ms);
    }
    (void)httpCall("POST", control + "/scan", "", json::serialize(json::object{{"code", qr}, {"phone", number(i)}}));
    for (int t = 0; t < 600; ++t) {
      if (httpCall("GET", api + "/instance/status", token(i)).body.find("\"LoggedIn\":true") != std::string::npos)
        return keysUploaded(number(i));
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Until the device of the number holds pre-keys, nobody can start a session with it.
  bool keysUploaded(const std::string& phone) {
    for (int t = 0; t < 600; ++t) {
      boost::system::error_code ec;
      auto v = json::parse(httpCall("GET", control + "/devices").body, ec);
      if (!ec && v.is_array()) {
        for (const auto& d : v.get_array()) {
          if (member(json::serialize(d), {"phone"}) == phone && member(json::serialize(d), {"preKeys"}) != "0")
            return true;
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  bool linkBare() {
    std::ifstream ca(env["PARLO_CA_FILE"]);
    std::stringstream pem;
    pem << ca.rdbuf();
    parlo::util::Bytes key;
    if (!parlo::util::hexDecode(env["PARLO_CERT_ROOT_KEY"], key) || key.size() != 32) return false;
    // The same kind of device store as the binary's: a PostgreSQL database of its own.
    auto made = parlo::store::sqlstore::Container::New({}, "postgres", bareDb->dsn());
    if (!made) return false;
    store = std::move(*made);
    parlo::Client::Environment cenv;
    cenv.Service.WebSocketURL = env["PARLO_SERVICE_URL"];
    std::copy(key.begin(), key.end(), cenv.Service.CertRootKey.begin());
    bare = parlo::Client::NewClient(store->NewDevice(), nullptr, cenv);
    parlo::socket::HTTPClient http;
    http.TrustedCAs = pem.str();
    bare->SetWebsocketHTTPClient(http);
    bare->SetPreLoginHTTPClient(http);
    std::ifstream mediaCA(env["PARLO_MEDIA_CA_FILE"]);
    std::stringstream mediaPem;
    mediaPem << mediaCA.rdbuf();
    parlo::socket::HTTPClient media;
    media.TrustedCAs = mediaPem.str();
    bare->SetMediaHTTPClient(media);
    auto qr = bare->GetQRChannel({});
    if (!qr || !bare->Connect()) return false;
    auto item = (*qr)->receiveFor(30s);
    if (!item || item->Event != "code") return false;
    (void)httpCall("POST", control + "/scan", "",
                   json::serialize(json::object{{"code", item->Code}, {"phone", number(2)}}));
    for (int t = 0; t < 600 && !bare->IsLoggedIn(); ++t) std::this_thread::sleep_for(50ms);
    return bare->IsLoggedIn() && keysUploaded(number(2));
  }
};

inline std::unique_ptr<World>& worldSlot() {
  static std::unique_ptr<World> w;
  return w;
}

// Ends the world before the program's static objects go, which its databases still use.
inline void releaseWorld() { worldSlot().reset(); }

inline World* world() {
  auto& w = worldSlot();
  if (!w) {
    const char* pg = std::getenv("MERIDIAN_TEST_POSTGRES_URL");
    if (pg == nullptr) return nullptr;
    w = std::make_unique<World>(pg);
  }
  return w.get();
}

}  // namespace bench
