// The world the HTTP send benchmarks run in: the fleet's world (the peer program and the built
// binary pointed at it, with the PostgreSQL device store) with two linked instances, the sender
// and the recipient, and a bare library client that can be linked next to them for the
// reference runs. Needs the PostgreSQL of scripts/services (source .services/env first).
#pragma once

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "bench/fleet_world.h"
#include "parlo/client.h"
#include "parlo/store/sqlstore/container.h"
#include "parlo/util/bytes.h"
#include "testing/fresh_database.h"
#include "testing/http_call.h"

namespace bench {

// Instance 0 sends, instance 1 is the recipient; a bare library client can be linked next to
// them as the account of number(2).
struct World : Fleet {
  std::unique_ptr<meridian::testing::FreshDatabase> bareDb;
  std::string recipient;
  std::shared_ptr<parlo::store::sqlstore::Container> store;
  std::shared_ptr<parlo::Client> bare;

  explicit World(const char* pg) : Fleet(pg, "meridian_bench_send", true) {
    if (!error.empty()) return;
    bareDb = std::make_unique<meridian::testing::FreshDatabase>(pg, "meridian_bench_send_lib");
    recipient = number(1);
    // Only the QR codes are posted, while linking: the figures are the sends'.
    if (link(2, {"QRCODE"}) < 2 || !keysUploaded(number(0)) || !keysUploaded(recipient))
      error = "linking an instance failed";
  }
  ~World() {
    if (bare) bare->Disconnect();
    bare.reset();
    if (store) (void)store->Close();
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
