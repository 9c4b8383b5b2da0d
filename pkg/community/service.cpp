#include "pkg/community/service.h"

#include "parlo/client.h"

namespace meridian::community {

using parlo::types::JID;
using parlo::util::Error;
using parlo::util::fail;
using parlo::util::Result;

namespace {

class communityService final : public CommunityService {
 public:
  explicit communityService(feature::Services s) : s_(s) {}

  Result<parlo::types::GroupInfo> CreateCommunity(const CreateCommunityStruct& d,
                                                  const instance::Instance& inst) override {
    return feature::onLibraryClient(s_, inst.Id, [&](parlo::Client& client) -> Result<parlo::types::GroupInfo> {
      parlo::ReqCreateGroup req;
      req.Name = d.CommunityName;
      req.GroupParent.IsParent = true;
      auto [made, err] = client.CreateGroup(parlo::util::Context(), std::move(req));
      // A group whose attributes did not all read is not answered as created in full.
      if (err || !made) {
        Error e = err ? *err : Error("the service's answer named no group");
        s_.log(inst.Id).LogError("[{}] error create community: {}", inst.Id, e.message());
        return fail(e);
      }
      return std::move(*made);
    });
  }

  Result<LinkResult> CommunityAdd(const AddParticipantStruct& d, const instance::Instance& inst) override {
    return link(d, inst, true);
  }

  Result<LinkResult> CommunityRemove(const AddParticipantStruct& d, const instance::Instance& inst) override {
    return link(d, inst, false);
  }

 private:
  Result<LinkResult> link(const AddParticipantStruct& d, const instance::Instance& inst, bool add) {
    return feature::onLibraryClient(s_, inst.Id, [&](parlo::Client& client) -> Result<LinkResult> {
      auto& log = s_.log(inst.Id);
      auto [community, valid] = feature::ParseJID(d.CommunityJID);
      if (!valid) {
        log.LogError("[{}] error parse community jid", inst.Id);
        return fail(Error(ErrParseCommunityJID));
      }
      LinkResult out;
      // One at a time: a refused group does not stop the others.
      for (const auto& text : d.GroupJID) {
        const JID group = feature::ParseJID(text).first;
        auto r = add ? client.LinkGroup(parlo::util::Context(), community, group)
                     : client.UnlinkGroup(parlo::util::Context(), community, group);
        auto& list = r ? out.Success : out.Failed;
        if (!r) {
          if (add) {
            log.LogError("[{}] error link group: {}", inst.Id, r.error().message());
          } else {
            log.LogError("[{}] error unlink group: {}", inst.Id, r.error().message());
          }
        }
        if (!list) list.emplace();
        list->push_back(group.String());
      }
      return out;
    });
  }

  const feature::Services s_;
};

}  // namespace

std::unique_ptr<CommunityService> NewCommunityService(feature::Services services) {
  return std::make_unique<communityService>(services);
}

}  // namespace meridian::community
