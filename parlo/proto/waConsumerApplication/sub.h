#pragma once

#include "waConsumerApplication/WAConsumerApplication.pb.h"
#include "parlo/proto/armadillo.h"

namespace parlo::armadillo {
template <>
struct IsMessageApplicationSub<WAConsumerApplication::ConsumerApplication> : std::true_type {};
}  // namespace parlo::armadillo
