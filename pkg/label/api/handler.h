#pragma once

#include <memory>

#include <boost/json/value.hpp>

#include "pkg/label/api/service.h"
#include "pkg/server/context.h"

namespace meridian::label {

// The answers of the /label and /unlabel routes.
class LabelHandler {
 public:
  virtual ~LabelHandler() = default;
  virtual void ChatLabel(server::Context& c) = 0;
  virtual void ChatUnlabel(server::Context& c) = 0;
  virtual void EditLabel(server::Context& c) = 0;
  virtual void GetLabels(server::Context& c) = 0;
  virtual void MessageLabel(server::Context& c) = 0;
  virtual void MessageUnlabel(server::Context& c) = 0;
};

std::unique_ptr<LabelHandler> NewLabelHandler(LabelService& service);

// A label row under the keys of the list answer.
boost::json::value toJson(const Label& l);

}  // namespace meridian::label
