// A crash in the middle of a burst of sends: many linked instances send to each other, the
// binary is killed with SIGKILL while they do and started again with CONNECT_ON_STARTUP. No
// session may be lost (every instance still sends, and the accounts' phones decrypt what it
// sent before and after), and no message the binary acknowledged may be lost: each text the
// service took from one instance, which the instance it went to acknowledges by the time it is
// back, and each message posted at the webhook, has its row in the message store.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "testing/e2e/e2e_fixture.h"
#include "testing/half_closed.h"
#include "testing/private_postgres.h"

namespace meridian::testing::e2e {
namespace {

constexpr int kInstances = 20;
constexpr int kLinkingAtOnce = 4;
// Acknowledged sends before the kill: enough that every instance is sending when it comes.
constexpr int kSentBeforeKill = 3 * kInstances;

struct Sent {
  int to;
  std::string id;
};

// The device store is PostgreSQL (POSTGRES_AUTH_DB), as the fixture starts the binary, or the
// binary's SQLite file.
class CrashDurability : public MessageEvents {
 protected:
  void killDuringASendBurst();

  static std::string number(int i) { return "491" + std::to_string(10 + i) + std::to_string(::getpid() % 100000000); }
  static int next(int i) { return (i + 1) % kInstances; }

  // The instance sends a text to the account of another; the message id, empty when the
  // binary did not take it.
  std::string sendText(const Account& from, const Account& to, const std::string& body) {
    auto r = httpCall("POST", api("/send/text"), "tok-" + from.name,
                      json::serialize(json::object{{"number", to.number}, {"text", body}}));
    return r.status == 200 ? text(parsed(r.body), {"data", "Info", "ID"}) : std::string();
  }

  // The ids of the messages the account's phone received and decrypted.
  std::set<std::string> receivedByPhone(const Peer& peer, const Account& a) {
    std::set<std::string> ids;
    auto v = parsed(httpCall("GET", peer.control + "/accounts/" + a.number + "/received").body);
    if (v.is_array())
      for (const auto& m : v.get_array()) ids.insert(text(m, {"id"}));
    return ids;
  }

  // "<instance id>/<message id>" of every message an instance was posted as received.
  std::set<std::string> deliveredAtWebhook() {
    std::set<std::string> out;
    for (const auto& p : receiver_.waitFor(0)) {
      auto v = parsed(p.body);
      if (text(v, {"event"}) == "Message" && text(v, {"data", "Info", "IsFromMe"}) == "false")
        out.insert(text(v, {"instanceId"}) + "/" + text(v, {"data", "Info", "ID"}));
    }
    return out;
  }

  std::set<std::string> storedRows() {
    std::set<std::string> out;
    pqxx::connection c(mainDb_->dsn());
    pqxx::nontransaction tx(c);
    for (const auto& row : tx.exec("SELECT instance_id::text || '/' || message_id FROM messages"))
      out.insert(row[0].as<std::string>());
    return out;
  }
};

std::string missing(const std::set<std::string>& want, const std::set<std::string>& have) {
  std::string out;
  for (const auto& w : want)
    if (!have.contains(w)) out += w + " ";
  return out.empty() ? "none missing" : "missing: " + out;
}

void CrashDurability::killDuringASendBurst() {
  auto& peer = startPeer();
  startMeridian(peer);
  std::vector<Account> accounts(kInstances);
  // A few at a time: a loaded machine answers a scan late, and all at once could outwait it.
  for (int first = 0; first < kInstances; first += kLinkingAtOnce) {
    std::vector<std::thread> linking;
    for (int i = first; i < std::min(first + kLinkingAtOnce, kInstances); ++i)
      linking.emplace_back([&, i] { accounts[i] = link(peer, "crash-" + std::to_string(i), number(i)); });
    for (auto& t : linking) t.join();
  }
  for (const auto& a : accounts) ASSERT_FALSE(a.id.empty() || a.jid.empty()) << seen();

  // Every instance sends to the next one until the binary is gone.
  std::mutex mu;
  std::vector<std::vector<Sent>> sent(kInstances);
  std::atomic<int> acknowledged{0};
  std::atomic<bool> killed{false};
  std::vector<std::thread> senders;
  for (int i = 0; i < kInstances; ++i) {
    senders.emplace_back([&, i] {
      for (int k = 0;; ++k) {
        // A refused send (a busy device store on a loaded machine) promises nothing.
        if (const std::string id = sendText(accounts[i], accounts[next(i)], "burst " + std::to_string(k));
            !id.empty()) {
          std::lock_guard lk(mu);
          sent[i].push_back({next(i), id});
          ++acknowledged;
        }
        if (killed) return;
      }
    });
  }
  EXPECT_TRUE(eventually([&] { return acknowledged >= kSentBeforeKill; }, 120s, 2ms));
  killed = true;
  meridian_->signal(SIGKILL);
  EXPECT_EQ(meridian_->wait(), 128 + SIGKILL);
  for (auto& t : senders) t.join();

  startMeridian(peer, {{"CONNECT_ON_STARTUP", "true"}});
  for (const auto& a : accounts) ASSERT_TRUE(loggedIn(a.name, 60s)) << a.name;

  // What the service took before the kill: decrypted by the recipients' phones, and received
  // by the recipient instances, which acknowledge it by the time they are back.
  std::set<std::string> wantAtPhones[kInstances], wantStored;
  for (int i = 0; i < kInstances; ++i) {
    for (const auto& s : sent[i]) {
      wantAtPhones[s.to].insert(s.id);
      wantStored.insert(accounts[s.to].id + "/" + s.id);
    }
  }
  for (int j = 0; j < kInstances; ++j) {
    std::set<std::string> got;
    EXPECT_TRUE(eventually(
        [&] {
          got = receivedByPhone(peer, accounts[j]);
          return std::includes(got.begin(), got.end(), wantAtPhones[j].begin(), wantAtPhones[j].end());
        },
        30s, [&] { return accounts[j].name + "'s phone: " + missing(wantAtPhones[j], got); }, 50ms));
  }

  // Every session still works, both ways: each instance sends to the next, whose phone and
  // instance decrypt it, and each phone sends to the instance before it.
  const size_t from = mark();
  for (int i = 0; i < kInstances; ++i) {
    const Account& to = accounts[next(i)];
    const std::string id = sendText(accounts[i], to, "after the crash");
    ASSERT_FALSE(id.empty()) << accounts[i].name;
    EXPECT_TRUE(eventually([&] { return receivedByPhone(peer, to).contains(id); }, 30s, 50ms)) << to.name;
    EXPECT_TRUE(messageEvent(to.id, id, from)) << to.name << ": " << seen();
    const std::string back = send(peer, to, accounts[i], {{"text", "and back"}});
    EXPECT_TRUE(messageEvent(accounts[i].id, back, from)) << accounts[i].name << ": " << seen();
  }

  // Each of those texts, and each message posted at the webhook as received (before the kill or
  // after), is in the store.
  for (const auto& d : deliveredAtWebhook()) wantStored.insert(d);
  std::set<std::string> stored;
  EXPECT_TRUE(eventually(
      [&] {
        stored = storedRows();
        return std::includes(stored.begin(), stored.end(), wantStored.begin(), wantStored.end());
      },
      30s, [&] { return "in the store: " + missing(wantStored, stored); }, 50ms));
  for (const auto& a : accounts) EXPECT_FALSE(logHas(a.id, "Undecryptable message", 0s)) << a.name;
}

TEST_F(CrashDurability, KillDuringASendBurstLosesNoSessionAndNoAcknowledgedMessage) { killDuringASendBurst(); }

TEST_F(CrashDurability, KillDuringASendBurstWithTheSQLiteDeviceStore) {
  ASSERT_NO_FATAL_FAILURE(useSQLiteDeviceStore());
  killDuringASendBurst();
}

// A door in front of the webhook receiver. Open, it forwards every connection to the
// receiver. Shut, it forwards nothing more on the connections it has and accepts no new one:
// its backlog of one fills, and a new connection waits in the kernel's retries of its first
// packet. A post sent while it is shut reaches the receiver once it opens, if its sender is
// still there.
class Door {
 public:
  explicit Door(uint16_t to) : to_(to) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~Door() {
    {
      std::lock_guard lk(mu_);
      ending_ = true;
      open_ = true;
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : pumps_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(fd_);
  }
  Door(const Door&) = delete;
  Door& operator=(const Door&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hook"; }
  void shut() { set(false); }
  void open() { set(true); }

 private:
  void set(bool open) {
    {
      std::lock_guard lk(mu_);
      open_ = open;
    }
    cv_.notify_all();
  }
  // False once the door is being taken down.
  bool waitOpen() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return open_; });
    return !ending_;
  }
  void acceptLoop() {
    while (waitOpen()) {
      const int in = ::accept(fd_, nullptr, nullptr);
      if (in < 0) return;
      const int out = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(to_);
      (void)::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a);
      std::lock_guard lk(mu_);
      fds_.push_back(in);
      fds_.push_back(out);
      if (ending_) {
        ::shutdown(in, SHUT_RDWR);
        ::shutdown(out, SHUT_RDWR);
      }
      pumps_.emplace_back([this, in, out] { pump(in, out); });
      pumps_.emplace_back([this, in, out] { pump(out, in); });
    }
  }
  void pump(int from, int to) {
    char buf[16384];
    while (waitOpen()) {
      const ssize_t n = ::read(from, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t sent = 0; sent < n;) {
        const ssize_t w = ::write(to, buf + sent, static_cast<size_t>(n - sent));
        if (w <= 0) return;
        sent += w;
      }
    }
    ::shutdown(to, SHUT_WR);
  }

  const uint16_t to_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  bool ending_ = false;
  std::vector<int> fds_;
  std::vector<std::thread> pumps_;
};

// A clean stop in the middle of a burst: SIGINT (what Ctrl-C sends) while one instance sends
// to another from several callers at once, with posts to the webhook held up on their way.
// Every send the binary answered has its "SendMessage" event, and the instance it went to has
// its "Message" event: from before the stop, or, for what it had not acknowledged yet, from the
// start that follows.
class CleanStop : public CrashDurability {
 protected:
  // "<instance id>/<message id>" of every event of the name posted at the webhook.
  std::set<std::string> postedEvents(const std::string& name) {
    std::set<std::string> out;
    for (const auto& p : receiver_.waitFor(0)) {
      auto v = parsed(p.body);
      if (text(v, {"event"}) == name) out.insert(text(v, {"instanceId"}) + "/" + text(v, {"data", "Info", "ID"}));
    }
    return out;
  }
  uint16_t receiverPort() {
    const std::string url = receiver_.url();
    const size_t colon = url.rfind(':');
    return static_cast<uint16_t>(std::stoi(url.substr(colon + 1, url.find('/', colon) - colon - 1)));
  }
};

TEST_F(CleanStop, SigintDuringASendBurstLosesNoEventOfWhatWasAcknowledged) {
  auto& peer = startPeer();
  startMeridian(peer);
  const Account from = link(peer, "stop-from", number(0));
  const Account to = link(peer, "stop-to", number(1));
  ASSERT_FALSE(from.jid.empty() || to.jid.empty()) << seen();
  Door door(receiverPort());
  for (const auto& a : {from, to}) {
    auto r = httpCall("POST", api("/instance/connect"), "tok-" + a.name,
                      json::serialize(json::object{{"webhookUrl", door.url()}, {"subscribe", {"ALL"}}}));
    ASSERT_EQ(r.status, 200) << r.body;
  }

  std::mutex mu;
  std::vector<std::string> answered;
  auto count = [&] {
    std::lock_guard lk(mu);
    return answered.size();
  };
  std::vector<std::thread> callers;
  for (int t = 0; t < 12; ++t) {
    callers.emplace_back([&, t] {
      for (int k = 0;; ++k) {
        auto r = httpCall("POST", api("/send/text"), "tok-" + from.name,
                          json::serialize(json::object{
                              {"number", to.number}, {"text", "stop " + std::to_string(t) + "/" + std::to_string(k)}}));
        // No answer at all: the server has stopped listening.
        if (r.status == 0) return;
        if (r.status != 200) continue;
        std::lock_guard lk(mu);
        answered.push_back(text(parsed(r.body), {"data", "Info", "ID"}));
      }
    });
  }
  EXPECT_TRUE(eventually([&] { return count() >= 40; }, 120s, 2ms));
  // More events than the binary keeps connections to the receiver wait behind the door: some
  // need a connection of their own, which waits too. The door stays shut briefly: a connection
  // waiting behind it sends its first packet again 1, 3 and 7 seconds on, and the webhook's
  // connect gives up after 10.
  door.shut();
  const size_t shutAt = count();
  (void)eventually([&] { return count() >= shutAt + 40; }, 2s, 2ms);
  meridian_->signal(SIGINT);
  EXPECT_TRUE(
      eventually([&] { return meridian_->err().find("[SHUTDOWN] Server exited") != std::string::npos; }, 30s, 5ms));
  door.open();
  EXPECT_EQ(meridian_->wait(), 0) << meridian_->err();
  for (auto& t : callers) t.join();
  ASSERT_FALSE(answered.empty());

  startMeridian(peer, {{"CONNECT_ON_STARTUP", "true"}});
  ASSERT_TRUE(loggedIn(to.name, 60s)) << seen();
  std::set<std::string> wantSent, wantReceived;
  for (const auto& id : answered) {
    wantSent.insert(from.id + "/" + id);
    wantReceived.insert(to.id + "/" + id);
  }
  std::set<std::string> sent;
  EXPECT_TRUE(eventually(
      [&] {
        sent = postedEvents("SendMessage");
        return std::includes(sent.begin(), sent.end(), wantSent.begin(), wantSent.end());
      },
      30s, [&] { return "SendMessage of " + std::to_string(wantSent.size()) + " sends: " + missing(wantSent, sent); },
      100ms));
  std::set<std::string> received;
  EXPECT_TRUE(eventually(
      [&] {
        received = postedEvents("Message");
        return std::includes(received.begin(), received.end(), wantReceived.begin(), wantReceived.end());
      },
      60s,
      [&] {
        return "Message of " + std::to_string(wantReceived.size()) + " texts: " + missing(wantReceived, received);
      },
      100ms));
}

// Runs one statement on the database.
void execute(const std::string& dsn, const std::string& statement) {
  pqxx::connection c(dsn);
  pqxx::nontransaction tx(c);
  tx.exec(statement);
}

// A received message whose row the store refuses is not acknowledged: the service delivers it
// again on the instance's next connection, and it is stored and published then, once.
TEST_F(MessageEvents, AReceivedMessageWhoseRowIsRefusedStaysUnacknowledgedUntilStored) {
  auto& peer = startPeer();
  startMeridian(peer);
  const std::string base = std::to_string(10000000 + ::getpid() % 80000000);
  const Account a = link(peer, "unstored-a", "4917" + base);
  const Account b = link(peer, "unstored-b", "4916" + base);
  ASSERT_FALSE(a.id.empty() || b.id.empty());
  auto sql = [&](const std::string& statement) { execute(mainDb_->dsn(), statement); };
  sql("CREATE FUNCTION refuse_row() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RAISE EXCEPTION 'refused'; END$$");
  sql("CREATE TRIGGER refuse_rows BEFORE INSERT OR UPDATE ON messages FOR EACH ROW WHEN (NEW.instance_id = '" + a.id +
      "'::uuid) EXECUTE FUNCTION refuse_row()");

  const size_t from = mark();
  const std::string id = send(peer, b, a, {{"text", "keep me"}});
  ASSERT_TRUE(logHas(a.id, "Failed to persist message " + id));
  sql("DROP TRIGGER refuse_rows ON messages");
  auto reconnected = httpCall("POST", api("/instance/reconnect"), "tok-" + a.name);
  ASSERT_EQ(reconnected.status, 200) << reconnected.body;

  EXPECT_EQ(
      waitRow(mainDb_->dsn(), "SELECT status FROM messages WHERE message_id = $1 AND instance_id = '" + a.id + "'", id),
      "Received");
  ASSERT_TRUE(messageEvent(a.id, id, from)) << seen();
  int published = 0;
  for (const auto& p : receiver_.waitFor(0)) {
    auto v = parsed(p.body);
    published +=
        text(v, {"event"}) == "Message" && text(v, {"instanceId"}) == a.id && text(v, {"data", "Info", "ID"}) == id;
  }
  EXPECT_EQ(published, 1);
}

// Received messages the stores fail under. Texts that arrive while a store cannot take them
// are left unacknowledged, with no retry receipt to the sender: once the store answers again,
// the instance connects anew by itself, the service delivers them again, and each is stored
// and published once. A row refused for its data is refused every time: its message is not
// held back for it.
class StoreFailures : public MessageEvents {
 protected:
  // Two linked instances; b's phone sends to a. Numbers of the process's own.
  std::pair<Account, Account> linkTwo(const Peer& peer, const std::string& name, const std::string& digits) {
    const std::string base = std::to_string(10000000 + ::getpid() % 80000000);
    return {link(peer, name + "-a", "491" + digits + base), link(peer, name + "-b", "490" + digits + base)};
  }

  // What the binary logged: the library's lines go to its output, not to the instance logs.
  std::string binaryLog() { return meridian_->out(); }

  // How many "Message" events of the instance carry each id.
  std::map<std::string, int> published(const Account& a, const std::vector<std::string>& ids) {
    std::map<std::string, int> out;
    for (const auto& id : ids) out[id] = 0;
    for (const auto& p : receiver_.waitFor(0)) {
      auto v = parsed(p.body);
      if (text(v, {"event"}) != "Message" || text(v, {"instanceId"}) != a.id) continue;
      if (auto it = out.find(text(v, {"data", "Info", "ID"})); it != out.end()) ++it->second;
    }
    return out;
  }

  // b's phone sends `count` texts to a between down() and up(); each must reach a once.
  void textsDuringAnOutage(Peer& peer, const Account& a, const Account& b, int count, const std::function<void()>& down,
                           const std::function<void()>& up, const std::function<std::set<std::string>()>& storedIds) {
    // A session first, so that the texts during the outage are plain session messages.
    const size_t from = mark();
    const std::string first = send(peer, b, a, {{"text", "before"}});
    ASSERT_TRUE(messageEvent(a.id, first, from)) << seen();

    down();
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) ids.push_back(send(peer, b, a, {{"text", "during " + std::to_string(i)}}));
    // Each reached the instance and was held back, not taken for an undecryptable message.
    ASSERT_TRUE(eventually(
        [&] {
          const std::string log = binaryLog();
          return std::all_of(ids.begin(), ids.end(),
                             [&](const std::string& id) { return log.find("Leaving message " + id) != log.npos; });
        },
        120s, 100ms))
        << "see the binary's output in the kept folder";
    for (const auto& [id, n] : published(a, ids)) EXPECT_EQ(n, 0) << id;
    up();

    std::map<std::string, int> seenIds;
    EXPECT_TRUE(eventually(
        [&] {
          seenIds = published(a, ids);
          return std::all_of(seenIds.begin(), seenIds.end(), [](const auto& e) { return e.second >= 1; });
        },
        120s, 100ms));
    for (const auto& [id, n] : seenIds) EXPECT_EQ(n, 1) << id;
    const auto stored = storedIds();
    for (const auto& id : ids) EXPECT_TRUE(stored.contains(id)) << id;
    const std::string log = binaryLog();
    EXPECT_EQ(log.find("Error decrypting message"), log.npos);
    EXPECT_EQ(log.find("retry receipt"), log.npos);
  }
};

TEST_F(StoreFailures, TextsSentWhileThePostgreSQLServerIsDownArriveOnceWhenItIsBack) {
  // Both stores on a server of the test's own, which it stops and starts.
  PrivatePostgres pg;
  ASSERT_TRUE(pg.ready()) << pg.dir();
  const std::string mainDsn = pg.createDatabase("meridian_main");
  const std::string authDsn = pg.createDatabase("meridian_auth");
  auto& peer = startPeer();
  startMeridian(peer, {{"POSTGRES_USERS_DB", mainDsn}, {"POSTGRES_AUTH_DB", authDsn}});
  const auto [a, b] = linkTwo(peer, "outage", "5");
  ASSERT_FALSE(a.id.empty() || b.id.empty());
  textsDuringAnOutage(
      peer, a, b, 10, [&] { ASSERT_TRUE(pg.stop()); }, [&] { ASSERT_TRUE(pg.start()); },
      [&] {
        std::set<std::string> ids;
        pqxx::connection c(mainDsn);
        pqxx::nontransaction tx(c);
        for (const auto& row : tx.exec_params("SELECT message_id FROM messages WHERE instance_id = $1::uuid", a.id))
          ids.insert(row[0].as<std::string>());
        return ids;
      });
}

// After a restart of the server, the pooled connections it ended are closed when next found,
// none left half-open, and the requests that meet them are answered as if nothing happened.
TEST_F(StoreFailures, RequestsAfterAPostgreSQLRestartAreAnsweredAndEndedConnectionsClosed) {
  PrivatePostgres pg;
  ASSERT_TRUE(pg.ready()) << pg.dir();
  auto& peer = startPeer();
  startMeridian(peer, {{"POSTGRES_USERS_DB", pg.createDatabase("meridian_main")},
                       {"POSTGRES_AUTH_DB", pg.createDatabase("meridian_auth")}});
  const auto [a, b] = linkTwo(peer, "restart", "7");
  ASSERT_FALSE(a.id.empty() || b.id.empty());
  // Several connections of both stores sit idle in their pools.
  std::vector<std::thread> warm;
  for (int i = 0; i < 4; ++i)
    warm.emplace_back([&] {
      (void)httpCall("GET", api("/user/contacts"), "tok-" + a.name);
      (void)httpCall("GET", api("/instance/status"), "tok-" + a.name);
    });
  for (auto& t : warm) t.join();

  ASSERT_TRUE(pg.stop());
  ASSERT_TRUE(pg.start());
  for (int i = 0; i < 4; ++i) {
    for (const char* path : {"/user/contacts", "/instance/status"}) {
      auto r = httpCall("GET", api(path), "tok-" + a.name);
      EXPECT_EQ(r.status, 200) << path << " " << r.body;
      EXPECT_EQ(r.body.find("postgres"), std::string::npos) << path << " " << r.body;
    }
  }
  // Those no request met go within a few seconds as well.
  EXPECT_TRUE(eventually([&] { return halfClosedConnections(pg.port(), PortSide::Remote) == 0; }, 20s, 50ms))
      << halfClosedConnections(pg.port(), PortSide::Remote);
}

TEST_F(StoreFailures, TextsSentWhileTheSQLiteStoreIsLockedArriveOnceWhenItIsFree) {
  ASSERT_NO_FATAL_FAILURE(useSQLiteDeviceStore());
  auto& peer = startPeer();
  startMeridian(peer);
  const auto [a, b] = linkTwo(peer, "locked", "3");
  ASSERT_FALSE(a.id.empty() || b.id.empty());
  // Another program holds the file's write lock, as a backup or a stuck tool would: the
  // store reads, and every write fails once its busy timeout has passed.
  std::unique_ptr<ChildProcess> holder;
  textsDuringAnOutage(
      peer, a, b, 3,
      [&] {
        holder = std::make_unique<ChildProcess>(
            "/usr/bin/python3",
            std::vector<std::string>{"-c",
                                     "import sqlite3, sys, time\n"
                                     "c = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=60)\n"
                                     "c.execute('BEGIN IMMEDIATE')\n"
                                     "print('locked', flush=True)\n"
                                     "time.sleep(3600)\n",
                                     (dir_ / "dbdata" / "main.db").string()},
            ChildProcess::Env{}, dir_, "lock-holder");
        ASSERT_EQ(holder->firstLine(60s), "locked") << holder->err();
      },
      [&] { holder.reset(); },
      [&] {
        std::set<std::string> ids;
        pqxx::connection c(mainDb_->dsn());
        pqxx::nontransaction tx(c);
        for (const auto& row : tx.exec_params("SELECT message_id FROM messages WHERE instance_id = $1::uuid", a.id))
          ids.insert(row[0].as<std::string>());
        return ids;
      });
}

// A row the database refuses for its data would be refused on every delivery: the message is
// published and acknowledged all the same. U+0000, which jsonb refuses even escaped, is stored
// as U+FFFD; a refusal of another kind of data (a constraint) leaves the message without its row.
TEST_F(StoreFailures, AReceivedMessageWhoseRowCannotBeStoredIsStillPublishedOnce) {
  auto& peer = startPeer();
  startMeridian(peer);
  const auto [a, b] = linkTwo(peer, "unstorable", "1");
  ASSERT_FALSE(a.id.empty() || b.id.empty());
  auto sql = [&](const std::string& statement) { execute(mainDb_->dsn(), statement); };
  const json::object adReply{
      {"extendedTextMessage",
       {{"text", "see the ad"}, {"contextInfo", {{"externalAdReply", {{"title", std::string("ad\0title", 8)}}}}}}}};

  size_t from = mark();
  const std::string nul = send(peer, b, a, {{"message", adReply}});
  auto got = messageEvent(a.id, nul, from);
  ASSERT_TRUE(got) << seen();
  EXPECT_EQ(text(*got, {"data", "referral", "title"}), std::string("ad\0title", 8));
  EXPECT_EQ(
      waitRow(mainDb_->dsn(),
              "SELECT referral->>'title' FROM messages WHERE message_id = $1 AND instance_id = '" + a.id + "'", nul),
      "ad\xEF\xBF\xBDtitle");

  sql("CREATE FUNCTION refuse_data() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RAISE EXCEPTION 'no such row' USING "
      "ERRCODE = '23514'; END$$");
  sql("CREATE TRIGGER refuse_data BEFORE INSERT OR UPDATE ON messages FOR EACH ROW WHEN (NEW.instance_id = '" + a.id +
      "'::uuid) EXECUTE FUNCTION refuse_data()");
  from = mark();
  const std::string refused = send(peer, b, a, {{"text", "refused for good"}});
  ASSERT_TRUE(messageEvent(a.id, refused, from)) << seen();
  EXPECT_TRUE(logHas(a.id, "Message " + refused + " is published without its row"));
  EXPECT_FALSE(logHas(a.id, "Leaving message " + refused, 0s));

  // Both were acknowledged: a new connection brings neither again.
  from = mark();
  auto reconnected = httpCall("POST", api("/instance/reconnect"), "tok-" + a.name);
  ASSERT_EQ(reconnected.status, 200) << reconnected.body;
  // Sent meanwhile, it waits at the service behind whatever it would deliver again.
  const std::string after = send(peer, b, a, {{"text", "after"}});
  ASSERT_TRUE(messageEvent(a.id, after, from)) << seen();
  const auto counts = [&] {
    std::map<std::string, int> n;
    for (const auto& p : receiver_.waitFor(0)) {
      auto v = parsed(p.body);
      if (text(v, {"event"}) == "Message" && text(v, {"instanceId"}) == a.id) ++n[text(v, {"data", "Info", "ID"})];
    }
    return n;
  }();
  EXPECT_EQ(counts.count(nul) ? counts.at(nul) : 0, 1);
  EXPECT_EQ(counts.count(refused) ? counts.at(refused) : 0, 1);
}

}  // namespace
}  // namespace meridian::testing::e2e
