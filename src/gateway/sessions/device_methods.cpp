/*
 * Turns what a device reports about itself into changes on its record in the device table, then
 * publishes the new list. serve_device_method picks the handler by method name and builds the
 * reply. Presence is read leniently, kept in memory and published only while the gateway runs;
 * push credentials and switches go through change_stored_device, which saves the table before it
 * publishes. The table lock taken for a change is released before saving or publishing.
 */
#include "gateway/sessions/device_methods.hpp"

#include "core/text.hpp"
#include "gateway/identifiers.hpp"

namespace quellmar::gateway {

namespace {

// Counted by utf8_chars, not in bytes: an id of 512 three-byte characters takes 1536 bytes and
// still passes.
constexpr std::size_t kTurnIdMaxChars = 512;

// Null stands for a missing member and for a value that is no object, so lookups need no type
// check first. The pointer reaches into `object` and is valid no longer than it.
const Json* member_of(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> text_of(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). "é" is C3 A9: C3 & C0 gives
// C0 and counts, A9 & C0 gives 80 and does not, so the result is 1.
std::size_t utf8_chars(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// Publishes the device list; with `only_running` nothing is published while
// the gateway is stopped.
awaitable<void> publish_devices(const DeviceMethodContext& ctx, std::vector<GatewayDevice> listed, bool only_running) {
  std::optional<GatewayStatus> published;
  {
    auto status = co_await ctx.status->lock();
    // Returns before the list is stored, so a stopped gateway's status keeps the devices it had.
    if (only_running && !status->running) co_return;
    status->devices = std::move(listed);
    // Copied under the lock and emitted after the block, so the event sink does not run with the
    // status locked.
    published = *status;
  }
  emit_gateway_status(ctx.events, *published);
}

// Changes one record, stores the table and publishes it; false when the
// device is unknown or the file cannot be written.
template <class Change>
awaitable<bool> change_stored_device(const DeviceMethodContext& ctx, const std::string& device_id, Change& change) {
  {
    auto guard = co_await ctx.devices->lock.lock();
    auto it = ctx.devices->devices.find(device_id);
    if (it == ctx.devices->devices.end()) co_return false;
    // Runs with the table locked; `it` stays valid because nothing else can erase the record until
    // the block ends.
    change(it->second);
    it->second.last_seen_at = ctx.clock();
  }
  auto saved = co_await save_device_table(ctx.runtime, ctx.data_dir(), *ctx.devices);
  if (!saved) co_return false;
  // The list comes from the save's own result, so the table need not be locked again.
  co_await publish_devices(ctx, std::move(saved).value(), false);
  co_return true;
}

// `at` throws when "id" is missing, so the caller has to check for it first.
Json ok_reply(const Json& request, bool ok) { return Json{{"id", request.at("id")}, {"result", {{"ok", ok}}}}; }

}  // namespace

// Keeps "not given" apart from "empty": an unset optional makes rpc_device_presence keep the
// record's value, while an empty array gives an empty set or map that clears it.
Presence presence_from_params(const Json& params) {
  Presence presence;
  const Json* foreground = member_of(params, "foreground");
  presence.foreground = foreground != nullptr && foreground->is_boolean() && foreground->get<bool>();
  const std::string provider = text_of(member_of(params, "activeProvider")).value_or("codex");
  // Without the member the outer optional stays unset. A null or other non-string sets it to an
  // empty inner optional, meaning no conversation is shown, and so does a string for which
  // notification_key gives no key.
  if (const Json* active = member_of(params, "activeThreadId"); active != nullptr) {
    presence.active_thread =
        active->is_string() ? notification_key(provider, active->get<std::string>()) : std::optional<std::string>{};
  }
  if (const Json* threads = member_of(params, "threads"); threads != nullptr && threads->is_array()) {
    std::map<std::string, std::string> titles;
    std::size_t looked = 0;
    for (const Json& element : *threads) {
      // The limit counts elements looked at, not kept: the 501st ends the loop even if the first
      // 500 were all skipped.
      if (looked++ == kPresenceThreadLimit) break;
      auto id = text_of(member_of(element, "id"));
      auto title = text_of(member_of(element, "title"));
      if (!id || !title) continue;
      auto key = notification_key(text_of(member_of(element, "provider")).value_or("codex"), *id);
      if (!key) continue;
      auto compact = compact_text(*title, kThreadTitleChars);
      if (!compact) continue;
      // When two elements give the same key, the later title wins.
      titles[*key] = std::move(*compact);
    }
    presence.thread_titles = std::move(titles);
  }
  if (const Json* turns = member_of(params, "autoApproveTurnIds"); turns != nullptr && turns->is_array()) {
    std::set<std::string> kept;
    std::size_t looked = 0;
    for (const Json& element : *turns) {
      if (looked++ == kPresenceTurnLimit) break;
      if (!element.is_string()) continue;
      std::string_view turn = trim_unicode(element.get_ref<const std::string&>());
      // Measured after trimming, so surrounding spaces do not count towards the limit; the set
      // drops repeated ids.
      if (!turn.empty() && utf8_chars(turn) <= kTurnIdMaxChars) kept.emplace(turn);
    }
    presence.auto_approve_turns = std::move(kept);
  }
  return presence;
}

// One switch that is present but not a boolean, null included, rejects the whole set: {"enabled":
// true, "error": 1} gives nothing. The result replaces the record's preferences as a whole, so an
// absent switch returns to its default instead of keeping the value stored before.
std::optional<MobilePushPreferences> push_preferences_from_params(const Json& params) {
  if (!params.is_object()) return std::nullopt;
  MobilePushPreferences preferences;
  const std::pair<const char*, bool*> switches[] = {{"enabled", &preferences.enabled},
                                                    {"approval", &preferences.approval},
                                                    {"error", &preferences.error},
                                                    {"completed", &preferences.completed}};
  for (const auto& [name, target] : switches) {
    const Json* value = member_of(params, name);
    if (value == nullptr) continue;
    if (!value->is_boolean()) return std::nullopt;
    *target = value->get<bool>();
  }
  return preferences;
}

awaitable<void> rpc_device_presence(const DeviceMethodContext& ctx, const std::string& device_id, Presence presence) {
  std::vector<GatewayDevice> listed;
  {
    auto guard = co_await ctx.devices->lock.lock();
    if (auto it = ctx.devices->devices.find(device_id); it != ctx.devices->devices.end()) {
      GatewayDevice& device = it->second;
      // A report counts as foreground only while the record says the device is connected, so one
      // handled after the disconnect cannot bring it back to the front.
      device.foreground = presence.foreground && device.connected;
      if (presence.active_thread) {
        device.active_thread_id = *presence.active_thread;
        device.active_thread_reported = true;
      }
      if (presence.thread_titles) device.threads = std::move(*presence.thread_titles);
      if (presence.auto_approve_turns) device.auto_approve_turn_ids = std::move(*presence.auto_approve_turns);
      // Background reports do not move the last-seen time.
      if (presence.foreground) device.last_seen_at = ctx.clock();
    }
    // Built under the same lock as the change, so the list holds it. An unknown device changes
    // nothing, yet the list is still handed on.
    listed = list_gateway_devices(ctx.devices->devices);
  }
  // Presence is never stored.
  co_await publish_devices(ctx, std::move(listed), true);
}

awaitable<bool> rpc_push_registration(const DeviceMethodContext& ctx, const std::string& device_id,
                                      std::optional<std::string> push_token,
                                      std::optional<std::string> push_authorization) {
  // Both credentials are checked before the record is touched, so one bad value leaves the earlier
  // registration whole.
  auto token = valid_push_token(push_token);
  if (!token) co_return false;
  auto authorization = valid_push_authorization(push_authorization);
  if (!authorization) co_return false;
  // Named first: a capturing lambda built inside a co_await expression is
  // destroyed twice by g++ 12.
  auto change = [&](GatewayDevice& device) {
    // Registering again replaces the token and the authorisation but keeps an identifier the
    // record already has.
    if (!device.push_identifier) device.push_identifier = device.id;
    device.push_token = *token;
    device.push_authorization = *authorization;
    device.push_available = true;
  };
  co_return co_await change_stored_device(ctx, device_id, change);
}

awaitable<bool> rpc_push_preferences(const DeviceMethodContext& ctx, const std::string& device_id,
                                     MobilePushPreferences preferences) {
  auto change = [&](GatewayDevice& device) { device.push_preferences = preferences; };
  co_return co_await change_stored_device(ctx, device_id, change);
}

awaitable<std::optional<Json>> serve_device_method(const DeviceMethodContext& ctx, const Json& request,
                                                   const std::string& device_id) {
  auto method = text_of(member_of(request, "method"));
  if (!method) co_return std::nullopt;
  // Gives `params` something to refer to when the member is absent. Presence then reads as
  // background with nothing else given, and the push methods answer false.
  static const Json kNoParams = nullptr;
  const Json* params_member = member_of(request, "params");
  const Json& params = params_member != nullptr ? *params_member : kNoParams;
  bool ok = false;
  if (*method == "quellmar/device/presence") {
    Presence presence = presence_from_params(params);
    co_await rpc_device_presence(ctx, device_id, std::move(presence));
    // Presence answers true even when the table does not hold the device.
    ok = true;
  } else if (*method == "quellmar/device/pushRegistration") {
    auto token = text_of(member_of(params, "pushToken"));
    auto authorization = text_of(member_of(params, "pushAuthorization"));
    ok = co_await rpc_push_registration(ctx, device_id, std::move(token), std::move(authorization));
  } else if (*method == "quellmar/device/pushPreferences") {
    auto preferences = push_preferences_from_params(params);
    if (preferences) ok = co_await rpc_push_preferences(ctx, device_id, *preferences);
  } else {
    co_return std::nullopt;
  }
  // Checked after the handler has run: a message without "id" still changes the record and merely
  // gets no reply. The caller receives the same empty result as for an unknown method.
  if (!request.contains("id")) co_return std::nullopt;
  co_return ok_reply(request, ok);
}

}  // namespace quellmar::gateway
