#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace parlo::util {

// A first-in first-out queue in one ring of slots, for the queues every client and connection
// keeps that are empty nearly all the time. An empty queue holds no memory (std::deque takes a
// block of 512 bytes and its map as soon as it is made), a queue in use a few slots, and one
// that a burst grew past kKeptSlots lets its ring go when the burst has drained.
//
// Not thread-safe: the owner's lock guards it as it would a std::deque.
template <class T>
class RingQueue {
 public:
  // Most slots a drained queue keeps for the next use.
  static constexpr size_t kKeptSlots = 16;

  RingQueue() = default;
  RingQueue(RingQueue&& o) noexcept
      : slots_(std::move(o.slots_)), head_(std::exchange(o.head_, 0)), size_(std::exchange(o.size_, 0)) {}
  RingQueue& operator=(RingQueue&& o) noexcept {
    slots_ = std::move(o.slots_);
    head_ = std::exchange(o.head_, 0);
    size_ = std::exchange(o.size_, 0);
    return *this;
  }
  RingQueue(const RingQueue&) = delete;
  RingQueue& operator=(const RingQueue&) = delete;

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  // The slots the ring holds now.
  size_t capacity() const { return slots_.size(); }

  // The oldest and the newest item; the queue must not be empty.
  T& front() { return *slots_[head_]; }
  const T& front() const { return *slots_[head_]; }
  T& back() { return *slots_[at(size_ - 1)]; }

  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (size_ == slots_.size()) grow();
    auto& slot = slots_[at(size_)];
    slot.emplace(std::forward<Args>(args)...);
    ++size_;
    return *slot;
  }
  void push_back(T v) { emplace_back(std::move(v)); }

  // Drops the oldest item; the queue must not be empty.
  void pop_front() {
    slots_[head_].reset();
    head_ = at(1);
    if (--size_ == 0) drained();
  }

  // Removes the oldest item that pred accepts, keeping the others in their order; false when
  // none does.
  template <class Pred>
  bool remove_first(Pred pred) {
    size_t i = 0;
    while (i < size_ && !pred(*slots_[at(i)])) ++i;
    if (i == size_) return false;
    for (; i + 1 < size_; ++i) *slots_[at(i)] = std::move(*slots_[at(i + 1)]);
    slots_[at(size_ - 1)].reset();
    if (--size_ == 0) drained();
    return true;
  }

  void clear() {
    while (!empty()) pop_front();
  }

 private:
  size_t at(size_t i) const { return (head_ + i) % slots_.size(); }

  void drained() {
    head_ = 0;
    if (slots_.size() > kKeptSlots) std::vector<std::optional<T>>().swap(slots_);
  }

  // Twice the slots, the items moved to the front in their order.
  void grow() {
    std::vector<std::optional<T>> bigger(slots_.empty() ? 2 : slots_.size() * 2);
    for (size_t i = 0; i < size_; ++i) bigger[i].emplace(std::move(*slots_[at(i)]));
    slots_ = std::move(bigger);
    head_ = 0;
  }

  std::vector<std::optional<T>> slots_;
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace parlo::util
