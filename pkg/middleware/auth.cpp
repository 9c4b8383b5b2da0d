#include "pkg/middleware/middleware.h"

#include "parlo/util/bytes.h"
#include "pkg/instance/handler.h"
#include "pkg/instance/repository.h"

namespace meridian::middleware {

namespace {

class middleware final : public Middleware {
 public:
  middleware(const config::Config& cfg, instance::InstanceService& instances) : config_(cfg), instances_(instances) {}

  void Auth(server::Context& c) override {
    const auto key = c.request().headers.get("apikey");
    // A key no stored token can equal is refused without a lookup.
    if (!key || key->empty() || !instance::checkStoredText("apikey", *key, instance::kMaxTokenLength)) {
      return refuse(c);
    }
    auto found = instances_.GetInstanceByToken(std::string(*key));
    if (!found) {
      // Only a token that is not there is the caller's fault; a failed lookup says nothing
      // about the token.
      if (found.error().is(instance::ErrRecordNotFound)) return refuse(c);
      return instance::abortUnavailable(c, found.error());
    }
    // The lookup matched the token in the database; compare once more without leaking
    // through timing how much of it matched.
    if (!parlo::util::constantTimeEqual(found->Token, *key)) return refuse(c);
    c.set("instance", *found);
  }

  void AuthAdmin(server::Context& c) override {
    const auto key = c.request().headers.get("apikey");
    if (!key || key->empty() || config_.GlobalApiKey.empty() ||
        !parlo::util::constantTimeEqual(*key, config_.GlobalApiKey)) {
      return refuse(c);
    }
  }

 private:
  static void refuse(server::Context& c) { c.abortWithError(401, "not authorized"); }

  const config::Config& config_;
  instance::InstanceService& instances_;
};

}  // namespace

std::unique_ptr<Middleware> NewMiddleware(const config::Config& cfg, instance::InstanceService& instances) {
  return std::make_unique<middleware>(cfg, instances);
}

}  // namespace meridian::middleware
