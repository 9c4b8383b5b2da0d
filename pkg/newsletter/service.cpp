/*
 * Runs the newsletter operations on the client of an instance. The methods pass a lambda to
 * feature::onLibraryClient, which hands it the client, and the lambda's result becomes the
 * method's. Client errors are logged under the instance's id and then returned to the caller,
 * except in ListNewsletter, where a failed lookup of one channel is logged as a warning and the
 * list goes on. logged and metadata hold the error path and the unpacking shared by several
 * methods.
 */
#include "pkg/newsletter/service.h"

#include "parlo/client.h"

namespace meridian::newsletter {

using parlo::types::NewsletterMetadata;
using parlo::util::fail;
using parlo::util::Result;

namespace {

class newsletterService final : public NewsletterService {
 public:
  explicit newsletterService(feature::Services s) : s_(s) {}

  Result<std::optional<NewsletterMetadata>> CreateNewsletter(const CreateNewsletterStruct& d,
                                                             const instance::Instance& inst) override {
    return feature::onLibraryClient(
        s_, inst.Id, [&](parlo::Client& client) -> Result<std::optional<NewsletterMetadata>> {
          auto made =
              client.CreateNewsletter(parlo::util::Context(), parlo::CreateNewsletterParams{d.Name, d.Description, {}});
          if (!made) {
            s_.log(inst.Id).LogError("[{}] error create newsletter: {}", inst.Id, made.error().message());
            return fail(made.error());
          }
          return made;
        });
  }

  Result<std::vector<NewsletterMetadata>> ListNewsletter(const instance::Instance& inst) override {
    return feature::onLibraryClient(s_, inst.Id, [&](parlo::Client& client) -> Result<std::vector<NewsletterMetadata>> {
      auto [followed, err] = client.GetSubscribedNewsletters(parlo::util::Context());
      // An error here fails the whole call, as there is no list to fall back on.
      if (err) {
        s_.log(inst.Id).LogError("[{}] error list newsletters: {}", inst.Id, err->message());
        return fail(*err);
      }
      std::vector<NewsletterMetadata> out;
      out.reserve(followed.size());
      // One lookup per followed channel, one after the other, so the time grows with the list. The
      // result keeps the order and length of `followed`: with three channels and a failed second
      // lookup it holds full, listed, full.
      for (auto& channel : followed) {
        auto [full, infoErr] = client.GetNewsletterInfo(parlo::util::Context(), channel.ID);
        // No error and no record also counts as a failed lookup; the warning then uses a fixed
        // text, since infoErr has no message to give.
        if (infoErr || !full) {
          s_.log(inst.Id).LogWarn("[{}] error getting full info for newsletter {}: {}", inst.Id, channel.ID.String(),
                                  infoErr ? infoErr->message() : std::string("the answer named no channel"));
          // `channel` is moved only after the warning above has read its ID.
          out.push_back(std::move(channel));
        } else {
          out.push_back(std::move(*full));
        }
      }
      return out;
    });
  }

  Result<std::optional<NewsletterMetadata>> GetNewsletter(const GetNewsletterStruct& d,
                                                          const instance::Instance& inst) override {
    return feature::onLibraryClient(s_, inst.Id,
                                    [&](parlo::Client& client) -> Result<std::optional<NewsletterMetadata>> {
                                      return metadata(inst, client.GetNewsletterInfo(parlo::util::Context(), d.JID));
                                    });
  }

  Result<std::optional<NewsletterMetadata>> GetNewsletterInvite(const GetNewsletterInviteStruct& d,
                                                                const instance::Instance& inst) override {
    return feature::onLibraryClient(
        s_, inst.Id, [&](parlo::Client& client) -> Result<std::optional<NewsletterMetadata>> {
          return metadata(inst, client.GetNewsletterInfoWithInvite(parlo::util::Context(), d.Key));
        });
  }

  Result<void> SubscribeNewsletter(const GetNewsletterStruct& d, const instance::Instance& inst) override {
    return feature::onLibraryClient(s_, inst.Id, [&](parlo::Client& client) -> Result<void> {
      auto r = client.NewsletterSubscribeLiveUpdates(parlo::util::Context(), d.JID);
      if (!r) return fail(logged(inst, r.error()));
      return parlo::util::ok();
    });
  }

  Result<std::vector<parlo::types::NewsletterMessage>> GetNewsletterMessages(const GetNewsletterMessagesStruct& d,
                                                                             const instance::Instance& inst) override {
    return feature::onLibraryClient(
        s_, inst.Id, [&](parlo::Client& client) -> Result<std::vector<parlo::types::NewsletterMessage>> {
          auto r = client.GetNewsletterMessages(parlo::util::Context(), d.JID,
                                                parlo::GetNewsletterMessagesParams{d.Count, d.BeforeID});
          if (!r) return fail(logged(inst, r.error()));
          return r;
        });
  }

 private:
  // The shared failure line of the reading operations.
  const parlo::util::Error& logged(const instance::Instance& inst, const parlo::util::Error& err) {
    s_.log(inst.Id).LogError("[{}] error list newsletter: {}", inst.Id, err.message());
    // The same reference goes back, so that callers can write fail(logged(...)) in one expression;
    // it is valid only as long as the caller's error.
    return err;
  }

  Result<std::optional<NewsletterMetadata>> metadata(
      const instance::Instance& inst,
      std::pair<std::optional<NewsletterMetadata>, std::optional<parlo::util::Error>> answer) {
    // The error is tested first, so a record that came with one is dropped.
    if (answer.second) return fail(logged(inst, *answer.second));
    // An empty optional without an error passes on as a success holding no channel.
    return std::move(answer.first);
  }

  const feature::Services s_;
};

}  // namespace

std::unique_ptr<NewsletterService> NewNewsletterService(feature::Services services) {
  return std::make_unique<newsletterService>(services);
}

}  // namespace meridian::newsletter
