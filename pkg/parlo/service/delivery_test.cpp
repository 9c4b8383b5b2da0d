#include "pkg/parlo/service/delivery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "parlo/util/fake_clock.h"
#include "pkg/events/nats/nats_producer.h"
#include "pkg/events/rabbitmq/rabbitmq_producer.h"
#include "pkg/events/webhook/webhook_producer.h"
#include "testing/broker_reader.h"
#include "testing/eventually.h"
#include "testing/instance_logs.h"
#include "testing/nats_subscriber.h"
#include "testing/service_env.h"
#include "testing/webhook_receiver.h"

namespace meridian::parlo_service {
namespace {

using namespace std::chrono_literals;

std::string freshId(const std::string& prefix) { return prefix + std::to_string(std::random_device{}()); }

std::string envelope(const std::string& event, const std::string& chat = "") {
  if (event == "Receipt") return R"({"event":"Receipt","data":{"Chat":")" + chat + R"("}})";
  return R"({"event":")" + event + R"(","data":{"Info":{"Chat":")" + chat + R"("}}})";
}

// A Message envelope whose data holds a value nested depth levels deep.
std::string nested(const std::string& event, int depth, const std::string& chat = "1@s.whatsapp.net") {
  std::string deep = "1";
  for (int i = 0; i < depth; ++i) deep = R"({"q":)" + deep + "}";
  return R"({"event":")" + event + R"(","data":{"Info":{"Chat":")" + chat + R"("},"Message":)" + deep + "}}";
}

// Routing decisions, observed on a real NATS subject: after each event of the case, a
// marker event of the same instance (subscribed to everything) shows whether the case's
// event came before it.
TEST(EventDelivery, SubscriptionFilter) {
  auto url = testing::ServiceEnv::require("MERIDIAN_TEST_NATS_URL");
  if (!url) return;
  testing::InstanceLogs logs;
  auto nats = events::nats::NewNatsProducer(*url, false, {}, logs.manager());
  config::Config cfg;
  EventDelivery delivery(cfg, Producers{nullptr, nats.get(), nullptr, nullptr}, logs.manager());

  struct Case {
    std::string events, envelope;
    bool delivered;
  };
  const Case cases[] = {
      {"", envelope("Message", "1@s.whatsapp.net"), true},
      {"", envelope("SendMessage", "1@s.whatsapp.net"), true},
      {"", R"({"event":"Presence"})", false},
      {"message", envelope("Message", "1@s.whatsapp.net"), false},  // names are upper case
      {"ALL,PRESENCE", R"({"event":"OfflineSyncCompleted"})", true},
      {"GROUP", envelope("Message", "123-456@g.us"), true},
      {"GROUP", envelope("Message", "1@s.whatsapp.net"), false},
      {"GROUP", envelope("Receipt", "123-456@g.us"), true},
      {"NEWSLETTER", envelope("SendMessage", "9@newsletter"), true},
      {"NEWSLETTER", R"({"event":"NewsletterLeave"})", true},
      {"NEWSLETTER", R"({"event":"Message","data":{}})", false},  // no chat to look at
      {"CHAT_PRESENCE", R"({"event":"Archive"})", true},
      {"MESSAGE", R"({"event":"ButtonClick"})", true},
      {"MESSAGE,,bogus", R"({"event":"Picture"})", false},
      {"PICTURE", R"({"event":"Picture"})", true},
      // Deeply nested content (a quoted message in a history sync) is routed like any other.
      {"", nested("Message", 40), true},
      {"GROUP", nested("Message", 600, "123-456@g.us"), true},
      {"ALL", R"({"noevent":1})", false},
      {"ALL", "not json", false},
  };
  for (const auto& c : cases) {
    instance::Instance inst;
    inst.Id = freshId("route");
    inst.Events = c.events;
    inst.NatsEnable = "enabled";
    testing::NatsSubscriber sub(*url, inst.Id + ".*");
    delivery.CallWebhook(inst, inst.Id + ".case", c.envelope);
    instance::Instance marker = inst;
    marker.Events = "ALL";
    delivery.CallWebhook(marker, inst.Id + ".marker", R"({"event":"Marker"})");
    auto first = sub.next();
    if (c.delivered) {
      EXPECT_EQ(first.first, inst.Id + ".case") << c.events << " " << c.envelope;
      EXPECT_EQ(first.second, c.envelope);
      first = sub.next();
    }
    EXPECT_EQ(first.first, inst.Id + ".marker") << c.events << " " << c.envelope;
  }
  // Parts that are not group names are logged once each and dropped.
  instance::Instance inst;
  inst.Id = freshId("subs");
  inst.Events = "MESSAGE,PRESENCE,MESSAGE,,bogus";
  auto& log = logs.manager().GetLogger(inst.Id);
  EXPECT_EQ(subscriptionsOf(inst, log), (std::vector<std::string>{"MESSAGE", "PRESENCE"}));
  EXPECT_EQ(logs.count(inst.Id, "Message type discarded: bogus"), 1u);
  EXPECT_EQ(logs.count(inst.Id, "Message type discarded: \""), 1u);
  // An envelope that cannot be routed says so in the instance's log.
  delivery.CallWebhook(inst, inst.Id + ".broken", "not json");
  delivery.CallWebhook(inst, inst.Id + ".broken", R"({"noevent":1})");
  EXPECT_EQ(logs.count(inst.Id, "Event not delivered, unreadable envelope"), 1u);
  EXPECT_EQ(logs.count(inst.Id, "Event not delivered, envelope without an event name"), 1u);
}

// One event reaches each switched-on destination once, and a destination that is down
// delays nobody: the AMQP producer below is stuck retrying an unreachable broker (its waits
// never pass on the fake clock) while NATS and both webhooks get the event.
TEST(EventDelivery, DestinationsAreIndependent) {
  auto natsUrl = testing::ServiceEnv::require("MERIDIAN_TEST_NATS_URL");
  if (!natsUrl) return;
  testing::InstanceLogs logs;
  testing::WebhookReceiver receiver;
  parlo::util::FakeClock stuck;
  events::rabbitmq::RabbitMQProducer amqp(nullptr, false, {}, {}, "amqp://guest:guest@127.0.0.1:1/", 3, logs.manager(),
                                          stuck);
  auto nats = events::nats::NewNatsProducer(*natsUrl, false, {}, logs.manager());
  events::webhook::WebhookProducer webhook(receiver.url("/other"), logs.manager());
  config::Config cfg;
  EventDelivery delivery(cfg, Producers{&amqp, nats.get(), nullptr, &webhook}, logs.manager());

  instance::Instance inst;
  inst.Id = freshId("fan");
  inst.Events = "MESSAGE";
  inst.RabbitmqEnable = "enabled";
  inst.NatsEnable = "true";
  inst.WebSocketEnable = "disabled";
  inst.Webhook = receiver.url("/hook");
  const std::string env = envelope("Message", "1@s.whatsapp.net");
  testing::NatsSubscriber sub(*natsUrl, inst.Id + ".*");

  std::thread call([&] { delivery.CallWebhook(inst, instanceQueueName(inst.Id, "Message"), env); });
  EXPECT_EQ(sub.next(), std::make_pair(inst.Id + ".message", env));
  auto posts = receiver.waitFor(2);
  ASSERT_EQ(posts.size(), 2u);
  for (const auto& p : posts) EXPECT_EQ(p.body, env);
  // Still stuck in its reconnection waits; then it gives up and only its own failure is logged.
  EXPECT_EQ(logs.count(inst.Id, "Failed to send message to rabbitmq"), 0u);
  for (int i = 0; i < 6000 && logs.count(inst.Id, "Failed to send message to rabbitmq") == 0; ++i) {
    if (stuck.waitForTimers(1, 50ms)) stuck.advance(10s);
  }
  call.join();
  EXPECT_EQ(logs.count(inst.Id, "Message sent to nats successfully"), 1u);
  EXPECT_EQ(logs.count(inst.Id, "Message sent to webhook successfully"), 1u);
  webhook.waitIdle();
  EXPECT_EQ(receiver.count(), 2u);

  // Webhook "disabled": neither the instance's URL nor the process URL gets anything.
  inst.Webhook = "disabled";
  inst.RabbitmqEnable = "Enabled";  // exact texts only: off
  delivery.CallWebhook(inst, instanceQueueName(inst.Id, "Message"), env);
  EXPECT_EQ(sub.next(), std::make_pair(inst.Id + ".message", env));
  webhook.waitIdle();
  EXPECT_EQ(receiver.count(), 2u);
}

// An instance whose events of the subscriptions go to the receiver's webhook only.
instance::Instance webhookOnly(const std::string& prefix, const std::string& events,
                               const testing::WebhookReceiver& receiver) {
  instance::Instance inst;
  inst.Id = freshId(prefix);
  inst.Events = events;
  inst.Webhook = receiver.url();
  return inst;
}

// An event whose name and chat come beside its text is routed on them: the text is handed on
// as it is, never read.
TEST(EventDelivery, EventReadBesideItsTextIsRoutedWithoutReadingIt) {
  testing::InstanceLogs logs;
  testing::WebhookReceiver receiver;
  events::webhook::WebhookProducer webhook("", logs.manager());
  config::Config cfg;
  EventDelivery delivery(cfg, Producers{nullptr, nullptr, nullptr, &webhook}, logs.manager());
  const instance::Instance inst = webhookOnly("beside", "GROUP", receiver);
  const std::string queue = instanceQueueName(inst.Id, "Message");
  auto text = [](const char* t) { return std::make_shared<const std::string>(t); };
  delivery.CallWebhook(inst, queue, EncodedEvent{text("not read: one-to-one"), "Message", "1@s.whatsapp.net"});
  delivery.CallWebhook(inst, queue, EncodedEvent{text("not read: group"), "Message", "123-456@g.us"});
  webhook.waitIdle();
  auto posts = receiver.waitFor(1);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, "not read: group");
  EXPECT_EQ(logs.count(inst.Id, "unreadable envelope"), 0u);
  EXPECT_EQ(delivery.heldBytes(), 0u);
}

// Past the bound of bytes that pending deliveries hold, an event waits for room: while the
// first waits for its retries the second is not handed on, and once the first is given up the
// second goes. None is dropped.
TEST(EventDelivery, PastTheHeldBytesAnEventWaitsForRoom) {
  testing::InstanceLogs logs;
  testing::WebhookReceiver receiver({500, 500, 500, 500, 500});
  parlo::util::FakeClock clock;
  events::webhook::WebhookProducer webhook("", logs.manager(), clock);
  const std::string first = envelope("Message", "1@s.whatsapp.net");
  const std::string second = envelope("Message", "2@s.whatsapp.net");
  config::Config cfg;
  cfg.EventPendingMaxBytes = static_cast<int64_t>(first.size() * 3 / 2);
  EventDelivery delivery(cfg, Producers{nullptr, nullptr, nullptr, &webhook}, logs.manager());
  const instance::Instance inst = webhookOnly("held", "MESSAGE", receiver);
  const std::string queue = instanceQueueName(inst.Id, "Message");

  delivery.CallWebhook(inst, queue, first);
  ASSERT_TRUE(clock.waitForTimers(1));  // its first attempt failed; the retry holds it
  EXPECT_EQ(delivery.heldBytes(), first.size());
  std::thread later([&] { delivery.CallWebhook(inst, queue, second); });
  ASSERT_TRUE(testing::eventually([&] { return logs.count(inst.Id, "waits for room") == 1; }, 10s,
                                  [&] { return std::to_string(receiver.count()) + " posts"; }));
  EXPECT_EQ(receiver.count(), 1u);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(clock.waitForTimers(1));
    clock.advance(30s);
  }
  later.join();
  webhook.waitIdle();
  auto posts = receiver.waitFor(6);
  ASSERT_EQ(posts.size(), 6u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(posts[i].body, first);
  EXPECT_EQ(posts[5].body, second);
  EXPECT_EQ(logs.count(inst.Id, "webhook failed after maximum retries"), 1u);
  EXPECT_TRUE(testing::eventually([&] { return delivery.heldBytes() == 0; }, 10s));
}

// Texts are admitted in the order they came: a small one that would fit does not pass a large
// one already waiting, so a large event is not held back for as long as smaller ones keep coming.
TEST(HeldBytes, TextsAreAdmittedInTheOrderTheyCame) {
  HeldBytes held(100);
  auto first = held.admit(std::make_shared<const std::string>(80, 'a'));
  std::atomic<bool> largeWaits{false}, largeIn{false}, smallWaits{false}, smallIn{false};
  std::shared_ptr<const std::string> large, small;
  std::thread waitsLarge([&] {
    large = held.admit(std::make_shared<const std::string>(90, 'b'), [&](size_t, size_t) { largeWaits = true; });
    largeIn = true;
  });
  ASSERT_TRUE(testing::eventually([&] { return largeWaits.load(); }, 10s));
  std::thread waitsSmall([&] {
    small = held.admit(std::make_shared<const std::string>(20, 'c'), [&](size_t, size_t) { smallWaits = true; });
    smallIn = true;
  });
  ASSERT_TRUE(testing::eventually([&] { return smallWaits.load(); }, 10s))
      << "20 bytes fit beside the 80 held, but the 90 came first";
  EXPECT_FALSE(largeIn);
  EXPECT_FALSE(smallIn);
  first.reset();
  ASSERT_TRUE(testing::eventually([&] { return largeIn.load(); }, 10s));
  EXPECT_FALSE(smallIn) << "20 bytes do not fit beside the 90";
  waitsLarge.join();
  large.reset();
  ASSERT_TRUE(testing::eventually([&] { return smallIn.load(); }, 10s));
  waitsSmall.join();
  EXPECT_EQ(held.held(), 20u);
  small.reset();
  EXPECT_EQ(held.held(), 0u);
}

TEST(EventDelivery, GlobalQueuesAndSubjects) {
  auto natsUrl = testing::ServiceEnv::require("MERIDIAN_TEST_NATS_URL");
  auto amqpUrl = testing::ServiceEnv::require("MERIDIAN_TEST_AMQP_URL");
  if (!natsUrl || !amqpUrl) return;
  testing::InstanceLogs logs;
  auto nats = events::nats::NewNatsProducer(*natsUrl, true, {}, logs.manager());
  events::rabbitmq::RabbitMQProducer amqp(nullptr, true, {}, {}, *amqpUrl, 3, logs.manager());
  auto readerConn = amqp::Connection::dial(*amqpUrl, 30s);
  ASSERT_TRUE(readerConn);
  testing::BrokerReader reader(**readerConn);

  // Global queues keep what earlier runs left: empty them first.
  for (std::string q : {"picture", "message", "sendmessage"}) (void)reader.drain(q);

  struct Case {
    std::string name;
    std::vector<std::string> specific, amqpGroups, natsGroups;
    std::string event;
    bool toAmqp, toNats;
  };
  const Case cases[] = {
      {"specific wins", {"Message"}, {"READ_RECEIPT"}, {}, "Message", true, false},
      {"specific ignores groups", {"Message"}, {"SEND_MESSAGE"}, {}, "SendMessage", false, false},
      {"specific names events", {"MESSAGE"}, {}, {}, "Message", false, false},
      {"picture has no NATS group", {}, {"PICTURE"}, {"PICTURE"}, "Picture", true, false},
      {"blank is not trimmed", {}, {" MESSAGE"}, {"MESSAGE"}, "Message", false, true},
      {"unmapped ends the call", {}, {"MESSAGE"}, {"MESSAGE"}, "OfflineSyncCompleted", false, false},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.AmqpGlobalEnabled = true;
    cfg.NatsGlobalEnabled = true;
    cfg.AmqpSpecificEvents = c.specific;
    cfg.AmqpGlobalEvents = c.amqpGroups;
    cfg.NatsGlobalEvents = c.natsGroups;
    EventDelivery delivery(cfg, Producers{&amqp, nats.get(), nullptr, nullptr}, logs.manager());
    const std::string subject = instanceQueueName("", c.event).substr(1);
    testing::NatsSubscriber sub(*natsUrl, subject);
    testing::NatsSubscriber marker(*natsUrl, "marker");
    const std::string env = R"({"event":")" + c.event + R"(","case":")" + c.name + "\"}";
    delivery.SendToGlobalQueues(c.event, env, "system");
    ASSERT_TRUE(nats->Produce("marker", "{}", "global", "system"));
    (void)marker.next();
    auto got = reader.drain(subject);
    size_t inQueue = got ? got->size() : 0;
    EXPECT_EQ(inQueue, c.toAmqp ? 1u : 0u) << c.name;
    if (c.toAmqp && inQueue == 1) {
      EXPECT_EQ((*got)[0].body, env);
    }
    if (c.toNats) {
      EXPECT_EQ(sub.next(), std::make_pair(subject, env)) << c.name;
    } else {
      EXPECT_TRUE(sub.drained()) << c.name;
    }
  }
}

}  // namespace
}  // namespace meridian::parlo_service
