#pragma once

// The cases of the event handler: one table from event type to case, filled by one function
// per family of events. Adding a case is one line in its family's function.
#include <any>
#include <string>
#include <typeindex>
#include <unordered_map>

#include <boost/json/value.hpp>

#include "parlo/client.h"
#include "parlo/types/events/events.h"
#include "pkg/logger/logger.h"
#include "pkg/parlo/service/event/envelope.h"

namespace meridian::parlo_service {

class MyClient;

// One event on its way through its case.
struct EventCase {
  MyClient& m;
  const parlo::Event& evt;
  // The catalogue name of the event and its JSON form.
  const std::string& name;
  boost::json::value (*json)(const parlo::Event&);
  // Starts with the event's JSON form as "data"; empty for the message event, whose case
  // writes it from a copy of the event with its addresses normalised.
  Envelope env;
  logger::Logger& log;
  // The account as the client's store has it when the event arrives.
  std::string pushName, ownJid;
  // Set by a case that could not keep the event (a received message whose row was not
  // written): the handler reports it, so that the message is not acknowledged.
  bool failed = false;

  // Publishes the envelope under the event name.
  void deliver(const char* event);
  // Leaves the event unpublished.
  void skip();
  void updateConnected(bool connected, const std::string& reason);
  void forgetUserInfo();
};

class EventTable {
 public:
  using Handler = void (*)(EventCase&);

  // A case for events of type T: fn(EventCase&, const T&).
  template <class T, void (*Fn)(EventCase&, const T&)>
  void on() {
    cases_[std::type_index(typeid(T))] = [](EventCase& c) { Fn(c, std::any_cast<const T&>(c.evt)); };
  }
  // Events of type T published as they are under `event`.
  template <class T>
  void publish(const char* event) {
    plain_[std::type_index(typeid(T))] = event;
  }
  // Events of type T that are seen and not published.
  template <class T>
  void skip() {
    cases_[std::type_index(typeid(T))] = [](EventCase& c) { c.skip(); };
  }

  // Runs the event's case; false when it has none.
  bool run(EventCase& c) const;

 private:
  std::unordered_map<std::type_index, Handler> cases_;
  std::unordered_map<std::type_index, const char*> plain_;
};

// The families of cases.
void addConnectionCases(EventTable& t);  // connection and pairing
void addContactCases(EventTable& t);     // contacts, names and groups
void addMessageCases(EventTable& t);     // messages
void addReceiptCases(EventTable& t);     // receipts and presence
void addAppStateCases(EventTable& t);    // calls, labels, archive

}  // namespace meridian::parlo_service
