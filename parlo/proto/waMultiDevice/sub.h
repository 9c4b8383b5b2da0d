#pragma once

#include "waMultiDevice/WAMultiDevice.pb.h"
#include "parlo/proto/armadillo.h"

namespace parlo::armadillo {
template <>
struct IsMessageApplicationSub<WAMultiDevice::MultiDevice> : std::true_type {};
}  // namespace parlo::armadillo
