#pragma once
// The items of one turn as the ACP translator keeps them: answers, thoughts
// and tool calls (the bulk of a streamed turn) as their id and text, every
// other item as its app-server object.
//
// A turn's texts live in room of its own, taken in large blocks that are
// reused once a turn lets go of them, so that streaming a turn writes into
// memory already in use instead of growing the heap a string at a time. When
// the turn ends its texts move into one piece of their exact size and its
// blocks go back for the next turn; a kept turn is then a few allocations,
// released in one step.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace quellmar::protocol {

/// One item of a turn. Found through TurnItems, which owns its texts: the
/// views it gives are valid until the item's text next changes or the turn
/// is sealed or goes.
class TurnItem {
 public:
  enum class Kind : std::uint8_t { answer, reasoning, written, value };

  [[nodiscard]] Kind kind() const { return kind_; }
  /// The item's "type" ("" when it has none as a string).
  [[nodiscard]] std::string_view type() const { return type_; }
  /// The item's "id", when it is a string.
  [[nodiscard]] std::optional<std::string_view> id() const { return has_id_ ? std::optional(id_) : std::nullopt; }
  /// An answer's text, the one content text of a thought, or the JSON text
  /// of a written item ("" for a value item).
  [[nodiscard]] std::string_view text() const { return {text_, size_}; }
  /// The object of a value item (null for the other kinds). Callers may
  /// change it in place, except its "id" and "type".
  [[nodiscard]] Json& value();
  [[nodiscard]] const Json& value() const;
  /// The item as the page reads it.
  [[nodiscard]] Json to_json() const;

 private:
  friend class TurnItems;
  Kind kind_ = Kind::value;
  bool has_id_ = false;
  std::string_view type_;  // static text, or the value's own "type"
  std::string_view id_;    // in the turn's room, or the value's own "id"
  char* text_ = nullptr;   // in the turn's room
  std::size_t size_ = 0;
  std::size_t room_ = 0;   // bytes at text_ the text may fill
  Json* value_ = nullptr;  // value items: in the turn's values
};

/// The items of one turn in order, with an index from item id to place: an
/// update finds its item in constant time however many the turn holds.
/// Items stay where they are once added; a whole item is exchanged through
/// upsert() and a text changed through append_text() and set_text().
class TurnItems {
 public:
  TurnItems();
  TurnItems(std::initializer_list<Json> items);
  ~TurnItems();
  /// A copy keeps its texts in room of its own.
  TurnItems(const TurnItems& other);
  TurnItems& operator=(const TurnItems& other);
  TurnItems(TurnItems&& other) noexcept;
  TurnItems& operator=(TurnItems&& other) noexcept;

  /// The first item whose id is the string `id`.
  [[nodiscard]] TurnItem* find(std::string_view id);
  [[nodiscard]] const TurnItem* find(std::string_view id) const;
  /// The first userMessage item whose id is `id`, else the first userMessage
  /// item of the turn, else nothing.
  [[nodiscard]] Json* user_message(std::string_view id);

  /// Appends an item and gives it back: an answer {"type": "agentMessage",
  /// "id", "text"}, a thought {"type": "reasoning", "id", "summary": [],
  /// "content": [text]}, an item of type `type` (static text) kept as its
  /// compact JSON text, or an object.
  TurnItem& push_answer(std::string_view id, std::string_view text);
  TurnItem& push_reasoning(std::string_view id, std::string_view text);
  TurnItem& push_written(std::string_view id, std::string_view type, std::string_view text);
  TurnItem& push(Json item);
  /// Replaces the first item with the same id (an item without a string id
  /// counts as having the empty id), or appends it.
  TurnItem& upsert(Json item);
  TurnItem& upsert_written(std::string_view id, std::string_view type, std::string_view text);
  /// Appends to the text of an answer or thought of this turn.
  void append_text(TurnItem& item, std::string_view more);
  /// Replaces the text of a written item of this turn.
  void set_text(TurnItem& item, std::string_view text);

  /// The turn has ended: its texts move into one piece of their own size and
  /// the blocks it streamed into go back for other turns. Changes after this
  /// still work (they take room again, until the next seal).
  void seal();

  /// How many reasoning items with a string id the turn holds.
  [[nodiscard]] std::size_t reasoning_count() const { return reasoning_; }
  /// How many answer items were opened without an id of the agent's.
  [[nodiscard]] std::size_t unnamed_answers() const { return unnamed_answers_; }
  void count_unnamed_answer() { ++unnamed_answers_; }

  [[nodiscard]] bool empty() const { return size_ == 0; }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] const TurnItem& operator[](std::size_t i) const { return at(i); }
  [[nodiscard]] TurnItem& operator[](std::size_t i) { return at(i); }
  [[nodiscard]] TurnItem* last() { return size_ == 0 ? nullptr : &at(size_ - 1); }
  [[nodiscard]] const TurnItem* last() const { return size_ == 0 ? nullptr : &at(size_ - 1); }

  /// The items as a JSON array.
  [[nodiscard]] Json to_json() const;

 private:
  // Room for texts: bump allocation in blocks (see turn_items.cpp).
  class Room {
   public:
    Room() = default;
    ~Room() { release(); }
    Room(const Room&) = delete;
    Room& operator=(const Room&) = delete;
    Room(Room&& other) noexcept;
    Room& operator=(Room&& other) noexcept;

    /// Room for `bytes`; gives at least that much, its size in `room`.
    char* take(std::size_t bytes, std::size_t& room);
    /// Widens the room of the text at `data` (`room` bytes) in place to at
    /// least `bytes`, when it was the last taken and its block has space.
    bool widen(char* data, std::size_t& room, std::size_t bytes);
    /// Gives back what a text at `data` leaves unused of its room, when it
    /// was the last taken.
    void trim(char* data, std::size_t size, std::size_t& room);
    /// Lets go of the room of a text that moved (only blocks of its own go).
    void drop(char* data);
    /// Everything held goes.
    void release();
    /// Holds `piece` (taken with std::malloc) as its one block; nothing is
    /// taken from it.
    void adopt(char* piece);
    /// Nothing was taken since the last adopt() (or ever).
    [[nodiscard]] bool settled() const { return settled_; }
    void unsettle() { settled_ = false; }

   private:
    struct Block {
      char* data;
      bool pooled;  // one of the shared blocks, else a piece of its own size
    };
    std::vector<Block> blocks_;
    char* top_ = nullptr;  // the free part of the current shared block
    char* end_ = nullptr;
    bool settled_ = true;
  };

  [[nodiscard]] TurnItem& at(std::size_t i) const;
  TurnItem& add(TurnItem item);
  TurnItem& push_text(TurnItem::Kind kind, std::string_view type, std::string_view id, std::string_view text);
  void set_value(TurnItem& item, Json value);
  void clear_room_text(TurnItem& item);
  void put_text(TurnItem& item, std::string_view text, std::size_t room);
  std::string_view keep_id(std::string_view id);
  void trim_last();
  void count(const TurnItem& item, int sign);
  void reindex_user_messages();
  void swap(TurnItems& other) noexcept;
  void release_items();
  // The index: open addressing; a slot holds the id's hash (high half) and
  // the item's place plus one (low half), 0 when free.
  [[nodiscard]] std::size_t lookup(std::string_view id) const;
  void index(std::size_t place);
  void grow_index();

  Room room_;
  // The items: those the last seal() kept in one array of their own size,
  // then those added since in segments, each one of the room's shared blocks.
  TurnItem* sealed_ = nullptr;  // std::malloc'd
  std::size_t sealed_size_ = 0;
  std::vector<TurnItem*> segments_;
  std::size_t size_ = 0;
  std::vector<std::unique_ptr<Json>> values_;  // the objects of value items
  std::vector<std::uint64_t> slots_;
  std::size_t indexed_ = 0;
  std::size_t reasoning_ = 0;
  std::size_t unnamed_answers_ = 0;
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t first_user_ = kNone;
  bool repeated_id_ = false;  // some id is held by more than one item
};

}  // namespace quellmar::protocol
