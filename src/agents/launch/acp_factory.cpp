// The translators of the two ACP agent kinds.

#include "agents/hub.hpp"
#include "protocol/acp_translator.hpp"

namespace quellmar::agents {

std::unique_ptr<protocol::ProviderProtocol> make_acp_translator(AgentKind kind) {
  return std::make_unique<protocol::AcpTranslator>(kind);
}

}  // namespace quellmar::agents
