#pragma once
// Helpers shared by the ACP translator tests.

#include <gtest/gtest.h>

#include <string_view>

#include "acp_relay_road.hpp"
#include "core/json.hpp"
#include "protocol/acp_translator.hpp"

namespace quellmar::protocol::testing {

/// 2023-11-14T22:13:20.123Z: every time the translator reads in tests.
inline constexpr std::uint64_t kFixedMs = 1'700'000'000'123;
inline constexpr std::uint64_t kFixedSecs = kFixedMs / 1000;
inline std::uint64_t fixed_clock() { return kFixedMs; }

/// JSON from a literal; a broken literal fails the test loudly.
inline Json J(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) {
    ADD_FAILURE() << "bad JSON literal: " << parsed.error() << "\n" << text;
    return nullptr;
  }
  return std::move(parsed).value();
}

inline std::string text_of(const Json& v) { return json::to_text(v); }

/// A session update notification as an agent sends it.
inline Json update(std::string_view session, Json body, std::string_view method = "session/update") {
  return Json{
      {"jsonrpc", "2.0"}, {"method", method}, {"params", {{"sessionId", session}, {"update", std::move(body)}}}};
}

/// A translator whose session `id` exists with this cwd (made by session/new).
inline void create_session(AcpTranslator& t, std::string_view id, std::string_view cwd) {
  Json params = {{"cwd", cwd}};
  auto out = t.translate_response("thread/start", params, ResponseOutcome{Json{{"sessionId", id}}});
  ASSERT_TRUE(std::holds_alternative<Json>(out.result)) << std::get<std::string>(out.result);
}

/// Starts a turn on `thread` with one text and gives its id.
inline std::string start_turn(AcpTranslator& t, std::string_view thread, std::string_view text) {
  auto tr =
      t.translate_request("turn/start", Json{{"threadId", thread}, {"input", {{{"type", "text"}, {"text", text}}}}});
  auto* fwd = std::get_if<RequestTranslation::Forward>(&tr.action);
  if (fwd == nullptr || !fwd->early) {
    ADD_FAILURE() << "turn/start was not forwarded with an early result";
    return "";
  }
  return (*fwd->early)["turn"]["id"].get<std::string>();
}

/// The thread as a local read answers it (the session must have turns and a
/// complete history).
inline Json read_thread(AcpTranslator& t, std::string_view thread) {
  auto tr = t.translate_request("thread/read", Json{{"threadId", thread}});
  auto* respond = std::get_if<RequestTranslation::Respond>(&tr.action);
  if (respond == nullptr) {
    ADD_FAILURE() << "thread/read was not answered from memory";
    return nullptr;
  }
  return respond->result["thread"];
}

}  // namespace quellmar::protocol::testing
