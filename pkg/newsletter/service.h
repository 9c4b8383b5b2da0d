#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "parlo/types/jid.h"
#include "parlo/types/newsletter.h"
#include "parlo/util/error.h"
#include "pkg/feature/client_check.h"
#include "pkg/instance/model.h"

namespace meridian::newsletter {

struct CreateNewsletterStruct {
  std::string Name;
  std::string Description;
};
struct GetNewsletterStruct {
  parlo::types::JID JID;
};
struct GetNewsletterInviteStruct {
  std::string Key;  // the invite key, or a channel link holding it
};
struct GetNewsletterMessagesStruct {
  parlo::types::JID JID;
  std::int64_t Count = 0;
  std::int64_t BeforeID = 0;  // the server id of the message before which to read
};

// The account's channels on its connected client; each operation starts with the client check.
class NewsletterService {
 public:
  virtual ~NewsletterService() = default;
  // None when the service's answer named no channel.
  virtual parlo::util::Result<std::optional<parlo::types::NewsletterMetadata>> CreateNewsletter(
      const CreateNewsletterStruct& data, const instance::Instance& inst) = 0;
  // The followed channels in full, one by one; a channel whose full record cannot be read
  // keeps the one the followed list gave.
  virtual parlo::util::Result<std::vector<parlo::types::NewsletterMetadata>> ListNewsletter(
      const instance::Instance& inst) = 0;
  virtual parlo::util::Result<std::optional<parlo::types::NewsletterMetadata>> GetNewsletter(
      const GetNewsletterStruct& data, const instance::Instance& inst) = 0;
  virtual parlo::util::Result<std::optional<parlo::types::NewsletterMetadata>> GetNewsletterInvite(
      const GetNewsletterInviteStruct& data, const instance::Instance& inst) = 0;
  virtual parlo::util::Result<void> SubscribeNewsletter(const GetNewsletterStruct& data,
                                                        const instance::Instance& inst) = 0;
  virtual parlo::util::Result<std::vector<parlo::types::NewsletterMessage>> GetNewsletterMessages(
      const GetNewsletterMessagesStruct& data, const instance::Instance& inst) = 0;
};

std::unique_ptr<NewsletterService> NewNewsletterService(feature::Services services);

}  // namespace meridian::newsletter
