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
  /// Takes an envelope made elsewhere (pieces of a text someone else
  /// keeps), in order after those gathered before; publishes the batch to
  /// `devices` once it holds kBatch texts.
  void add(const core::BroadcastSender& devices, core::SharedText text);
  /// Publishes what was gathered, in order.
  void publish(const core::BroadcastSender& devices);
  [[nodiscard]] bool empty() const { return gathered_.empty(); }

  struct Batch;
  struct Pool;

 private:
  std::shared_ptr<Pool> pool_;
  std::shared_ptr<Batch> batch_;  // the batch being written, shared with its texts
  std::vector<core::SharedText> gathered_;
};

}  // namespace quellmar::agents
