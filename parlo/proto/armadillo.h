#pragma once

#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include "waCommon/WACommon.pb.h"

// What one decoded message of a version-3 sub-protocol may be.
namespace parlo::armadillo {

// Marks a schema message as a sub-protocol message of the application layer. Each schema
// package that has such a message specializes it beside its schema (its sub.h).
template <class T>
struct IsMessageApplicationSub : std::false_type {};

// A decoded sub-protocol message that is a complete schema message, so it can be encoded
// again: one of the marked types, shared and immutable.
class RealMessageApplicationSub {
 public:
  template <class T>
  requires IsMessageApplicationSub<T>::value RealMessageApplicationSub(
      std::shared_ptr<const T> msg)  // NOLINT(google-explicit-constructor)
      : msg_(std::move(msg)) {}

  const google::protobuf::Message& message() const { return *msg_; }
  // The message as its own type, or null when it is another one.
  template <class T>
  requires IsMessageApplicationSub<T>::value const T* as() const { return dynamic_cast<const T*>(msg_.get()); }

 private:
  std::shared_ptr<const google::protobuf::Message> msg_;
};

// Sub-protocols carried without decoding: the unit exactly as received, its version unchecked.
// They are never encoded again.
struct Unsupported_BusinessApplication {
  WACommon::SubProtocol unit;
};
struct Unsupported_PaymentApplication {
  WACommon::SubProtocol unit;
};
struct Unsupported_Voip {
  WACommon::SubProtocol unit;
};

using MessageApplicationSub = std::variant<RealMessageApplicationSub, Unsupported_BusinessApplication,
                                           Unsupported_PaymentApplication, Unsupported_Voip>;

}  // namespace parlo::armadillo
