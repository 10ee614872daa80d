/*
 * Turns queue operations, snapshots and sync results into JSON and back. An incoming operation
 * goes from its "type" tag to a position in kQueueOperationTags, from there through a table of
 * readers to the read_fields overload for its type, and one reader object collects the first error
 * on the way. The text writers append to one reserved string and splice in each message's stored
 * text, while the value builders use the message's stored value instead. Text that goes to the
 * page puts the revision first, and text for devices orders members by name, so the two layouts
 * are assembled separately.
 */
#include "workspace/queue_wire.hpp"

#include <algorithm>
#include <type_traits>

namespace quellmar::workspace {

namespace {

// ---- reading operations ---------------------------------------------------

// Each variant names its members here; the reader family below is otherwise
// the same for all thirteen.
void read_fields(json::ObjectReader&, const Json&, queue_op::Get&) {}
void read_fields(json::ObjectReader& r, const Json&, queue_op::Enqueue& op) { r.required("message", op.message); }

// "skill" and "collaborationMode" have three states: absent keeps, null
// removes, a value sets. The record reader folds null into absent, so the
// member is looked at directly.
template <class T>
void read_patch(json::ObjectReader& r, const Json& object, const char* key, MemberPatch<T>& out) {
  // An earlier member has already failed, so its error is kept and this member is not looked at.
  if (!r.ok()) return;
  auto member = object.find(key);
  if (member == object.end()) return;
  // For example, {"skill":null} ends as remove, while an object without "skill" returned above and
  // left the default, keep.
  if (member->is_null()) {
    out = MemberPatch<T>::remove();
    return;
  }
  auto value = json::read<T>(*member);
  if (!value) {
    // The error goes into the shared reader, so the single ok() check in read_variant catches it
    // like a failed required member.
    r.fail(value.error());
    return;
  }
  out = MemberPatch<T>::set(std::move(value).value());
}

void read_fields(json::ObjectReader& r, const Json& object, queue_op::Update& op) {
  r.required("messageId", op.message_id);
  r.required("text", op.text);
  // A null here reads as absent and so keeps the old attachments; an empty list gives an optional
  // that is set but holds no items.
  r.optional("attachments", op.attachments);
  read_patch(r, object, "skill", op.skill);
  read_patch(r, object, "collaborationMode", op.collaboration_mode);
}
void read_fields(json::ObjectReader& r, const Json&, queue_op::Reorder& op) {
  r.required("threadId", op.thread_id);
  r.required("messageIds", op.message_ids);
}
void read_fields(json::ObjectReader& r, const Json&, queue_op::Remove& op) { r.required("messageId", op.message_id); }
void read_fields(json::ObjectReader& r, const Json&, queue_op::RemoveMany& op) {
  r.required("messageIds", op.message_ids);
}
void read_fields(json::ObjectReader& r, const Json&, queue_op::Acknowledge& op) {
  r.required("messageIds", op.message_ids);
}
void read_fields(json::ObjectReader& r, const Json&, queue_op::RemoveThread& op) {
  r.required("threadId", op.thread_id);
}
void read_fields(json::ObjectReader& r, const Json&, queue_op::MarkThreadRead& op) {
  r.required("threadId", op.thread_id);
}
void read_fields(json::ObjectReader& r, const Json&, queue_op::Claim& op) { r.required("threadId", op.thread_id); }
// One body serves the three claim operations that carry the same two members. The constraint makes
// a new operation without its own read_fields fail to compile instead of landing here unnoticed.
template <class Op>
requires std::is_same_v<Op, queue_op::ClaimMessage> || std::is_same_v<Op, queue_op::CompleteClaim> ||
    std::is_same_v<Op, queue_op::RestoreClaim>
void read_fields(json::ObjectReader& r, const Json&, Op& op) {
  r.required("threadId", op.thread_id);
  r.required("messageId", op.message_id);
}

template <std::size_t I>
Result<QueueOperation> read_variant(const Json& object) {
  using Op = std::variant_alternative_t<I, QueueOperation>;
  json::ObjectReader reader(object, "internally tagged enum QueueOperation");
  Op op{};
  read_fields(reader, object, op);
  if (!reader.ok()) return Error{reader.error()};
  return QueueOperation{std::in_place_index<I>, std::move(op)};
}

// Turns an index known only at run time into a template argument through a table with one
// instantiation per alternative. The index is not checked here, so the caller must pass one below
// the number of alternatives. "update" is at position 2, so kReaders[2] is read_variant<2>, which
// fills queue_op::Update.
template <std::size_t... I>
Result<QueueOperation> read_variant_at(std::size_t index, const Json& object, std::index_sequence<I...>) {
  using Reader = Result<QueueOperation> (*)(const Json&);
  static constexpr Reader kReaders[] = {&read_variant<I>...};
  return kReaders[index](object);
}

// ---- writing --------------------------------------------------------------

void append_messages(std::string& out, const QueueSnapshot& snapshot) {
  out += '[';
  for (std::size_t i = 0; i < snapshot.messages.size(); ++i) {
    if (i > 0) out += ',';
    // The text goes in verbatim, so it must already be one complete JSON value, and the handle
    // must not be null.
    out += snapshot.messages[i]->text;
  }
  out += ']';
}

void append_unread(std::string& out, const QueueSnapshot& snapshot) {
  out += '[';
  for (std::size_t i = 0; i < snapshot.unread_thread_ids.size(); ++i) {
    if (i > 0) out += ',';
    // Ids are plain strings, unlike the message texts, so they pass through the JSON writer for
    // quotes and escapes.
    out += json::to_text(Json(snapshot.unread_thread_ids[i]));
  }
  out += ']';
}

void append_snapshot(std::string& out, const QueueSnapshot& snapshot) {
  out += R"({"revision":)";
  out += std::to_string(snapshot.revision);
  out += R"(,"messages":)";
  append_messages(out, snapshot);
  out += R"(,"unreadThreadIds":)";
  append_unread(out, snapshot);
  out += '}';
}

// Only a hint for reserve. 96 covers the 48 bytes of fixed text plus the revision's digits, each
// message adds a comma, and each id two quotes and a comma. One 10-byte message and the id "t1"
// give 96 + 11 + 5 = 112. Escaped characters in an id may exceed this, and the string then simply
// grows.
std::size_t estimated_size(const QueueSnapshot& snapshot) {
  std::size_t size = 96;
  for (const auto& message : snapshot.messages) size += message->text.size() + 1;
  for (const auto& id : snapshot.unread_thread_ids) size += id.size() + 3;
  return size;
}

Json string_list(const std::vector<std::string>& texts) {
  Json list = Json::array();
  for (const auto& text : texts) list.push_back(text);
  return list;
}

}  // namespace

Result<QueueOperation> read_queue_operation(const Json& value) {
  if (!value.is_object()) return Error{json::invalid_type(value, "internally tagged enum QueueOperation")};
  auto tag = value.find("type");
  if (tag == value.end()) return Error{json::missing_field("type")};
  // Must come before get_ref, which throws when the value is not a string.
  if (!tag->is_string()) return Error{json::invalid_type(*tag, "variant identifier")};
  const auto& name = tag->get_ref<const std::string&>();
  auto known = std::find(kQueueOperationTags.begin(), kQueueOperationTags.end(), name);
  if (known == kQueueOperationTags.end()) {
    return Error{json::unknown_variant(name, {kQueueOperationTags.begin(), kQueueOperationTags.end()})};
  }
  // The distance from the start of the tag list is the variant index, which holds only while both
  // lists keep the same order: "claim" gives 9, the index of queue_op::Claim.
  return read_variant_at(static_cast<std::size_t>(known - kQueueOperationTags.begin()), value,
                         std::make_index_sequence<std::variant_size_v<QueueOperation>>{});
}

std::string write_queue_snapshot_json(const QueueSnapshot& snapshot) {
  std::string out;
  out.reserve(estimated_size(snapshot));
  append_snapshot(out, snapshot);
  return out;
}

Json queue_snapshot_to_value(const QueueSnapshot& snapshot) {
  Json messages = Json::array();
  for (const auto& message : snapshot.messages) messages.push_back(message->value);
  return Json{{"revision", snapshot.revision},
              {"messages", std::move(messages)},
              {"unreadThreadIds", string_list(snapshot.unread_thread_ids)}};
}

Result<QueueSnapshot> queue_snapshot_from_value(const Json& value) {
  json::ObjectReader reader(value, "struct QueueSnapshot");
  QueueSnapshot snapshot;
  std::vector<Json> messages;
  reader.required("revision", snapshot.revision);
  reader.required("messages", messages);
  // Absent reads as empty; a present member must be a list (null included).
  if (reader.ok() && value.contains("unreadThreadIds")) reader.required("unreadThreadIds", snapshot.unread_thread_ids);
  if (!reader.ok()) return Error{reader.error()};
  // Message handles are made only after every member has been read, so a refused snapshot builds
  // none.
  snapshot.messages.reserve(messages.size());
  for (auto& message : messages) snapshot.messages.push_back(make_queued_message(std::move(message)));
  return snapshot;
}

std::string write_queue_sync_result_json(const QueueSyncResult& result) {
  std::string out;
  // The 4 stands for "null", and 32 leaves room for the 24 bytes of wrapper text around the two
  // values.
  out.reserve(estimated_size(result.snapshot) + (result.claimed ? result.claimed->text.size() : 4) + 32);
  // Written straight into one buffer: a snapshot can be megabytes, and a
  // second buffer of that size would be paid for on every operation.
  out += R"({"snapshot":)";
  append_snapshot(out, result.snapshot);
  out += R"(,"claimed":)";
  // Both branches are string views, so choosing between them does not copy a large claimed
  // message.
  out += result.claimed ? std::string_view(result.claimed->text) : std::string_view("null");
  out += '}';
  return out;
}

// OrderedJson keeps members in insertion order, so the order of these assignments is the order of
// the output.
OrderedJson queue_sync_result_to_ordered(const QueueSyncResult& result) {
  const QueueSnapshot& s = result.snapshot;
  OrderedJson messages = OrderedJson::array();
  for (const auto& message : s.messages) messages.push_back(json::to_ordered(message->value));
  OrderedJson snapshot = OrderedJson::object();
  snapshot["revision"] = s.revision;
  snapshot["messages"] = std::move(messages);
  snapshot["unreadThreadIds"] = s.unread_thread_ids;
  OrderedJson out = OrderedJson::object();
  out["snapshot"] = std::move(snapshot);
  out["claimed"] = result.claimed ? json::to_ordered(result.claimed->value) : OrderedJson(nullptr);
  return out;
}

Json queue_sync_result_to_value(const QueueSyncResult& result) {
  return Json{{"snapshot", queue_snapshot_to_value(result.snapshot)},
              {"claimed", result.claimed ? result.claimed->value : Json(nullptr)}};
}

Result<QueueSyncResult> queue_sync_result_from_value(const Json& value) {
  json::ObjectReader reader(value, "struct QueueSyncResult");
  Json snapshot_value;
  std::optional<Json> claimed;
  reader.required("snapshot", snapshot_value);
  reader.optional("claimed", claimed);
  if (!reader.ok()) return Error{reader.error()};
  auto snapshot = queue_snapshot_from_value(snapshot_value);
  if (!snapshot) return std::move(snapshot).take_error();
  QueueSyncResult result{std::move(snapshot).value(), nullptr};
  // An absent or null "claimed" leaves the optional empty, and the handle stays null.
  if (claimed) result.claimed = make_queued_message(std::move(*claimed));
  return result;
}

std::string write_sync_answer(const PublishedSnapshot& published, const MessagePtr& claimed) {
  const std::string_view claimed_text = claimed ? std::string_view(claimed->text) : std::string_view("null");
  std::string out;
  // Exact, not an estimate: the wrapper is 12 + 11 + 1 = 24 bytes, so the appends below never need
  // to grow the buffer.
  out.reserve(published.text->size() + claimed_text.size() + 24);
  out += R"({"snapshot":)";
  out += *published.text;
  out += R"(,"claimed":)";
  out += claimed_text;
  out += '}';
  return out;
}

core::SharedText queue_changed_notification(const PublishedSnapshot& published) {
  // Built on the first call and kept until the program ends, so notifications can point into it
  // without owning it.
  static const std::string head =
      R"({"method":)" + json::to_text(Json(std::string(kQueueChangedMethod))) + R"(,"params":{"snapshot":{"messages":)";
  // The published text and the one piece written here live as long as the
  // notification.
  struct Parts {
    std::shared_ptr<const std::string> published;
    std::string revision;
  };
  auto parts = std::make_shared<Parts>(
      Parts{published.text, R"(,"revision":)" + std::to_string(published.revision) + R"(,"unreadThreadIds":)"});
  // Viewed only once the string is in its final place inside the shared Parts: a short string
  // keeps its characters within the object, so a view taken before the move would dangle. Revision
  // 42 gives the piece ,"revision":42,"unreadThreadIds": between the two lists.
  const std::string_view revision = parts->revision;
  return core::SharedText(std::move(parts), {head, published.messages, revision, published.unread, "}}}"});
}

std::string queue_changed_notification(const QueueSnapshot& snapshot) {
  // Written by hand in the order a generic object would take (members by
  // name), so the messages' ready texts can be reused.
  std::string out;
  // The envelope adds 58 bytes to the snapshot's own text, which 64 covers.
  out.reserve(estimated_size(snapshot) + 64);
  out += R"({"method":)";
  out += json::to_text(Json(std::string(kQueueChangedMethod)));
  out += R"(,"params":{"snapshot":{"messages":)";
  append_messages(out, snapshot);
  out += R"(,"revision":)";
  out += std::to_string(snapshot.revision);
  out += R"(,"unreadThreadIds":)";
  append_unread(out, snapshot);
  // Closes the snapshot, the params and the notification, in that order.
  out += "}}}";
  return out;
}

}  // namespace quellmar::workspace
