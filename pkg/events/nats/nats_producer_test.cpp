/*
 * Exercises the NATS producer from outside: what subscribers receive, what the instance's log
 * holds and what Produce returns. The first two tests need a server, whose URL comes from the
 * environment, and return early without one. The last needs none, since it covers a producer that
 * has no connection. Between them they pin down that an unpublished event can still count as
 * success, and that only a failed publication is an error.
 */
#include "pkg/events/nats/nats_producer.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/instance_logs.h"
#include "testing/nats_subscriber.h"
#include "testing/service_env.h"

namespace meridian::events::nats {
namespace {

TEST(NatsProducer, PublishesOnInstanceAndGlobalSubjects) {
  auto url = testing::ServiceEnv::require("MERIDIAN_TEST_NATS_URL");
  if (!url) return;
  testing::InstanceLogs logs;
  auto producer = NewNatsProducer(*url, true, {"MESSAGE"}, logs.manager());
  ASSERT_TRUE(producer->connected());
  EXPECT_TRUE(producer->CreateGlobalQueues());

  // Both subscriptions exist before the first publication, because core NATS keeps nothing for
  // subscribers that arrive later. The wildcard matches exactly one more token, so it sees
  // "inst-n1.message" but not "receipt".
  testing::NatsSubscriber wildcard(*url, "inst-n1.*");
  testing::NatsSubscriber global(*url, "receipt");
  const std::string envelope = R"({"event":"Message","data":{"text":"a<b"},"instanceId":"inst-n1"})";

  struct Case {
    std::string subject, mode;
    bool published;
  };
  const Case cases[] = {
      {"inst-n1.message", "enabled", true},    {"inst-n1.receipt", "true", true},
      {"inst-n1.presence", "Enabled", false},  // switch texts are exact
      {"inst-n1.presence", "disabled", false}, {"inst-n1.qrcode", "enabled", true},
  };
  std::set<std::string> expected;
  for (const auto& c : cases) {
    // Success is required of the cases that publish nothing too: a mode that is switched off is
    // not a failure.
    ASSERT_TRUE(producer->Produce(c.subject, envelope, c.mode, "inst-n1")) << c.subject;
    if (c.published) expected.insert(c.subject);
  }
  std::set<std::string> got;
  // Three of the five cases publish (message, receipt and qrcode), so three messages are awaited.
  // Collecting them in a set leaves their arrival order out of the check.
  for (size_t i = 0; i < expected.size(); ++i) {
    auto [subject, body] = wildcard.next();
    EXPECT_EQ(body, envelope);
    got.insert(subject);
  }
  EXPECT_EQ(got, expected);
  // Nothing may be left over: a wrongly accepted "Enabled" or "disabled" would show up here as an
  // extra inst-n1.presence message.
  EXPECT_TRUE(wildcard.drained());

  ASSERT_TRUE(producer->Produce("receipt", envelope, "global", "inst-n1"));
  EXPECT_EQ(global.next(), std::make_pair(std::string("receipt"), envelope));
  // The global subject has no instance prefix, so the instance's wildcard must stay silent.
  EXPECT_TRUE(wildcard.drained());
  EXPECT_EQ(logs.count("inst-n1", "Message published successfully to subject: receipt"), 1u);
  EXPECT_EQ(logs.count("inst-n1", "Message published successfully to instance subject: inst-n1.message"), 1u);
  // Every call opens with its two lines, whatever its mode.
  EXPECT_EQ(logs.count("inst-n1", "[inst-n1] NATS Producer - Starting produce for subject: inst-n1.presence"), 2u);
  // Five table cases and one global call make six. The count has to come before the failing call
  // below, which would log a seventh.
  EXPECT_EQ(logs.count("inst-n1", "[inst-n1] NATS Producer - Global enabled: true"), 6u);

  // A subject the server cannot take is the publication's failure.
  auto bad = producer->Produce("", envelope, "enabled", "inst-n1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(logs.count("inst-n1", "Failed to publish message to instance subject"), 1u);
}

// The lines of one event, as its log file holds them: in this order, each whole on its own.
TEST(NatsProducer, AnEventsLinesKeepTheirOrder) {
  auto url = testing::ServiceEnv::require("MERIDIAN_TEST_NATS_URL");
  if (!url) return;
  testing::InstanceLogs logs;
  auto producer = NewNatsProducer(*url, false, {}, logs.manager());
  ASSERT_TRUE(producer->connected());
  struct Case {
    std::string id, subject, mode;
    bool succeeds;
    std::vector<std::string> lines;
  };
  // The third case has an empty subject, so its error line reads "subject : ", and the expected
  // text stops there because the reason after it comes from the client library. The fourth
  // succeeds with just the two opening lines, as its mode publishes nothing.
  const std::vector<Case> cases{
      {"inst-o1",
       "inst-o1.message",
       "enabled",
       true,
       {R"("level":"INFO","instance_id":"inst-o1","message":"[inst-o1] NATS Producer - Starting produce for subject: inst-o1.message"})",
        R"("level":"INFO","instance_id":"inst-o1","message":"[inst-o1] NATS Producer - Global enabled: false"})",
        R"("level":"INFO","instance_id":"inst-o1","message":"[inst-o1] Message published successfully to instance subject: inst-o1.message"})"}},
      {"inst-o2",
       "receipt",
       "global",
       true,
       {R"("message":"[inst-o2] NATS Producer - Starting produce for subject: receipt"})",
        R"("message":"[inst-o2] NATS Producer - Global enabled: false"})",
        R"("level":"INFO","instance_id":"inst-o2","message":"[inst-o2] Publishing to global subject: receipt"})",
        R"("message":"[inst-o2] Message published successfully to subject: receipt"})"}},
      {"inst-o3",
       "",
       "enabled",
       false,
       {R"("message":"[inst-o3] NATS Producer - Starting produce for subject: "})",
        R"("message":"[inst-o3] NATS Producer - Global enabled: false"})",
        R"("level":"ERROR","instance_id":"inst-o3","message":"[inst-o3] Failed to publish message to instance subject : )"}},
      {"inst-o4",
       "inst-o4.message",
       "disabled",
       true,
       {R"("message":"[inst-o4] NATS Producer - Starting produce for subject: inst-o4.message"})",
        R"("message":"[inst-o4] NATS Producer - Global enabled: false"})"}},
  };
  for (const Case& c : cases) {
    // A separate id per case gives each one its own log, so the text read back holds the lines of
    // a single Produce call.
    EXPECT_EQ(static_cast<bool>(producer->Produce(c.subject, "{}", c.mode, c.id)), c.succeeds) << c.id;
    std::istringstream in(logs.text(c.id));
    std::vector<std::string> got;
    for (std::string line; std::getline(in, line);) got.push_back(line);
    // Comparing the counts first catches surplus lines and keeps the index into c.lines within
    // range.
    ASSERT_EQ(got.size(), c.lines.size()) << c.id << ": " << logs.text(c.id);
    for (size_t i = 0; i < got.size(); ++i) {
      // rfind with position 0 tests for a prefix: the line must begin with its own timestamp,
      // which shows that lines written together are still separate records.
      EXPECT_EQ(got[i].rfind(R"({"timestamp":")", 0), 0u) << c.id << " line " << i;
      EXPECT_NE(got[i].find(c.lines[i]), std::string::npos) << c.id << " line " << i << ": " << got[i];
    }
  }
}

TEST(NatsProducer, WithoutConnectionNothingIsPublishedAndDeliveryGoesOn) {
  testing::InstanceLogs logs;
  // Not configured: no connection even when a server listens on the client's default
  // address. Configured but unreachable: the same, after one console line.
  for (std::string url : {"", "nats://127.0.0.1:1"}) {
    auto producer = NewNatsProducer(url, true, {}, logs.manager());
    EXPECT_FALSE(producer->connected()) << url;
    // Produce reports success without a connection, so an absent NATS server does not turn into a
    // delivery error for the caller.
    EXPECT_TRUE(producer->Produce("inst-n2.message", "{}", "enabled", "inst-n2")) << url;
  }
  // One warning from each of the two URLs, as both producers end up with the same null connection.
  EXPECT_EQ(logs.count("inst-n2", "[inst-n2] NATS connection is nil"), 2u);
}

}  // namespace
}  // namespace meridian::events::nats
