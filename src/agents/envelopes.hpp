#pragma once
// The devices' envelopes of a runtime's lines, gathered to be published to
// the broadcast together (one lock, one wake-up per device per batch).
//
// A batch's texts are written into strings that are kept and reused: the
// batch goes back to its pool when the last device lets go of its last text
// (on whichever thread that is), so a steady stream of lines makes its
// envelopes without allocating, and no thread frees what another allocated
// text by text.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/channel.hpp"

namespace quellmar::agents {

class EnvelopeBatcher {
 public:
  static constexpr std::size_t kBatch = 256;

  EnvelopeBatcher();
  ~EnvelopeBatcher();
  EnvelopeBatcher(EnvelopeBatcher&&) noexcept;
  EnvelopeBatcher& operator=(EnvelopeBatcher&&) noexcept;

  /// The string to write the next envelope into: empty, its capacity kept.
  std::string& next();
  /// Takes the envelope written into next(); publishes the batch to
  /// `devices` once it holds kBatch texts.
  void add(const core::BroadcastSender& devices);
  /// Takes an envelope made of pieces of a text that `keeper` keeps alive,
  /// in order after those gathered before; publishes the batch to `devices`
  /// once it holds kBatch texts. The texts of one batch hold `keeper`
  /// through one owner of their own, so that a device letting go of them
  /// on its thread never touches the count that the next batch's texts
  /// take on this one.
  void add(const core::BroadcastSender& devices, const std::shared_ptr<const void>& keeper,
           std::initializer_list<std::string_view> pieces);
  /// Publishes what was gathered, in order.
  void publish(const core::BroadcastSender& devices);
  [[nodiscard]] bool empty() const { return gathered_.empty(); }

  struct Batch;
  struct Pool;

 private:
  std::shared_ptr<Pool> pool_;
  std::shared_ptr<Batch> batch_;  // the batch being written, shared with its texts
  // The batch's own hold on the keeper its lent texts came with last.
  std::shared_ptr<const void> lent_hold_;
  const void* lent_keeper_ = nullptr;
  std::vector<core::SharedText> gathered_;
};

}  // namespace quellmar::agents
