#pragma once

// Call events: one per tag of the call node's single child, which each carries as Data.
#include <memory>
#include <string>

#include <boost/describe/class.hpp>

#include "parlo/binary/node.h"
#include "parlo/types/message.h"

namespace parlo::types::events {

struct CallOffer : BasicCallMeta, CallRemoteMeta {
  std::shared_ptr<binary::Node> Data;
};
BOOST_DESCRIBE_STRUCT(CallOffer, (BasicCallMeta, CallRemoteMeta), (Data))

struct CallAccept : BasicCallMeta, CallRemoteMeta {
  std::shared_ptr<binary::Node> Data;
};
BOOST_DESCRIBE_STRUCT(CallAccept, (BasicCallMeta, CallRemoteMeta), (Data))

struct CallPreAccept : BasicCallMeta, CallRemoteMeta {
  std::shared_ptr<binary::Node> Data;
};
BOOST_DESCRIBE_STRUCT(CallPreAccept, (BasicCallMeta, CallRemoteMeta), (Data))

struct CallTransport : BasicCallMeta, CallRemoteMeta {
  std::shared_ptr<binary::Node> Data;
};
BOOST_DESCRIBE_STRUCT(CallTransport, (BasicCallMeta, CallRemoteMeta), (Data))

struct CallOfferNotice : BasicCallMeta {
  std::string Media;
  std::string Type;
  std::shared_ptr<binary::Node> Data;
};
BOOST_DESCRIBE_STRUCT(CallOfferNotice, (BasicCallMeta), (Media, Type, Data))

struct CallRelayLatency : BasicCallMeta {
  std::shared_ptr<binary::Node> Data;
};
BOOST_DESCRIBE_STRUCT(CallRelayLatency, (BasicCallMeta), (Data))

struct CallTerminate : BasicCallMeta {
  std::string Reason;
  std::shared_ptr<binary::Node> Data;
};
BOOST_DESCRIBE_STRUCT(CallTerminate, (BasicCallMeta), (Reason, Data))

struct CallReject : BasicCallMeta {
  std::shared_ptr<binary::Node> Data;
};
BOOST_DESCRIBE_STRUCT(CallReject, (BasicCallMeta), (Data))

// A call node without exactly one child, or whose child has another tag: the whole node.
struct UnknownCallEvent {
  std::shared_ptr<binary::Node> Node;
};
BOOST_DESCRIBE_STRUCT(UnknownCallEvent, (), (Node))

}  // namespace parlo::types::events
