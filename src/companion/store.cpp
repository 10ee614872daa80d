/*
 * Keeps companions on disk as one index.json plus a folder of pictures per companion id, and turns
 * them into views with the pictures embedded as data URLs. Loading refuses repeated keys, checks
 * ids and file names and tidies the enabled ids, and the path building further down relies on
 * those checks. Removal saves the index before it deletes the folder; sweep_unnamed_folders clears
 * folders the index does not name. Nothing is cached or locked here, so callers must keep load,
 * change and save sequences on one folder from overlapping.
 */
#include "companion/store.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

#include "companion/picture.hpp"
#include "core/files.hpp"
#include "core/json.hpp"

namespace quellmar::companion {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kIndexFile = "index.json";

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// nlohmann keeps the last of two equal keys without a word; the store's
// format refuses a repeated key, so the text is walked once more for them.
std::optional<std::string> repeated_key(std::string_view text) {
  // One set of keys per object still open, innermost last, so a key counts as repeated only within
  // its own object. {"a":{"id":1},"id":2} passes, while {"id":1,"id":2} reports "id". Only the
  // first repeat is kept for the message.
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> repeated;
  Json::parser_callback_t watch = [&](int, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) {
      open_objects.emplace_back();
    } else if (event == Json::parse_event_t::object_end) {
      if (!open_objects.empty()) open_objects.pop_back();
    } else if (event == Json::parse_event_t::key && !open_objects.empty() && parsed.is_string()) {
      if (!open_objects.back().insert(parsed.get<std::string>()).second && !repeated) {
        repeated = parsed.get<std::string>();
      }
    }
    // Returning false would make the parser discard the value; the walk should see everything.
    return true;
  };
  Json ignored = Json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
  (void)ignored;
  return repeated;
}

Result<CompanionManifest> read_manifest(const Json& value) {
  json::ObjectReader r(value, "struct CompanionManifest");
  CompanionManifest m;
  // Read through a map, so the manifest lists its states in alphabetical order, not in the order
  // of the file.
  std::map<std::string, std::string> assets;
  r.required("id", m.id);
  r.required("name", m.name);
  r.required("kind", m.kind);
  r.required("requirements", m.requirements);
  r.required("assets", assets);
  r.optional("referenceFile", m.reference_file);
  r.required("createdAt", m.created_at);
  r.required("model", m.model);
  // One check covers all the fields above and has to come before their values are used.
  if (!r.ok()) return Error{r.error()};
  // These become paths below the store's folder.
  if (!valid_companion_id(m.id)) return Error{"invalid companion id `" + m.id + "`"};
  // One unusable file name refuses the whole manifest; it is not skipped.
  for (auto& [state, file] : assets) {
    if (!valid_asset_file_name(file)) return Error{"invalid picture file name `" + file + "`"};
    m.assets.emplace_back(state, std::move(file));
  }
  if (m.reference_file && !valid_asset_file_name(*m.reference_file)) {
    return Error{"invalid picture file name `" + *m.reference_file + "`"};
  }
  return m;
}

Result<CompanionStore> read_store(const Json& value) {
  if (!value.is_object()) return Error{json::invalid_type(value, "struct CompanionStore")};
  json::ObjectReader r(value, "struct CompanionStore");
  CompanionStore store;
  // Taken as raw JSON first so that each entry goes through read_manifest and its path checks.
  std::vector<Json> companions;
  r.defaulted("activeIds", store.active_ids);
  r.optional("activeId", store.active_id);
  r.defaulted("companions", companions);
  if (!r.ok()) return Error{r.error()};
  // A single bad entry fails the whole store. Skipping it would let the next save drop that
  // companion from the index.
  for (const Json& entry : companions) {
    auto manifest = read_manifest(entry);
    if (!manifest) return std::move(manifest).take_error();
    store.companions.push_back(std::move(manifest).value());
  }
  return store;
}

// The single activeId counts only when activeIds is empty, and is cleared afterwards, so later
// code needs active_ids alone. Of the ids, those without a companion, repeats and those beyond
// kMaxEnabledCompanions go, and earlier ones win: with a and b stored and room for both, [a, x, b,
// a] becomes [a, b].
void normalise(CompanionStore& store) {
  if (store.active_ids.empty() && store.active_id) store.active_ids.push_back(*store.active_id);
  std::vector<std::string> kept;
  for (auto& id : store.active_ids) {
    const bool stored = std::any_of(store.companions.begin(), store.companions.end(),
                                    [&](const CompanionManifest& m) { return m.id == id; });
    if (!stored || std::find(kept.begin(), kept.end(), id) != kept.end()) continue;
    if (kept.size() + 1 > kMaxEnabledCompanions) continue;
    kept.push_back(std::move(id));
  }
  store.active_ids = std::move(kept);
  store.active_id.reset();
}

// `missing` is separate because it is no error to the callers: without an index the store is
// empty, and without a picture file that state is left out.
enum class ReadOutcome { ok, missing, failed };

// The whole file, telling a missing file apart from other failures.
ReadOutcome read_whole(const fs::path& path, std::string& out, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Saved at once, because later library calls may change errno.
    const int code = errno;
    if (code == ENOENT) return ReadOutcome::missing;
    error = std::strerror(code);
    return ReadOutcome::failed;
  }
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    error = "read error";
    return ReadOutcome::failed;
  }
  return ReadOutcome::ok;
}

}  // namespace

Result<fs::path> companions_dir_path(const Result<fs::path>& data_dir) {
  if (!data_dir) return Error{"无法确定陪伴角色存储目录: " + data_dir.error()};
  return *data_dir / "companions";
}

// Accepts 36 characters in groups of 8-4-4-4-12, lower-case hex only. Such an id can hold neither
// a slash nor a dot, so as a folder name it remains a single step below the store's folder.
bool valid_companion_id(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : !is_lower_hex(id[i])) return false;
  }
  return true;
}

bool valid_asset_file_name(std::string_view name) {
  // "." and ".." contain no separator and would pass the search below, yet they name folders.
  // Names that merely contain dots, such as "a..b", are accepted.
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 3 is needed because the set contains a NUL, at which a plain literal would
  // end.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

Result<CompanionStore> parse_companion_store(std::string_view text) {
  auto fail = [](const std::string& cause) -> Result<CompanionStore> {
    return Error{"陪伴角色存储格式无效: " + cause};
  };
  // Parsing comes first so that broken JSON gets its own message; repeated_key ignores syntax
  // errors. normalise runs last because it compares the ids with the companions already read.
  auto value = json::parse(text);
  if (!value) return fail(value.error());
  if (auto key = repeated_key(text)) return fail("duplicate field `" + *key + "`");
  auto store = read_store(*value);
  if (!store) return fail(store.error());
  normalise(*store);
  return store;
}

Result<CompanionStore> load_companion_store(const fs::path& dir) {
  std::string text, error;
  switch (read_whole(dir / kIndexFile, text, error)) {
    case ReadOutcome::missing:
      return CompanionStore{};
    // Must not be treated like a missing index: a caller that went on with an empty store and
    // saved it would overwrite the companions on disk.
    case ReadOutcome::failed:
      return Error{"无法读取陪伴角色: " + error};
    case ReadOutcome::ok:
      break;
  }
  return parse_companion_store(text);
}

std::string companion_store_text(const CompanionStore& store) {
  OrderedJson root = OrderedJson::object();
  root["activeIds"] = store.active_ids;
  // Absent after a load, since normalise has cleared it; only a store built with active_id set
  // writes it.
  if (store.active_id) root["activeId"] = *store.active_id;
  OrderedJson companions = OrderedJson::array();
  for (const CompanionManifest& m : store.companions) {
    OrderedJson entry = OrderedJson::object();
    entry["id"] = m.id;
    entry["name"] = m.name;
    entry["kind"] = m.kind;
    entry["requirements"] = m.requirements;
    OrderedJson assets = OrderedJson::object();
    for (const auto& [state, file] : m.assets) assets[state] = file;
    entry["assets"] = std::move(assets);
    entry["referenceFile"] = m.reference_file ? OrderedJson(*m.reference_file) : OrderedJson(nullptr);
    entry["createdAt"] = m.created_at;
    entry["model"] = m.model;
    companions.push_back(std::move(entry));
  }
  root["companions"] = std::move(companions);
  // The `replace` handler puts a replacement character where a string is not valid UTF-8; the
  // default handler would throw and nothing would be saved.
  return root.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}

Result<void> save_companion_store(const fs::path& dir, const CompanionStore& store) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error{"无法创建陪伴角色存储目录: " + ec.message()};
  auto written = write_file_atomic(dir / kIndexFile, companion_store_text(store));
  if (!written) return Error{"无法保存陪伴角色: " + written.error()};
  return {};
}

// Returns the store as saved, without the companion. The index is written before the folder goes:
// a stop in between leaves only a folder that nothing names, which sweep_unnamed_folders can
// clear, while the reverse order could leave an index naming pictures that are gone.
Result<CompanionStore> remove_companion(const fs::path& dir, std::string_view id,
                                        const std::function<void()>& between) {
  auto store = load_companion_store(dir);
  if (!store) return std::move(store).take_error();
  auto& companions = store->companions;
  auto found = std::find_if(companions.begin(), companions.end(), [&](const auto& m) { return m.id == id; });
  if (found == companions.end()) return Error{"找不到要删除的陪伴角色"};
  companions.erase(found);
  std::erase(store->active_ids, id);
  if (auto saved = save_companion_store(dir, *store); !saved) return std::move(saved).take_error();
  // At this point the saved index no longer names the companion, but its pictures are still on
  // disk.
  if (between) between();
  // The id was checked when the store was read, so this stays inside the
  // store's folder; a symbolic link in the folder's place is removed as a
  // link.
  std::error_code ec;
  fs::remove_all(dir / std::string(id), ec);
  // The companion stays removed from the index even when this error is returned.
  if (ec) return Error{"无法删除陪伴角色素材: " + ec.message()};
  return store;
}

void sweep_unnamed_folders(const fs::path& dir, const CompanionStore& store) {
  std::error_code ec;
  // load_companion_store gives an empty store when the index is missing. Without this return every
  // companion folder would then look unnamed and be deleted.
  if (!fs::exists(dir / kIndexFile, ec)) return;
  // Collected first and deleted afterwards, since it is unspecified whether a directory iterator
  // notices entries removed during its walk.
  std::vector<fs::path> unnamed;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    // Only names in the form of an id are candidates, so the index and foreign files stay. `store`
    // has to match the current index, and a folder filled before its companion is saved would be
    // deleted too.
    if (!valid_companion_id(name)) continue;
    const bool named =
        std::any_of(store.companions.begin(), store.companions.end(), [&](const auto& m) { return m.id == name; });
    if (!named) unnamed.push_back(entry.path());
  }
  for (const auto& path : unnamed) fs::remove_all(path, ec);
}

// A missing picture only drops its state, but one that cannot be read or has an unknown format
// fails the call for all companions.
Result<std::vector<CompanionView>> load_companion_views(const fs::path& dir, const CompanionStore& store) {
  std::vector<CompanionView> views;
  for (const CompanionManifest& m : store.companions) {
    std::vector<std::pair<std::string, std::string>> urls;
    for (const auto& [state, file] : m.assets) {
      std::string bytes, error;
      const ReadOutcome outcome = read_whole(dir / m.id / file, bytes, error);
      if (outcome == ReadOutcome::missing) continue;
      if (outcome == ReadOutcome::failed) return Error{"无法读取陪伴角色素材: " + error};
      auto format = sniff_image_format(bytes);
      if (!format) return std::move(format).take_error();
      urls.emplace_back(state, data_url(format->mime_type, bytes));
    }
    auto find = [&](std::string_view state) {
      return std::find_if(urls.begin(), urls.end(), [&](const auto& e) { return e.first == state; });
    };
    const auto idle = find("idle");
    // A companion without an idle picture gets no view, as there is nothing to stand in for its
    // other states. It remains in the store.
    if (idle == urls.end()) continue;
    // A copy, because emplace_back in the loop below may move the vector's elements and leave
    // `idle` dangling.
    const std::string idle_url = idle->second;
    // With pictures for "idle" and "error" only, every other state in kCompanionStates gets the
    // idle URL, so the page finds an entry for each of them.
    for (std::string_view state : kCompanionStates) {
      if (find(state) == urls.end()) urls.emplace_back(std::string(state), idle_url);
    }
    const bool enabled = std::find(store.active_ids.begin(), store.active_ids.end(), m.id) != store.active_ids.end();
    views.push_back(
        CompanionView{m.id, m.name, m.kind, m.requirements, idle_url, std::move(urls), m.created_at, enabled, m.model});
  }
  // Greatest created_at first; companions with equal values keep their order from the index.
  std::stable_sort(views.begin(), views.end(),
                   [](const CompanionView& a, const CompanionView& b) { return a.created_at > b.created_at; });
  return views;
}

std::string companion_view_json(const CompanionView& view) {
  OrderedJson out = OrderedJson::object();
  out["id"] = view.id;
  out["name"] = view.name;
  out["kind"] = view.kind;
  out["requirements"] = view.requirements;
  out["imageDataUrl"] = view.image_data_url;
  OrderedJson assets = OrderedJson::object();
  for (const auto& [state, url] : view.assets) assets[state] = url;
  out["assets"] = std::move(assets);
  // Written as null whether or not the companion has a reference file; the view carries no
  // reference picture.
  out["referenceDataUrl"] = nullptr;
  out["createdAt"] = view.created_at;
  out["enabled"] = view.enabled;
  out["model"] = view.model;
  return json::to_text(out);
}

// Joins the single-view texts by hand, so a view looks the same alone and in the list. No views
// give "[]".
std::string companion_views_json(const std::vector<CompanionView>& views) {
  std::string out = "[";
  for (std::size_t i = 0; i < views.size(); ++i) {
    if (i > 0) out += ',';
    out += companion_view_json(views[i]);
  }
  return out + "]";
}

}  // namespace quellmar::companion
