/*
 * Marks MultiDevice as a message-application sub through a compile-time trait specialization.
 */
#pragma once

#include "parlo/proto/armadillo.h"
#include "waMultiDevice/WAMultiDevice.pb.h"

namespace parlo::armadillo {
template <>
struct IsMessageApplicationSub<WAMultiDevice::MultiDevice> : std::true_type {};
}  // namespace parlo::armadillo
