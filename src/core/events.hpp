#pragma once
// Named events to the web page. Every subsystem emits through an EventSink;
// the desktop shell implements it (and a recording sink stands in for tests).

#include <memory>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace quellmar::core {

/// Event names are non-empty and made of ASCII letters, digits and "-", "/",
/// ":" and "_" (the page's listener API refuses anything else).
[[nodiscard]] bool is_valid_event_name(std::string_view name);

class EventSink {
 public:
  virtual ~EventSink() = default;

  /// Sends `name` with a payload given as JSON text. Callable from any
  /// thread; events emitted from one thread reach the page in that order.
  /// A name that fails is_valid_event_name is dropped (and reported on
  /// standard error), never sent.
  virtual void emit_text(std::string_view name, std::string payload_json) = 0;
  /// The same for a payload shared with others (a large text made once and
  /// also sent elsewhere). A sink that can keep it shared does; this one
  /// copies it.
  virtual void emit_shared(std::string_view name, std::shared_ptr<const std::string> payload_json) {
    emit_text(name, *payload_json);
  }

  void emit(std::string_view name, const Json& payload) { emit_text(name, json::to_text(payload)); }
  void emit(std::string_view name, const OrderedJson& payload) { emit_text(name, json::to_text(payload)); }
};

}  // namespace quellmar::core
