#pragma once
// Another desktop's agents as a runtime of this one. Connecting an agent kind
// with a saved connection opens the pinned, authenticated WebSocket to that
// desktop's "/ws" route and installs it in the kind's runtime slots. Two
// tasks then serve it: the writer sends every text queued for the kind and a
// ping every 15 seconds (a link silent for 45 seconds ends); the reader hands
// every message to the incoming-message pump, passes it on to this desktop's
// own devices, and ends the runtime when the link ends. The link translates
// nothing: the other desktop carries the agents' own protocol. Every kind the
// other desktop has connected works through the one link: requests and
// answers carry their kind in the provider envelope both ways.
//
// Messages that came over a link are passed on to this desktop's devices
// with their origin (the other desktop's certificate), and a device session
// opened by that same desktop is never sent them back: two desktops linked
// to each other would otherwise echo each message forever.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agents/pump.hpp"
#include "agents/runtime.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "gateway/link/saved_connections.hpp"

namespace quellmar::gateway {

/// The header in which a desktop that links to another names its own gateway
/// certificate (its pin, base64url SHA-256 of the DER), so that the other
/// desktop can keep from sending back what came from it.
inline constexpr std::string_view kDesktopCertificateHeader = "x-quellmar-desktop-certificate";

struct DesktopLinkTimings {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds heartbeat{15'000};
  /// A tick that finds nothing heard for longer than this ends the link.
  std::chrono::milliseconds silence_limit{44'999};
};

/// What a connect with a saved connection reaches.
struct DesktopLinkContext {
  agents::AgentContext agents;
  /// The saved connections; their folder is the gateway's, where this
  /// desktop's own certificate is kept (made there when it has none yet).
  SavedConnectionsContext saved;
  DesktopLinkTimings timings;
};

/// Connects `kind` to the saved connection `connection_id`: the entry's
/// `lastUsedAt` is stamped and the list stored first, then the entry is
/// checked, the kind's previous runtime ended ("connecting"), the link opened
/// and the other desktop asked which kinds it has connected. The link is the
/// runtime of `kind` and of each of those kinds (their previous runtimes
/// ended too): what each queues goes over it in the envelope of its kind, and
/// what comes back in an envelope reaches that kind. A disconnect of `kind`
/// ends the link for all of them. Answers the status recorded.
[[nodiscard]] awaitable<Result<agents::RuntimeStatus>> connect_desktop_link(DesktopLinkContext ctx,
                                                                            agents::ProviderRuntimes& runtimes,
                                                                            AgentKind kind, std::string connection_id);

/// The desktop a relayed text came from (its certificate pin), or nothing for
/// a text of this desktop's own.
[[nodiscard]] const std::string* relayed_from(const core::SharedText& text);

/// A text for the devices that came over a link from the desktop `origin`.
[[nodiscard]] std::shared_ptr<const std::string> relayed_text(std::string text, std::string origin);

}  // namespace quellmar::gateway
