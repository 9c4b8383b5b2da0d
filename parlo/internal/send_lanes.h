#pragma once

// The order of each chat's messages on the connection. A send takes its chat's turn before it
// encrypts and keeps it until its frame is written or queued on the pinned connection (which
// writes frames in the order they were queued), then stays listed until its answer: the
// next message of the chat goes out without waiting for that answer, and messages of other
// chats never wait for each other. What a dropped connection took with it goes out again in
// the order it first went, and before anything newer of the chat.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "parlo/socket/noise_socket.h"
#include "parlo/util/context.h"
#include "parlo/util/error.h"
#include "parlo/util/mutex.h"

namespace parlo {

// The connection a context's frames must go on, when it names one: a send written on the
// connection its turn was taken on is behind every earlier message of its chat.
inline const util::ContextKey<std::shared_ptr<socket::NoiseSocket>> kPinnedConnection{"parlo pinned connection"};

class ChatLanes {
 public:
  using Connection = std::shared_ptr<socket::NoiseSocket>;
  explicit ChatLanes(std::function<Connection()> current) : current_(std::move(current)) {}
  ChatLanes(const ChatLanes&) = delete;
  ChatLanes& operator=(const ChatLanes&) = delete;

  struct Lane;
  // One send's place in its chat's lane, from its turn until its answer (or failure).
  class Place {
   public:
    Place(Place&& o) noexcept;
    Place& operator=(Place&&) = delete;
    Place(const Place&) = delete;
    ~Place();
    // ctx with the connection of the turn pinned, for the frames of the send.
    util::Context pinned(const util::Context& ctx) const;
    // The frame is written, or queued on the pinned connection: the chat's next send may have
    // its turn.
    void written();
    // Waits until every earlier send of the chat is answered or already went out again on
    // the current connection, and takes the turn; it is held until the place is left.
    util::Result<void> resendTurn(const util::Context& ctx);

   private:
    friend class ChatLanes;
    Place(ChatLanes& lanes, Lane& lane) : lanes_(&lanes), lane_(&lane) {}
    ChatLanes* lanes_;
    Lane* lane_;
    std::uint64_t seq_ = 0;
    Connection connection_;
    std::unique_lock<std::mutex> turn_;
  };

  // Waits until no earlier send of the chat is left to go out again after a dropped
  // connection, and takes the chat's turn.
  util::Result<Place> enter(const util::Context& ctx, const std::string& chat);

 private:
  // Takes the lane's turn once ready(current connection) holds, judged under mu_; the turn
  // is given up while waiting, so that the send it waits for can take it.
  util::Result<std::unique_lock<std::mutex>> takeTurn(const util::Context& ctx, Lane& lane,
                                                      const std::function<bool(const Connection&)>& ready);
  void leave(Place& place);

  std::function<Connection()> current_;
  // Guards the lanes, their listed sends and their users (a Lane's fields too, which the
  // annotations cannot name from inside it).
  util::Mutex mu_;
  util::CondVar changed_;
  std::unordered_map<std::string, std::unique_ptr<Lane>> lanes_ GUARDED_BY(mu_);
  std::uint64_t nextSeq_ GUARDED_BY(mu_) = 0;
};

struct ChatLanes::Lane {
  // Held by the send whose turn it is, from its encryption until its frame is written. A plain
  // std::mutex: its std::unique_lock moves from takeTurn into the Place, which the lock
  // analysis cannot follow.
  std::mutex turn;
  // The sends of the chat written (or being written) and not answered yet, by their order,
  // with the connection each went on.
  std::map<std::uint64_t, std::weak_ptr<socket::NoiseSocket>> listed;
  // The places that refer to the lane; the lane goes with the last of them.
  std::size_t users = 0;
  std::string chat;
};

}  // namespace parlo
