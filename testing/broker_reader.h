/*
 * Gives tests direct access to broker queues: drain empties a queue and returns what it held, and
 * classicQueue creates or deletes one. Both work inside withConnection on a borrowed connection,
 * each on its own channel number, and check the broker's reply after each queue operation. How the
 * channel is given up depends on whether the broker has already closed it.
 */
#pragma once

#include <amqp.h>

#include <optional>
#include <string>
#include <vector>

#include "pkg/amqp/connection.h"

namespace meridian::testing {

// What tests read back from the broker, on a connection of their own. Link meridian_amqp.
class BrokerReader {
 public:
  struct Message {
    std::string body, contentType;
    // 0 means the message came without a delivery mode; likewise an empty contentType may mean the
    // property was absent.
    int deliveryMode = 0;
  };

  // Only a reference is kept, so the connection must outlive the reader.
  explicit BrokerReader(amqp::Connection& conn) : conn_(conn) {}

  // Takes every message now in the queue; nothing when the queue does not exist.
  std::optional<std::vector<Message>> drain(const std::string& queue) {
    std::optional<std::vector<Message>> out;
    conn_.withConnection([&](amqp_connection_state_t c) {
      uint16_t ch = 1;
      amqp_channel_open(c, ch);
      if (amqp_get_rpc_reply(c).reply_type != AMQP_RESPONSE_NORMAL) return;
      amqp_queue_declare(c, ch, amqp_cstring_bytes(queue.c_str()), 1, 0, 0, 0, amqp_empty_table);
      if (amqp_get_rpc_reply(c).reply_type != AMQP_RESPONSE_NORMAL) {
        // A passive declaration of a missing queue closes the channel.
        amqp_channel_close_ok_t okm{};
        // The broker's close has to be confirmed before this channel number can be opened again by
        // a later call.
        amqp_send_method(c, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &okm);
        return;
      }
      // From here on the queue is known to exist, so an empty vector means no messages, while an
      // empty optional means the queue could not be opened.
      out.emplace();
      for (;;) {
        // The final 1 turns acknowledgements off: the broker drops each message once it is handed
        // over, so a drained message cannot be read again.
        amqp_rpc_reply_t r = amqp_basic_get(c, ch, amqp_cstring_bytes(queue.c_str()), 1);
        // An empty queue is also a normal reply, so the method id has to be checked as well.
        if (r.reply_type != AMQP_RESPONSE_NORMAL || r.reply.id == AMQP_BASIC_GET_EMPTY_METHOD) break;
        amqp_message_t msg;
        if (amqp_read_message(c, ch, &msg, 0).reply_type != AMQP_RESPONSE_NORMAL) break;
        Message m;
        // The body has a length and no terminator, and it must be copied before
        // amqp_destroy_message frees it.
        m.body.assign(static_cast<const char*>(msg.body.bytes), msg.body.len);
        // A property holds a meaningful value only when its flag bit is set.
        if (msg.properties._flags & AMQP_BASIC_CONTENT_TYPE_FLAG) {
          m.contentType.assign(static_cast<const char*>(msg.properties.content_type.bytes),
                               msg.properties.content_type.len);
        }
        if (msg.properties._flags & AMQP_BASIC_DELIVERY_MODE_FLAG) m.deliveryMode = msg.properties.delivery_mode;
        amqp_destroy_message(&msg);
        out->push_back(std::move(m));
      }
      amqp_channel_close(c, ch, AMQP_REPLY_SUCCESS);
    });
    return out;
  }

  // Declares a classic queue (or deletes one, when `remove`); true on success.
  bool classicQueue(const std::string& queue, bool remove = false) {
    bool done = false;
    conn_.withConnection([&](amqp_connection_state_t c) {
      uint16_t ch = 2;
      amqp_channel_open(c, ch);
      if (amqp_get_rpc_reply(c).reply_type != AMQP_RESPONSE_NORMAL) return;
      if (remove) {
        // The two zeros leave out the if-unused and if-empty conditions, so a queue that still
        // holds messages is deleted too.
        amqp_queue_delete(c, ch, amqp_cstring_bytes(queue.c_str()), 0, 0);
      } else {
        // Of the four flags only durable is set; passive is 0, so a missing queue is created.
        amqp_queue_declare(c, ch, amqp_cstring_bytes(queue.c_str()), 0, 1, 0, 0, amqp_empty_table);
      }
      done = amqp_get_rpc_reply(c).reply_type == AMQP_RESPONSE_NORMAL;
      if (done) {
        amqp_channel_close(c, ch, AMQP_REPLY_SUCCESS);
      } else {
        amqp_channel_close_ok_t okm{};
        amqp_send_method(c, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &okm);
      }
    });
    return done;
  }

 private:
  amqp::Connection& conn_;
};

}  // namespace meridian::testing
