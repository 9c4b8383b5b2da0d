/*
 * Turns requests on the newsletter routes into service calls and writes the results as JSON. The
 * methods first get the caller's instance; those that take a body read it into a request struct
 * and test the required fields before the service is called, and a step that fails ends the
 * method. begin and channel hold the shared opening steps and return null when the method has to
 * stop.
 */
#include "pkg/newsletter/handler.h"

#include <boost/json.hpp>

#include "parlo/types/json.h"
#include "pkg/feature/handler.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace meridian::newsletter {

namespace json = boost::json;
using feature::readFields;
using feature::readString;
using feature::require;
using parlo::util::fail;
using parlo::util::Result;
using server::Context;

namespace {

// Gives feature::answer one concrete function to call: the name ToJSON alone does not say which
// type is meant, so callers spell the type out.
template <class T>
json::value record(const T& v) {
  return parlo::types::ToJSON(v);
}

class newsletterHandler final : public NewsletterHandler {
 public:
  explicit newsletterHandler(NewsletterService& service) : service_(service) {}

  void CreateNewsletter(Context& c) override {
    json::object body;
    const instance::Instance* inst = begin(c, body);
    if (inst == nullptr) return;
    CreateNewsletterStruct d;
    if (!readFields(c, {readString(body, "name", d.Name), readString(body, "description", d.Description)})) return;
    // Runs after readFields because it tests d.Name as the reads left it; an empty description is
    // accepted.
    if (!require(c, {{d.Name.empty(), "name is required"}})) return;
    feature::answer(c, service_.CreateNewsletter(d, *inst), record<std::optional<parlo::types::NewsletterMetadata>>);
  }

  void ListNewsletter(Context& c) override {
    const instance::Instance* inst = feature::callerInstance(c);
    if (inst == nullptr) return;
    feature::answer(c, service_.ListNewsletter(*inst), [](const std::vector<parlo::types::NewsletterMetadata>& l) {
      // An account that follows no channel gets an empty list, not null.
      json::array out;
      for (const auto& m : l) out.push_back(parlo::types::ToJSON(m));
      return json::value(std::move(out));
    });
  }

  void GetNewsletter(Context& c) override {
    GetNewsletterStruct d;
    const instance::Instance* inst = channel(c, d);
    if (inst == nullptr) return;
    feature::answer(c, service_.GetNewsletter(d, *inst), record<std::optional<parlo::types::NewsletterMetadata>>);
  }

  void GetNewsletterInvite(Context& c) override {
    json::object body;
    const instance::Instance* inst = begin(c, body);
    if (inst == nullptr) return;
    GetNewsletterInviteStruct d;
    if (!readFields(c, {readString(body, "key", d.Key)})) return;
    if (!require(c, {{d.Key.empty(), "key is required"}})) return;
    feature::answer(c, service_.GetNewsletterInvite(d, *inst), record<std::optional<parlo::types::NewsletterMetadata>>);
  }

  void SubscribeNewsletter(Context& c) override {
    GetNewsletterStruct d;
    const instance::Instance* inst = channel(c, d);
    if (inst == nullptr) return;
    // Success carries no value here, so the two outcomes are answered separately instead of
    // through feature::answer.
    auto r = service_.SubscribeNewsletter(d, *inst);
    if (!r) return feature::answerError(c, r.error());
    feature::answerSuccess(c);
  }

  void GetNewsletterMessages(Context& c) override {
    json::object body;
    const instance::Instance* inst = begin(c, body);
    if (inst == nullptr) return;
    GetNewsletterMessagesStruct d;
    if (!readFields(c, {feature::readJID(body, "jid", d.JID), feature::readInt64(body, "count", d.Count),
                        feature::readInt64(body, "before_id", d.BeforeID)})) {
      return;
    }
    // Only the jid is compulsory: count and before_id start at 0 in the struct and are not tested
    // here.
    if (!require(c, {{d.JID.String().empty(), "jid is required"}})) return;
    feature::answer(c, service_.GetNewsletterMessages(d, *inst), record<std::vector<parlo::types::NewsletterMessage>>);
  }

 private:
  static const instance::Instance* begin(Context& c, json::object& body) {
    const instance::Instance* inst = feature::callerInstance(c);
    // The instance is tested first, so no body is bound for a caller without one. On null the
    // calling method returns without writing anything itself.
    if (inst == nullptr || !feature::bindBody(c, body)) return nullptr;
    return inst;
  }

  // Fills `d` for the methods that need just a channel. `d` may already be changed when null comes
  // back, so it is to be used only with a non-null result.
  static const instance::Instance* channel(Context& c, GetNewsletterStruct& d) {
    json::object body;
    const instance::Instance* inst = begin(c, body);
    if (inst == nullptr) return nullptr;
    if (!readFields(c, {feature::readJID(body, "jid", d.JID)})) return nullptr;
    if (!require(c, {{d.JID.String().empty(), "jid is required"}})) return nullptr;
    return inst;
  }

  NewsletterService& service_;
};

}  // namespace

std::unique_ptr<NewsletterHandler> NewNewsletterHandler(NewsletterService& service) {
  return std::make_unique<newsletterHandler>(service);
}

}  // namespace meridian::newsletter
