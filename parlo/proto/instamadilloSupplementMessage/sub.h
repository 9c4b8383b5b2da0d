/*
 * Marks the supplement-message payload as a type that RealMessageApplicationSub accepts and can
 * return.
 */
#pragma once

#include "instamadilloSupplementMessage/InstamadilloSupplementMessage.pb.h"
#include "parlo/proto/armadillo.h"

namespace parlo::armadillo {
template <>
struct IsMessageApplicationSub<InstamadilloSupplementMessage::SupplementMessagePayload> : std::true_type {};
}  // namespace parlo::armadillo
