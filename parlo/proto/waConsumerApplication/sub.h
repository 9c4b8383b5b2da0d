/*
 * Marks the consumer application as a type that the armadillo templates accept as message content.
 */
#pragma once

#include "parlo/proto/armadillo.h"
#include "waConsumerApplication/WAConsumerApplication.pb.h"

namespace parlo::armadillo {
template <>
struct IsMessageApplicationSub<WAConsumerApplication::ConsumerApplication> : std::true_type {};
}  // namespace parlo::armadillo
