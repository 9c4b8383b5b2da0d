#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "pkg/events/rabbitmq/rabbitmq_producer.h"
#include "testing/broker_reader.h"
#include "testing/eventually.h"
#include "testing/instance_logs.h"
#include "testing/service_env.h"

using meridian::testing::eventually;

namespace meridian::events::rabbitmq {
namespace {

using namespace std::chrono_literals;

TEST(RabbitMQBrokerRestart, ReconnectsWhenTheBrokerClosedTheConnection) {
  auto url = testing::ServiceEnv::require("MERIDIAN_TEST_AMQP_URL");
  if (!url) return;
  testing::InstanceLogs logs;
  const std::string id = "closed-" + std::to_string(std::random_device{}());
  RabbitMQProducer producer(nullptr, false, {}, {}, *url, 3, logs.manager());
  ASSERT_TRUE(producer.Produce(id + ".message", "1", "enabled", id));
  auto first = producer.connection();
  ASSERT_TRUE(first);
  // The broker drops every client connection as on a restart.
  ASSERT_EQ(testing::ServiceEnv::runServices("rabbitmqctl close_all_connections test"), 0);
  auto r = producer.Produce(id + ".message", "2", "enabled", id);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_NE(producer.connection(), first);
  auto conn = amqp::Connection::dial(*url, 30s);
  ASSERT_TRUE(conn);
  testing::BrokerReader reader(**conn);
  auto got = reader.drain(id + ".message");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[1].body, "2");
}

// Publishers keep producing while the broker is stopped and started again: every event the
// producer reported as published is in the queue afterwards, those whose confirm the restart
// cut off are reported failed, and publishing resumes on a new connection. A few publishers,
// and many at once with their confirms outstanding together on one channel.
void publishThroughARestart(int publisherCount) {
  auto url = testing::ServiceEnv::require("MERIDIAN_TEST_AMQP_URL");
  if (!url) return;
  testing::InstanceLogs logs;
  auto start = amqp::Connection::dial(*url, 30s);
  ASSERT_TRUE(start) << start.error().message();
  RabbitMQProducer producer(std::shared_ptr<amqp::Connection>(std::move(*start)), false, {}, {}, *url, 3,
                            logs.manager());
  const std::string id = "restart-" + std::to_string(std::random_device{}());
  const std::string queue = id + ".message";

  std::mutex mu;
  std::set<std::string> confirmed;
  std::atomic<int> failures{0};
  std::atomic<bool> restarted{false};
  std::atomic<int> afterRestart{0};
  std::atomic<bool> stop{false};
  std::atomic<int> seq{0};
  std::vector<std::thread> publishers;
  for (int t = 0; t < publisherCount; ++t) {
    publishers.emplace_back([&] {
      while (!stop) {
        std::string body = R"({"event":"Message","seq":)" + std::to_string(seq++) + "}";
        if (producer.Produce(queue, body, "enabled", id)) {
          std::lock_guard lk(mu);
          confirmed.insert(body);
          if (restarted) ++afterRestart;
        } else {
          ++failures;
        }
      }
    });
  }
  // Some events before the restart, then the broker goes away and comes back.
  eventually(
      [&] {
        std::lock_guard lk(mu);
        return confirmed.size() >= 50;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(50));
  int restart = testing::ServiceEnv::runServices("restart rabbitmq");
  restarted = true;
  // Until events flow again on a new connection (each publisher retries on its own).
  eventually([&] { return afterRestart >= 50; }, std::chrono::seconds(60), std::chrono::milliseconds(100));
  stop = true;
  for (auto& p : publishers) p.join();
  ASSERT_EQ(restart, 0);
  EXPECT_GE(afterRestart.load(), 50);

  auto conn = amqp::Connection::dial(*url, 30s);
  ASSERT_TRUE(conn) << conn.error().message();
  testing::BrokerReader reader(**conn);
  auto got = reader.drain(queue);
  ASSERT_TRUE(got);
  std::set<std::string> inQueue;
  for (const auto& m : *got) inQueue.insert(m.body);
  size_t lost = 0;
  for (const auto& body : confirmed) lost += inQueue.count(body) == 0 ? 1 : 0;
  EXPECT_EQ(lost, 0u) << "of " << confirmed.size() << " confirmed, " << failures << " reported failed";
  std::cout << publisherCount << " publishers: confirmed " << confirmed.size() << ", reported failed " << failures
            << ", in the queue " << inQueue.size() << "\n";
}

TEST(RabbitMQBrokerRestart, NothingConfirmedIsLostAndPublishingResumes) { publishThroughARestart(4); }

TEST(RabbitMQBrokerRestart, NothingConfirmedIsLostWithManyConfirmsOutstanding) { publishThroughARestart(48); }

}  // namespace
}  // namespace meridian::events::rabbitmq
