/*
 * Declares the interface through which routes reach the newsletter methods, each taking only the
 * request context, and the factory that hides the class behind it.
 */
#pragma once

#include <memory>

#include "pkg/newsletter/service.h"
#include "pkg/server/context.h"

namespace meridian::newsletter {

// The answers of the six /newsletter routes.
class NewsletterHandler {
 public:
  virtual ~NewsletterHandler() = default;
  virtual void CreateNewsletter(server::Context& c) = 0;
  virtual void ListNewsletter(server::Context& c) = 0;
  virtual void GetNewsletter(server::Context& c) = 0;
  virtual void GetNewsletterInvite(server::Context& c) = 0;
  virtual void SubscribeNewsletter(server::Context& c) = 0;
  virtual void GetNewsletterMessages(server::Context& c) = 0;
};

// The handler keeps a reference to `service`, which must outlive it.
std::unique_ptr<NewsletterHandler> NewNewsletterHandler(NewsletterService& service);

}  // namespace meridian::newsletter
