#pragma once

#include <memory>

#include "pkg/config/config.h"
#include "pkg/instance/service.h"
#include "pkg/server/context.h"

namespace meridian::instance {

// The answers of the seventeen /instance routes.
class InstanceHandler {
 public:
  virtual ~InstanceHandler() = default;
  virtual void All(server::Context& c) = 0;
  virtual void Connect(server::Context& c) = 0;
  virtual void Create(server::Context& c) = 0;
  virtual void Delete(server::Context& c) = 0;
  virtual void DeleteProxy(server::Context& c) = 0;
  virtual void Disconnect(server::Context& c) = 0;
  virtual void ForceReconnect(server::Context& c) = 0;
  virtual void GetAdvancedSettings(server::Context& c) = 0;
  virtual void GetLogs(server::Context& c) = 0;
  virtual void Info(server::Context& c) = 0;
  virtual void Logout(server::Context& c) = 0;
  virtual void Pair(server::Context& c) = 0;
  virtual void Qr(server::Context& c) = 0;
  virtual void Reconnect(server::Context& c) = 0;
  virtual void SetProxy(server::Context& c) = 0;
  virtual void Status(server::Context& c) = 0;
  virtual void UpdateAdvancedSettings(server::Context& c) = 0;
};

std::unique_ptr<InstanceHandler> NewInstanceHandler(InstanceService& service, const config::Config& cfg);

// Answers a failed operation: 503 with a plain text when the database could not be reached,
// 500 without the driver's text when a statement failed (both logged with their cause), 400
// for a text that cannot be stored, and otherwise `status` with the error's text.
void abortWithFailure(server::Context& c, int status, const parlo::util::Error& err);
// 503 with a plain text, the cause logged: the store an answer depends on failed.
void abortUnavailable(server::Context& c, const parlo::util::Error& err);

// A calendar date "YYYY-MM-DD" as midnight UTC, or nothing when it does not read so.
std::optional<parlo::types::Time> parseDate(std::string_view text);

}  // namespace meridian::instance
