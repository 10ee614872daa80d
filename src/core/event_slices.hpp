#pragma once
// What an event sink can do besides EventSink: take several events of one
// name at once, their payloads slices of one text written once (the page
// texts of a block of agent lines). The window's sink does, so that such a
// block costs one lock and no copy per event; a sink without it gets the
// events one by one (emit_slices below).

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/events.hpp"

namespace quellmar::core {

class SliceSink {
 public:
  virtual ~SliceSink() = default;
  /// The events `name` with `payloads`, in order; `owner` keeps the text the
  /// payloads are slices of alive for as long as the sink holds any of them.
  /// Callable from any thread, like EventSink::emit_text.
  virtual void emit_slices(std::string_view name, const std::shared_ptr<const std::string>& owner,
                           std::span<const std::string_view> payloads) = 0;
};

/// Hands `payloads` to `sink` at once when it is a SliceSink, else one by one.
inline void emit_slices(EventSink& sink, std::string_view name, const std::shared_ptr<const std::string>& owner,
                        std::span<const std::string_view> payloads) {
  if (auto* slices = dynamic_cast<SliceSink*>(&sink)) {
    slices->emit_slices(name, owner, payloads);
    return;
  }
  for (std::string_view payload : payloads) sink.emit_text(name, std::string(payload));
}

}  // namespace quellmar::core
