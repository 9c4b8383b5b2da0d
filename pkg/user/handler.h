/*
 * Declares the interface behind the /user routes, and a factory that hides its implementation. A
 * method returns nothing because its answer, success or error, is written into the context it is
 * given. The caller owns the handler, but the handler keeps only a reference to the service, which
 * must live longer.
 */
#pragma once

#include <memory>

#include "pkg/server/context.h"
#include "pkg/user/service.h"

namespace meridian::user {

// The answers of the twelve /user routes.
class UserHandler {
 public:
  // Needed because the handler is destroyed through a pointer to this base.
  virtual ~UserHandler() = default;
  virtual void GetUser(server::Context& c) = 0;
  virtual void CheckUser(server::Context& c) = 0;
  virtual void GetAvatar(server::Context& c) = 0;
  virtual void GetContacts(server::Context& c) = 0;
  virtual void GetPrivacy(server::Context& c) = 0;
  virtual void SetPrivacy(server::Context& c) = 0;
  virtual void BlockContact(server::Context& c) = 0;
  virtual void UnblockContact(server::Context& c) = 0;
  virtual void GetBlockList(server::Context& c) = 0;
  virtual void SetProfilePicture(server::Context& c) = 0;
  virtual void SetProfileName(server::Context& c) = 0;
  virtual void SetProfileStatus(server::Context& c) = 0;
};

std::unique_ptr<UserHandler> NewUserHandler(UserService& service);

}  // namespace meridian::user
