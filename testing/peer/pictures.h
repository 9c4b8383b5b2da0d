#pragma once

// The profile pictures the test service holds for users, groups and communities, and who
// they are hidden from; takes new pictures; answers the picture queries of both forms ("w:profile:picture" and
// the community form of "w:g2"): 404 without a picture, 401 when hidden, status 304 when
// the caller holds the current id. Thread-safe.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "parlo/binary/node.h"
#include "testing/peer/accounts.h"

namespace meridian::testing::peer {

struct PictureData {
  std::string id;
  std::string url;
  std::string directPath;
  std::string hash;  // Base64 as sent
  size_t size = 0;   // bytes of a picture set through the service; 0 for one a test placed
};

class Pictures {
 public:
  explicit Pictures(std::shared_ptr<Accounts> accounts) : accounts_(std::move(accounts)) {}

  void SetPicture(const JID& owner, PictureData picture);
  void HideFrom(const JID& owner, const JID& viewer);
  std::optional<PictureData> Find(const JID& owner) const;

  // Hooked into ServiceSession: the answer to a picture query, and to a new picture set by a
  // device for a group or its own account (JPEG and PNG are taken, other bytes refused 406).
  std::optional<Node> OnNode(const Node& node, const JID& device);

 private:
  Node onSet(const Node& node, const JID& device);

  std::shared_ptr<Accounts> accounts_;
  mutable std::mutex mu_;
  std::map<JID, PictureData> pictures_;
  std::map<JID, std::set<JID>> hidden_;
  uint64_t nextID_ = 1700000000;
};

}  // namespace meridian::testing::peer
