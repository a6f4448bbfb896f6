// JsonNode. Reading goes through nlohmann-json's event interface straight into JsonNode, so there
// is no second tree to copy and the depth limit holds while reading; writing is our own, because
// the indented bytes are signed and must not change with a library version.
//
// Blocks of elements and members are allocated with malloc and grown and shrunk with realloc: a
// node or text holds no pointer into itself, so moving its bytes moves it.
#include "platform/json.h"

#include <nlohmann/json.hpp>

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <ostream>

#include "platform/errors.h"

namespace platform {
namespace {

// Shared failure for every kind check here; wanted carries its own article, so "an array" gives
// "JSON value is not an array".
[[noreturn]] void wrongKind(const char* wanted) {
  throw Error(ErrorKind::InvalidCast, std::string("JSON value is not ") + wanted);
}

size_t hashOf(std::string_view name) { return std::hash<std::string_view>{}(name); }

// With a null block this is a plain allocation. When realloc fails the old block remains valid and
// still belongs to the caller, so the exception loses no entries.
void* reallocOrThrow(void* block, size_t bytes) {
  void* grown = std::realloc(block, bytes);
  if (!grown) throw std::bad_alloc();
  return grown;
}

}  // namespace

// --- texts ------------------------------------------------------------------------------------

JsonText& JsonText::operator=(const JsonText& other) {
  // The copy is finished before the old text is released, so a failed allocation leaves this text
  // unchanged.
  if (this != &other) *this = JsonText(other);
  return *this;
}

JsonText& JsonText::operator=(JsonText&& other) noexcept {
  if (this != &other) {
    release();
    // Copying the 16 bytes hands over a heap buffer or an in-place text alike; clearing the source
    // then keeps the buffer from being freed twice.
    std::memcpy(raw_, other.raw_, sizeof raw_);
    other.clear(0);
  }
  return *this;
}

// Overwrites raw_ without releasing what it held, so it must be called on storage that owns no
// heap buffer, as the copy constructor and JsonNode::text do.
void JsonText::assign(std::string_view text, unsigned char kind) {
  if (text.size() <= kInPlace) {
    clear(kind);
    if (!text.empty()) std::memcpy(raw_, text.data(), text.size());
    // The last byte holds the length in its upper four bits and the kind below them: a text of 3
    // bytes stores 0x30 | kind.
    raw_[15] = static_cast<unsigned char>(text.size() << 4) | kind;
    return;
  }
  // A longer length would run into the tag byte that shares its word.
  if (text.size() > kLengthMask) throw std::bad_alloc();
  char* data = static_cast<char*>(reallocOrThrow(nullptr, text.size()));
  std::memcpy(data, text.data(), text.size());
  // The tag takes the top byte of the word. On a little-endian machine that byte lands in
  // raw_[15], where release() looks for kHeap, so both layouts can be told apart by the same byte.
  const uint64_t lengthAndTag = text.size() | (uint64_t{static_cast<unsigned char>(kHeap | kind)} << 56);
  std::memcpy(raw_, &data, sizeof data);
  std::memcpy(raw_ + 8, &lengthAndTag, sizeof lengthAndTag);
}

void JsonText::release() noexcept {
  // Texts held in place own nothing, and neither does a node's array or object block count here:
  // it lacks the kHeap mark and is freed by releaseContainer().
  if (!(raw_[15] & kHeap)) return;
  char* data;
  std::memcpy(&data, raw_, sizeof data);
  std::free(data);
  clear(0);
}

std::ostream& operator<<(std::ostream& out, const JsonText& text) { return out << text.view(); }

// --- blocks -----------------------------------------------------------------------------------

struct JsonNode::ArrayBlock {
  uint32_t size;
  uint32_t capacity;
  using Entry = JsonNode;
  // The elements follow the header directly in the same allocation, so a pointer to one is invalid
  // once the block is reallocated.
  JsonNode* entries() { return reinterpret_cast<JsonNode*>(this + 1); }

  static size_t bytesFor(size_t capacity) { return sizeof(ArrayBlock) + capacity * sizeof(JsonNode); }
};

// The members in order, and from kIndexedFrom members of room on an open-addressing table of
// their positions (0 = free, else position + 1) behind them, at most half full.
struct JsonNode::ObjectBlock {
  // Room grows 4, 8, 16, so a growing object gets its table at 16, while one fitted to 9 members
  // has it as well. Below that a linear scan is used.
  static constexpr uint32_t kIndexedFrom = 9;

  uint32_t size;
  uint32_t capacity;
  using Entry = Member;
  Member* entries() { return reinterpret_cast<Member*>(this + 1); }
  // The table's place depends on capacity. Any change of capacity therefore moves it and must be
  // followed by reindex().
  uint32_t* table() { return reinterpret_cast<uint32_t*>(entries() + capacity); }

  // Rounded up to a power of two so that a mask can replace the modulo: room for 9 or for 16
  // members gives 32 slots, room for 8 gives none.
  static size_t tableSizeFor(size_t capacity) { return capacity >= kIndexedFrom ? std::bit_ceil(capacity * 2) : 0; }
  static size_t bytesFor(size_t capacity) {
    return sizeof(ObjectBlock) + capacity * sizeof(Member) + tableSizeFor(capacity) * sizeof(uint32_t);
  }
  size_t tableSize() const { return tableSizeFor(capacity); }

  const JsonNode* find(std::string_view name) {
    Member* all = entries();
    const size_t slots = tableSize();
    if (slots == 0) {
      // Without a table the names are compared one by one in insertion order.
      for (uint32_t i = 0; i < size; ++i)
        if (all[i].first.view() == name) return &all[i].second;
      return nullptr;
    }
    const uint32_t* positions = table();
    const size_t mask = slots - 1;
    // Linear probing from the slot the hash selects, wrapping at the end: with 32 slots, 31 is
    // followed by 0. The loop ends because at least half the slots are free. Emptying a slot
    // within a run would hide the members behind it.
    for (size_t at = hashOf(name) & mask; positions[at] != 0; at = (at + 1) & mask) {
      const Member& member = all[positions[at] - 1];
      if (member.first.view() == name) return &member.second;
    }
    return nullptr;
  }
  // Enters a member that is already constructed. The name must not be in the table yet, and the
  // table must exist: with zero slots the mask would have every bit set.
  void index(uint32_t position) {
    uint32_t* positions = table();
    const size_t mask = tableSize() - 1;
    size_t at = hashOf(entries()[position].first.view()) & mask;
    while (positions[at] != 0) at = (at + 1) & mask;
    positions[at] = position + 1;
  }
  void reindex() {
    if (tableSize() == 0) return;
    // After a resize these bytes are uninitialized or remnants of members, so they must be zeroed
    // before index() can recognize a free slot.
    std::memset(table(), 0, tableSize() * sizeof(uint32_t));
    for (uint32_t i = 0; i < size; ++i) index(i);
  }
};

// Moves copy just the 16 bytes of raw_, so a field added beside them would be left behind.
static_assert(sizeof(JsonText) == 16 && sizeof(JsonNode) == 16 && sizeof(JsonNode::Member) == 32);

namespace {

// A block for `capacity` elements or members, resized in place when it can be; `block` may be null.
template <typename Block>
Block* resizeBlock(Block* block, size_t capacity) {
  // The size is carried over unchanged, which requires a capacity of at least that many entries.
  // The old pointer is dead after the call, so the caller must store the result, and for objects
  // rebuild the table.
  const uint32_t size = block ? block->size : 0;
  auto* resized = static_cast<Block*>(reallocOrThrow(block, Block::bytesFor(capacity)));
  resized->size = size;
  resized->capacity = static_cast<uint32_t>(capacity);
  return resized;
}

size_t grownCapacity(size_t capacity) {
  // Keeps the doubled capacity within the 32-bit header fields, and with it the table's position +
  // 1.
  if (capacity >= std::numeric_limits<uint32_t>::max() / 2)
    throw Error(ErrorKind::OutOfMemory, "JSON container has too many entries");
  // An empty container starts with room for 4. A container fitted to 5 entries goes to 10 on its
  // next growth.
  return capacity < 4 ? 4 : capacity * 2;
}

template <typename Block>
void destroyBlock(Block* block) noexcept {
  if (!block) return;
  // The block came from realloc, so the entries' destructors have to be run by hand before the
  // memory is freed.
  for (uint32_t i = 0; i < block->size; ++i) std::destroy_at(&block->entries()[i]);
  std::free(block);
}

// A copy of `from`'s entries in a block of exactly their room; null when there are none.
template <typename Block>
Block* copyBlock(Block* from) {
  // An empty container is copied as a null block, which is why the readers and the growing methods
  // accept null as "no entries".
  if (!from || from->size == 0) return nullptr;
  Block* block = resizeBlock<Block>(nullptr, from->size);
  try {
    for (uint32_t i = 0; i < from->size; ++i) {
      // The memory is raw, so entries are constructed in place, not assigned. Copying a nested
      // container comes back to copyBlock through the JsonNode copy constructor.
      new (&block->entries()[i]) typename Block::Entry(from->entries()[i]);
      ++block->size;  // counted as they are made, so a failing copy releases only what was made
    }
  } catch (...) {
    destroyBlock(block);
    throw;
  }
  // Only ObjectBlock has reindex(); for arrays this compiles to nothing. It has to follow the
  // loop, since it reads the finished names.
  if constexpr (requires { block->reindex(); }) block->reindex();
  return block;
}

// `block` given exactly the room its entries take.
template <typename Block>
Block* fittedBlock(Block* block) {
  if (!block || block->size == block->capacity) return block;
  // Going from room for 16 to 9 members keeps 32 slots but moves the table forward, and going to 5
  // drops it, so the old table is of no use either way.
  block = resizeBlock(block, block->size);
  if constexpr (requires { block->reindex(); }) block->reindex();
  return block;
}

}  // namespace

// Frees an array's or object's block with all it contains; texts are left to storage_, which
// releases its own buffer.
void JsonNode::releaseContainer() noexcept {
  if (isArray()) {
    destroyBlock(arrayBlock());
  } else if (isObject()) {
    destroyBlock(objectBlock());
  } else {
    return;
  }
  // Resets the kind together with the pointer, so a second call finds no container and frees
  // nothing.
  storage_.clear(0);
}

JsonNode::JsonNode(const JsonNode& other) {
  switch (other.kind()) {
    // A long text needs its own buffer; copying the raw bytes would leave two nodes owning one.
    case Kind::Text: storage_.assign(other.storage_.view(), static_cast<unsigned char>(Kind::Text)); return;
    case Kind::Array:
      storage_.clear(static_cast<unsigned char>(Kind::Array));
      setWord(copyBlock(other.arrayBlock()));
      return;
    case Kind::Object:
      storage_.clear(static_cast<unsigned char>(Kind::Object));
      setWord(copyBlock(other.objectBlock()));
      return;
    // The other kinds hold their value directly in the 16 bytes.
    default: std::memcpy(storage_.raw_, other.storage_.raw_, sizeof storage_.raw_); return;
  }
}

JsonNode& JsonNode::operator=(const JsonNode& other) {
  // Copying first also allows assigning a child to its own ancestor: the copy is complete before
  // the old tree is released.
  if (this != &other) *this = JsonNode(other);
  return *this;
}

JsonNode& JsonNode::operator=(JsonNode&& other) noexcept {
  if (this != &other) {
    // Taken first: `other` may live inside this node's own block.
    JsonNode taken(std::move(other));
    // Must precede the storage move, because JsonText's move assignment frees only text buffers
    // and would drop the pointer to a block.
    releaseContainer();
    storage_ = std::move(taken.storage_);
  }
  return *this;
}

// The kind is part of the value: integer 1 and float 1.0 are unequal. Objects are compared member
// by member in order, so {"a":1,"b":2} differs from {"b":2,"a":1}.
bool JsonNode::operator==(const JsonNode& other) const {
  if (kind() != other.kind()) return false;
  switch (kind()) {
    case Kind::Null: return true;
    case Kind::Boolean: return asBoolean() == other.asBoolean();
    case Kind::Integer: return word<int64_t>() == other.word<int64_t>();
    case Kind::Float: return word<double>() == other.word<double>();
    case Kind::Text: return storage_.view() == other.storage_.view();
    case Kind::Array: {
      const auto a = elements(), b = other.elements();
      // The form with both end iterators compares the lengths too, so a prefix is not equal to the
      // longer array.
      return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
    case Kind::Object: {
      const auto a = members(), b = other.members();
      return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
  }
  return false;
}

// Returns the value stored under name, appending a null member if there is none. The kind is not
// checked here; the node must already be an object. The reference holds until the object's block
// is resized or released.
JsonNode& JsonNode::slot(std::string_view name) {
  ObjectBlock* block = objectBlock();
  if (block)
    if (const JsonNode* found = block->find(name)) return const_cast<JsonNode&>(*found);
  if (!block || block->size == block->capacity) {
    block = resizeBlock(block, grownCapacity(block ? block->capacity : 0));
    // Stored at once, since realloc may have released the old block and constructing the member
    // below can still throw.
    setWord(block);
    block->reindex();
  }
  // Built beyond the counted entries: if allocating the name fails, size is unchanged and the
  // object is as it was before.
  Member* member = new (&block->entries()[block->size]) Member(JsonText(name), JsonNode());
  if (block->tableSize() != 0) block->index(block->size);
  ++block->size;
  return member->second;
}

// Fits this container only, not those nested in it. The block may move, so pointers and spans into
// it become invalid.
void JsonNode::shrinkToFit() {
  if (isArray()) {
    setWord(fittedBlock(arrayBlock()));
  } else if (isObject()) {
    setWord(fittedBlock(objectBlock()));
  }
}

// --- reading ----------------------------------------------------------------------------------

// nlohmann's event handler that builds the tree in place. Containers still open are kept as
// pointers: a container only grows while it is the innermost open one, so the pointers to its
// outer ones stay valid. Each container is given its exact size when it closes.
class JsonTreeBuilder {
 public:
  using Library = nlohmann::json;

  explicit JsonTreeBuilder(JsonNode& root) : root_(root) {}

  bool null() { return put(JsonNode()); }
  bool boolean(bool value) { return put(JsonNode::boolean(value)); }
  bool number_integer(Library::number_integer_t value) { return put(JsonNode::integer(value)); }
  bool number_unsigned(Library::number_unsigned_t value) {
    // Non-negative integers arrive here. Up to 9223372036854775807 they stay integers; from
    // 9223372036854775808 on they become floats and may lose their low digits.
    if (value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return put(JsonNode::integer(static_cast<int64_t>(value)));
    return put(JsonNode::number(static_cast<double>(value)));
  }
  // The reader refuses numbers beyond double's range itself, so the value is finite.
  bool number_float(Library::number_float_t value, const Library::string_t&) { return put(JsonNode::number(value)); }
  bool string(Library::string_t& value) { return put(JsonNode::text(value)); }
  bool binary(Library::binary_t&) { return false; }  // not produced by the JSON reader

  bool start_object(size_t) { return open(JsonNode::object()); }
  bool key(Library::string_t& name) {
    // The slot is made before its value is read. A repeated name gets the existing slot, so the
    // last value wins but keeps the first one's position.
    pendingSlot_ = &open_.back()->slot(name);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(size_t) { return open(JsonNode::array()); }
  bool end_array() { return close(); }

  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) {
    // Returning false ends the reading; parse() then throws with the text kept here.
    failure_ = std::string("malformed JSON: ") + e.what();
    return false;
  }

  // Why the reading stopped; empty when nothing went wrong.
  const std::string& failure() const { return failure_; }

 private:
  // The place of the next value: the root, the next element of the innermost array, or the member
  // whose name came last.
  JsonNode* place() {
    if (open_.empty()) return &root_;
    JsonNode* container = open_.back();
    // Adds a null element as a placeholder, which put() or open() overwrites right away.
    if (container->isArray()) return &container->append(JsonNode());
    return std::exchange(pendingSlot_, nullptr);
  }
  bool depthExceeded() {
    // The root is at depth 0; a value inside n open containers is at depth n.
    if (open_.size() <= static_cast<size_t>(JsonNode::kMaxDepth)) return false;
    failure_ = "JSON nesting is too deep";
    return true;
  }
  bool put(JsonNode value) {
    // Tested before place(), which would otherwise already have added an element.
    if (depthExceeded()) return false;
    *place() = std::move(value);
    return true;
  }
  bool open(JsonNode container) {
    if (depthExceeded()) return false;
    JsonNode* at = place();
    *at = std::move(container);
    // The pointer kept is to the container's final place in its parent, so later elements and
    // members go straight into the tree.
    open_.push_back(at);
    return true;
  }
  bool close() {
    // Fitting may move this container's entries, but none of them is open any more. The node
    // itself stays where it is in its parent, so the remaining pointers hold.
    open_.back()->shrinkToFit();
    open_.pop_back();
    return true;
  }

  JsonNode& root_;
  std::vector<JsonNode*> open_;
  // Set by key() and used up by the value that follows it.
  JsonNode* pendingSlot_ = nullptr;
  std::string failure_;
};

JsonNode JsonNode::parse(std::string_view text) {
  JsonNode root;
  JsonTreeBuilder builder(root);
  bool complete = false;
  try {
    complete = nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const nlohmann::json::exception& e) {
    // Only the library's own exceptions are translated; an Error or std::bad_alloc raised while
    // building passes through unchanged.
    throw Error(ErrorKind::Format, std::string("malformed JSON: ") + e.what());
  }
  // A handler can stop the reading without giving a reason, as binary() does, hence the general
  // message.
  if (!complete) throw Error(ErrorKind::Format, builder.failure().empty() ? "malformed JSON" : builder.failure());
  return root;
}

// --- writing ----------------------------------------------------------------------------------

namespace {

// Bytes that may start something to escape; everything else is copied in runs.
constexpr std::array<bool, 256> kMayEscape = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = true;
  table['"'] = table['\\'] = true;
  // These three lead bytes also begin ordinary characters, so writeText checks the bytes after
  // them before it escapes anything.
  table[0xC2] = true;  // U+0085
  table[0xE2] = true;  // U+2028, U+2029
  table[0xED] = true;  // an unpaired surrogate
  return table;
}();

constexpr char kHex[] = "0123456789abcdef";

void appendUnitEscape(std::string& out, uint32_t unit) {
  const char escape[6] = {'\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF], kHex[(unit >> 4) & 0xF],
                          kHex[unit & 0xF]};
  out.append(escape, sizeof escape);
}

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

void writeText(std::string_view text, std::string& out) {
  out += '"';
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  // Start of the bytes not yet copied. For a"b the quote at 1 flushes "a", appends the escape and
  // sets run to 2; the final append adds "b".
  size_t run = 0;
  for (size_t i = 0; i < size; ++i) {
    const unsigned char c = bytes[i];
    if (!kMayEscape[c]) continue;
    const char* simple = nullptr;
    size_t length = 1;
    uint32_t unit = 0;  // escaped as \uXXXX when nonzero or c is NUL
    switch (c) {
      case '"': simple = "\\\""; break;
      case '\\': simple = "\\\\"; break;
      case '\b': simple = "\\b"; break;
      case '\f': simple = "\\f"; break;
      case '\n': simple = "\\n"; break;
      case '\r': simple = "\\r"; break;
      case '\t': simple = "\\t"; break;
      case 0xC2:
        if (i + 1 < size && bytes[i + 1] == 0x85) {
          unit = 0x85;  // NEL, which some readers take for a line end
          length = 2;
          break;
        }
        // Continues the outer loop, not the switch: run is untouched, so the byte is copied later
        // with its neighbours.
        continue;
      case 0xE2:
        if (i + 2 < size && bytes[i + 1] == 0x80 && (bytes[i + 2] == 0xA8 || bytes[i + 2] == 0xA9)) {
          unit = bytes[i + 2] == 0xA8 ? 0x2028 : 0x2029;
          length = 3;
          break;
        }
        continue;
      case 0xED:
        if (i + 2 < size && bytes[i + 1] >= 0xA0 && bytes[i + 1] <= 0xBF && isContinuation(bytes[i + 2])) {
          // Puts the surrogate's code unit together from its three bytes: ED A0 80 gives 0xD000 |
          // 0x800 | 0 = 0xD800. Second bytes below 0xA0 belong to ordinary characters up to U+D7FF
          // and are not escaped.
          unit = 0xD000 | ((bytes[i + 1] & 0x3Fu) << 6) | (bytes[i + 2] & 0x3Fu);
          length = 3;
          break;
        }
        continue;
      default:
        unit = c;  // another control character
        break;
    }
    out.append(text.data() + run, i - run);
    if (simple) {
      out.append(simple, 2);
    } else {
      appendUnitEscape(out, unit);
    }
    // The loop's own ++i covers the last byte of the sequence, so a three-byte one skips two here.
    i += length - 1;
    run = i + 1;
  }
  out.append(text.data() + run, size - run);
  out += '"';
}

void writeInteger(int64_t value, std::string& out) {
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, static_cast<size_t>(result.ptr - buffer));
}

void writeNumber(double value, std::string& out) {
  char buffer[64];
  // Without a precision to_chars gives the shortest digits that read back as the same double,
  // independent of the locale. 2.0 comes out as "2" and is completed to "2.0" below; 1e+100
  // already has its exponent.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  const std::string_view digits(buffer, static_cast<size_t>(result.ptr - buffer));
  out += digits;
  // Keeps a whole float distinguishable from an integer when read back.
  if (digits.find_first_of(".eE") == std::string_view::npos) out += ".0";
}

class Writer {
 public:
  explicit Writer(bool indented) : indented_(indented) {}

  // Appends node to out_, recursing into containers. depth is the node's own level: its children
  // are indented by depth + 1 and its closing bracket by depth.
  void write(const JsonNode& node, int depth) {
    switch (node.kind()) {
      case JsonNode::Kind::Null: out_.append("null", 4); return;
      case JsonNode::Kind::Boolean:
        if (node.asBoolean()) {
          out_.append("true", 4);
        } else {
          out_.append("false", 5);
        }
        return;
      case JsonNode::Kind::Integer: writeInteger(node.asInt64(), out_); return;
      case JsonNode::Kind::Float: writeNumber(node.asDouble(), out_); return;
      case JsonNode::Kind::Text: writeText(node.asText(), out_); return;
      case JsonNode::Kind::Array: {
        const auto& elements = node.elements();
        out_ += '[';
        for (size_t i = 0; i < elements.size(); ++i) {
          separate(i, depth + 1);
          write(elements[i], depth + 1);
        }
        close(']', elements.empty(), depth);
        return;
      }
      case JsonNode::Kind::Object: {
        const auto& members = node.members();
        out_ += '{';
        for (size_t i = 0; i < members.size(); ++i) {
          separate(i, depth + 1);
          writeText(members[i].first, out_);
          if (indented_) {
            out_.append(": ", 2);
          } else {
            out_ += ':';
          }
          write(members[i].second, depth + 1);
        }
        close('}', members.empty(), depth);
        return;
      }
    }
  }

  // Moves the text out, so a Writer serves for one document.
  std::string take() { return std::move(out_); }

 private:
  void separate(size_t index, int depth) {
    if (index > 0) out_ += ',';
    newLine(depth);
  }
  void close(char bracket, bool empty, int depth) {
    // Empty containers stay on one line, as [] or {}.
    if (!empty) newLine(depth);
    out_ += bracket;
  }
  void newLine(int depth) {
    if (!indented_) return;
    // One append for the line end and the indentation of all but the deepest levels.
    // Built at compile time: a static with a destructor would be gone at exit while a pool
    // thread may still be writing.
    static constexpr size_t kLevels = 64;
    static constexpr auto kLineStart = [] {
      std::array<char, 2 + kLevels * 2> line{};
      line.fill(' ');
      // CR LF is written on every platform, so the indented bytes do not depend on where they are
      // made.
      line[0] = '\r';
      line[1] = '\n';
      return line;
    }();
    size_t levels = static_cast<size_t>(depth);
    // Two characters for the line end and two spaces a level: depth 3 appends 8. Depth 70 appends
    // 130 here and the remaining 12 spaces below.
    out_.append(kLineStart.data(), 2 + std::min(levels, kLevels) * 2);
    if (levels > kLevels) out_.append((levels - kLevels) * 2, ' ');
  }

  bool indented_;
  std::string out_;
};

}  // namespace

// --- values -----------------------------------------------------------------------------------

JsonNode JsonNode::boolean(bool value) {
  JsonNode node(Kind::Boolean);
  // Stored as the same one-byte type that asBoolean() reads back.
  node.setWord<unsigned char>(value ? 1 : 0);
  return node;
}
JsonNode JsonNode::integer(int64_t value) {
  JsonNode node(Kind::Integer);
  node.setWord(value);
  return node;
}
JsonNode JsonNode::number(double value) {
  // Refused on creation, so writeNumber never meets a value that JSON has no notation for.
  if (!std::isfinite(value)) throw Error(ErrorKind::InvalidArgument, "JSON cannot hold NaN or infinity");
  JsonNode node(Kind::Float);
  node.setWord(value);
  return node;
}
JsonNode JsonNode::text(std::string_view value) {
  JsonNode node;
  node.storage_.assign(value, static_cast<unsigned char>(Kind::Text));
  return node;
}
JsonNode JsonNode::array() { return JsonNode(Kind::Array); }
JsonNode JsonNode::object() { return JsonNode(Kind::Object); }

void JsonNode::requireKind(Kind wanted, const char* name) const {
  if (kind() != wanted) wrongKind(name);
}

// False for floats too, even for one with a whole value such as 1.0.
bool JsonNode::fitsInt32() const {
  if (!isInteger()) return false;
  const int64_t v = word<int64_t>();
  return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

bool JsonNode::asBoolean() const {
  requireKind(Kind::Boolean, "a boolean");
  return word<unsigned char>() != 0;
}

// Floats are not converted: a node holding 2.0 throws here.
int64_t JsonNode::asInt64() const {
  requireKind(Kind::Integer, "an integer");
  return word<int64_t>();
}

int32_t JsonNode::asInt32() const {
  const int64_t v = asInt64();
  // A node of another kind has already failed in asInt64() with InvalidCast; Overflow is thrown
  // only for integers out of range, such as 2147483648.
  if (!fitsInt32()) throw Error(ErrorKind::Overflow, "JSON integer " + std::to_string(v) + " does not fit 32 bits");
  return static_cast<int32_t>(v);
}

double JsonNode::asDouble() const {
  // Integers are accepted as numbers, but beyond 2^53 they may be rounded: 9007199254740993
  // becomes 9007199254740992.
  if (isInteger()) return static_cast<double>(word<int64_t>());
  requireKind(Kind::Float, "a number");
  return word<double>();
}

// The view points into the node itself for a short text, so it ends when the node is moved,
// changed or destroyed, including when the container around it grows.
std::string_view JsonNode::asText() const {
  requireKind(Kind::Text, "a text");
  return storage_.view();
}

std::span<const JsonNode::Member> JsonNode::members() const {
  requireKind(Kind::Object, "an object");
  ObjectBlock* block = objectBlock();
  if (!block) return {};
  return {block->entries(), block->size};
}

// A missing name gives null, while a node that is not an object throws.
const JsonNode* JsonNode::find(std::string_view name) const {
  requireKind(Kind::Object, "an object");
  ObjectBlock* block = objectBlock();
  return block ? block->find(name) : nullptr;
}

JsonNode* JsonNode::find(std::string_view name) {
  return const_cast<JsonNode*>(static_cast<const JsonNode*>(this)->find(name));
}

// An existing member keeps its position and only its value is replaced. The returned reference is
// good until the object's block is next resized or released.
JsonNode& JsonNode::set(std::string_view name, JsonNode value) {
  requireKind(Kind::Object, "an object");
  JsonNode& slot = this->slot(name);
  slot = std::move(value);
  return slot;
}

// The value is taken as a separate node, so a copy of one of this array's own elements can be
// appended although the block may move.
JsonNode& JsonNode::append(JsonNode value) {
  requireKind(Kind::Array, "an array");
  ArrayBlock* block = arrayBlock();
  if (!block || block->size == block->capacity) {
    block = resizeBlock(block, grownCapacity(block ? block->capacity : 0));
    setWord(block);
  }
  JsonNode* item = new (&block->entries()[block->size]) JsonNode(std::move(value));
  ++block->size;
  return *item;
}

std::span<const JsonNode> JsonNode::elements() const {
  requireKind(Kind::Array, "an array");
  ArrayBlock* block = arrayBlock();
  if (!block) return {};
  return {block->entries(), block->size};
}

// The elements can be changed through the span but not their number; append() may move the block
// and leave the span dangling.
std::span<JsonNode> JsonNode::elements() {
  requireKind(Kind::Array, "an array");
  ArrayBlock* block = arrayBlock();
  if (!block) return {};
  return {block->entries(), block->size};
}

// No line end follows the last bracket, which matters to whoever compares or signs these bytes.
std::string JsonNode::toIndented() const {
  Writer writer(true);
  writer.write(*this, 0);
  return writer.take();
}

std::string JsonNode::toCompact() const {
  Writer writer(false);
  writer.write(*this, 0);
  return writer.take();
}

}  // namespace platform
