/*
 * Answers requests to create a community and to add groups to one or remove them. Two helpers do
 * the shared front part: one fetches the instance and body, the other also reads and checks the
 * link fields. Each returns null when the request must stop, and the route method then simply
 * returns. Results become JSON through a converter passed to the answer call.
 */
#include "pkg/community/handler.h"

#include <boost/json.hpp>

#include "parlo/types/json.h"
#include "pkg/feature/handler.h"

namespace meridian::community {

namespace json = boost::json;
using feature::readFields;
using feature::require;
using server::Context;

namespace {

class communityHandler final : public CommunityHandler {
 public:
  explicit communityHandler(CommunityService& service) : service_(service) {}

  void CreateCommunity(Context& c) override {
    json::object body;
    const instance::Instance* inst = begin(c, body);
    if (inst == nullptr) return;
    CreateCommunityStruct d;
    if (!readFields(c, {feature::readString(body, "communityName", d.CommunityName)})) return;
    if (!require(c, {{d.CommunityName.empty(), "community name is required"}})) return;
    feature::answer(c, service_.CreateCommunity(d, *inst), parlo::types::ToJSON<parlo::types::GroupInfo>);
  }

  void CommunityAdd(Context& c) override {
    AddParticipantStruct d;
    const instance::Instance* inst = links(c, d);
    if (inst == nullptr) return;
    feature::answer(c, service_.CommunityAdd(d, *inst), linkResultJSON);
  }

  void CommunityRemove(Context& c) override {
    AddParticipantStruct d;
    const instance::Instance* inst = links(c, d);
    if (inst == nullptr) return;
    feature::answer(c, service_.CommunityRemove(d, *inst), linkResultJSON);
  }

 private:
  static const instance::Instance* begin(Context& c, json::object& body) {
    const instance::Instance* inst = feature::callerInstance(c);
    if (inst == nullptr || !feature::bindBody(c, body)) return nullptr;
    return inst;
  }

  // Fills d and returns the instance, or null once a step has failed; d may be partly filled then
  // and must not be used. Both fields go into a single require call, the community first.
  static const instance::Instance* links(Context& c, AddParticipantStruct& d) {
    json::object body;
    const instance::Instance* inst = begin(c, body);
    if (inst == nullptr) return nullptr;
    if (!readFields(c, {feature::readString(body, "communityJid", d.CommunityJID),
                        feature::readStrings(body, "groupJid", d.GroupJID)})) {
      return nullptr;
    }
    if (!require(c, {{d.CommunityJID.empty(), "community jid is required"},
                     {d.GroupJID.empty(), "group jid is required"}})) {
      return nullptr;
    }
    return inst;
  }

  CommunityService& service_;
};

// Keeps an unset list apart from an empty one: unset becomes null, empty becomes [].
json::value texts(const std::optional<std::vector<std::string>>& v) {
  if (!v) return nullptr;
  json::array out;
  for (const auto& s : *v) out.emplace_back(s);
  return out;
}

}  // namespace

// Both keys are present in every result: with Success holding "a" and Failed unset, this gives
// {"success":["a"],"failed":null}.
json::value linkResultJSON(const LinkResult& r) {
  return json::object{{"success", texts(r.Success)}, {"failed", texts(r.Failed)}};
}

std::unique_ptr<CommunityHandler> NewCommunityHandler(CommunityService& service) {
  return std::make_unique<communityHandler>(service);
}

}  // namespace meridian::community
