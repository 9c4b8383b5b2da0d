#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/config/config.h"
#include "pkg/instance/service.h"
#include "pkg/server/context.h"

namespace meridian::middleware {

// The API-key checks at the head of every authenticated route.
class Middleware {
 public:
  virtual ~Middleware() = default;
  // An instance's token: the Instance is stored under "instance" for the rest of the chain.
  virtual void Auth(server::Context& c) = 0;
  // The global key of the administrator routes.
  virtual void AuthAdmin(server::Context& c) = 0;
};

std::unique_ptr<Middleware> NewMiddleware(const config::Config& cfg, instance::InstanceService& instances);

// Builders of the per-route number-validation steps: each rewrites the numbers it checks
// into full address texts, or refuses the request with 400.
class JIDValidationMiddleware {
 public:
  server::Handler ValidateNumberField() const;
  server::Handler ValidateNumberFieldWithFormatJid() const;
  server::Handler ValidateJIDFields(std::vector<std::string> fieldNames) const;
  server::Handler ValidateMultipleNumbers(std::string fieldName) const;
  server::Handler ValidateContactFields() const;
};

}  // namespace meridian::middleware
