#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "parlo/types/group.h"
#include "parlo/util/error.h"
#include "pkg/feature/client_check.h"
#include "pkg/instance/model.h"

namespace meridian::community {

struct CreateCommunityStruct {
  std::string CommunityName;
};
// The groups to link to, or unlink from, one community.
struct AddParticipantStruct {
  std::string CommunityJID;
  std::vector<std::string> GroupJID;
};

// Each group of a link or unlink call lands in one list, in request order; a list that stayed
// empty is none.
struct LinkResult {
  std::optional<std::vector<std::string>> Success;
  std::optional<std::vector<std::string>> Failed;
};

inline const parlo::util::ErrorCode ErrParseCommunityJID{"error parse community jid"};

// The account's communities on its connected client; each operation starts with the client check.
class CommunityService {
 public:
  virtual ~CommunityService() = default;
  virtual parlo::util::Result<LinkResult> CommunityAdd(const AddParticipantStruct& data,
                                                       const instance::Instance& inst) = 0;
  virtual parlo::util::Result<LinkResult> CommunityRemove(const AddParticipantStruct& data,
                                                          const instance::Instance& inst) = 0;
  virtual parlo::util::Result<parlo::types::GroupInfo> CreateCommunity(const CreateCommunityStruct& data,
                                                                       const instance::Instance& inst) = 0;
};

std::unique_ptr<CommunityService> NewCommunityService(feature::Services services);

}  // namespace meridian::community
