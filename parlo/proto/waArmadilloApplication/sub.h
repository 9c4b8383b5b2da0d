#pragma once

#include "waArmadilloApplication/WAArmadilloApplication.pb.h"
#include "parlo/proto/armadillo.h"

namespace parlo::armadillo {
template <>
struct IsMessageApplicationSub<WAArmadilloApplication::Armadillo> : std::true_type {};
}  // namespace parlo::armadillo
