// The translators of the two ACP agent kinds.

#include "agents/hub.hpp"
#include "provider/acp_translator.hpp"

namespace quellmar::agents {

std::unique_ptr<ProviderProtocol> make_acp_translator(ProviderKind kind) {
  return std::make_unique<AcpTranslator>(kind);
}

}  // namespace quellmar::agents
