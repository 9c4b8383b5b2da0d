#include "parlo/internal/send_lanes.h"

#include <chrono>
#include <utility>

namespace parlo {

namespace {

bool sameConnection(const std::weak_ptr<socket::NoiseSocket>& a, const ChatLanes::Connection& b) {
  return b && !a.owner_before(b) && !b.owner_before(a);
}

// A turn that waits on a connection coming back is woken by nothing of the lanes' own:
// it looks again this often.
constexpr auto kConnectionPoll = std::chrono::milliseconds(10);

}  // namespace

util::Result<ChatLanes::Place> ChatLanes::enter(const util::Context& ctx, const std::string& chat) {
  Lane* lane = nullptr;
  {
    util::MutexLock lk(mu_);
    auto& slot = lanes_[chat];
    if (!slot) {
      slot = std::make_unique<Lane>();
      slot->chat = chat;
    }
    ++slot->users;
    lane = slot.get();
  }
  Place place(*this, *lane);
  // Every listed send went out on the current connection: none waits to go out again, so
  // this one is written behind them all.
  Connection judged;
  auto turn = takeTurn(ctx, *lane, [lane, &judged](const Connection& now) {
    for (const auto& [seq, connection] : lane->listed) {
      if (!sameConnection(connection, now)) return false;
    }
    judged = now;
    return true;
  });
  if (!turn) return util::fail(turn.error());
  place.turn_ = std::move(*turn);
  place.connection_ = std::move(judged);
  util::MutexLock lk(mu_);
  place.seq_ = ++nextSeq_;
  lane->listed.emplace(place.seq_, place.connection_);
  return place;
}

util::Result<std::unique_lock<std::mutex>> ChatLanes::takeTurn(const util::Context& ctx, Lane& lane,
                                                               const std::function<bool(const Connection&)>& ready) {
  for (;;) {
    std::unique_lock turn(lane.turn);
    util::MutexLock lk(mu_);
    if (ready(current_())) return turn;
    turn.unlock();
    if (ctx.done()) return util::fail(ctx.err().value_or(util::Error(util::ErrCanceled)));
    changed_.wait_for(lk, kConnectionPoll);
  }
}

util::Context ChatLanes::Place::pinned(const util::Context& ctx) const {
  if (!connection_) return ctx;
  return util::withValue(ctx, kPinnedConnection, connection_);
}

void ChatLanes::Place::written() {
  if (turn_.owns_lock()) turn_.unlock();
}

util::Result<void> ChatLanes::Place::resendTurn(const util::Context& ctx) {
  written();
  const std::uint64_t mine = seq_;
  auto turn = lanes_->takeTurn(ctx, *lane_, [this, mine](const Connection& now) {
    for (const auto& [seq, connection] : lane_->listed) {
      if (seq >= mine) break;
      if (!sameConnection(connection, now)) return false;
    }
    return true;
  });
  if (!turn) return util::fail(turn.error());
  turn_ = std::move(*turn);
  return util::ok();
}

ChatLanes::Place::Place(Place&& o) noexcept
    : lanes_(std::exchange(o.lanes_, nullptr)),
      lane_(std::exchange(o.lane_, nullptr)),
      seq_(std::exchange(o.seq_, 0)),
      connection_(std::move(o.connection_)),
      turn_(std::move(o.turn_)) {}

ChatLanes::Place::~Place() {
  if (lanes_ != nullptr) lanes_->leave(*this);
}

void ChatLanes::leave(Place& place) {
  // The turn goes before the listing: a send waiting for this one takes the turn next.
  place.written();
  {
    util::MutexLock lk(mu_);
    Lane& lane = *place.lane_;
    if (place.seq_ != 0) lane.listed.erase(place.seq_);
    if (--lane.users == 0) lanes_.erase(lanes_.find(lane.chat));
  }
  changed_.notify_all();
}

}  // namespace parlo
