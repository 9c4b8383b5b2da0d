/*
 * Tests the connection check, the library-client lookup built on it, and the address parsing. The
 * fixture wires a real client registry and log manager to a recording runtime and a skipping
 * clock, so a test can see which starts and waits were requested without sleeping. Tests register
 * a client or prepare the one a start will produce, run the check, then compare the result with
 * what was recorded. The parsing tests need none of this and stand apart from the fixture.
 */
#include "pkg/feature/client_check.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "parlo/client.h"
#include "parlo/store/sqlstore/container.h"
#include "pkg/config/config.h"
#include "testing/instance/instance_fixture.h"
#include "testing/skipping_clock.h"

namespace meridian::feature {
namespace {

using instance::testing::FakeClient;
using instance::testing::RecordingRuntime;
using namespace std::chrono_literals;

// Holds what Services refers to, so the members outlive each bundle a test passes in. registries_
// must stay declared before runtime_, which is constructed from it, and loggers_ exists only
// between SetUp and TearDown.
class ClientCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's log
    // folders.
    logDir_ = std::filesystem::temp_directory_path() / ("meridian_feature_check_" + std::to_string(::getpid()));
    cfg_.LogDirectory = logDir_.string();
    loggers_ = logger::NewLoggerManager(cfg_);
  }
  void TearDown() override {
    // The log manager is destroyed before its folder is deleted. The error_code overload keeps a
    // failed removal from throwing out of the teardown.
    loggers_.reset();
    std::error_code ec;
    std::filesystem::remove_all(logDir_, ec);
  }
  // Passing clock_ replaces the real clock that Services would otherwise default to.
  Services services() { return Services{registries_, runtime_, *loggers_, clock_}; }

  static constexpr const char* kId = "6f1c1d0e-0000-4000-8000-0000000000c1";
  std::filesystem::path logDir_;
  config::Config cfg_;
  std::unique_ptr<logger::LoggerManager> loggers_;
  parlo_service::Registries registries_;
  RecordingRuntime runtime_{registries_};
  meridian::testing::SkippingClock clock_;
};

// Empty records for both the runtime and the clock show that a connected client is found by lookup
// alone.
TEST_F(ClientCheck, AConnectedClientIsReturnedWithoutAStartOrAWait) {
  auto client = std::make_shared<FakeClient>();
  registries_.setClient(kId, client);
  auto got = ensureClientConnected(services(), kId);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->get(), client.get());
  EXPECT_TRUE(runtime_.recorded().empty());
  EXPECT_TRUE(clock_.waits().empty());
}

// A registered entry blocks the start path even when it is disconnected. The last two checks show
// that no call was recorded on the client and that the registry still holds the same object.
TEST_F(ClientCheck, ARegisteredDisconnectedClientFailsAtOnceAndIsLeftAlone) {
  auto client = std::make_shared<FakeClient>();
  client->connected = false;
  registries_.setClient(kId, client);
  auto got = ensureClientConnected(services(), kId);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrClientDisconnected));
  EXPECT_EQ(got.error().message(), "client disconnected");
  EXPECT_TRUE(runtime_.recorded().empty());
  EXPECT_TRUE(clock_.waits().empty());
  EXPECT_TRUE(client->recorded().empty());
  EXPECT_EQ(registries_.client(kId).get(), client.get());
}

// Runs the path without a registered client through its outcomes: a failed start returns before
// the wait, while a start that succeeds is followed by one wait and a second lookup.
TEST_F(ClientCheck, WithoutAClientTheInstanceIsStartedAndCheckedTwoSecondsLater) {
  struct Case {
    const char* why;
    bool startFails;
    bool otherOwner;  // the start refused another process's instance
    bool registers;
    bool connectsInTime;
    bool ok;
    bool waits;
  };
  const Case cases[] = {
      {"the started client is registered and connected", false, false, true, true, true, true},
      {"the started client is registered but still connecting", false, false, true, false, false, true},
      {"the start made no client within the wait", false, false, false, false, false, true},
      {"the start itself failed: its error is not passed on", true, false, false, false, false, false},
      {"the instance is another process's: the caller is told whose", true, true, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The cases share one fixture, so the client and start settings left by the previous case must
    // be cleared; otherwise the lookup would find the old client and no start would happen.
    registries_.removeClient(kId);
    runtime_.startError.reset();
    runtime_.clientOnStart.reset();
    if (c.startFails) runtime_.startError = parlo::util::Error("instance record not found");
    // Replaces the plain error set just above, so this case fails with the one code that is passed
    // on to the caller.
    if (c.otherOwner)
      runtime_.startError = parlo::util::Error(instance::ErrOtherProcessInstance, "instance x belongs to \"b\"");
    if (c.registers) {
      runtime_.clientOnStart = std::make_shared<FakeClient>();
      runtime_.clientOnStart->connected = c.connectsInTime;
    }
    // The records grow across cases, so each case compares against the counts taken before its own
    // call.
    const size_t waitsBefore = clock_.waits().size();
    const size_t startsBefore = runtime_.recorded().size();
    auto got = ensureClientConnected(services(), kId);
    EXPECT_EQ(runtime_.recorded().size(), startsBefore + 1);
    EXPECT_EQ(runtime_.recorded().back(), std::string("StartInstance ") + kId);
    EXPECT_EQ(bool(got), c.ok);
    // Another process's ownership keeps its code and message. Other failures, including "instance
    // record not found", come out as ErrNoActiveSession.
    if (!got && c.otherOwner) {
      EXPECT_TRUE(got.error().is(instance::ErrOtherProcessInstance));
      EXPECT_EQ(got.error().message(), "instance x belongs to \"b\"");
    } else if (!got) {
      EXPECT_TRUE(got.error().is(ErrNoActiveSession));
      EXPECT_EQ(got.error().message(), "no active session found");
    }
    auto waits = clock_.waits();
    if (c.waits) {
      ASSERT_EQ(waits.size(), waitsBefore + 1);
      EXPECT_EQ(waits.back(), 2000ms);
    } else {
      EXPECT_EQ(waits.size(), waitsBefore);
    }
  }
}

// FakeClient passes the connection check but supplies no library client, so the failure comes from
// the second step.
TEST_F(ClientCheck, AClientWithoutALibraryClientCannotServeFeatures) {
  registries_.setClient(kId, std::make_shared<FakeClient>());
  auto got = connectedLibraryClient(services(), kId);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrNoLibraryClient));
}

// A registered client with a library client behind it, over an unconnected one.
struct LibraryBackedClient : FakeClient {
  std::shared_ptr<parlo::Client> library;
  std::shared_ptr<parlo::Client> Library() const override { return library; }
};

// The opening of every feature operation: the operation runs on the library client behind the
// connected one, its result is the answer; otherwise it does not run and the check's error is.
TEST_F(ClientCheck, AnOperationRunsOnlyOnTheConnectedLibraryClient) {
  // mkdtemp writes the generated name over the X characters, so this must be a writable array and
  // not a pointer to a literal.
  char dir[] = "/tmp/meridian-feature-op-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  auto container = parlo::store::sqlstore::Container::New({}, "sqlite3", std::string("file:") + dir + "/store.db");
  ASSERT_TRUE(container) << container.error().message();
  parlo::Client::Environment env;
  env.Service.WebSocketURL = "wss://127.0.0.1:9/ws/chat";
  env.Clock = &clock_;
  auto library = parlo::Client::NewClient((*container)->NewDevice(), nullptr, env);

  struct Case {
    const char* why;
    bool connected;
    bool withLibrary;
    // Points at the expected error code, so one field selects both the branch and the code to
    // compare.
    const parlo::util::ErrorCode* refusal;  // null: the operation runs
  } cases[] = {
      {"connected, with a library client", true, true, nullptr},
      {"registered but disconnected", false, true, &ErrClientDisconnected},
      {"connected, but no library client behind it", true, false, &ErrNoLibraryClient},
  };
  for (const Case& c : cases) {
    auto client = std::make_shared<LibraryBackedClient>();
    client->connected = c.connected;
    if (c.withLibrary) client->library = library;
    registries_.setClient(kId, client);
    // Counting the runs separates an operation that was never called from one whose result was
    // lost.
    int runs = 0;
    auto got = onLibraryClient(services(), kId, [&](parlo::Client& on) -> parlo::util::Result<std::string> {
      ++runs;
      // Comparing addresses proves that the operation receives the registered library client
      // itself; a different one would turn the result into an error.
      if (&on != library.get()) return parlo::util::fail(parlo::util::Error("another client"));
      return std::string("done");
    });
    if (c.refusal == nullptr) {
      ASSERT_TRUE(got) << c.why << ": " << got.error().message();
      EXPECT_EQ(*got, "done") << c.why;
      EXPECT_EQ(runs, 1) << c.why;
    } else {
      ASSERT_FALSE(got) << c.why;
      EXPECT_TRUE(got.error().is(*c.refusal)) << c.why << ": " << got.error().message();
      EXPECT_EQ(runs, 0) << c.why;
    }
  }
  // The registry entry and the local pointer are released before the container closes, because the
  // client was built on a device from that store.
  registries_.removeClient(kId);
  library.reset();
  (void)(*container)->Close();  // the folder goes next: a failed close leaves nothing to keep
  std::filesystem::remove_all(dir);
}

// Takes the longest logged path: no client, a successful start, the wait, then a client that is
// registered but not connected.
TEST_F(ClientCheck, EveryStepIsLoggedToTheInstanceLog) {
  runtime_.clientOnStart = std::make_shared<FakeClient>();
  runtime_.clientOnStart->connected = false;
  ASSERT_FALSE(ensureClientConnected(services(), kId));
  // Destroying the manager before reading lets the files be read after logging has ended.
  // TearDown's later reset then acts on a null pointer, which is harmless.
  loggers_.reset();
  std::string all;
  for (const auto& f : std::filesystem::recursive_directory_iterator(logDir_)) {
    if (!f.is_regular_file()) continue;
    std::ifstream in(f.path());
    // The files are joined into one text, so the checks depend neither on file names nor on the
    // order of the lines.
    all += std::string(std::istreambuf_iterator<char>(in), {});
  }
  for (const char* line :
       {"Checking client connection status - Client exists: false", "No client found, attempting to start new instance",
        "Instance started, waiting 2 seconds...", "Checking new client - Exists: true, Connected: false",
        "New client validation failed - Exists: true, Connected: false"}) {
    // Each message must directly follow the instance id in brackets, which ties the line to this
    // instance.
    EXPECT_NE(all.find(std::string("[") + kId + "] " + line), std::string::npos) << line << "\n" << all;
  }
}

}  // namespace
}  // namespace meridian::feature

namespace meridian::feature {
namespace {

// Covers formatted numbers, complete addresses and unusable text. For example, "+49 (151)
// 23456789" loses its punctuation and its "+", and gains the user server.
TEST(FeatureParseJID, PhoneNumbersBecomeAddressesWithoutThePlus) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: not usable
  };
  const Case cases[] = {
      {"4915123456789", "4915123456789@s.whatsapp.net"},
      {"+49 (151) 23456789", "4915123456789@s.whatsapp.net"},
      {"+4915123456789@s.whatsapp.net", "4915123456789@s.whatsapp.net"},  // as the validation step writes it
      {"123456789012345678@g.us", "123456789012345678@g.us"},             // groups keep their id
      {"1234567@lid", "1234567@lid"},                                     // LID users have no "+"
      {"status@broadcast", "status@broadcast"},
      {"abc", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto [jid, valid] = ParseJID(c.in);
    EXPECT_EQ(valid, c.want != nullptr) << c.in;
    // For unusable text only the flag is checked; the address returned with it is left
    // unspecified.
    if (c.want != nullptr) {
      EXPECT_EQ(jid.String(), c.want) << c.in;
    }
  }
}

}  // namespace
}  // namespace meridian::feature
