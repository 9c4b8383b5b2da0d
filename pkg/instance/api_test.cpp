/*
 * Drives the instance routes over HTTP against a running server and a PostgreSQL database, with
 * fake clients and a recording runtime in place of real sessions. A test usually creates
 * instances, sends requests with the administrator key or an instance token, and compares status
 * and body. It then looks behind the answer: at the row in the database, at the registries, and at
 * the calls the client and the runtime recorded. Configuration, registries and runtime are shared
 * with the live server, so a change made in the middle of a test affects the next request.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "pkg/internal/event_types/event_types.h"
#include "testing/eventually.h"
#include "testing/http_call.h"
#include "testing/instance/instance_fixture.h"

namespace meridian::instance::testing {
namespace {

namespace json = boost::json;

// Administrator routes take the global key and instance routes take the instance's token; neither
// is accepted in the other's place. Header names match in any case, while the token itself is
// case-sensitive, so "TOK-A" fails.
TEST_F(InstanceApiTest, Authentication) {
  const Instance a = create("a", "tok-a");
  struct Case {
    std::string method, path;
    std::vector<std::pair<std::string, std::string>> headers;
    long status;
  };
  const Case cases[] = {
      {"GET", "/instance/all", {}, 401},
      {"GET", "/instance/all", {{"apikey", ""}}, 401},
      {"GET", "/instance/all", {{"apikey", "wrong"}}, 401},
      {"GET", "/instance/all", {{"apikey", "tok-a"}}, 401},  // instance token on an administrator route
      {"GET", "/instance/all", {{"ApiKey", kAdminKey}}, 200},
      {"GET", "/instance/status", {}, 401},
      {"GET", "/instance/status", {{"apikey", kAdminKey}}, 401},  // global key on an instance route
      {"GET", "/instance/status", {{"apikey", "TOK-A"}}, 401},
      {"GET", "/instance/status", {{"APIKEY", "tok-a"}}, 200},
      {"POST", "/instance/pair", {{"apikey", "wrong"}}, 401},  // authentication before validation
  };
  for (const auto& tc : cases) {
    // The request is built by hand because the cases vary the header's spelling and also leave the
    // header out.
    parlo::http::Request req;
    req.method = tc.method;
    req.url = "http://127.0.0.1:" + std::to_string(server_->port()) + tc.path;
    req.headers = tc.headers;
    if (tc.method == "POST") {
      req.headers.emplace_back("Content-Type", "application/json");
      // The body is not valid JSON on purpose. If it were read before the key was checked, the
      // answer would be about the body and not a 401.
      req.body = "not json";
    }
    auto res = parlo::http::perform(parlo::util::Context(), req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, tc.status) << tc.method << " " << tc.path;
    // The refusals share one text, so the answer does not tell a missing key from a wrong one or
    // from a key of the other kind.
    if (tc.status == 401) {
      EXPECT_EQ(res->body, err("not authorized"));
    }
  }
  // A deleted instance's token stops working with the next request.
  ASSERT_EQ(call("DELETE", "/instance/delete/" + a.Id, kAdminKey).status, 200);
  EXPECT_EQ(call("GET", "/instance/status", "tok-a").status, 401);
}

// Covers the refusals of a creation, the answer of a successful one, the uniqueness of name, token
// and id, and the proxy that gets stored.
TEST_F(InstanceApiTest, Create) {
  struct Case {
    std::string body;
    long status;
    std::string want;
  };
  // The proxy cases show the order of the checks: with {} the port is missed first, with a port
  // alone the password, and with port, password and username the host. For the wrong type in the
  // last case the text is left open and the status alone counts.
  const Case cases[] = {
      {"", 400, err("EOF")},
      {"{\"name\":\"x\"}", 400, err("token is required")},
      {"{\"token\":\"x\"}", 400, err("name is required")},
      {"{\"name\":\"x\",\"token\":\"t\",\"proxy\":{\"port\":\"1\"}}", 400, err("proxy password is required")},
      {"{\"name\":\"x\",\"token\":\"t\",\"proxy\":{\"port\":\"1\",\"password\":\"p\",\"username\":\"u\"}}", 400,
       err("proxy host is required")},
      {"{\"name\":\"x\",\"token\":\"t\",\"proxy\":{}}", 400, err("proxy port is required")},
      {"{\"name\":5,\"token\":\"t\"}", 400, ""},
  };
  for (const auto& tc : cases) {
    auto a = call("POST", "/instance/create", kAdminKey, tc.body);
    EXPECT_EQ(a.status, tc.status) << tc.body;
    if (!tc.want.empty()) {
      EXPECT_EQ(a.body, tc.want) << tc.body;
    }
  }
  // None of the refused bodies may leave a row behind; the count after the successful creation
  // relies on this too.
  EXPECT_EQ(one("SELECT count(*) FROM instances")[0].as<int>(), 0);

  auto a = call("POST", "/instance/create", kAdminKey,
                "{\"name\":\"x\",\"token\":\"t\",\"advancedSettings\":{\"rejectCall\":true,\"msgRejectCall\":\"no\"}}");
  ASSERT_EQ(a.status, 200) << a.body;
  const auto data = a.json().at("data").as_object();
  EXPECT_EQ(a.json().at("message"), "success");
  // The proxy is blank in the answer, whatever is stored. The stored value has to be read from the
  // table, as is done further down.
  EXPECT_EQ(data.at("proxy"), "");
  EXPECT_EQ(data.at("os_name"), "TestOS");
  EXPECT_EQ(data.at("client_name"), "client-a");
  EXPECT_EQ(data.at("rejectCall"), true);
  EXPECT_EQ(data.at("expiration"), 0);
  // 36 characters is the length of a UUID in its usual text form: 32 hexadecimal digits and 4
  // hyphens.
  EXPECT_EQ(data.at("id").as_string().size(), 36u);
  std::vector<std::string> keys;
  for (const auto& kv : data) keys.emplace_back(kv.key());
  // Comparing vectors fixes the order of the keys as well as their names, so adding, renaming or
  // moving a field of the answer fails here.
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "id",         "name",          "token",        "webhook",      "rabbitmqEnable", "websocketEnable",
                "natsEnable", "jid",           "qrcode",       "connected",    "expiration",     "disconnect_reason",
                "events",     "os_name",       "proxy",        "client_name",  "createdAt",      "alwaysOnline",
                "rejectCall", "msgRejectCall", "readMessages", "ignoreGroups", "ignoreStatus"}));
  // A creation without a proxy stores the JSON text "null", not an empty string. Connect treats
  // the two differently when a default proxy host is set.
  EXPECT_EQ(one("SELECT proxy FROM instances")[0].as<std::string>(), "null");

  // The token is new, so the name is the one thing that clashes.
  auto again = call("POST", "/instance/create", kAdminKey, "{\"name\":\"x\",\"token\":\"t2\"}");
  EXPECT_EQ(again.status, 500);
  EXPECT_EQ(again.body, err("instance already exists"));
  // A token or an id another instance holds is refused as the name is, by its own text.
  const std::string firstId(data.at("id").as_string());
  const std::pair<std::string, std::string> taken[] = {
      {"{\"name\":\"x2\",\"token\":\"t\"}", "token already in use by another instance"},
      {"{\"name\":\"x3\",\"token\":\"t3\",\"instanceId\":\"" + firstId + "\"}",
       "instanceId already in use by another instance"},
  };
  for (const auto& [body, text] : taken) {
    auto refused = call("POST", "/instance/create", kAdminKey, body);
    EXPECT_EQ(refused.status, 500) << body;
    EXPECT_EQ(refused.body, err(text)) << body;
  }
  // Neither the repeated name nor the taken token or id added a row, so the first instance is
  // still alone.
  EXPECT_EQ(one("SELECT count(*) FROM instances")[0].as<int>(), 1);

  // The caller may choose the id, and it is kept as given. The proxy names no protocol and is
  // stored as socks5 with its port 1080.
  auto withProxy = call("POST", "/instance/create", kAdminKey,
                        "{\"name\":\"y\",\"token\":\"ty\",\"instanceId\":\"6f1c1d0e-0000-4000-8000-000000000001\","
                        "\"proxy\":{\"host\":\"h\",\"port\":\"1080\",\"username\":\"u\",\"password\":\"p\"}}");
  ASSERT_EQ(withProxy.status, 200) << withProxy.body;
  EXPECT_EQ(withProxy.json().at("data").at("id"), "6f1c1d0e-0000-4000-8000-000000000001");
  EXPECT_EQ(one("SELECT proxy FROM instances WHERE name = 'y'")[0].as<std::string>(),
            "{\"protocol\":\"socks5\",\"port\":\"1080\",\"password\":\"p\",\"username\":\"u\",\"host\":\"h\"}");

  // With all four default proxy settings, a creation without a proxy gets them.
  cfg_.ProxyHost = "dh";
  // The configuration is changed while the server is running, so the defaults must be read at the
  // time of the creation.
  cfg_.ProxyPort = "3128";
  cfg_.ProxyUsername = "du";
  cfg_.ProxyPassword = "dp";
  auto dflt = call("POST", "/instance/create", kAdminKey, "{\"name\":\"z\",\"token\":\"tz\"}");
  ASSERT_EQ(dflt.status, 200);
  // The answer does not show that a default proxy was applied; the stored row does. It has
  // protocol http with port 3128.
  EXPECT_EQ(dflt.json().at("data").at("proxy"), "");
  EXPECT_EQ(one("SELECT proxy FROM instances WHERE name = 'z'")[0].as<std::string>(),
            "{\"protocol\":\"http\",\"port\":\"3128\",\"password\":\"dp\",\"username\":\"du\",\"host\":\"dh\"}");
}

TEST_F(InstanceApiTest, TextsThatCannotBeStoredWholeAreRefused) {
  // This is the six-character JSON escape, not a NUL byte. The body stays plain text, and the NUL
  // appears when the server parses it.
  const std::string nul = "\\u0000";
  struct Case {
    std::string body;
    std::string want;  // the answer of a refusal; empty for a text that is stored
  };
  // The lengths lie on both sides of the limit: 1025 bytes are refused, 1024 are stored. The name
  // and the token are tried separately, so that each has its own check.
  const Case cases[] = {
      // Cut short at the NUL, "abc" would have become a working token.
      {"{\"name\":\"x\",\"token\":\"abc" + nul + "def\"}", err("token must not contain a NUL character")},
      {"{\"name\":\"x" + nul + "\",\"token\":\"t1\"}", err("name must not contain a NUL character")},
      {"{\"name\":\"x\",\"token\":\"t1\",\"instanceId\":\"" + nul + "\"}",
       err("instanceId must not contain a NUL character")},
      {"{\"name\":\"x\",\"token\":\"t1\",\"proxy\":{\"host\":\"h" + nul + "\"}}",
       err("host must not contain a NUL character")},
      // An index entry this long made the database fail the insert.
      {"{\"name\":\"x\",\"token\":\"" + std::string(size_t{1} << 20, 't') + "\"}",
       err("token is too long: the limit is 1024 bytes")},
      {"{\"name\":\"" + std::string(1025, 'n') + "\",\"token\":\"t1\"}",
       err("name is too long: the limit is 1024 bytes")},
      {"{\"name\":\"" + std::string(1024, 'n') + "\",\"token\":\"" + std::string(1024, 't') + "\"}", ""},
  };
  for (const auto& tc : cases) {
    auto a = call("POST", "/instance/create", kAdminKey, tc.body);
    EXPECT_EQ(a.status, tc.want.empty() ? 200 : 400) << tc.body.substr(0, 80);
    if (!tc.want.empty()) {
      EXPECT_EQ(a.body, tc.want) << tc.body.substr(0, 80);
    }
  }
  // The row is the one with the 1024-byte name and token. The cases before it stored nothing.
  EXPECT_EQ(one("SELECT count(*) FROM instances")[0].as<int>(), 1);
  // "abc" is what a token cut at its NUL would have become. The next two requests check that the
  // longest storable token works, and that one byte more is refused rather than shortened to a
  // match.
  EXPECT_EQ(call("GET", "/instance/status", "abc").status, 401);
  EXPECT_EQ(call("GET", "/instance/status", std::string(1024, 't')).status, 200);
  EXPECT_EQ(call("GET", "/instance/status", std::string(1025, 't')).status, 401);

  // Texts stored by later updates.
  const Instance a = create("a", "tok-a");
  auto connect = call("POST", "/instance/connect", "tok-a", "{\"webhookUrl\":\"http://h" + nul + "ook\"}");
  EXPECT_EQ(connect.status, 400);
  EXPECT_EQ(connect.body, err("webhookUrl must not contain a NUL character"));
  auto settings =
      call("PUT", "/instance/" + a.Id + "/advanced-settings", "tok-a", "{\"msgRejectCall\":\"busy" + nul + "\"}");
  EXPECT_EQ(settings.status, 400);
  EXPECT_EQ(settings.body, err("msgRejectCall must not contain a NUL character"));
  // Concatenation with NULL gives NULL in SQL, so an empty string here means that both columns are
  // set and that neither refused update wrote a part of its text.
  EXPECT_EQ(one("SELECT webhook || msg_reject_call FROM instances WHERE id = '" + a.Id + "'")[0].as<std::string>(), "");
  // The repository refuses them too, whatever the caller.
  auto stored = repo_->UpdateQrcode(a.Id, std::string("q\0r", 3));
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().is(ErrInvalidText));
  EXPECT_FALSE(repo_->GetInstanceByToken(std::string("tok-a\0x", 7)));
}

// An outage must not look like a wrong key or leak the driver's message. The caller gets a fixed
// text, and the cause goes to the log.
TEST_F(InstanceApiTest, ADatabaseOutageIsAnswered503WithoutTheDriversText) {
  create("a", "tok-a");
  // This session must belong to another database than name_, because switching the outage on ends
  // the sessions connected to name_.
  pqxx::connection admin(*meridian::testing::ServiceEnv::require("MERIDIAN_TEST_POSTGRES_URL"));
  auto outage = [&](bool on) {
    // Outside a transaction each statement takes effect at once. The ban on new connections is
    // therefore in force before the sessions are ended, and the server's pool cannot reconnect in
    // between.
    pqxx::nontransaction tx(admin);
    tx.exec0("ALTER DATABASE " + name_ + " ALLOW_CONNECTIONS " + (on ? "false" : "true"));
    if (on) {
      // Refusing new connections leaves open ones working, so the sessions the pool already holds
      // have to be ended too.
      tx.exec_params("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = $1", name_);
    }
  };
  outage(true);
  struct Case {
    std::string method, path, key;
  };
  const Case cases[] = {
      {"GET", "/instance/all", kAdminKey},
      {"GET", "/instance/status", "tok-a"},
      // Whether this token exists cannot be known: not a 401.
      {"GET", "/instance/status", "tok-unknown"},
      {"POST", "/instance/create", kAdminKey},
  };
  ::testing::internal::CaptureStderr();
  for (const auto& tc : cases) {
    // The creation carries a valid body, so that it gets past validation and reaches the database.
    auto a = call(tc.method, tc.path, tc.key, tc.method == "POST" ? "{\"name\":\"b\",\"token\":\"tok-b\"}" : "");
    EXPECT_EQ(a.status, 503) << tc.path << " " << a.body;
    // This answer is plain text, unlike the JSON errors that err() builds elsewhere.
    EXPECT_EQ(a.body, "service unavailable: the database cannot be reached") << tc.path;
  }
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("GET /instance/status: the database failed:"), std::string::npos) << logged;
  // The database's name appears in the driver's message. Finding it in the log shows that the
  // cause was kept, although the answers above did not contain it.
  EXPECT_NE(logged.find(name_), std::string::npos) << "the cause is logged: " << logged;
  // The outage is still on here. An empty key is refused without a lookup, so it gets 401 and not
  // 503.
  EXPECT_EQ(call("GET", "/instance/status", "").status, 401);

  // Once the database is back, the pool's dead sessions are replaced unseen.
  outage(false);
  // The very first request after the outage must succeed; a dead session in the pool may not
  // surface as an error. The unknown token below is a plain 401 again, because the lookup can now
  // be made.
  EXPECT_EQ(call("GET", "/instance/status", "tok-a").status, 200);
  EXPECT_EQ(call("GET", "/instance/status", "tok-unknown").status, 401);
  EXPECT_EQ(call("GET", "/instance/all", kAdminKey).status, 200);
}

TEST_F(InstanceApiTest, ListInfoAndStatusShowTheLiveClient) {
  const Instance a =
      create("a", "tok-a", ",\"proxy\":{\"host\":\"h\",\"port\":\"1\",\"username\":\"u\",\"password\":\"p\"}");
  const Instance b = create("b", "tok-b");
  // Both rows claim to be connected, but a client is registered for the first instance alone. The
  // answers must follow the registry, so the second shows false despite its row.
  exec("UPDATE instances SET connected = true");
  auto client = std::make_shared<FakeClient>();
  registries_.setClient(a.Id, client);

  auto all = call("GET", "/instance/all", kAdminKey);
  ASSERT_EQ(all.status, 200);
  // Kept in a variable because list refers into it; a reference into a temporary document would
  // dangle after the statement.
  const auto allJson = all.json();
  const auto& list = allJson.at("data").as_array();
  ASSERT_EQ(list.size(), 2u);
  // The first instance has a stored proxy with a password, yet its proxy is blank in the list like
  // the other's.
  for (const auto& i : list) {
    EXPECT_EQ(i.at("proxy"), "");
    EXPECT_EQ(i.at("connected"), i.at("id").as_string() == a.Id);
  }
  auto info = call("GET", "/instance/info/" + b.Id, kAdminKey);
  ASSERT_EQ(info.status, 200);
  EXPECT_EQ(info.json().at("data").at("connected"), false);
  // The last path segment is taken as an id. "advanced-settings" has 17 characters, which is the
  // length the message reports. A well-formed id without a row gives "record not found" instead.
  EXPECT_EQ(call("GET", "/instance/info/advanced-settings", kAdminKey).body,
            err("invalid UUID format: invalid UUID length: 17"));
  EXPECT_EQ(call("GET", "/instance/info/6f1c1d0e-0000-4000-8000-000000000000", kAdminKey).body,
            err("record not found"));

  EXPECT_EQ(call("GET", "/instance/status", "tok-a").body,
            "{\"message\":\"success\",\"data\":{\"Connected\":true,\"LoggedIn\":true,\"Name\":\"Alice\"}}");
  // The name is tied to the login: the client still exists and is connected, but the name becomes
  // empty once it is not logged in.
  client->loggedIn = false;
  EXPECT_EQ(call("GET", "/instance/status", "tok-a").body,
            "{\"message\":\"success\",\"data\":{\"Connected\":true,\"LoggedIn\":false,\"Name\":\"\"}}");
  EXPECT_EQ(call("GET", "/instance/status", "tok-b").body,
            "{\"message\":\"success\",\"data\":{\"Connected\":false,\"LoggedIn\":false,\"Name\":\"\"}}");
  // The list holds the instances created under the process's own client name. With another name
  // nothing matches, and the answer is an empty array rather than null.
  cfg_.ClientName = "other";
  EXPECT_EQ(call("GET", "/instance/all", kAdminKey).body, "{\"message\":\"success\",\"data\":[]}");
}

// The list is sent in pieces, and rows must not be lost, repeated or reordered where one page ends
// and the next begins. In the first insert, g / 3 is an integer division: 3, 4 and 5 all give 1
// and so share a time. The ids are hashes, so their order differs from the order of insertion.
TEST_F(InstanceApiTest, TheListIsWrittenInPagesInTheListsOrder) {
  // More rows than several pages: three share each creation time, so a page may end inside
  // a tie; a few have no creation time (they come last) and a few belong to another process.
  exec(
      "INSERT INTO instances (id, name, token, client_name, created_at)"
      " SELECT md5('row' || g)::uuid, 'n' || g, 'tok-' || g, 'client-a',"
      " timestamptz '2026-01-01 00:00:00.123456+00' + (g / 3) * interval '1 second'"
      " FROM generate_series(1, 1201) g");
  // These rows leave created_at out. Together with the 1201 dated ones they make the 1204 expected
  // below.
  exec(
      "INSERT INTO instances (id, name, token, client_name)"
      " SELECT md5('undated' || g)::uuid, 'u' || g, 'tok-u' || g, 'client-a' FROM generate_series(1, 3) g");
  // These belong to the client name "other" and must not be listed, although their creation time
  // is the newest.
  exec(
      "INSERT INTO instances (id, name, token, client_name, created_at)"
      " SELECT md5('other' || g)::uuid, 'o' || g, 'tok-o' || g, 'other', now() FROM generate_series(1, 2) g");
  std::vector<std::string> expected;
  // The repository's own complete reading serves as the reference, so the test fixes that both
  // orders agree without repeating the sorting rule here.
  auto stored = repo_->GetAll(cfg_.ClientName);
  ASSERT_TRUE(stored);
  for (const auto& i : *stored) expected.push_back(i.Id);
  ASSERT_EQ(expected.size(), 1204u);

  auto all = meridian::testing::httpCall("GET", "http://127.0.0.1:" + std::to_string(server_->port()) + "/instance/all",
                                         kAdminKey);
  ASSERT_EQ(all.status, 200) << all.body;
  // A null header would crash the comparison in the next line, hence the assertion before it.
  // Chunked transfer shows that the length was not known when the answer began.
  ASSERT_NE(all.header("transfer-encoding"), nullptr) << "the answer was built whole before it was sent";
  EXPECT_EQ(*all.header("transfer-encoding"), "chunked");
  const auto doc = boost::json::parse(all.body);
  EXPECT_EQ(doc.at("message"), "success");
  std::vector<std::string> listed;
  for (const auto& i : doc.at("data").as_array()) listed.push_back(std::string(i.at("id").as_string()));
  EXPECT_EQ(listed, expected);

  // An HTTP/1.0 client, which knows no chunks, gets the same answer whole, with its length.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server_->port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Ends the read loop after 30 seconds without data, so a server that fails to close the
  // connection makes the test fail instead of hang.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Written to the socket by hand in order to control the protocol version, and with it whether
  // the server may use chunks.
  const std::string request = std::string("GET /instance/all HTTP/1.0\r\napikey: ") + kAdminKey + "\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string raw;
  char buf[65536];
  // One recv may return any part of the answer, so the parts are collected until the server closes
  // the connection (0) or the read fails or times out (-1).
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<size_t>(n));
  ::close(fd);
  const size_t headEnd = raw.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos) << raw;
  // The expected length is the size of the chunked answer's body, which ties the two ways of
  // sending to the same bytes.
  EXPECT_NE(raw.substr(0, headEnd).find("Content-Length: " + std::to_string(all.body.size())), std::string::npos)
      << raw.substr(0, headEnd);
  // The 4 skips the blank line "\r\n\r\n" that ends the headers.
  EXPECT_EQ(raw.substr(headEnd + 4), all.body);
}

// Follows a proxy through being refused, set, replaced and removed, with a look at the stored
// column after the first setting and after the removal.
TEST_F(InstanceApiTest, Proxy) {
  const Instance a = create("a", "tok-a");
  const std::string path = "/instance/proxy/" + a.Id;
  // This route has its own texts, without the word "proxy" that a creation puts in front of the
  // field. Unlike a creation, it also accepts a proxy without a password.
  EXPECT_EQ(call("POST", path, kAdminKey, "{\"port\":\"1\"}").body, err("host is required"));
  EXPECT_EQ(call("POST", path, kAdminKey, "{\"host\":\"h\"}").body, err("port is required"));
  EXPECT_EQ(call("POST", path, kAdminKey, "").body, err("EOF"));
  EXPECT_EQ(call("POST", "/instance/proxy/abc", kAdminKey, "{\"host\":\"h\",\"port\":\"1\"}").body,
            err("invalid UUID format: invalid UUID length: 3"));

  // A username without a password does not count as authentication, so hasAuth is false, although
  // the username is stored. The answer leaves out the credentials themselves.
  auto set = call("POST", path, kAdminKey, "{\"host\":\"10.0.0.1\",\"port\":\"1080\",\"username\":\"u\"}");
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.body,
            "{\"message\":\"success\",\"data\":{\"protocol\":\"socks5\",\"host\":\"10.0.0.1\",\"port\":\"1080\","
            "\"hasAuth\":false}}");
  EXPECT_EQ(one("SELECT proxy FROM instances")[0].as<std::string>(),
            "{\"protocol\":\"socks5\",\"port\":\"1080\",\"password\":\"\",\"username\":\"u\",\"host\":\"10.0.0.1\"}");
  // The protocol is given in capitals and comes back in lower case. With both username and
  // password present, hasAuth turns true.
  auto auth = call("POST", path, kAdminKey,
                   "{\"protocol\":\"HTTPS\",\"host\":\"h\",\"port\":\"1\",\"username\":\"u\",\"password\":\"p\"}");
  EXPECT_EQ(auth.json().at("data").at("hasAuth"), true);
  EXPECT_EQ(auth.json().at("data").at("protocol"), "https");

  auto removed = call("DELETE", path, kAdminKey);
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body, "{\"message\":\"success\"}");
  // Removing leaves an empty string, unlike the "null" of a creation without a proxy.
  EXPECT_EQ(one("SELECT proxy FROM instances")[0].as<std::string>(), "");
  // Each change starts a reconnection in the background; with no client it tries a start.
  auto calls = runtime_->recorded();
  // Three starts belong to the two accepted settings and the removal. The four refused requests at
  // the beginning must not cause one.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "StartInstance " + a.Id), 3);
}

// A deletion has to reach the client, both registries, the runtime's cache and device, the rows
// that depend on the instance, and the instance itself. The second instance is there to show that
// nothing else is touched.
TEST_F(InstanceApiTest, DeleteStopsTheClientAndRemovesEverything) {
  const Instance a = create("a", "tok-a");
  const Instance b = create("b", "tok-b");
  exec("INSERT INTO labels (id, instance_id) VALUES ('" + newUUID() + "', '" + a.Id + "')");
  exec("INSERT INTO messages (id, instance_id, source) VALUES ('" + newUUID() + "', '" + a.Id + "', '5511')");
  auto client = std::make_shared<FakeClient>();
  registries_.setClient(a.Id, client);
  // The test keeps its own handle to the channel, so that it can still see the closing after the
  // registry has dropped its entry.
  auto stop = registries_.registerStopChannel(a.Id);

  // Deleting an unknown id changes nothing: the client's record, compared in full below, holds
  // just the two calls of the real deletion.
  EXPECT_EQ(call("DELETE", "/instance/delete/6f1c1d0e-0000-4000-8000-000000000000", kAdminKey).body,
            err("record not found"));
  auto del = call("DELETE", "/instance/delete/" + a.Id, kAdminKey);
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(del.body, "{\"message\":\"success\"}");
  // The order matters: a logout needs the connection that the disconnect ends.
  EXPECT_EQ(client->recorded(), (std::vector<std::string>{"Logout", "Disconnect"}));
  EXPECT_EQ(registries_.client(a.Id), nullptr);
  EXPECT_FALSE(registries_.stopChannel(a.Id));
  // Removal from the registry alone is not enough. A task that still holds the channel learns of
  // the deletion because the channel is closed.
  EXPECT_TRUE(stop.closed());
  auto calls = runtime_->recorded();
  // The entry contains the token as well as the id, so the cached token is dropped together with
  // the instance.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "ClearInstanceCache " + a.Id + " tok-a"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "DeleteDevice " + a.Id), calls.end());
  EXPECT_EQ(one("SELECT count(*) FROM labels")[0].as<int>(), 0);
  EXPECT_EQ(one("SELECT count(*) FROM messages")[0].as<int>(), 0);
  // The aggregate joins the ids of the remaining rows, so equality with one id proves both that
  // the second instance is left and that it is alone.
  EXPECT_EQ(one("SELECT string_agg(id::text, ',') FROM instances")[0].as<std::string>(), b.Id);
}

// A client whose connect is still in progress: the real one holds itself until the connect
// returns, so a question asked before the runtime cut that connect short waits with it.
class ConnectingClient : public FakeClient {
 public:
  // Starts as neither connected nor logged in, which is the state of a client in the middle of its
  // connect.
  ConnectingClient(RecordingRuntime& runtime, std::string id) : runtime_(runtime), id_(std::move(id)) {
    connected = false;
    loggedIn = false;
  }
  // Mutable because the const IsConnected counts too, and atomic because the calls do not have to
  // come from the test's own thread.
  mutable std::atomic<int> askedWhileConnecting{0};
  bool IsConnected() const override {
    note();
    return FakeClient::IsConnected();
  }
  void Disconnect() override {
    note();
    FakeClient::Disconnect();
  }

 private:
  // Tells from the runtime's record whether the connect was already cut. The comparison is by
  // prefix, as the token follows the id in the entry "ClearInstanceCache <id> <token>". A call
  // that comes before such an entry is counted.
  void note() const {
    const auto calls = runtime_.recorded();
    const bool cut = std::any_of(calls.begin(), calls.end(),
                                 [&](const std::string& c) { return c.rfind("ClearInstanceCache " + id_, 0) == 0; });
    if (!cut) ++askedWhileConnecting;
  }
  RecordingRuntime& runtime_;
  const std::string id_;
};

// Deleting an instance whose client is still connecting does not wait for the connect: the
// runtime cuts it short first, and only then is the client disconnected.
TEST_F(InstanceApiTest, DeleteDoesNotWaitForAClientStillConnecting) {
  const Instance a = create("a", "tok-a");
  auto client = std::make_shared<ConnectingClient>(*runtime_, a.Id);
  registries_.setClient(a.Id, client);
  auto del = call("DELETE", "/instance/delete/" + a.Id, kAdminKey);
  ASSERT_EQ(del.status, 200) << del.body;
  // Zero means that neither IsConnected nor Disconnect was called before the runtime had cleared
  // the instance. The fake does not block; it counts the calls that would have waited.
  EXPECT_EQ(client->askedWhileConnecting, 0);
  // There is no "Logout" here, in contrast to the deletion of a linked client, because this one is
  // not logged in.
  EXPECT_EQ(client->recorded(), (std::vector<std::string>{"Disconnect"}));
  EXPECT_EQ(one("SELECT count(*) FROM instances")[0].as<int>(), 0);
}

// What fails after a request was answered, or beside its main step, is in the instance's
// log: a refused logout before a deletion, a reconnect after a proxy change.
TEST_F(InstanceApiTest, FailuresBesideTheAnswerAreLogged) {
  // Reads the whole file anew on each call. A file that does not exist yet gives an empty string,
  // so the caller can simply ask again.
  auto logOf = [&](const std::string& id) {
    std::ifstream in(logDir_ / id / "instance.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // A line may be written after the answer has been sent, so the log is polled for up to 10
  // seconds instead of being read once.
  auto logged = [&](const std::string& id, const std::string& line) {
    return meridian::testing::eventually([&] { return logOf(id).find(line) != std::string::npos; },
                                         std::chrono::seconds(10), [&] { return logOf(id); });
  };

  const Instance a = create("a", "tok-a");
  auto client = std::make_shared<FakeClient>();
  // The refused logout must not stop the deletion: the answer is still 200 and the disconnect
  // still follows.
  client->logoutError = parlo::util::Error("logout refused");
  registries_.setClient(a.Id, client);
  auto del = call("DELETE", "/instance/delete/" + a.Id, kAdminKey);
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(client->recorded(), (std::vector<std::string>{"Logout", "Disconnect"}));
  EXPECT_TRUE(logged(a.Id, "Failed to log out before deleting: logout refused"));

  // No client comes up for the reconnect: the proxy is stored and answered, and the failed
  // reconnect is logged.
  const Instance b = create("b", "tok-b");
  auto set = call("POST", "/instance/proxy/" + b.Id, kAdminKey, "{\"host\":\"h\",\"port\":\"1080\"}");
  ASSERT_EQ(set.status, 200) << set.body;
  // The text ends at the colon, so the test fixes that the failure is logged but not which cause
  // the reconnect reports.
  EXPECT_TRUE(logged(b.Id, "Failed to reconnect with the new settings: "));
}

// These routes carry the instance's id in the path and are called with an instance token. Both
// have to belong together: the first instance's token is refused on the second one's path.
TEST_F(InstanceApiTest, AdvancedSettings) {
  const Instance a = create("a", "tok-a");
  const Instance b = create("b", "tok-b");
  const std::string path = "/instance/" + a.Id + "/advanced-settings";
  EXPECT_EQ(call("GET", "/instance/" + b.Id + "/advanced-settings", "tok-a").body, err("not authorized"));
  EXPECT_EQ(call("PUT", "/instance/" + b.Id + "/advanced-settings", "tok-a", "{}").status, 401);
  EXPECT_EQ(call("GET", path, "tok-a").body,
            "{\"alwaysOnline\":false,\"rejectCall\":false,\"msgRejectCall\":\"\",\"readMessages\":false,"
            "\"ignoreGroups\":false,\"ignoreStatus\":false}");
  // The unknown field "extra" is ignored, and the fields the body leaves out come back as false.
  auto up = call("PUT", path, "tok-a", "{\"alwaysOnline\":true,\"msgRejectCall\":\"busy\",\"extra\":1}");
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(up.body,
            "{\"message\":\"Advanced settings updated successfully\",\"settings\":{\"alwaysOnline\":true,"
            "\"rejectCall\":false,\"msgRejectCall\":\"busy\",\"readMessages\":false,\"ignoreGroups\":false,"
            "\"ignoreStatus\":false}}");
  EXPECT_EQ(call("GET", path, "tok-a").json().at("alwaysOnline"), true);
  // A text where a boolean belongs is refused, not converted.
  EXPECT_EQ(call("PUT", path, "tok-a", "{\"readMessages\":\"yes\"}").status, 400);
  EXPECT_EQ(call("PUT", path, "tok-a", "").body, err("EOF"));
  // An update replaces the whole set instead of merging into it. With {} the alwaysOnline set
  // above falls back to false, and the stored message is emptied as well.
  EXPECT_EQ(call("PUT", path, "tok-a", "{}").json().at("settings").at("alwaysOnline"), false);
  EXPECT_EQ(one("SELECT always_online, msg_reject_call FROM instances WHERE id = '" + a.Id + "'")[1].as<std::string>(),
            "");
}

// Writes a log file by hand and reads it back through the route, with the limit, level and date
// filters and lines that are old or broken.
TEST_F(InstanceApiTest, Logs) {
  const Instance a = create("a", "tok-a");
  std::filesystem::create_directories(logDir_ / a.Id);
  {
    // The block's end closes the stream, which puts the lines on disk before the first request
    // reads them.
    std::ofstream out(logDir_ / a.Id / "instance.log");
    // 150 lines of today, one second apart, with a local offset; a line from long ago; a
    // torn last line.
    for (int i = 0; i < 150; ++i) {
      const auto t = parlo::types::Time::FromSystem(std::chrono::system_clock::now() - std::chrono::hours(1) +
                                                    std::chrono::seconds(i));
      std::string stamp = t.RFC3339();
      // Odd numbers are INFO and even ones WARN, which makes 75 of each. The lines end in "\r\n",
      // while the old one below ends in "\n", so both endings must be understood.
      out << "{\"timestamp\":\"" << stamp << "\",\"level\":\"" << (i % 2 ? "INFO" : "WARN") << "\",\"instance_id\":\""
          << a.Id << "\",\"message\":\"line " << i << "\"}\r\n";
    }
    out << "{\"timestamp\":\"2001-01-01T10:00:00+02:00\",\"level\":\"INFO\",\"instance_id\":\"x\",\"message\":\"old\","
           "\"metadata\":{\"k\":1}}\n";
    // The torn line must be skipped; the requests below succeed in spite of it.
    out << "{\"timestamp\":";
  }
  const std::string path = "/instance/logs/" + a.Id;
  auto all = call("GET", path, kAdminKey);
  ASSERT_EQ(all.status, 200) << all.body;
  const auto list = all.json().as_array();
  ASSERT_EQ(list.size(), 100u);
  // The newest 100 matching entries, newest first.
  EXPECT_EQ(list.front().at("message"), "line 149");
  EXPECT_EQ(list.back().at("message"), "line 50");

  // The level is accepted in lower case. The limit applies after the filter: the three newest INFO
  // lines are the odd numbers 149, 147 and 145.
  auto info = call("GET", path + "?level=info&limit=3", kAdminKey).json().as_array();
  ASSERT_EQ(info.size(), 3u);
  EXPECT_EQ(info[0].at("message"), "line 149");
  EXPECT_EQ(info[2].at("message"), "line 145");
  // The leading space and the letter case do not matter. With a limit of 500 nothing is cut off,
  // so 150 shows that the line of 2001 stays out when no dates are given, although its level
  // matches.
  EXPECT_EQ(call("GET", path + "?level=%20warn,INFO&limit=500", kAdminKey).json().as_array().size(), 150u);

  // Start and end on the same day cover that day, since the end date is included.
  auto old = call("GET", path + "?start_date=2001-01-01&end_date=2001-01-01", kAdminKey).json().as_array();
  ASSERT_EQ(old.size(), 1u);
  // Times are answered in UTC: 10:00 at +02:00 becomes 08:00Z.
  EXPECT_EQ(old[0].at("timestamp"), "2001-01-01T08:00:00Z");
  EXPECT_EQ(old[0].at("metadata").at("k"), 1);
  // An unreadable start date is not reported as such. The complaint is that the start lies after
  // the end, so whatever start is used in its place is later than 2001-01-01.
  EXPECT_EQ(call("GET", path + "?start_date=bad&end_date=2001-01-01", kAdminKey).body,
            err("data inicial não pode ser posterior à data final"));

  EXPECT_EQ(call("GET", path + "?limit=abc", kAdminKey).status, 400);
  // The trailing comma yields an empty second level, which is refused like an unknown one; nothing
  // follows the colon in the message.
  EXPECT_EQ(call("GET", path + "?level=INFO,", kAdminKey).body, err("nível de log inválido: "));
  EXPECT_EQ(call("GET", path + "?level=TRACE", kAdminKey).body, err("nível de log inválido: TRACE"));
  EXPECT_EQ(call("GET", "/instance/logs/6f1c1d0e-0000-4000-8000-000000000000", kAdminKey).body, "[]");
  // The escaped segment decodes to "..", which would be the parent of the log directory if used as
  // a path. It is answered with an empty list, just like an id without a log.
  EXPECT_EQ(call("GET", "/instance/logs/%2E%2E", kAdminKey).body, "[]");
}

TEST_F(InstanceApiTest, Connect) {
  const Instance a = create("a", "tok-a");
  struct Case {
    std::string subscribe, events;
  };
  // The expected text for "ALL" is built from the program's own list of event types, joined by
  // commas, so a new type needs no change here.
  std::string all;
  for (const auto& t : event_types::AllEventTypes()) all += (all.empty() ? "" : ",") + t;
  // An empty list falls back to MESSAGE. "ALL" expands when it comes first, but behind another
  // type it stays as a plain word. A repeated type is dropped regardless of case, so "call" adds
  // nothing to "CALL", and an unknown type is dropped without an error.
  const Case cases[] = {
      {"[]", "MESSAGE"},
      {"[\"ALL\",\"CALL\"]", all},
      {"[\"CALL\",\"ALL\",\"call\"]", "CALL,ALL"},
      {"[\"nope\"]", ""},
  };
  for (const auto& tc : cases) {
    auto r = call("POST", "/instance/connect", "tok-a",
                  "{\"subscribe\":" + tc.subscribe + ",\"webhookUrl\":\"http://hook\",\"natsEnable\":\"enabled\"}");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body,
              "{\"message\":\"success\",\"data\":{\"jid\":\"\",\"webhookUrl\":\"http://hook\",\"eventString\":\"" +
                  tc.events + "\"}}");
    // The answer and the stored row must agree, as the row is what a later start reads the
    // subscriptions from.
    EXPECT_EQ(one("SELECT events FROM instances")[0].as<std::string>(), tc.events);
  }
  // The runtime does not report the instance as running, so each of the four connects above starts
  // it again.
  ASSERT_EQ(runtime_->started.size(), 4u);
  EXPECT_EQ(runtime_->started[0].Subscriptions, std::vector<std::string>{"MESSAGE"});
  EXPECT_FALSE(runtime_->started[0].IsProxy);  // stored "null": no host
  EXPECT_EQ(runtime_->started[0].Instance.NatsEnable, "enabled");
  EXPECT_TRUE(registries_.stopChannel(a.Id));

  // Already running: settings reloaded, no new client.
  runtime_->running = true;
  // The number of starts stays at 4 while the request still succeeds.
  ASSERT_EQ(call("POST", "/instance/connect", "tok-a", "{}").status, 200);
  EXPECT_EQ(runtime_->started.size(), 4u);
  // A running instance whose stop channel a logout took away gets one again; one it holds is
  // kept.
  const auto held = registries_.stopChannel(a.Id);
  // Comparing with the handle taken before shows that the channel was not replaced; a task
  // listening to the old one would otherwise miss a later stop.
  ASSERT_EQ(call("POST", "/instance/connect", "tok-a", "{}").status, 200);
  EXPECT_TRUE(registries_.stopChannel(a.Id) == held);
  registries_.removeStopChannel(a.Id);
  ASSERT_EQ(call("POST", "/instance/connect", "tok-a", "{}").status, 200);
  EXPECT_TRUE(registries_.stopChannel(a.Id));
  EXPECT_EQ(runtime_->started.size(), 4u);

  // A stored proxy that is not JSON fails after the settings were saved.
  runtime_->running = false;
  exec("UPDATE instances SET proxy = 'not json'");
  // The status is 500, yet the new subscription is in the row, so a caller who sees this failure
  // must not assume that nothing changed.
  auto bad = call("POST", "/instance/connect", "tok-a", "{\"subscribe\":[\"CALL\"]}");
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(one("SELECT events FROM instances")[0].as<std::string>(), "CALL");
  exec("UPDATE instances SET proxy = ''");
  // With a default proxy host set, the two empty forms part ways: "" skips the proxy altogether,
  // while "null" is parsed, names no host and takes the default. The first start above used "null"
  // too, but at that time there was no default host.
  cfg_.ProxyHost = "ph";
  ASSERT_EQ(call("POST", "/instance/connect", "tok-a", "{}").status, 200);
  EXPECT_FALSE(runtime_->started.back().IsProxy);  // an empty proxy is not parsed
  exec("UPDATE instances SET proxy = 'null'");
  ASSERT_EQ(call("POST", "/instance/connect", "tok-a", "{}").status, 200);
  EXPECT_TRUE(runtime_->started.back().IsProxy);

  // A single event still has to come in an array; a bare string is refused.
  EXPECT_EQ(call("POST", "/instance/connect", "tok-a", "{\"subscribe\":\"ALL\"}").status, 400);
  EXPECT_EQ(call("POST", "/instance/connect", "tok-a", "").body, err("EOF"));
}

TEST_F(InstanceApiTest, PairAndQr) {
  const Instance a = create("a", "tok-a");
  EXPECT_EQ(call("POST", "/instance/pair", "tok-a", "{}").body, err("phone is required"));
  // Broken JSON gets a text of its own here, different from the "EOF" that other routes give for
  // an empty body.
  EXPECT_EQ(call("POST", "/instance/pair", "tok-a", "{nope").body, err("Invalid JSON format"));

  // No client: the runtime starts one, the service waits 3 seconds and pairs.
  auto client = std::make_shared<FakeClient>();
  client->loggedIn = false;
  // The fake runtime makes this client available when it is asked to start, which stands for a
  // session that comes up after the request has begun.
  runtime_->clientOnStart = client;
  auto paired = call("POST", "/instance/pair", "tok-a", "{\"phone\":\"5511999999999\"}");
  ASSERT_EQ(paired.status, 200) << paired.body;
  EXPECT_EQ(paired.body, "{\"message\":\"success\",\"data\":{\"PairingCode\":\"ABCD-EFGH\"}}");
  EXPECT_EQ(client->recorded(), std::vector<std::string>{"PairPhone 5511999999999 true 1 Chrome (Linux)"});
  // The wait is recorded by the clock and not really slept, so the test can require exactly one
  // wait of 3 seconds without taking that long.
  EXPECT_EQ(sleeps(), std::vector<std::chrono::milliseconds>{std::chrono::seconds(3)});

  client->pairError = parlo::util::Error("phone number too short");
  EXPECT_EQ(call("POST", "/instance/pair", "tok-a", "{\"phone\":\"1\"}").body,
            err("pairing failed: phone number too short"));
  // A linked client needs no pairing, and this is found out before the library is asked: the
  // pairError set above would otherwise show in the answer.
  client->loggedIn = true;
  EXPECT_EQ(call("POST", "/instance/pair", "tok-a", "{\"phone\":\"1\"}").body,
            err("instance is already authenticated"));

  // QR: a connected, unlinked client answers the stored code.
  client->loggedIn = false;
  // The column holds the image and the code separated by "|". The answer takes the first two parts
  // and leaves out the third, "x".
  exec("UPDATE instances SET qrcode = 'data:image/png;base64,AAAA|2@code|x'");
  EXPECT_EQ(call("GET", "/instance/qr", "tok-a").body,
            "{\"message\":\"success\",\"data\":{\"qrcode\":\"data:image/png;base64,AAAA\",\"code\":\"2@code\"}}");
  exec("UPDATE instances SET qrcode = 'no separator'");
  EXPECT_EQ(call("GET", "/instance/qr", "tok-a").body, err("invalid QR code format"));
  exec("UPDATE instances SET qrcode = ''");
  EXPECT_EQ(call("GET", "/instance/qr", "tok-a").body, err("no QR code available. Please wait a moment and try again"));
  // With a passkey step pending, the same empty column is no longer an error. The quote inside the
  // token checks that it is escaped as JSON before it is encoded for the link.
  runtime_->passkey = parlo_service::PasskeyState{"tok\"en", "awaiting", "123456"};
  cfg_.PasskeyPublicURL = "https://gw.example";
  auto pk = call("GET", "/instance/qr", "tok-a").json().at("data");
  EXPECT_EQ(pk.at("qrcode"), "");
  EXPECT_EQ(pk.at("passkeyStage"), "awaiting");
  EXPECT_EQ(pk.at("passkeyCode"), "123456");
  // {"t":"tok\"en","b":"https://gw.example"} in unpadded URL-safe Base64.
  EXPECT_EQ(pk.at("passkeyOpenUrl"),
            "https://web.whatsapp.com/#wapk=eyJ0IjoidG9rXCJlbiIsImIiOiJodHRwczovL2d3LmV4YW1wbGUifQ");

  // A linked client starts a new instance and then reports the session.
  client->loggedIn = true;
  EXPECT_EQ(call("GET", "/instance/qr", "tok-a").body, err("session already logged in"));
  // The client is still linked, and the answer changes from the session's state to the start's
  // error. This shows that a start is tried first even then.
  runtime_->startError = parlo::util::Error("boom");
  EXPECT_EQ(call("GET", "/instance/qr", "tok-a").body, err("failed to start instance: boom"));
  // Without a client, pairing depends on a start as well and passes on its error in the same
  // words.
  registries_.removeClient(a.Id);
  EXPECT_EQ(call("POST", "/instance/pair", "tok-a", "{\"phone\":\"1\"}").body, err("failed to start instance: boom"));
}

// Runs reconnect, disconnect and logout first without a client and then with one, and checks what
// each leaves behind in the row and the registries.
TEST_F(InstanceApiTest, SessionOperations) {
  const Instance a = create("a", "tok-a");
  // No client, and the start brings none: every one of them reports no session.
  for (auto [method, path, status] : {std::tuple{"POST", "/instance/reconnect", 500L},
                                      {"POST", "/instance/disconnect", 500L},
                                      {"DELETE", "/instance/logout", 400L}}) {
    auto r = call(method, path, "tok-a");
    // The text is the same for all three, but the status is not: logout answers 400, the other two
    // 500.
    EXPECT_EQ(r.status, status) << path;
    EXPECT_EQ(r.body, err("no active session found")) << path;
  }
  auto client = std::make_shared<FakeClient>();
  registries_.setClient(a.Id, client);
  // A registered client is not enough for a reconnect; it must also be connected, otherwise the
  // request is refused.
  client->connected = false;
  EXPECT_EQ(call("POST", "/instance/reconnect", "tok-a").body, err("client disconnected"));
  client->connected = true;
  EXPECT_EQ(call("POST", "/instance/reconnect", "tok-a").body, "{\"message\":\"success\"}");
  auto calls = runtime_->recorded();
  EXPECT_EQ(calls.back(), "ReconnectClient " + a.Id);

  // Disconnect leaves the client task to the runtime's disconnect, not to the stop signal
  // (whose task publishes "LoggedOut" and starts again), and keeps the subscriptions.
  exec("UPDATE instances SET events = 'MESSAGE', webhook = 'kept'");
  auto stop = registries_.registerStopChannel(a.Id);
  std::atomic<bool> raised{false};
  // The listener learns whether the channel was closed or signalled, and raised records a signal
  // alone. It is atomic because the signal may come from another thread.
  const uint64_t listener = stop.listen([&](bool closed) { raised = !closed; });
  EXPECT_EQ(call("POST", "/instance/disconnect", "tok-a").body, "{\"message\":\"success\"}");
  EXPECT_EQ(runtime_->recorded().back(), "DisconnectClient " + a.Id);
  EXPECT_FALSE(raised);
  (void)stop.unlisten(listener);
  // Webhook and events survive, so a later connection can go on with the same subscriptions.
  EXPECT_EQ(one("SELECT events || '/' || webhook FROM instances")[0].as<std::string>(), "MESSAGE/kept");

  // Logout of a linked client: unlinked, recorded as not connected, registries forgotten.
  exec("UPDATE instances SET connected = true, disconnect_reason = 'kept'");
  EXPECT_EQ(call("DELETE", "/instance/logout", "tok-a").body, "{\"message\":\"success\"}");
  EXPECT_EQ(client->recorded().back(), "Logout");
  EXPECT_EQ(registries_.client(a.Id), nullptr);
  EXPECT_FALSE(registries_.stopChannel(a.Id));
  EXPECT_EQ(one("SELECT connected::text || '/' || disconnect_reason FROM instances")[0].as<std::string>(),
            "false/kept");

  // Logout of a connected but unlinked client only disconnects it.
  auto fresh = std::make_shared<FakeClient>();
  fresh->loggedIn = false;
  registries_.setClient(a.Id, fresh);
  EXPECT_EQ(call("DELETE", "/instance/logout", "tok-a").body, "{\"message\":\"success\"}");
  // The whole record is compared: a "Logout" would be an error here, since there is no linked
  // account to unlink.
  EXPECT_EQ(fresh->recorded(), std::vector<std::string>{"Disconnect"});
}

// A forced reconnect is refused while the client is logged in. Otherwise it drops the old client,
// records the given number and starts the instance anew.
TEST_F(InstanceApiTest, ForceReconnect) {
  const Instance a = create("a", "tok-a");
  const std::string path = "/instance/forcereconnect/" + a.Id;
  EXPECT_EQ(call("POST", path, kAdminKey, "{}").body, err("number is required"));
  auto client = std::make_shared<FakeClient>();
  registries_.setClient(a.Id, client);
  EXPECT_EQ(call("POST", path, kAdminKey, "{\"number\":\"5511\"}").body, err("client already connected"));

  client->loggedIn = false;
  exec("UPDATE instances SET events = 'MESSAGE,CALL'");
  // The old client goes; the runtime's new task has no client after 2 seconds.
  EXPECT_EQ(call("POST", path, kAdminKey, "{\"number\":\"5511\"}").body, err("failed to connect"));
  EXPECT_EQ(client->recorded(), std::vector<std::string>{"Disconnect"});
  // The start did happen although the answer is an error; what failed was the check for a client
  // afterwards.
  ASSERT_EQ(runtime_->started.size(), 1u);
  // The stored "MESSAGE,CALL" is split at the comma again, so the new task gets the subscriptions
  // from before.
  EXPECT_EQ(runtime_->started[0].Subscriptions, (std::vector<std::string>{"MESSAGE", "CALL"}));
  EXPECT_TRUE(registries_.stopChannel(a.Id));
  auto calls = runtime_->recorded();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "ForceUpdateJid " + a.Id + " 5511"), calls.end());
  EXPECT_EQ(sleeps().back(), std::chrono::seconds(2));
}

// Two requests changing different fields of one instance at once keep both changes.
TEST_F(InstanceApiTest, ConcurrentUpdatesLoseNothing) {
  const Instance a = create("a", "tok-a");
  // With the instance reported as running, connect stores and reloads its settings without
  // starting a client, so the rounds are about the row alone.
  runtime_->running = true;
  // Repeating raises the chance that the requests really overlap. The values change with the
  // round, so a lost update shows up as the value of the round before.
  for (int round = 0; round < 10; ++round) {
    const std::string hook = "http://hook/" + std::to_string(round);
    const std::string port = std::to_string(1000 + round);
    std::thread connect([&] {
      EXPECT_EQ(call("POST", "/instance/connect", "tok-a", "{\"webhookUrl\":\"" + hook + "\"}").status, 200);
    });
    std::thread proxy([&] {
      EXPECT_EQ(call("POST", "/instance/proxy/" + a.Id, kAdminKey, "{\"host\":\"h\",\"port\":\"" + port + "\"}").status,
                200);
    });
    std::thread settings([&] {
      EXPECT_EQ(call("PUT", "/instance/" + a.Id + "/advanced-settings", "tok-a",
                     "{\"msgRejectCall\":\"" + std::to_string(round) + "\"}")
                    .status,
                200);
    });
    // The threads hold references to this round's hook, port and counter, so they must be joined
    // before the round ends. The joins also make sure that the row is read after all three
    // answers.
    connect.join();
    proxy.join();
    settings.join();
    auto row = one("SELECT webhook, proxy, msg_reject_call FROM instances");
    EXPECT_EQ(row[0].as<std::string>(), hook);
    // The proxy column is JSON text, so the port is searched for together with its key and quotes.
    EXPECT_NE(row[1].as<std::string>().find("\"port\":\"" + port + "\""), std::string::npos);
    EXPECT_EQ(row[2].as<std::string>(), std::to_string(round));
  }
}

TEST_F(InstanceApiTest, WithoutARuntime) {
  // Sets the server up again without a runtime. This comes before the instance is created, so all
  // requests of the test go to the new setup.
  build(false);
  const Instance a = create("a", "tok-a");
  auto r = call("POST", "/instance/connect", "tok-a", "{\"webhookUrl\":\"http://hook\"}");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, err("instance runtime is not available"));
  // As with a proxy that cannot be parsed, the settings are saved before the start is tried, and
  // they stay despite the 500.
  EXPECT_EQ(one("SELECT webhook FROM instances")[0].as<std::string>(), "http://hook");
  EXPECT_EQ(call("GET", "/instance/qr", "tok-a").body,
            err("failed to start instance: instance runtime is not available"));
  // Reconnect looks for a client and reports the missing session; it does not mention the runtime.
  EXPECT_EQ(call("POST", "/instance/reconnect", "tok-a").body, err("no active session found"));
  EXPECT_EQ(call("POST", "/instance/forcereconnect/" + a.Id, kAdminKey, "{\"number\":\"1\"}").body,
            err("instance runtime is not available"));
  // Settings, status and deletion work without a runtime, so an instance can still be managed and
  // removed.
  EXPECT_EQ(call("PUT", "/instance/" + a.Id + "/advanced-settings", "tok-a", "{\"rejectCall\":true}").status, 200);
  EXPECT_EQ(call("GET", "/instance/status", "tok-a").status, 200);
  EXPECT_EQ(call("DELETE", "/instance/delete/" + a.Id, kAdminKey).status, 200);
  // The fixture's recording runtime still exists but was not handed to the server, so any entry
  // would mean that a request had reached it by another way.
  EXPECT_TRUE(runtime_->recorded().empty());
}

}  // namespace
}  // namespace meridian::instance::testing
