#pragma once

#include <string>

namespace meridian::message {

// One row of the table of message states: the last known state of one message of one
// instance.
struct Message {
  std::string Id;  // a new random UUID, given on insert
  std::string InstanceID;
  std::string MessageID;
  std::string Timestamp;  // time of the last event on the message, as its writer formats it
  std::string Status;     // "Received", "Sent", "Delivered", "Read", "Played"
  std::string Source;     // the chat's user part
  std::string Referral;   // raw JSON; empty when none
};

}  // namespace meridian::message
