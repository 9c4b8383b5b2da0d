// Frame intake and the handler queue: decoded nodes wait here in arrival order for the one task
// that handles them in turn; a node that takes too long is left to finish in the background.
#include "parlo/internal/handler_queue.h"
#include "parlo/internal/connection.h"

#include <fmt/chrono.h>

#include "parlo/binary/codec.h"
#include "parlo/internal/reception.h"
#include "parlo/util/bytes.h"
#include "parlo/util/worker_pool.h"

namespace parlo {

void Connection::handleFrame(const Context& ctx, util::ByteView data) {
  auto unpacked = binary::Unpack(data);
  if (!unpacked) {
    core_.log()->Warnf("Failed to decompress frame: {}", unpacked.error().message());
    core_.log()->Debugf("Errored frame hex: {}", util::hexEncode(data));
    return;
  }
  auto decoded = binary::Unmarshal(unpacked->bytes());
  if (!decoded) {
    core_.log()->Warnf("Failed to decode node in frame: {}", decoded.error().message());
    core_.log()->Debugf("Errored frame hex: {}", util::hexEncode(unpacked->bytes()));
    return;
  }
  auto node = std::make_shared<binary::Node>(std::move(*decoded));
  if (core_.recvLog()->enabled(util::log::Level::Debug)) core_.recvLog()->Debugf("{}", node->LogString());
  if (node->Tag == "xmlstreamend") {
    if (!isExpectedDisconnect()) core_.log()->Warnf("Received stream end frame");
    return;
  }
  if (receiveResponse(ctx, node)) return;
  if (nodeHandler(node->Tag) != nullptr) {
    enqueueNode(ctx, std::move(node));
  } else if (node->Tag != "ack") {
    core_.log()->Debugf("Didn't handle WhatsApp node {}", node->Tag);
  }
}

namespace {
constexpr auto kSlowTick = std::chrono::seconds(30);
constexpr int kSlowTicks = 10;
constexpr auto kSlowHandler = std::chrono::seconds(5);
// At most this many queued message nodes share one commit: enough to spread its sync over a
// burst, few enough that the first of them is not held back long. A lone node never waits
// for company.
constexpr size_t kMaxMessageRun = 32;
}  // namespace

// One node's run: completion, the slow-handler ticks and whether the queue moved on.
struct Connection::NodeRun {
  util::Mutex mu;  // guards what follows
  NodePtr node;
  // Message nodes queued right behind node, taken with it to be decrypted together.
  std::vector<NodePtr> more;
  util::TimePoint start;
  int ticks = 0;
  bool done = false;
  bool released = false;
  util::Timer ticker;
  std::function<void()> scheduleTick;
};

void Connection::enqueueNode(const Context& ctx, NodePtr node) {
  if (ctx.done()) return;
  {
    util::MutexLock lk(handlerQueue_->mu);
    // Past the capacity the nodes still wait in arrival order: a burst never reorders them.
    if (handlerQueue_->nodes.size() >= HandlerQueue::kCapacity && !handlerQueue_->overflowing) {
      handlerQueue_->overflowing = true;
      core_.log()->Warnf("Handler queue is full, holding further nodes in order until it drains");
    } else if (handlerQueue_->nodes.size() < HandlerQueue::kCapacity) {
      handlerQueue_->overflowing = false;
    }
    handlerQueue_->nodes.push_back(std::move(node));
  }
  runNextNode();
}

void Connection::handlerQueueLoop(const Context& evtCtx, const Context& connCtx) {
  core_.log()->Debugf("Starting handler queue loop");
  std::weak_ptr<void> weak = core_.weakKeepAlive();
  util::Registration reg = connCtx.onDone([this, weak] {
    if (auto c = weak.lock()) core_.log()->Debugf("Closing handler queue loop");
  });
  {
    util::MutexLock lk(handlerQueue_->mu);
    handlerQueue_->evtCtx = evtCtx;
    handlerQueue_->connCtx = connCtx;
    handlerQueue_->connDone = std::move(reg);
  }
  runNextNode();
}

// Moves the queue on to the next node, once per node.
bool Connection::releaseNode(const std::shared_ptr<HandlerQueue>& hq, NodeRun& r) {
  if (r.released) return false;
  r.released = true;
  util::MutexLock g(hq->mu);
  hq->busy = false;
  return true;
}

std::shared_ptr<Connection::NodeRun> Connection::takeNextNode(Context& evtCtx) {
  auto hq = handlerQueue_;
  util::MutexLock lk(hq->mu);
  if (hq->busy || hq->nodes.empty() || hq->connCtx.done() || !hq->connDone.active()) return nullptr;
  hq->busy = true;
  auto run = std::make_shared<NodeRun>();
  run->node = std::move(hq->nodes.front());
  hq->nodes.pop_front();
  if (Receiver::mayDecryptTogether(*run->node)) {
    while (run->more.size() + 1 < kMaxMessageRun && !hq->nodes.empty() &&
           Receiver::mayDecryptTogether(*hq->nodes.front())) {
      run->more.push_back(std::move(hq->nodes.front()));
      hq->nodes.pop_front();
    }
  }
  evtCtx = hq->evtCtx;
  lk.unlock();
  run->start = core_.clock().now();

  std::weak_ptr<void> weak = core_.weakKeepAlive();
  run->scheduleTick = [this, weak, hq, run = std::weak_ptr<NodeRun>(run)] {
    auto r = run.lock();
    if (!r) return;
    r->ticker = core_.clock().scheduleAfter(kSlowTick, [this, weak, hq, run] {
      auto c = weak.lock();
      auto r = run.lock();
      if (!c || !r) return;
      bool moveOn = false;
      {
        util::MutexLock g(r->mu);
        if (r->done || r->released) return;
        ++r->ticks;
        core_.log()->Warnf("Node handling is taking long for {} (started {} ago)", r->node->LogString(),
                           std::chrono::duration_cast<std::chrono::seconds>(core_.clock().now() - r->start));
        if (r->ticks >= kSlowTicks) {
          core_.log()->Warnf("Continuing handling of {} in background as it's taking too long", r->node->LogString());
          moveOn = releaseNode(hq, *r);
        } else {
          r->scheduleTick();
        }
      }
      if (moveOn) util::spawn([this, c] { runNextNode(); });
    });
  };
  {
    util::MutexLock g(run->mu);
    run->scheduleTick();
  }
  return run;
}

bool Connection::handleNodeRun(const Context& evtCtx, NodeRun& run) {
  if (const NodeHandler* handler = nodeHandler(run.node->Tag)) {
    try {
      if (run.more.empty()) {
        (*handler)(evtCtx, run.node);
      } else {
        run.more.insert(run.more.begin(), run.node);
        receiver_->handleMessageRun(evtCtx, run.more);
      }
    } catch (const std::exception& e) {
      core_.log()->Errorf("Node handler for {} failed: {}", run.node->Tag, e.what());
    }
  }
  auto took = core_.clock().now() - run.start;
  bool moveOn = false;
  {
    util::MutexLock g(run.mu);
    run.done = true;
    run.ticker.cancel();
    moveOn = releaseNode(handlerQueue_, run);
  }
  if (took > kSlowHandler) {
    core_.log()->Warnf("Node handling took {} for {}", std::chrono::duration_cast<std::chrono::milliseconds>(took),
                       run.node->LogString());
  }
  return moveOn;
}

void Connection::runNextNode() {
  Context evtCtx;
  auto first = takeNextNode(evtCtx);
  if (!first) return;
  // The task goes on with the nodes that queued up meanwhile, in order, instead of handing each
  // to a thread of its own: a burst of messages then costs no wake-up per node. A node that
  // was given up on as too slow has already handed the queue to another task.
  util::spawn([this, self = core_.keepAlive(), first, evtCtx]() mutable {
    auto run = std::move(first);
    while (run && handleNodeRun(evtCtx, *run)) run = takeNextNode(evtCtx);
  });
}

}  // namespace parlo
