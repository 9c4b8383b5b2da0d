/*
 * Marks the delete-message payload as a type that RealMessageApplicationSub accepts and can
 * return.
 */
#pragma once

#include "instamadilloDeleteMessage/InstamadilloDeleteMessage.pb.h"
#include "parlo/proto/armadillo.h"

namespace parlo::armadillo {
template <>
struct IsMessageApplicationSub<InstamadilloDeleteMessage::DeleteMessagePayload> : std::true_type {};
}  // namespace parlo::armadillo
