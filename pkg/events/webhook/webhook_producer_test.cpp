#include "pkg/events/webhook/webhook_producer.h"

#include <gtest/gtest.h>

#include <thread>

#include "parlo/util/fake_clock.h"
#include "testing/eventually.h"
#include "testing/instance_logs.h"
#include "testing/raw_http_receiver.h"
#include "testing/webhook_receiver.h"

namespace meridian::events::webhook {
namespace {

using namespace std::chrono_literals;

const std::string kEnvelope = R"({"event":"Message","data":{"Info":{"Chat":"1@s.whatsapp.net"}},"instanceId":"w1"})";

// Moves the fake clock past each wait between attempts, once the posting task is waiting.
void passRetryWaits(parlo::util::FakeClock& clock, int waits) {
  for (int i = 0; i < waits; ++i) {
    ASSERT_TRUE(clock.waitForTimers(1));
    clock.advance(30s);
  }
}

TEST(WebhookProducer, ReceiverThatFailsTwiceGetsTheEventOnTheThirdAttempt) {
  testing::WebhookReceiver receiver({500, 503});
  testing::InstanceLogs logs;
  parlo::util::FakeClock clock;
  WebhookProducer producer("", logs.manager(), clock);

  ASSERT_TRUE(producer.Produce("w1.message", kEnvelope, receiver.url(), "w1"));
  passRetryWaits(clock, 2);
  producer.waitIdle();

  auto posts = receiver.waitFor(3);
  ASSERT_EQ(posts.size(), 3u);
  for (const auto& p : posts) {
    EXPECT_EQ(p.body, kEnvelope);
    EXPECT_EQ(p.contentType, "application/json");
  }
  EXPECT_EQ(logs.count("w1", "webhook failed - url: " + receiver.url() +
                                 ", attempt: 1, error: received non-2xx "
                                 "response: 500 Internal Server Error"),
            1u);
  EXPECT_EQ(logs.count("w1", "attempt: 2, error: received non-2xx response: 503 Service Unavailable"), 1u);
  EXPECT_EQ(logs.count("w1", "webhook sent successfully - url: " + receiver.url() + ", status: 200, response: thanks"),
            1u);
  EXPECT_EQ(logs.count("w1", "after maximum retries"), 0u);
}

// Every attempt reads the caller's text: the posts waiting for their retries hold it, not a
// copy of their own, and let go of it once they are over.
TEST(WebhookProducer, RetriesHoldTheSharedTextNotACopy) {
  testing::WebhookReceiver receiver({500, 503});
  testing::InstanceLogs logs;
  parlo::util::FakeClock clock;
  WebhookProducer producer(receiver.url("/other"), logs.manager(), clock);
  auto text = std::make_shared<const std::string>(kEnvelope);

  ASSERT_TRUE(producer.ProduceShared("w1.message", text, receiver.url(), "w1"));
  ASSERT_TRUE(clock.waitForTimers(2));  // both posts failed once and wait to try again
  EXPECT_GE(text.use_count(), 3);
  clock.advance(30s);
  producer.waitIdle();
  auto posts = receiver.waitFor(4);
  ASSERT_EQ(posts.size(), 4u);
  for (const auto& p : posts) EXPECT_EQ(p.body, kEnvelope);
  // The last attempt's task lets go of its share just after it reports itself finished.
  EXPECT_TRUE(testing::eventually([&] { return text.use_count() == 1; }, 10s)) << text.use_count();
}

TEST(WebhookProducer, GivesUpAfterFiveFailuresEachFollowedByAWait) {
  testing::WebhookReceiver receiver({500, 500, 500, 500, 500, 500});
  testing::InstanceLogs logs;
  parlo::util::FakeClock clock;
  WebhookProducer producer("", logs.manager(), clock);

  ASSERT_TRUE(producer.Produce("w1.message", kEnvelope, receiver.url(), "w1"));
  passRetryWaits(clock, 4);
  // The fifth failure is followed by its wait too; the final line comes after it.
  ASSERT_TRUE(clock.waitForTimers(1));
  EXPECT_EQ(receiver.count(), 5u);
  EXPECT_EQ(logs.count("w1", "after maximum retries"), 0u);
  clock.advance(30s);
  producer.waitIdle();
  EXPECT_EQ(receiver.count(), 5u);
  EXPECT_EQ(logs.count("w1", "webhook failed - url"), 5u);
  EXPECT_EQ(logs.count("w1", "[w1] webhook failed after maximum retries - url: " + receiver.url()), 1u);
}

TEST(WebhookProducer, TargetsPerQueueNameAndUrls) {
  testing::WebhookReceiver receiver;
  testing::InstanceLogs logs;
  struct Case {
    std::string name, globalPath, instancePath, queue;
    std::vector<std::string> paths;  // posts expected, by path
  };
  const std::vector<Case> cases = {
      {"both URLs", "/hook", "/other", "w1.message", {"/hook", "/other"}},
      {"same URL twice", "/hook", "/hook", "w1.message", {"/hook", "/hook"}},
      {"instance URL only", "", "/other", "w1.message", {"/other"}},
      {"global URL only", "/hook", "", "w1.message", {"/hook"}},
      {"no URL", "", "", "w1.message", {}},
      {"queue without a dot", "/hook", "/other", "sendstatus", {}},
  };
  size_t total = 0;
  for (const auto& c : cases) {
    {
      WebhookProducer producer(c.globalPath.empty() ? "" : receiver.url(c.globalPath), logs.manager());
      EXPECT_TRUE(producer.CreateGlobalQueues());
      ASSERT_TRUE(
          producer.Produce(c.queue, kEnvelope, c.instancePath.empty() ? "" : receiver.url(c.instancePath), "w1"))
          << c.name;
      producer.waitIdle();
    }
    auto posts = receiver.waitFor(total + c.paths.size());
    ASSERT_EQ(posts.size(), total + c.paths.size()) << c.name;
    std::vector<std::string> paths;
    for (size_t i = total; i < posts.size(); ++i) paths.push_back(posts[i].path);
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, c.paths) << c.name;
    total = posts.size();
  }
}

TEST(WebhookProducer, AttemptOutcomes) {
  testing::InstanceLogs logs;
  WebhookProducer producer("", logs.manager());
  {
    testing::WebhookReceiver receiver({204});
    auto r = producer.sendWebhook(receiver.url(), kEnvelope, "w1");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 204);
    EXPECT_EQ(r->body, "");
  }
  // Only http and https are fetched; a refused connection and a malformed URL are failures.
  for (std::string url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "http://127.0.0.1:1/hook", "not a url"}) {
    EXPECT_FALSE(producer.sendWebhook(url, kEnvelope, "w1")) << url;
  }
}

// Events of many instances to one receiver reuse its connections; a receiver that closes
// every connection after one request (announced or not, or on the next request unanswered)
// still gets every event once, without a retry wait.
TEST(WebhookProducer, EveryEventArrivesWhateverTheReceiverDoesWithConnections) {
  using testing::RawHttpReceiver;
  for (auto ending : {RawHttpReceiver::Ending::Never, RawHttpReceiver::Ending::AfterEachAnswer,
                      RawHttpReceiver::Ending::AnnouncedClose, RawHttpReceiver::Ending::DropSecondRequest}) {
    SCOPED_TRACE(static_cast<int>(ending));
    RawHttpReceiver receiver(ending);
    testing::InstanceLogs logs;
    parlo::util::FakeClock clock;
    WebhookProducer producer("", logs.manager(), clock);
    std::vector<std::string> sent;
    for (int i = 0; i < 30; ++i) {
      std::string event = R"({"event":"Message","n":)" + std::to_string(i) + "}";
      ASSERT_TRUE(producer.Produce("w1.message", event, receiver.url(), "w1"));
      sent.push_back(event);
      // One at a time, so a closed connection is the next post's to find.
      producer.waitIdle();
    }
    producer.waitIdle();
    auto got = receiver.bodies();
    std::sort(got.begin(), got.end());
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(got, sent);
    EXPECT_EQ(logs.count("w1", "webhook failed"), 0u);
    if (ending == RawHttpReceiver::Ending::Never) {
      EXPECT_EQ(receiver.connections(), 1u);
    }
  }
}

// Posts of several instances to two URLs without waiting for one another: each event
// reaches each URL once and is logged as sent once, whether the receiver keeps its
// connections or closes each after one answer.
TEST(WebhookProducer, ManyPostsInFlightEachDeliveredOnce) {
  using testing::RawHttpReceiver;
  for (auto ending : {RawHttpReceiver::Ending::Never, RawHttpReceiver::Ending::AfterEachAnswer}) {
    SCOPED_TRACE(static_cast<int>(ending));
    RawHttpReceiver receiver(ending);
    testing::InstanceLogs logs;
    parlo::util::FakeClock clock;
    std::vector<std::string> sent;
    {
      WebhookProducer producer(receiver.url("/global"), logs.manager(), clock);
      std::vector<std::thread> instances;
      for (int t = 0; t < 4; ++t) {
        instances.emplace_back([&, t] {
          std::string id = "i" + std::to_string(t);
          for (int i = 0; i < 25; ++i) {
            std::string event = R"({"event":"Message","n":")" + id + "-" + std::to_string(i) + "\"}";
            ASSERT_TRUE(producer.Produce(id + ".message", event, receiver.url("/own"), id));
          }
        });
      }
      for (auto& th : instances) th.join();
      producer.waitIdle();
    }
    for (int t = 0; t < 4; ++t) {
      for (int i = 0; i < 25; ++i) {
        std::string event = R"({"event":"Message","n":"i)" + std::to_string(t) + "-" + std::to_string(i) + "\"}";
        sent.push_back(event);
        sent.push_back(event);
      }
      std::string id = "i" + std::to_string(t);
      EXPECT_EQ(logs.count(id, "webhook sent successfully"), 50u) << id;
      EXPECT_EQ(logs.count(id, "webhook failed"), 0u) << id;
    }
    auto got = receiver.bodies();
    std::sort(got.begin(), got.end());
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(got, sent);
  }
}

// A producer that goes away while its posts wait for a receiver that never answers gives
// them up, each logged once, and returns.
TEST(WebhookProducer, GoingAwayGivesUpPostsInFlight) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 16), 0);  // connections complete, nothing is ever read or answered
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/hook";
  testing::InstanceLogs logs;
  parlo::util::FakeClock clock;
  {
    WebhookProducer producer("", logs.manager(), clock);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(producer.Produce("w1.message", kEnvelope, url, "w1"));
  }
  ::close(fd);
  EXPECT_EQ(logs.count("w1", "webhook sent successfully"), 0u);
  EXPECT_EQ(logs.count("w1", "attempt: 1"), 3u);
  EXPECT_EQ(logs.count("w1", "[w1] webhook failed after maximum retries - url: " + url), 3u);
}

}  // namespace
}  // namespace meridian::events::webhook
