#pragma once

#include <nats/nats.h>

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace meridian::testing {

// A plain NATS client subscribed to a subject (wildcards allowed) before anything is
// published. Link the NATS client library.
class NatsSubscriber {
 public:
  NatsSubscriber(const std::string& url, const std::string& subject) {
    EXPECT_EQ(natsConnection_ConnectTo(&conn_, url.c_str()), NATS_OK);
    EXPECT_EQ(natsConnection_SubscribeSync(&sub_, conn_, subject.c_str()), NATS_OK);
    // The subscription is known to the server once a round trip has passed.
    EXPECT_EQ(natsConnection_Flush(conn_), NATS_OK);
  }
  ~NatsSubscriber() {
    natsSubscription_Destroy(sub_);
    natsConnection_Destroy(conn_);
  }
  // The next message as (subject, body); empty subject when none came in time.
  std::pair<std::string, std::string> next() {
    natsMsg* msg = nullptr;
    if (natsSubscription_NextMsg(&msg, sub_, 10000) != NATS_OK) return {};
    std::pair<std::string, std::string> out{natsMsg_GetSubject(msg),
                                            std::string(natsMsg_GetData(msg), natsMsg_GetDataLength(msg))};
    natsMsg_Destroy(msg);
    return out;
  }
  // True when nothing more is queued after the server has seen a round trip of ours.
  bool drained() {
    natsConnection_Flush(conn_);
    int pending = 0;
    natsSubscription_GetPending(sub_, &pending, nullptr);
    return pending == 0;
  }

 private:
  natsConnection* conn_ = nullptr;
  natsSubscription* sub_ = nullptr;
};

}  // namespace meridian::testing
