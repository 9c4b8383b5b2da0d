/*
 * Sets IsMessageApplicationSub to true for Armadillo; include it before anything instantiates that
 * trait.
 */
#pragma once

#include "parlo/proto/armadillo.h"
#include "waArmadilloApplication/WAArmadilloApplication.pb.h"

namespace parlo::armadillo {
template <>
struct IsMessageApplicationSub<WAArmadilloApplication::Armadillo> : std::true_type {};
}  // namespace parlo::armadillo
