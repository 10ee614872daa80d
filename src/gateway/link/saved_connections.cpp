/*
 * Moves the saved connections between their JSON file and StoredConnection values, with listing,
 * renaming and removing built on top. A read goes through parsing, sorting and the cut to the
 * limit, and a write turns the list into text and replaces the file. The file work runs in the
 * blocking pool on data that the job owns. Neither the read nor the write takes the context's
 * lock, so whoever changes the list must hold it from before the read until after the write, as
 * the rename and remove commands do.
 */
#include "gateway/link/saved_connections.hpp"

#include <algorithm>

#include "core/files.hpp"
#include "gateway/devices.hpp"
#include "gateway/file_io.hpp"

namespace quellmar::gateway {

namespace {

constexpr std::string_view kFormatInvalid = "桌面连接存储格式无效";

// The reader is asked once, after all fields, whether anything went wrong; until then `e` may be
// only partly filled.
Result<StoredConnection> read_entry(const Json& v) {
  json::ObjectReader r(v, "struct StoredConnection");
  StoredConnection e;
  std::string provider;
  r.required("id", e.id);
  r.required("provider", provider);
  r.required("name", e.name);
  r.optional("customName", e.custom_name);
  r.required("address", e.address);
  r.required("token", e.token);
  // Absent means empty; a present value must be a text.
  if (member(v, "certificateSha256") != nullptr) r.required("certificateSha256", e.certificate_sha256);
  if (member(v, "deviceId") != nullptr) r.required("deviceId", e.device_id);
  r.required("lastUsedAt", e.last_used_at);
  if (!r.ok()) return Error{r.error()};
  // Converted after the reader's check, so that a missing provider is not mistaken for an unknown
  // one.
  auto kind = agent_kind_from_id(provider);
  if (!kind) return std::move(kind).take_error();
  e.provider = *kind;
  return e;
}

OrderedJson optional_text(const std::optional<std::string>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

}  // namespace

// One bad entry fails the whole list. Skipping it instead would let the next rename or removal
// write the file back without it.
Result<std::vector<StoredConnection>> parse_saved_connections(std::string_view text) {
  json::ParseOptions options;
  options.refuse_duplicates = true;
  auto parsed = json::parse(text, options);
  if (!parsed || !parsed->is_array()) return Error{std::string(kFormatInvalid)};
  std::vector<StoredConnection> list;
  list.reserve(parsed->size());
  for (const Json& element : *parsed) {
    auto entry = read_entry(element);
    if (!entry) return Error{std::string(kFormatInvalid)};
    list.push_back(std::move(entry).value());
  }
  return list;
}

std::string saved_connections_text(const std::vector<StoredConnection>& list) {
  OrderedJson array = OrderedJson::array();
  for (const auto& e : list) {
    OrderedJson o = OrderedJson::object();
    o["id"] = e.id;
    // Written as the id text that agent_kind_from_id reads back in read_entry.
    o["provider"] = std::string(agent_kind_id(e.provider));
    o["name"] = e.name;
    o["customName"] = optional_text(e.custom_name);
    o["address"] = e.address;
    o["token"] = e.token;
    o["certificateSha256"] = e.certificate_sha256;
    o["deviceId"] = e.device_id;
    o["lastUsedAt"] = e.last_used_at;
    array.push_back(std::move(o));
  }
  return json::to_text(array);
}

// Entries used at 5, 9 and 5 come out as the 9, then the two 5s in their earlier order. Equal
// times therefore do not change places from one read to the next.
void sort_saved_connections(std::vector<StoredConnection>& list) {
  std::stable_sort(list.begin(), list.end(), [](const StoredConnection& a, const StoredConnection& b) {
    return a.last_used_at > b.last_used_at;
  });
}

OrderedJson saved_connection_summary(const StoredConnection& e) {
  OrderedJson o = OrderedJson::object();
  o["id"] = e.id;
  o["provider"] = std::string(agent_kind_id(e.provider));
  o["name"] = e.name;
  o["customName"] = optional_text(e.custom_name);
  o["lastUsedAt"] = e.last_used_at;
  return o;
}

Result<std::filesystem::path> saved_connections_file_path(const SavedConnectionsContext& ctx) {
  // Asked anew at each call; the folder is not remembered between operations.
  auto dir = ctx.data_dir();
  if (!dir) return Error{"无法确定连接存储目录: " + dir.error()};
  return *dir / std::string(kSavedConnectionsFile);
}

awaitable<Result<std::vector<StoredConnection>>> read_saved_connections(const SavedConnectionsContext& ctx) {
  auto path = saved_connections_file_path(ctx);
  if (!path) co_return std::move(path).take_error();
  auto work = [path = *path]() -> Result<std::vector<StoredConnection>> {
    auto read = read_optional_file(path);
    if (!read) return Error{"无法读取桌面连接: " + read.error()};
    // Only a missing file counts as an empty list. A failed read is reported, so that a change
    // does not replace a list that could not be read.
    if (!read->has_value()) return std::vector<StoredConnection>{};
    auto list = parse_saved_connections(**read);
    if (!list) return list;
    sort_saved_connections(*list);
    // Cut after sorting, so the least recently used entries go. The file itself keeps them until
    // the next write.
    if (list->size() > kSavedConnectionLimit) list->resize(kSavedConnectionLimit);
    return list;
  };
  co_return co_await ctx.runtime.run_blocking(std::move(work));
}

awaitable<Result<void>> write_saved_connections(const SavedConnectionsContext& ctx,
                                                std::vector<StoredConnection> list) {
  auto path = saved_connections_file_path(ctx);
  if (!path) co_return std::move(path).take_error();
  if (!path->has_parent_path()) co_return Error{"桌面连接存储目录无效"};
  // The text is made here, before the job changes threads, so the job needs neither the list nor
  // the context.
  auto work = [path = *path, text = saved_connections_text(list)]() -> Result<void> {
    auto made = make_directories(path.parent_path());
    if (!made) return Error{"无法创建连接存储目录: " + made.error()};
    // Owner-only from the moment the file exists, replaced whole.
    auto written = write_file_atomic(path, text, 0600);
    if (!written) return Error{"无法保存桌面连接: " + written.error()};
    return {};
  };
  co_return co_await ctx.runtime.run_blocking(std::move(work));
}

awaitable<Result<OrderedJson>> get_saved_connections(SavedConnectionsContext ctx) {
  auto list = co_await read_saved_connections(ctx);
  if (!list) co_return std::move(list).take_error();
  OrderedJson out = OrderedJson::array();
  for (const auto& e : *list) out.push_back(saved_connection_summary(e));
  co_return out;
}

awaitable<Result<OrderedJson>> rename_saved_connection(SavedConnectionsContext ctx, std::string connection_id,
                                                       std::string name) {
  // Checked before the lock is taken, so a bad name costs no waiting and no file access.
  auto custom_name = check_device_name(name);
  if (!custom_name) co_return std::move(custom_name).take_error();
  // Held until the coroutine returns, which covers the write below.
  auto guard = co_await ctx.lock.lock();
  auto list = co_await read_saved_connections(ctx);
  if (!list) co_return std::move(list).take_error();
  auto it = std::find_if(list->begin(), list->end(), [&](const StoredConnection& e) { return e.id == connection_id; });
  if (it == list->end()) co_return Error{"找不到要重命名的桌面连接"};
  // The time of last use is left alone, so a renamed entry keeps its place in the order.
  it->custom_name = std::move(*custom_name);
  // Taken before the list is moved into the write, while `it` still points at a live entry.
  OrderedJson summary = saved_connection_summary(*it);
  auto written = co_await write_saved_connections(ctx, std::move(*list));
  if (!written) co_return std::move(written).take_error();
  co_return summary;
}

awaitable<Result<OrderedJson>> remove_saved_connection(SavedConnectionsContext ctx, std::string connection_id) {
  auto guard = co_await ctx.lock.lock();
  auto list = co_await read_saved_connections(ctx);
  if (!list) co_return std::move(list).take_error();
  // An unknown id is no error: nothing is removed, the list is written back and the answer is null
  // as usual.
  std::erase_if(*list, [&](const StoredConnection& e) { return e.id == connection_id; });
  auto written = co_await write_saved_connections(ctx, std::move(*list));
  if (!written) co_return std::move(written).take_error();
  co_return OrderedJson(nullptr);
}

}  // namespace quellmar::gateway
