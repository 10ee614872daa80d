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

/// How the requests a desktop makes of its agents begin their ids (the
/// number that follows counts from 1 on every desktop).
inline constexpr std::string_view kOwnRequestIdPrefix = "quellmar-provider:";

/// A tag of its own for one link: "quellmar-link-", 16 hexadecimal
/// characters and a colon.
[[nodiscard]] std::string new_link_request_tag();

/// A request this desktop sends over a link carries its id behind the link's
/// tag: the other desktop's own requests, numbered the same way, reach the
/// same agent, and the agent's answers to both reach both desktops. Other
/// messages, and requests of this desktop's devices, are left as they are.
void tag_link_request(Json& message, std::string_view tag);

/// Whether a message that came over a link is this desktop's to handle: an
/// answer to one of its own requests comes back with the link's tag, which
/// is taken off here; an answer bearing an untagged id of a desktop's own
/// request answers the other desktop (or a third), never this one.
[[nodiscard]] bool take_link_answer(Json& message, std::string_view tag);

/// The desktop a relayed text came from (its certificate pin), or nothing for
/// a text of this desktop's own.
[[nodiscard]] const std::string* relayed_from(const core::SharedText& text);

/// A text for the devices that came over a link from the desktop `origin`.
[[nodiscard]] std::shared_ptr<const std::string> relayed_text(std::string text, std::string origin);

}  // namespace quellmar::gateway
