#include "agents/envelopes.hpp"

#include <mutex>

namespace quellmar::agents {

namespace {

// A kept string larger than this is let go rather than kept for the next
// batch: one long line must not hold its size for the life of the runtime.
constexpr std::size_t kKeptCapacity = 64 * 1024;
// Batches kept for reuse (as many texts as a device may hold); more are freed.
constexpr std::size_t kKeptBatches = 4;

}  // namespace

struct EnvelopeBatcher::Batch {
  std::vector<std::string> texts = std::vector<std::string>(kBatch);
  std::size_t used = 0;
};

struct EnvelopeBatcher::Pool {
  std::mutex m;
  std::vector<std::unique_ptr<Batch>> free;

  std::unique_ptr<Batch> take() {
    std::lock_guard lock(m);
    if (free.empty()) return std::make_unique<Batch>();
    auto batch = std::move(free.back());
    free.pop_back();
    return batch;
  }

  void give(std::unique_ptr<Batch> batch) {
    for (auto& text : batch->texts) {
      if (text.capacity() > kKeptCapacity) std::string().swap(text);
    }
    batch->used = 0;
    std::lock_guard lock(m);
    if (free.size() < kKeptBatches) free.push_back(std::move(batch));
  }
};

namespace {

// Sends a batch back to its pool once nobody holds any of its texts.
struct ReturnToPool {
  std::shared_ptr<EnvelopeBatcher::Pool> pool;
  void operator()(EnvelopeBatcher::Batch* batch) const { pool->give(std::unique_ptr<EnvelopeBatcher::Batch>(batch)); }
};

}  // namespace

EnvelopeBatcher::EnvelopeBatcher() : pool_(std::make_shared<Pool>()) { gathered_.reserve(kBatch); }
EnvelopeBatcher::~EnvelopeBatcher() = default;
EnvelopeBatcher::EnvelopeBatcher(EnvelopeBatcher&&) noexcept = default;
EnvelopeBatcher& EnvelopeBatcher::operator=(EnvelopeBatcher&&) noexcept = default;

std::string& EnvelopeBatcher::next() {
  if (!batch_) batch_ = std::shared_ptr<Batch>(pool_->take().release(), ReturnToPool{pool_});
  std::string& text = batch_->texts[batch_->used];
  text.clear();
  return text;
}

void EnvelopeBatcher::add(const core::BroadcastSender& devices) {
  // Each text shares the batch's ownership: no allocation of its own.
  gathered_.emplace_back(batch_, std::initializer_list<std::string_view>{batch_->texts[batch_->used]});
  ++batch_->used;
  // A batch never holds more texts than are gathered: it starts again at
  // each publish.
  if (gathered_.size() >= kBatch) publish(devices);
}

void EnvelopeBatcher::add(const core::BroadcastSender& devices, const std::shared_ptr<const void>& keeper,
                          std::initializer_list<std::string_view> pieces) {
  if (!lent_hold_ || lent_keeper_ != keeper.get()) {
    lent_hold_ = std::make_shared<std::shared_ptr<const void>>(keeper);
    lent_keeper_ = keeper.get();
  }
  gathered_.emplace_back(lent_hold_, pieces);
  if (gathered_.size() >= kBatch) publish(devices);
}

void EnvelopeBatcher::publish(const core::BroadcastSender& devices) {
  // The next envelope starts a new batch, with holds of its own; this one
  // lives on in its texts.
  batch_.reset();
  lent_hold_.reset();
  lent_keeper_ = nullptr;
  if (!gathered_.empty()) (void)devices.send_all(gathered_);
}

}  // namespace quellmar::agents
