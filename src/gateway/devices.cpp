/*
 * Carries the authorised devices between the JSON file and memory. Reading parses the text
 * strictly, repairs or drops push values, sorts the records and removes duplicates; saving goes
 * from a copy of the shared table back to text. File work is handed to the runtime's blocking
 * pool, and save_device_table takes the save turn before the table's lock and gives the lock back
 * before writing. The remaining functions derive and compare session credentials and check the
 * names users give.
 */
#include "gateway/devices.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "core/files.hpp"
#include "core/random.hpp"
#include "core/text.hpp"
#include "gateway/file_io.hpp"
#include "gateway/identifiers.hpp"
#include "gateway/status.hpp"

namespace quellmar::gateway {

namespace {

constexpr std::string_view kFormatInvalid = "授权设备存储格式无效";

// The file is our own, but a key given twice in one object is refused like any
// other damage rather than silently taking one of the two values.
Result<Json> parse_without_repeated_keys(std::string_view text) {
  // The text is parsed twice: here by the project's own parser, below with a callback that sees
  // each key. Empty text skips this line and is refused below, where parsing it yields a discarded
  // value.
  if (text.size() > 0 && !json::parse(text).ok()) return Error{std::string(kFormatInvalid)};
  bool repeated = false;
  // A stack with one key set per open object, so only keys of the same object are compared:
  // {"a":1,"b":{"a":2}} passes, {"a":1,"a":2} does not.
  std::vector<std::set<std::string>> open_objects;
  auto watch = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::key:
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second) repeated = true;
        break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      default:
        break;
    }
    // False would make the parser drop the element, so a repeat is only flagged and judged after
    // the parse.
    return true;
  };
  Json value = Json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
  if (value.is_discarded() || repeated) return Error{std::string(kFormatInvalid)};
  return value;
}

}  // namespace
}  // namespace quellmar::gateway

namespace quellmar::json {

// A specialisation has to stand in the template's namespace and before the first use that would
// instantiate it, hence the reopened namespaces ahead of read_stored_record.
template <>
struct Read<gateway::MobilePushPreferences> {
  static Result<gateway::MobilePushPreferences> read(const Json& v) {
    ObjectReader r(v, "struct MobilePushPreferences");
    gateway::MobilePushPreferences p;
    r.defaulted("enabled", p.enabled);
    r.defaulted("approval", p.approval);
    r.defaulted("error", p.error);
    r.defaulted("completed", p.completed);
    return r.finish(p);
  }
};

}  // namespace quellmar::json

namespace quellmar::gateway {

namespace {

// One stored record, before its push values are checked.
Result<GatewayDevice> read_stored_record(const Json& v) {
  json::ObjectReader r(v, "struct PersistedGatewayDevice");
  GatewayDevice d;
  r.required("id", d.id);
  r.required("name", d.name);
  r.optional("customName", d.custom_name);
  r.required("platform", d.platform);
  r.required("authorizedAt", d.authorized_at);
  r.required("lastSeenAt", d.last_seen_at);
  r.optional("pushToken", d.push_token);
  r.optional("pushIdentifier", d.push_identifier);
  r.optional("pushAuthorization", d.push_authorization);
  // Absent means every switch on; a present null is damage.
  if (const Json* prefs = member(v, "pushPreferences"); prefs != nullptr) {
    r.required("pushPreferences", d.push_preferences);
  }
  r.optional("credentialDigest", d.credential_digest);
  return r.finish(std::move(d));
}

// Rewrites the push fields in a fixed order: the token is settled first because the identifier may
// be derived from it. A stored identifier wins if it passes is_hex64 once trimmed and lower-cased;
// otherwise it is hashed from the token, and without a token there is none. push_available is not
// read from the file but worked out here, and needs both token and authorisation.
void check_push_values(GatewayDevice& d) {
  d.push_token = valid_push_token(d.push_token);
  d.push_authorization = valid_push_authorization(d.push_authorization);
  std::optional<std::string> identifier;
  if (d.push_identifier) {
    std::string stored = ascii_lower(trim_unicode(*d.push_identifier));
    if (is_hex64(stored)) identifier = std::move(stored);
  }
  if (!identifier && d.push_token) identifier = hashed_identifier(*d.push_token);
  d.push_identifier = std::move(identifier);
  d.push_available = d.push_token.has_value() && d.push_authorization.has_value();
}

// Absent values become an explicit null, so the key itself stays in the record.
OrderedJson optional_text(const std::optional<std::string>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

std::filesystem::path devices_path(const std::filesystem::path& dir) {
  return dir / std::string(kAuthorizedDevicesFile);
}

}  // namespace

void GatewayDevice::disconnect() {
  connected = false;
  foreground = false;
  active_thread_id.reset();
  active_thread_reported = false;
  auto_approve_turn_ids.clear();
}

Result<std::vector<GatewayDevice>> parse_authorized_devices(std::string_view text) {
  auto parsed = parse_without_repeated_keys(text);
  if (!parsed) return std::move(parsed).take_error();
  const Json& array = *parsed;
  if (!array.is_array()) return Error{std::string(kFormatInvalid)};
  std::vector<GatewayDevice> devices;
  devices.reserve(array.size());
  for (const Json& element : array) {
    auto record = read_stored_record(element);
    if (!record) return Error{std::string(kFormatInvalid)};
    GatewayDevice d = std::move(record).value();
    check_push_values(d);
    // A readable record with a bad id is dropped alone, whereas an unreadable one above refuses
    // the whole file.
    if (!is_hex64(d.id)) continue;
    devices.push_back(std::move(d));
  }
  // Has to run before the duplicates are removed, since the first record of each key is the one
  // kept: of two with the same push token last seen at 5 and 9, the one at 9 stays.
  std::stable_sort(devices.begin(), devices.end(),
                   [](const GatewayDevice& a, const GatewayDevice& b) { return a.last_seen_at > b.last_seen_at; });
  std::set<std::string> seen;
  std::vector<GatewayDevice> kept;
  kept.reserve(devices.size());
  for (auto& d : devices) {
    // The prefixes keep a token from ever matching an id. Two records with one id but different
    // tokens both pass here; device_map_from_list then settles on the first.
    std::string key = d.push_token ? "push:" + *d.push_token : "device:" + d.id;
    if (seen.insert(std::move(key)).second) kept.push_back(std::move(d));
  }
  return kept;
}

std::string authorized_devices_text(const std::vector<GatewayDevice>& devices) {
  // OrderedJson keeps the order of insertion, so the order of the assignments below is the order
  // of keys in the file.
  OrderedJson array = OrderedJson::array();
  for (const auto& d : devices) {
    OrderedJson prefs = OrderedJson::object();
    prefs["enabled"] = d.push_preferences.enabled;
    prefs["approval"] = d.push_preferences.approval;
    prefs["error"] = d.push_preferences.error;
    prefs["completed"] = d.push_preferences.completed;
    OrderedJson o = OrderedJson::object();
    o["id"] = d.id;
    o["name"] = d.name;
    o["customName"] = optional_text(d.custom_name);
    o["platform"] = d.platform;
    o["authorizedAt"] = d.authorized_at;
    o["lastSeenAt"] = d.last_seen_at;
    o["pushToken"] = optional_text(d.push_token);
    o["pushIdentifier"] = optional_text(d.push_identifier);
    o["pushAuthorization"] = optional_text(d.push_authorization);
    o["pushPreferences"] = std::move(prefs);
    // Written only when there is one, so a device paired before keeps its
    // record as it was.
    if (d.credential_digest) o["credentialDigest"] = *d.credential_digest;
    array.push_back(std::move(o));
  }
  return json::to_text(array);
}

DeviceMap device_map_from_list(std::vector<GatewayDevice> devices) {
  DeviceMap map;
  for (auto& d : devices) {
    // The id is copied because it is needed twice, as the map's key and inside the record that is
    // moved in. try_emplace leaves an entry that is already there untouched.
    std::string id = d.id;
    map.try_emplace(std::move(id), std::move(d));
  }
  return map;
}

awaitable<Result<std::vector<GatewayDevice>>> read_authorized_devices(core::Runtime& runtime,
                                                                      Result<std::filesystem::path> data_dir) {
  if (!data_dir) co_return Error{"无法确定授权设备存储目录: " + data_dir.error()};
  const std::filesystem::path path = devices_path(*data_dir);
  auto work = [path] { return read_optional_file(path); };
  auto read = co_await runtime.run_blocking(std::move(work));
  if (!read) co_return Error{"无法读取授权设备: " + read.error()};
  // A missing file is a normal first start and not an error; a file that exists but is empty goes
  // on to the parser and is refused.
  if (!read->has_value()) co_return std::vector<GatewayDevice>{};
  co_return parse_authorized_devices(**read);
}

awaitable<Result<void>> save_authorized_devices(core::Runtime& runtime, Result<std::filesystem::path> data_dir,
                                                std::vector<GatewayDevice> devices) {
  if (!data_dir) co_return Error{"无法确定授权设备存储目录: " + data_dir.error()};
  const std::filesystem::path path = devices_path(*data_dir);
  // An empty data directory leaves just the bare file name, which has no parent to create.
  if (!path.has_parent_path()) co_return Error{"授权设备存储目录无效"};
  std::string text = authorized_devices_text(devices);
  // The closure owns its path and text, so nothing it uses on the pool belongs to this coroutine's
  // frame.
  auto work = [path, text = std::move(text)]() -> Result<void> {
    auto made = make_directories(path.parent_path());
    if (!made) return Error{"无法创建授权设备存储目录: " + made.error()};
    auto written = write_file_atomic(path, text, 0600);
    if (!written) return Error{"无法保存授权设备: " + written.error()};
    return {};
  };
  co_return co_await runtime.run_blocking(std::move(work));
}

awaitable<Result<std::vector<GatewayDevice>>> save_device_table(core::Runtime& runtime,
                                                                Result<std::filesystem::path> data_dir,
                                                                DeviceTable& table) {
  // Taken before the table is copied and held until the write is done. Were the copy made first,
  // an older list could be written after a newer one.
  auto turn = co_await table.save_turn.lock();
  std::vector<GatewayDevice> list;
  {
    // Held for the copy only: the inner scope ends before the write, so changes to the table need
    // not wait for the disk.
    auto guard = co_await table.lock.lock_shared();
    list = list_gateway_devices(table.devices);
  }
  auto saved = co_await save_authorized_devices(runtime, std::move(data_dir), list);
  if (!saved) co_return std::move(saved).take_error();
  co_return list;
}

// Hashes the token, a colon and the credential in that order. Stored digests depend on this exact
// layout, so changing it would stop every one of them from matching.
std::string credential_digest(std::string_view gateway_token, std::string_view credential) {
  std::string keyed;
  keyed.reserve(gateway_token.size() + 1 + credential.size());
  keyed.append(gateway_token).append(":").append(credential);
  return sha256_hex(keyed);
}

DeviceCredential make_device_credential(std::string_view gateway_token) {
  DeviceCredential made;
  made.credential = random_token();
  made.digest = credential_digest(gateway_token, made.credential);
  return made;
}

bool device_credential_matches(const GatewayDevice& device, std::string_view gateway_token,
                               std::string_view credential) {
  // Once a digest is stored this branch is closed, and presenting the bare gateway token no longer
  // matches.
  if (!device.credential_digest) return constant_time_equal(credential, gateway_token);
  return constant_time_equal(credential_digest(gateway_token, credential), *device.credential_digest);
}

Result<std::optional<std::string>> check_device_name(std::string_view name) {
  const std::string_view trimmed = trim_unicode(name);
  std::size_t chars = 0;
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which gives characters and
  // not bytes: C3 A9 counts as one.
  for (char c : trimmed) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  if (chars > 80) return Error{"设备名称不能超过 80 个字符"};
  // Looking at single bytes is enough: in UTF-8 the values below 0x20 and 0x7F never occur inside
  // a longer sequence. A tab between two words is refused, while one at either end was trimmed
  // already.
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    const auto b = static_cast<unsigned char>(trimmed[i]);
    if (b < 0x20 || b == 0x7F) return Error{"设备名称不能包含控制字符"};
    // U+0080 to U+009F are encoded as C2 80 to C2 9F.
    if (b == 0xC2 && i + 1 < trimmed.size()) {
      const auto next = static_cast<unsigned char>(trimmed[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return Error{"设备名称不能包含控制字符"};
    }
  }
  if (trimmed.empty()) return std::optional<std::string>{};
  return std::optional<std::string>{std::string(trimmed)};
}

bool is_authorized_device(const DeviceMap& devices, std::string_view device_id) {
  // The map's default comparison takes only std::string, so the view is copied for the lookup.
  return devices.find(std::string(device_id)) != devices.end();
}

}  // namespace quellmar::gateway
