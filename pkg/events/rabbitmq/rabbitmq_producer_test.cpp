#include "pkg/events/rabbitmq/rabbitmq_producer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "parlo/util/fake_clock.h"
#include "testing/broker_reader.h"
#include "testing/eventually.h"
#include "testing/instance_logs.h"
#include "testing/service_env.h"

using meridian::testing::eventually;

namespace meridian::events::rabbitmq {
namespace {

using namespace std::chrono_literals;

// Queues outlive a test run in the broker's data, so every run uses ids of its own.
std::string freshId(const std::string& prefix) { return prefix + "-" + std::to_string(std::random_device{}()); }

// Moves a fake clock past every wait while a test body runs.
class ClockDriver {
 public:
  explicit ClockDriver(parlo::util::FakeClock& clock)
      : thread_([this, &clock] {
          while (!stop_) {
            if (clock.waitForTimers(1, 50ms)) clock.advance(10s);
          }
        }) {}
  ~ClockDriver() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class RabbitMQProducerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto url = testing::ServiceEnv::require("MERIDIAN_TEST_AMQP_URL");
    if (!url) GTEST_SKIP();
    url_ = *url;
    auto conn = amqp::Connection::dial(url_, 30s);
    ASSERT_TRUE(conn) << conn.error().message();
    readerConn_ = std::move(*conn);
    reader_ = std::make_unique<testing::BrokerReader>(*readerConn_);
  }

  std::unique_ptr<RabbitMQProducer> producer(std::vector<std::string> globalEvents = {},
                                             std::vector<std::string> specificEvents = {}, RabbitOptions opts = {}) {
    return std::make_unique<RabbitMQProducer>(nullptr, true, std::move(globalEvents), std::move(specificEvents), url_,
                                              3, logs_.manager(), clock_, opts);
  }

  std::string url_;
  testing::InstanceLogs logs_;
  parlo::util::FakeClock clock_;
  std::unique_ptr<amqp::Connection> readerConn_;
  std::unique_ptr<testing::BrokerReader> reader_;
};

TEST_F(RabbitMQProducerTest, PublishesPersistentJsonToDurableQuorumQueues) {
  auto p = producer();
  const std::string id = freshId("rmq");
  const std::string envelope = R"({"event":"Message","data":{"text":"a<b"},"instanceId":")" + id + "\"}";
  struct Case {
    std::string queue, mode;
    bool published;
  };
  const Case cases[] = {
      {id + ".message", "enabled", true},   {id + ".receipt", "true", true},    {"g-" + id, "global", true},
      {id + ".presence", "Enabled", false}, {id + ".presence", "other", false},
  };
  for (const auto& c : cases) {
    auto r = p->Produce(c.queue, envelope, c.mode, id);
    ASSERT_TRUE(r) << c.queue << " " << c.mode << ": " << r.error().message();
  }
  for (const auto& c : cases) {
    auto got = reader_->drain(c.queue);
    if (!c.published) {
      EXPECT_FALSE(got) << c.queue << ": a mode that publishes nothing declares nothing";
      continue;
    }
    ASSERT_TRUE(got) << c.queue;
    ASSERT_EQ(got->size(), 1u) << c.queue;
    EXPECT_EQ((*got)[0].body, envelope);
    EXPECT_EQ((*got)[0].contentType, "application/json");
    EXPECT_EQ((*got)[0].deliveryMode, 2);
    // Declared as a quorum queue: a classic declaration of the same name is refused.
    EXPECT_FALSE(reader_->classicQueue(c.queue)) << c.queue;
  }
  EXPECT_EQ(logs_.count(id, "Mensagem publicada com sucesso na fila: " + id + ".message"), 1u);
}

TEST_F(RabbitMQProducerTest, RefusedDeclarationAndMissingBrokerAreFailures) {
  const std::string id = freshId("rmq");
  ASSERT_TRUE(reader_->classicQueue(id + ".message"));
  auto p = producer();
  auto r = p->Produce(id + ".message", "{}", "enabled", id);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("falha ao declarar fila " + id + ".message: Exception (406)"))
      << r.error().message();
  EXPECT_TRUE(reader_->classicQueue(id + ".message", true));
  // The failed declaration closed that channel only; the connection still publishes.
  EXPECT_TRUE(p->Produce(id + ".receipt", "{}", "enabled", id));

  RabbitMQProducer unconfigured(nullptr, false, {}, {}, "", 3, logs_.manager(), clock_);
  auto empty = unconfigured.Produce(id + ".message", "{}", "enabled", id);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "RabbitMQ connection string is empty - check AMQP_URL configuration");

  ClockDriver driver(clock_);
  RabbitMQProducer unreachable(nullptr, false, {}, {}, "amqp://guest:guest@127.0.0.1:1/", 3, logs_.manager(), clock_);
  auto down = unreachable.Produce(id + ".message", "{}", "enabled", id);
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().message().starts_with(
      "falha ao garantir conexão: falha ao reconectar após 3 tentativas: dial tcp 127.0.0.1:1: "))
      << down.error().message();
}

TEST_F(RabbitMQProducerTest, MessageTheBrokerRefusesIsAFailure) {
  const std::string id = freshId("nack");
  // The broker rejects every publication into these queues once they are full (at once).
  ASSERT_EQ(testing::ServiceEnv::runServices("rabbitmqctl set_policy " + id + " '^" + id +
                                             "\\.' '{\"max-length\":0,\"overflow\":\"reject-publish\"}' "
                                             "--apply-to queues"),
            0);
  ClockDriver driver(clock_);
  auto p = producer();
  // A quorum queue starts refusing once it sees itself over its limit, which it learns a
  // little after the message that took it there; from then on every message is refused.
  size_t taken = 0;
  parlo::util::Result<void> r = parlo::util::ok();
  for (int i = 0; i < 50 && r; ++i) {
    r = p->Produce(id + ".message", std::to_string(i), "enabled", id);
    if (r) ++taken;
  }
  EXPECT_EQ(testing::ServiceEnv::runServices("rabbitmqctl clear_policy " + id), 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "falha ao publicar mensagem após todas as tentativas: the broker refused the message (nack)");
  EXPECT_EQ(logs_.count(id, "Mensagem publicada com sucesso"), taken);
  auto kept = reader_->drain(id + ".message");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), taken);
}

// Publications that time out retire their channel, which is closed at the broker and its
// number reused only once the broker has answered: far past the broker's limit of channel
// openings the connection never sees a channel opened twice, and publishers sharing it with
// the timed-out ones lose nothing.
TEST_F(RabbitMQProducerTest, TimedOutConfirmsNeverCostTheConnection) {
  auto dialled = amqp::Connection::dial(url_, 30s);
  ASSERT_TRUE(dialled) << dialled.error().message();
  std::shared_ptr<amqp::Connection> shared(std::move(*dialled));
  RabbitOptions impatient;
  impatient.confirmTimeout = 0ms;  // no confirm is ever in time
  RabbitMQProducer timingOut(shared, false, {}, {}, url_, 1, logs_.manager(), clock_, impatient);
  RabbitMQProducer patient(shared, false, {}, {}, url_, 3, logs_.manager(), clock_);
  ClockDriver driver(clock_);
  const std::string id = freshId("churn");
  const std::string queue = id + ".message";
  ASSERT_TRUE(patient.Produce(queue, "first", "enabled", id));

  std::atomic<bool> stop{false};
  std::atomic<int> timedOut{0}, otherFailures{0}, patientFailures{0};
  std::atomic<int> seq{0};
  std::mutex mu;
  std::set<std::string> confirmed{"first"};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      while (!stop) {
        auto r = timingOut.Produce(queue, "hurried-" + std::to_string(seq++), "enabled", id);
        if (!r) (r.error().message().find("did not confirm") != std::string::npos ? timedOut : otherFailures)++;
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      while (!stop) {
        std::string body = "patient-" + std::to_string(seq++);
        if (!patient.Produce(queue, body, "enabled", id)) {
          ++patientFailures;
          continue;
        }
        std::lock_guard lk(mu);
        confirmed.insert(body);
      }
    });
  }
  eventually([&] { return shared->channelsTaken() >= 2100; }, std::chrono::seconds(120),
             std::chrono::milliseconds(100));
  stop = true;
  for (auto& t : threads) t.join();

  EXPECT_GE(shared->channelsTaken(), 2100u);
  EXPECT_GE(timedOut, 1000);
  EXPECT_EQ(otherFailures, 0);
  EXPECT_EQ(patientFailures, 0);
  EXPECT_FALSE(shared->isClosed());
  EXPECT_EQ(timingOut.connection(), shared);
  EXPECT_EQ(patient.connection(), shared);
  // Every confirmed publication is in the queue.
  auto got = reader_->drain(queue);
  ASSERT_TRUE(got);
  std::set<std::string> inQueue;
  for (const auto& m : *got) inQueue.insert(m.body);
  size_t lost = 0;
  for (const auto& body : confirmed) lost += inQueue.count(body) == 0 ? 1 : 0;
  EXPECT_EQ(lost, 0u) << "of " << confirmed.size();
  EXPECT_GT(confirmed.size(), 1u);
}

// Publications handed to a connection that is then closed (at shutdown, or by another user
// that found it broken) fail at once with the closed connection's error instead of waiting
// for confirms that cannot come any more; the next ones go out on a new connection.
TEST_F(RabbitMQProducerTest, PublicationsWaitingOnAClosedConnectionFailAtOnce) {
  auto dialled = amqp::Connection::dial(url_, 30s);
  ASSERT_TRUE(dialled) << dialled.error().message();
  std::shared_ptr<amqp::Connection> shared(std::move(*dialled));
  RabbitOptions patient;
  patient.confirmTimeout = 24h;  // a publication left waiting would hold the test that long
  RabbitMQProducer p(shared, false, {}, {}, url_, 1, logs_.manager(), clock_, patient);
  ClockDriver driver(clock_);
  const std::string id = freshId("closing");
  const std::string queue = id + ".message";
  ASSERT_TRUE(p.Produce(queue, "first", "enabled", id));

  std::atomic<bool> closed{false}, stop{false};
  std::atomic<int> before{0}, after{0};
  std::mutex mu;
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      while (!stop) {
        const bool late = closed;
        auto r = p.Produce(queue, "m", "enabled", id);
        if (r) {
          (late ? after : before)++;
          continue;
        }
        std::lock_guard lk(mu);
        failures.push_back(r.error().message());
      }
    });
  }
  eventually([&] { return before >= 200; }, std::chrono::seconds(6), std::chrono::milliseconds(10));
  ASSERT_TRUE(shared->close());
  closed = true;
  eventually([&] { return after >= 16; }, std::chrono::seconds(6), std::chrono::milliseconds(10));
  stop = true;
  for (auto& t : threads) t.join();

  EXPECT_GE(after, 16) << "publishing goes on on a new connection";
  EXPECT_NE(p.connection(), shared);
  for (const auto& f : failures) {
    EXPECT_EQ(f,
              "falha ao publicar mensagem após todas as tentativas: Exception (504) Reason: \"channel/connection "
              "is not open\"");
  }
}

// Publishers waiting at once share the channel, each answered by its own confirm: a
// refused one fails alone while the others succeed.
TEST_F(RabbitMQProducerTest, ConcurrentPublicationsAreConfirmedEachOnItsOwn) {
  const std::string id = freshId("window");
  auto p = producer();
  // One of the two queues refuses everything, once it has noticed that it is over its limit.
  ASSERT_EQ(testing::ServiceEnv::runServices("rabbitmqctl set_policy " + id + " '^" + id +
                                             "\\.full$' '{\"max-length\":0,\"overflow\":\"reject-publish\"}' "
                                             "--apply-to queues"),
            0);
  ClockDriver driver(clock_);
  ASSERT_TRUE(p->Produce(id + ".open", "warm-up", "enabled", id));
  size_t taken = 0;
  for (int i = 0; i < 50 && p->Produce(id + ".full", "early", "enabled", id); ++i) ++taken;
  ASSERT_LT(taken, 50u);
  std::atomic<int> openOk{0}, openFailed{0}, fullOk{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        if (t % 4 == 0) {
          if (p->Produce(id + ".full", "refused", "enabled", id)) ++fullOk;
        } else {
          (p->Produce(id + ".open", std::to_string(t * 100 + i), "enabled", id) ? openOk : openFailed)++;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(testing::ServiceEnv::runServices("rabbitmqctl clear_policy " + id), 0);
  EXPECT_EQ(openOk, 240);
  EXPECT_EQ(openFailed, 0);
  EXPECT_EQ(fullOk, 0);
  auto open = reader_->drain(id + ".open");
  ASSERT_TRUE(open);
  EXPECT_EQ(open->size(), 241u);
  auto full = reader_->drain(id + ".full");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->size(), taken);
}

// A queue is declared once per connection; one deleted behind the producer's back makes the
// broker return the next message instead of confirming it into nowhere, and the retry
// declares the queue again.
TEST_F(RabbitMQProducerTest, AQueueDeletedMeanwhileIsDeclaredAgain) {
  const std::string id = freshId("gone");
  const std::string queue = id + ".message";
  auto p = producer();
  ClockDriver driver(clock_);
  ASSERT_TRUE(p->Produce(queue, "before", "enabled", id));
  ASSERT_TRUE(reader_->classicQueue(queue, true));
  auto r = p->Produce(queue, "after", "enabled", id);
  ASSERT_TRUE(r) << r.error().message();
  auto got = reader_->drain(queue);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].body, "after");
  EXPECT_FALSE(reader_->classicQueue(queue)) << "declared again as a quorum queue";
}

TEST_F(RabbitMQProducerTest, GlobalQueuesDeclaredInAdvance) {
  const std::string id = freshId("gq");
  struct Case {
    std::vector<std::string> global, specific, queues;
    int count;
  };
  const Case cases[] = {
      {{"CALL", "NOT_A_GROUP"},
       {},
       {"calloffer", "callaccept", "callterminate", "calloffernotice", "callrelaylatency"},
       5},
      {{"READ_RECEIPT"}, {id + "-Message", id + "-RECEIPT"}, {id + "-message", id + "-receipt"}, 2},
      {{"PICTURE", "ALL"}, {}, {}, 0},
  };
  for (const auto& c : cases) {
    auto p = producer(c.global, c.specific);
    auto r = p->CreateGlobalQueues();
    ASSERT_TRUE(r) << r.error().message();
    for (const auto& q : c.queues) EXPECT_TRUE(reader_->drain(q)) << q;
    EXPECT_EQ(logs_.count("system", "Successfully created " + std::to_string(c.count) + " global queues"), 1u)
        << c.count;
  }
  // Switched off: nothing to do, whatever the lists say.
  RabbitMQProducer off(nullptr, false, {"MESSAGE"}, {id + "-Off"}, url_, 3, logs_.manager(), clock_);
  EXPECT_TRUE(off.CreateGlobalQueues());
  EXPECT_FALSE(reader_->drain(id + "-off"));
}

TEST(RabbitMQMask, PasswordsStayOutOfLogs) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", "empty"},
      {"amqp://user:secret@broker:5672/vh", "amqp://user:***@broker:5672/vh"},
      {"amqp://user@broker/", "amqp://user@broker/"},
      {"amqp://broker", "amqp://broker"},
      {"amqp://us er:%zz@broker", "invalid-url"},
  };
  for (const auto& c : cases) EXPECT_EQ(maskConnectionString(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace meridian::events::rabbitmq
