#include "protocol/turn_items.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <type_traits>

namespace quellmar::protocol {

namespace {

// The shared blocks turns stream their texts into, and the texts that get a
// piece of their own size instead (a long answer or a tool's whole output).
constexpr std::size_t kBlock = 64 * 1024;
constexpr std::size_t kLargeText = kBlock / 4;
// Blocks kept for the next turns once a turn lets go of them: a long turn's
// worth, so that the next one streams into memory already in use.
constexpr std::size_t kKeptBlocks = 128;

struct BlockPool {
  std::mutex mutex;
  std::vector<char*> spare;
};

BlockPool& block_pool() {
  // Never destroyed: turns may go after static objects are (at exit).
  static auto* pool = new BlockPool;
  return *pool;
}

char* allocate(std::size_t bytes) {
  auto* data = static_cast<char*>(std::malloc(bytes));
  if (data == nullptr) throw std::bad_alloc();
  return data;
}

char* take_block() {
  {
    BlockPool& pool = block_pool();
    std::lock_guard lock(pool.mutex);
    if (!pool.spare.empty()) {
      char* block = pool.spare.back();
      pool.spare.pop_back();
      return block;
    }
  }
  return allocate(kBlock);
}

// Gives back shared blocks (frees those past what the pool keeps).
template <class Each>
void give_back_blocks(Each each) {
  BlockPool& pool = block_pool();
  std::lock_guard lock(pool.mutex);
  each([&](char* block) {
    if (pool.spare.size() < kKeptBlocks) {
      pool.spare.push_back(block);
    } else {
      std::free(block);
    }
  });
}

static_assert(std::is_trivially_copyable_v<TurnItem> && std::is_trivially_destructible_v<TurnItem>,
              "items are copied and let go of as bytes");
constexpr std::size_t kSegmentItems = kBlock / sizeof(TurnItem);

void copy(char* to, std::string_view text) {
  if (!text.empty()) std::memcpy(to, text.data(), text.size());
}

std::string_view string_member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>())
                                               : std::string_view();
}

}  // namespace

// ---- room ------------------------------------------------------------------

TurnItems::Room::Room(Room&& other) noexcept
    : blocks_(std::move(other.blocks_)),
      top_(std::exchange(other.top_, nullptr)),
      end_(std::exchange(other.end_, nullptr)),
      settled_(std::exchange(other.settled_, true)) {
  other.blocks_.clear();
}

TurnItems::Room& TurnItems::Room::operator=(Room&& other) noexcept {
  if (this != &other) {
    release();
    blocks_ = std::move(other.blocks_);
    other.blocks_.clear();
    top_ = std::exchange(other.top_, nullptr);
    end_ = std::exchange(other.end_, nullptr);
    settled_ = std::exchange(other.settled_, true);
  }
  return *this;
}

char* TurnItems::Room::take(std::size_t bytes, std::size_t& room) {
  settled_ = false;
  room = bytes;
  if (bytes > kLargeText) {
    char* piece = allocate(bytes);
    blocks_.push_back(Block{piece, false});
    return piece;
  }
  if (static_cast<std::size_t>(end_ - top_) < bytes) {
    // What is left of the current block stays unused.
    top_ = take_block();
    end_ = top_ + kBlock;
    blocks_.push_back(Block{top_, true});
  }
  char* at = top_;
  top_ += bytes;
  return at;
}

bool TurnItems::Room::widen(char* data, std::size_t& room, std::size_t bytes) {
  if (data == nullptr || data + room != top_ || static_cast<std::size_t>(end_ - data) < bytes) return false;
  top_ = data + std::max(room, bytes);
  room = static_cast<std::size_t>(top_ - data);
  return true;
}

void TurnItems::Room::trim(char* data, std::size_t size, std::size_t& room) {
  if (data == nullptr || data + room != top_) return;
  top_ = data + size;
  room = size;
}

void TurnItems::Room::drop(char* data) {
  if (data == nullptr) return;
  // A piece of its own is one of the last few blocks: texts that grow past
  // the shared blocks' share are few.
  for (auto it = blocks_.rbegin(); it != blocks_.rend(); ++it) {
    if (it->data == data && !it->pooled) {
      std::free(it->data);
      blocks_.erase(std::next(it).base());
      return;
    }
  }
}

void TurnItems::Room::release() {
  if (!blocks_.empty()) {
    give_back_blocks([&](auto give_back) {
      for (const Block& block : blocks_) {
        if (block.pooled) {
          give_back(block.data);
        } else {
          std::free(block.data);
        }
      }
    });
  }
  blocks_.clear();
  top_ = nullptr;
  end_ = nullptr;
  settled_ = true;
}

void TurnItems::Room::adopt(char* piece) {
  blocks_.push_back(Block{piece, false});
  settled_ = true;
}

// ---- items -------------------------------------------------------------------

Json& TurnItem::value() {
  if (value_ != nullptr) return *value_;
  thread_local Json none;
  none = nullptr;
  return none;
}

const Json& TurnItem::value() const {
  static const Json kNone;
  return value_ != nullptr ? *value_ : kNone;
}

Json TurnItem::to_json() const {
  Json out = Json::object();
  switch (kind_) {
    case Kind::answer:
      out["id"] = id_;
      out["text"] = text();
      out["type"] = "agentMessage";
      return out;
    case Kind::reasoning:
      out["content"] = Json::array({text()});
      out["id"] = id_;
      out["summary"] = Json::array();
      out["type"] = "reasoning";
      return out;
    case Kind::written: {
      // The text is what the value writer wrote of an item: the agent's values
      // it holds, each within the bounds of one message, nested no deeper
      // than they came, and possibly several messages' worth of them.
      json::ParseOptions options;
      options.max_depth = json::kMaxDepth + 2;
      options.max_values = std::numeric_limits<std::size_t>::max();
      auto read = json::parse(text(), options);
      return read ? std::move(read).value() : Json(nullptr);
    }
    case Kind::value:
      break;
  }
  return value();
}

TurnItems::TurnItems() = default;

TurnItems::TurnItems(std::initializer_list<Json> items) {
  for (const Json& item : items) push(item);
}

TurnItems::~TurnItems() { release_items(); }

void TurnItems::release_items() {
  std::free(sealed_);
  sealed_ = nullptr;
  sealed_size_ = 0;
  if (!segments_.empty()) {
    give_back_blocks([&](auto give_back) {
      for (TurnItem* segment : segments_) give_back(reinterpret_cast<char*>(segment));
    });
  }
  segments_.clear();
  size_ = 0;
}

TurnItems::TurnItems(const TurnItems& other) : unnamed_answers_(other.unnamed_answers_) {
  for (std::size_t i = 0; i < other.size_; ++i) {
    const TurnItem& item = other.at(i);
    switch (item.kind_) {
      case TurnItem::Kind::answer:
        push_answer(item.id_, item.text());
        break;
      case TurnItem::Kind::reasoning:
        push_reasoning(item.id_, item.text());
        break;
      case TurnItem::Kind::written:
        push_written(item.id_, item.type_, item.text());
        break;
      case TurnItem::Kind::value:
        push(item.value());
        break;
    }
  }
}

TurnItems& TurnItems::operator=(const TurnItems& other) {
  if (this != &other) {
    TurnItems copy(other);
    swap(copy);
  }
  return *this;
}

TurnItems::TurnItems(TurnItems&& other) noexcept { swap(other); }

TurnItems& TurnItems::operator=(TurnItems&& other) noexcept {
  if (this != &other) {
    TurnItems gone(std::move(other));
    swap(gone);
  }
  return *this;
}

void TurnItems::swap(TurnItems& other) noexcept {
  std::swap(room_, other.room_);
  std::swap(sealed_, other.sealed_);
  std::swap(sealed_size_, other.sealed_size_);
  segments_.swap(other.segments_);
  std::swap(size_, other.size_);
  values_.swap(other.values_);
  slots_.swap(other.slots_);
  std::swap(indexed_, other.indexed_);
  std::swap(reasoning_, other.reasoning_);
  std::swap(unnamed_answers_, other.unnamed_answers_);
  std::swap(first_user_, other.first_user_);
  std::swap(repeated_id_, other.repeated_id_);
}

TurnItem& TurnItems::at(std::size_t i) const {
  if (i < sealed_size_) return sealed_[i];
  i -= sealed_size_;
  return segments_[i / kSegmentItems][i % kSegmentItems];
}

namespace {

std::uint32_t hash_of(std::string_view id) { return static_cast<std::uint32_t>(std::hash<std::string_view>{}(id)); }

// The key an item is indexed under: its id, the empty one without.
std::string_view key_of(const TurnItem& item) { return item.id().value_or(std::string_view()); }

}  // namespace

std::size_t TurnItems::lookup(std::string_view id) const {
  if (slots_.empty()) return kNone;
  const std::uint64_t hash = hash_of(id);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const std::uint64_t slot = slots_[i];
    if (slot == 0) return kNone;
    if ((slot >> 32) == hash) {
      const std::size_t place = (slot & 0xFFFF'FFFFu) - 1;
      if (key_of(at(place)) == id) return place;
    }
  }
}

void TurnItems::grow_index() {
  std::vector<std::uint64_t> old(std::max<std::size_t>(16, slots_.size() * 2), 0);
  old.swap(slots_);
  const std::size_t mask = slots_.size() - 1;
  for (const std::uint64_t slot : old) {
    if (slot == 0) continue;
    std::size_t i = (slot >> 32) & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

void TurnItems::index(std::size_t place) {
  const std::string_view key = key_of(at(place));
  if ((indexed_ + 1) * 2 > slots_.size()) grow_index();
  const std::uint64_t hash = hash_of(key);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const std::uint64_t slot = slots_[i];
    if (slot == 0) {
      slots_[i] = (hash << 32) | (place + 1);
      ++indexed_;
      return;
    }
    if ((slot >> 32) == hash && key_of(at((slot & 0xFFFF'FFFFu) - 1)) == key) {
      repeated_id_ = true;  // the first place stays
      return;
    }
  }
}

const TurnItem* TurnItems::find(std::string_view id) const {
  // Streamed text mostly goes on in the last item: while no id is held twice,
  // the last item holding the id is also the first.
  if (!repeated_id_ && size_ > 0) {
    const TurnItem& last = at(size_ - 1);
    if (last.has_id_ && last.id_ == id) return &last;
  }
  const std::size_t place = lookup(id);
  return place == kNone ? nullptr : &at(place);
}

TurnItem* TurnItems::find(std::string_view id) {
  return const_cast<TurnItem*>(static_cast<const TurnItems&>(*this).find(id));
}

Json* TurnItems::user_message(std::string_view id) {
  if (TurnItem* item = find(id); item != nullptr && item->type() == "userMessage") {
    // The first userMessage with this id: an earlier item of another type
    // holding the id hides nothing, since ids of one turn are unique.
    return &item->value();
  }
  return first_user_ == kNone ? nullptr : &at(first_user_).value();
}

void TurnItems::count(const TurnItem& item, int sign) {
  if (item.type() == "reasoning" && item.has_id_) {
    reasoning_ = sign > 0 ? reasoning_ + 1 : reasoning_ - 1;
  }
}

void TurnItems::reindex_user_messages() {
  first_user_ = kNone;
  for (std::size_t i = 0; i < size_; ++i) {
    if (at(i).type() == "userMessage") {
      first_user_ = i;
      break;
    }
  }
}

std::string_view TurnItems::keep_id(std::string_view id) {
  if (id.empty()) return {};
  std::size_t room = 0;
  char* data = room_.take(id.size(), room);
  copy(data, id);
  return {data, id.size()};
}

void TurnItems::put_text(TurnItem& item, std::string_view text, std::size_t room) {
  item.size_ = text.size();
  if (room == 0) {
    item.text_ = nullptr;
    item.room_ = 0;
    return;
  }
  item.text_ = room_.take(room, item.room_);
  copy(item.text_, text);
}

void TurnItems::clear_room_text(TurnItem& item) {
  room_.drop(item.text_);
  item.text_ = nullptr;
  item.size_ = 0;
  item.room_ = 0;
}

void TurnItems::set_value(TurnItem& item, Json value) {
  if (item.kind_ != TurnItem::Kind::value) clear_room_text(item);
  if (item.value_ == nullptr) {
    item.value_ = values_.emplace_back(std::make_unique<Json>(std::move(value))).get();
  } else {
    *item.value_ = std::move(value);
  }
  item.kind_ = TurnItem::Kind::value;
  item.has_id_ = false;
  item.id_ = {};
  item.type_ = {};
  const Json& held = *item.value_;
  if (!held.is_object()) return;
  if (auto it = held.find("id"); it != held.end() && it->is_string()) {
    item.has_id_ = true;
    item.id_ = it->get_ref<const std::string&>();
  }
  item.type_ = string_member(held, "type");
}

void TurnItems::trim_last() {
  // The answer or thought streamed before a new item has most likely had all
  // its text: the room its growth left spare goes back, for the next one.
  if (TurnItem* before = last(); before != nullptr && before->kind_ != TurnItem::Kind::value) {
    room_.trim(before->text_, before->size_, before->room_);
  }
}

TurnItem& TurnItems::add(TurnItem item) {
  if (size_ == sealed_size_ + segments_.size() * kSegmentItems) {
    // A block is suitably aligned for any object (it comes from std::malloc).
    segments_.push_back(reinterpret_cast<TurnItem*>(take_block()));
    room_.unsettle();
  }
  const std::size_t place = size_++;
  TurnItem& added = *new (&at(place)) TurnItem(item);
  count(added, +1);
  if (first_user_ == kNone && added.type() == "userMessage") first_user_ = place;
  if (added.has_id_) index(place);
  return added;
}

TurnItem& TurnItems::push_text(TurnItem::Kind kind, std::string_view type, std::string_view id, std::string_view text) {
  trim_last();
  TurnItem item;
  item.kind_ = kind;
  item.type_ = type;
  item.has_id_ = true;
  item.id_ = keep_id(id);
  // Taken after the id: the text is the last thing taken, and the chunks to
  // come widen it in place.
  put_text(item, text, text.size());
  return add(item);
}

TurnItem& TurnItems::push_answer(std::string_view id, std::string_view text) {
  return push_text(TurnItem::Kind::answer, "agentMessage", id, text);
}

TurnItem& TurnItems::push_reasoning(std::string_view id, std::string_view text) {
  return push_text(TurnItem::Kind::reasoning, "reasoning", id, text);
}

TurnItem& TurnItems::push_written(std::string_view id, std::string_view type, std::string_view text) {
  return push_text(TurnItem::Kind::written, type, id, text);
}

TurnItem& TurnItems::push(Json item) {
  trim_last();
  TurnItem added;
  set_value(added, std::move(item));
  return add(added);
}

TurnItem& TurnItems::upsert(Json item) {
  std::string_view key;
  if (item.is_object()) key = string_member(item, "id");
  const std::size_t place = lookup(key);
  if (place == kNone) return push(std::move(item));
  // The key stays what it was: the same id, or the empty one.
  TurnItem& target = at(place);
  count(target, -1);
  const bool user_before = target.type() == "userMessage";
  set_value(target, std::move(item));
  count(target, +1);
  if (user_before != (target.type() == "userMessage")) reindex_user_messages();
  return target;
}

TurnItem& TurnItems::upsert_written(std::string_view id, std::string_view type, std::string_view text) {
  const std::size_t place = lookup(id);
  if (place == kNone) return push_written(id, type, text);
  TurnItem& target = at(place);
  count(target, -1);
  const bool user_before = target.type() == "userMessage";
  if (target.kind_ == TurnItem::Kind::value) {
    *target.value_ = nullptr;
    target.value_ = nullptr;
    target.id_ = keep_id(id);
  }
  // An item kept in the room already holds this very id there.
  target.kind_ = TurnItem::Kind::written;
  target.has_id_ = true;
  target.type_ = type;
  set_text(target, text);
  count(target, +1);
  if (user_before != (target.type() == "userMessage")) reindex_user_messages();
  return target;
}

void TurnItems::append_text(TurnItem& item, std::string_view more) {
  if (more.empty()) return;
  const std::size_t need = item.size_ + more.size();
  if (need > item.room_ && !room_.widen(item.text_, item.room_, need)) {
    // Moved into room twice its size, so that a text that keeps growing
    // away from the end of the room moves a few times only.
    char* moved = room_.take(std::max(need, 2 * item.room_), item.room_);
    copy(moved, item.text());
    room_.drop(item.text_);
    item.text_ = moved;
  }
  std::memcpy(item.text_ + item.size_, more.data(), more.size());
  item.size_ = need;
}

void TurnItems::set_text(TurnItem& item, std::string_view text) {
  const std::size_t need = text.size();
  if (need > item.room_ && !room_.widen(item.text_, item.room_, need)) {
    char* old = item.text_;
    item.text_ = room_.take(std::max(need, 2 * item.room_), item.room_);
    room_.drop(old);
  }
  copy(item.text_, text);
  item.size_ = need;
}

void TurnItems::seal() {
  if (room_.settled()) return;
  std::size_t total = 0;
  for (std::size_t i = 0; i < size_; ++i) {
    const TurnItem& item = at(i);
    if (item.kind_ != TurnItem::Kind::value) total += item.id_.size() + item.size_;
  }
  char* piece = total > 0 ? allocate(total) : nullptr;
  char* to = piece;
  for (std::size_t i = 0; i < size_; ++i) {
    TurnItem& item = at(i);
    if (item.kind_ == TurnItem::Kind::value) continue;
    copy(to, item.id_);
    item.id_ = std::string_view(item.id_.empty() ? nullptr : to, item.id_.size());
    to += item.id_.size();
    copy(to, item.text());
    item.text_ = item.size_ > 0 ? to : nullptr;
    item.room_ = item.size_;
    to += item.size_;
  }
  room_.release();
  if (piece != nullptr) room_.adopt(piece);
  // The items likewise, into one array of their own.
  if (segments_.empty()) return;
  const std::size_t count = size_;
  auto* items = static_cast<TurnItem*>(std::malloc(count * sizeof(TurnItem)));
  if (items == nullptr) throw std::bad_alloc();
  for (std::size_t i = 0; i < count; ++i) std::memcpy(static_cast<void*>(items + i), &at(i), sizeof(TurnItem));
  release_items();
  sealed_ = items;
  sealed_size_ = size_ = count;
}

Json TurnItems::to_json() const {
  Json out = Json::array();
  auto& array = out.get_ref<Json::array_t&>();
  array.reserve(size_);
  for (std::size_t i = 0; i < size_; ++i) array.push_back(at(i).to_json());
  return out;
}

}  // namespace quellmar::protocol
