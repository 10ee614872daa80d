// The conversations this desktop keeps from run to run for an agent that
// lists no sessions: read out of the translator's memory, and put back into
// it after a restart so that the page lists them and can open them.

#include "protocol/acp_translator.hpp"

namespace quellmar::protocol {

std::optional<bool> AcpTranslator::lists_sessions() {
  std::lock_guard lock(mutex_);
  return state_.lists_sessions;
}

std::optional<KeptSession> AcpTranslator::kept_session(std::string_view id) {
  std::lock_guard lock(mutex_);
  const AcpSession* session = acp::find_session(state_.sessions, id);
  // Without a working folder the session could not be loaded again.
  if (session == nullptr || acp::is_blank(session->cwd)) return std::nullopt;
  return KeptSession{session->id, session->cwd, session->name.value_or(session->preview), session->updated_at};
}

void AcpTranslator::keep_sessions(const std::vector<KeptSession>& sessions) {
  std::lock_guard lock(mutex_);
  for (const KeptSession& kept : sessions) {
    if (kept.id.empty() || acp::is_blank(kept.cwd)) continue;
    auto found = acp::get_or_create_session(state_.sessions, kind_, kept.id, kept.cwd, /*history_loaded=*/false,
                                            kept.updated_at);
    if (!found.created) continue;  // what this run knows is newer
    if (!kept.title.empty()) found.session.preview = kept.title;
  }
}

}  // namespace quellmar::protocol
