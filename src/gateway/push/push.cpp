/*
 * Turns one agent event into push requests for the paired devices that want it.
 * send_push_notification drives the path: it copies the display settings, drops a key seen
 * recently, picks targets from the device table, then posts them one after another on the blocking
 * pool. configure_app_push supplies those settings and fills the table while it is empty. The
 * state shared through PushService has separate locks for settings, recent keys and devices; each
 * is released before the next is taken, and none is held during a post.
 */
#include "gateway/push/push.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "core/clock.hpp"
#include "core/text.hpp"
#include "gateway/identifiers.hpp"
#include "gateway/status.hpp"

namespace quellmar::gateway {

namespace {

// Whether a device's preferences want this kind of event.
bool wants_event(const MobilePushPreferences& preferences, std::string_view event) {
  // The enabled flag overrides the per-event flags, and an event name outside the three below is
  // wanted by nobody.
  if (!preferences.enabled) return false;
  if (event == "approval") return preferences.approval;
  if (event == "completed") return preferences.completed;
  if (event == "error") return preferences.error;
  return false;
}

// A connected device in the foreground is told only of approvals for a
// conversation other than the one it reported showing.
bool foreground_device_wants(const GatewayDevice& device, const PushEvent& event) {
  // An approval without a thread id cannot be compared with what the device shows, so a foreground
  // device is not told of it.
  if (event.event != "approval" || !event.thread_id) return false;
  const auto key = notification_key(event.provider, *event.thread_id);
  if (!key || !device.active_thread_reported) return false;
  // A device that reported showing no conversation wants the approval. One showing conversation A
  // is told about B but not about A.
  return !device.active_thread_id || *device.active_thread_id != *key;
}

// Picks the title in order: a fixed text when the device hides titles, the title held for this
// thread in the device's own record, then the event's title.
std::string target_title(const GatewayDevice& device, const PushEvent& event, const PushDisplay& display) {
  if (!display.show_title) return "Quellmar 通知";
  if (event.thread_id) {
    if (auto key = notification_key(event.provider, *event.thread_id)) {
      if (auto it = device.threads.find(*key); it != device.threads.end()) return it->second;
    }
  }
  return event.title;
}

// kPushPath starts with a slash, so one left at the end of the configured URL would double it.
std::string strip_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

void log_to_stderr(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

}  // namespace

std::shared_ptr<PushService> make_push_service(std::string service_url, std::chrono::milliseconds timeout) {
  auto service = std::make_shared<PushService>();
  service->service_url = std::move(service_url);
  service->clock = [] { return now_ms(); };
  service->log = log_to_stderr;
  net::HttpClientOptions options;
  options.timeout = timeout;
  // Notifications never follow a redirect to another place: it is logged
  // like any other status outside 200 to 299.
  options.follow_redirects = false;
  auto client = net::HttpClient::create(std::move(options));
  if (client) {
    // std::function needs a copyable callable, so the client sits behind a shared pointer and each
    // copy of `post` uses the same client.
    auto shared = std::make_shared<net::HttpClient>(std::move(*client));
    service->post = [shared](const net::HttpRequest& request, const net::HttpBody& body) {
      return shared->post(request, body);
    };
  } else {
    // The caller still gets a service when the client cannot be created: each post then returns
    // this error, which ends up in the log. The text is copied because the lambda outlives
    // `client`.
    std::string why = client.error();
    service->post = [why](const net::HttpRequest&, const net::HttpBody&) -> Result<net::HttpResponse> {
      return Error{why};
    };
  }
  return service;
}

std::vector<PushTarget> push_targets(const DeviceMap& devices, const PushEvent& event,
                                     const std::map<std::string, PushDisplay>& displays) {
  std::vector<PushTarget> targets;
  for (const auto& [id, device] : devices) {
    if (!wants_event(device.push_preferences, event.event)) continue;
    // A device that auto-approves this turn needs no prompt for it.
    if (event.event == "approval" && event.approval_category && event.turn_id &&
        device.auto_approve_turn_ids.contains(*event.turn_id)) {
      continue;
    }
    // Only a device both connected and in the foreground is filtered here; one that is
    // disconnected or in the background goes on to the checks below.
    if (device.connected && device.foreground && !foreground_device_wants(device, event)) continue;
    if (!device.push_identifier) continue;
    const auto display = displays.find(*device.push_identifier);
    if (display == displays.end()) continue;
    if (!device.push_token || !device.push_authorization) continue;
    PushTarget target{*device.push_token, *device.push_authorization, target_title(device, event, display->second),
                      display->second.show_content ? event.body : std::string("请打开 Quellmar App 查看详情")};
    // Equality covers all four fields, so two records with the same token and authorization but
    // different titles both stay.
    if (std::find(targets.begin(), targets.end(), target) == targets.end()) targets.push_back(std::move(target));
  }
  return targets;
}

std::string push_request_body(const PushEvent& event, const PushTarget& target) {
  // Json keeps its members in ascending byte order.
  Json data = Json::object();
  data["event"] = event.event;
  data["provider"] = event.provider;
  // Inside `data` a missing id is sent as null, while the optional members of the outer body are
  // left out.
  data["requestId"] = event.request_id.value_or(Json(nullptr));
  data["threadId"] = event.thread_id ? Json(*event.thread_id) : Json(nullptr);
  data["turnId"] = event.turn_id ? Json(*event.turn_id) : Json(nullptr);
  Json body = Json::object();
  body["body"] = target.body;
  if (event.approval_category) body["category"] = kApprovalCategory;
  // Derived from the key alone, so events with the same key share a collapse id whatever their
  // text.
  body["collapseId"] = hashed_identifier(event.key).substr(0, 32);
  body["data"] = std::move(data);
  body["deviceToken"] = target.device_token;
  body["sound"] = "default";
  if (event.thread_id) body["threadId"] = *event.thread_id;
  body["title"] = target.title;
  // The replace handler substitutes invalid UTF-8, where the default handler would make dump
  // throw.
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The service handle and the event are taken by value so they live in the coroutine frame across
// suspensions; `runtime` is a reference and must outlive the task.
awaitable<void> send_push_notification(core::Runtime& runtime, std::shared_ptr<PushService> service, PushEvent event) {
  std::map<std::string, PushDisplay> displays;
  {
    auto guard = co_await service->settings_lock.lock_shared();
    if (!service->settings.enabled || service->settings.displays.empty()) co_return;
    displays = service->settings.displays;
  }
  if (service->service_url.empty()) co_return;

  const std::uint64_t now = service->clock();
  {
    auto guard = co_await service->recent_lock.lock();
    auto& recent = service->recent;
    for (auto it = recent.begin(); it != recent.end();) {
      // If the clock stepped back, the unsigned subtraction would wrap to a huge age and drop the
      // entry; such an entry counts as age 0 instead. A key seen at 1,000,000 expires at
      // 1,600,000, not at 1,599,999.
      const std::uint64_t age = now > it->second ? now - it->second : 0;
      it = age >= kPushRepeatWindowMs ? recent.erase(it) : std::next(it);
    }
    auto [it, inserted] = recent.try_emplace(event.key, now);
    if (!inserted) {
      // A repeat restarts the window: a key arriving at minutes 0, 6 and 12 is pushed only at 0.
      it->second = now;
      co_return;
    }
  }

  std::vector<PushTarget> targets;
  {
    auto guard = co_await service->devices->lock.lock_shared();
    targets = push_targets(service->devices->devices, event, displays);
  }

  const std::string url = strip_trailing_slashes(service->service_url) + std::string(kPushPath);
  for (const PushTarget& target : targets) {
    net::HttpRequest request;
    request.url = url;
    request.headers = {{"Authorization", "Bearer " + target.push_authorization}};
    request.credential_headers = {"authorization"};
    net::HttpBody body = net::HttpBody::raw("application/json", push_request_body(event, target));
    auto post = service->post;
    auto work = [post, request = std::move(request), body = std::move(body)] { return post(request, body); };
    // Each delivery is awaited before the next starts, and a failed one is logged without stopping
    // the rest.
    Result<net::HttpResponse> response = co_await runtime.run_blocking(std::move(work));
    if (!response) {
      service->log("Quellmar push request failed: " + response.error());
    } else if (response->status < 200 || response->status > 299) {
      service->log("Quellmar push request failed with status " + std::to_string(response->status) + " " +
                   std::string(net::standard_reason_phrase(response->status)));
    }
  }
}

std::map<std::string, PushDisplay> push_displays(const std::vector<AppPushDeviceConfig>& devices) {
  std::map<std::string, PushDisplay> displays;
  for (const auto& device : devices) {
    std::string id(trim_unicode(device.id));
    // The cast to unsigned char matters because tolower is undefined for negative char values.
    for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool hex = id.size() == 64 && std::all_of(id.begin(), id.end(), [](char c) {
                       return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                     });
    if (hex) displays[id] = PushDisplay{device.show_title, device.show_content};
  }
  return displays;
}

awaitable<Result<void>> configure_app_push(GatewayContext ctx, PushService& push, bool enabled,
                                           std::vector<AppPushDeviceConfig> devices) {
  {
    // Built before the lock is taken, so writers hold it only for the replacement.
    auto displays = push_displays(devices);
    auto guard = co_await push.settings_lock.lock();
    push.settings = AppPushSettings{enabled, std::move(displays)};
  }
  bool filled = false;
  {
    auto guard = co_await push.devices->lock.lock_shared();
    filled = !push.devices->devices.empty();
  }
  if (filled) co_return Result<void>{};

  auto stored = co_await read_authorized_devices(ctx.runtime, ctx.settings.data_dir());
  // The new settings are already in force here, so a failed read reports an error without undoing
  // them.
  if (!stored) co_return std::move(stored).take_error();
  // Of several records of one id the most recently seen is kept.
  DeviceMap map = device_map_from_list(std::move(*stored));
  // The list must be made before `map` is moved into the table below.
  std::vector<GatewayDevice> listed = list_gateway_devices(map);
  {
    auto guard = co_await push.devices->lock.lock();
    push.devices->devices = std::move(map);
  }
  {
    auto status = co_await ctx.slots.status->lock();
    status->devices = std::move(listed);
  }
  co_return Result<void>{};
}

Result<Json> push_registration_message(std::string_view token, std::string_view authorization) {
  // Either credential failing gives the same error, and no message is built.
  if (!valid_push_token(token) || !valid_push_authorization(authorization)) return Error{"推送凭证格式无效"};
  Json message = {{"method", "quellmar/device/pushRegistration"},
                  {"params", {{"pushAuthorization", authorization}, {"pushToken", token}}}};
  return message;
}

}  // namespace quellmar::gateway

namespace quellmar::json {

Result<gateway::AppPushDeviceConfig> Read<gateway::AppPushDeviceConfig>::read(const Json& v) {
  ObjectReader r(v, "struct AppPushDeviceConfig");
  gateway::AppPushDeviceConfig config;
  r.required("id", config.id);
  r.required("showTitle", config.show_title);
  r.required("showContent", config.show_content);
  // The calls above are not checked one by one; the result comes from finish, which must stay
  // last.
  return r.finish(std::move(config));
}

}  // namespace quellmar::json
