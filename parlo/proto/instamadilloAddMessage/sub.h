/*
 * Marks the add-message payload as a type that RealMessageApplicationSub accepts and can return.
 */
#pragma once

#include "instamadilloAddMessage/InstamadilloAddMessage.pb.h"
#include "parlo/proto/armadillo.h"

namespace parlo::armadillo {
template <>
struct IsMessageApplicationSub<InstamadilloAddMessage::AddMessagePayload> : std::true_type {};
}  // namespace parlo::armadillo
