// JsonNode: a JSON tree value (object with members in insertion order, array, text, integer,
// floating-point number, boolean, null), read from text and written back in two forms: the
// indented form, whose bytes are what requests sign, and a compact form.
//
// A node is 16 bytes: numbers and texts of up to 15 bytes are held in place, a longer text in a
// heap block of its own, and an array or object in one block of its elements or members. A parsed
// answer of small members costs under two and a half times its text, one of long texts little
// more than the text.
//
// Objects keep their members in order and, past a handful of members, a hash index beside them,
// so find() and set() cost the same for the 5th member as for the 100,000th.
//
// Thread rules: a plain value; concurrent reads are safe, writes need the owner's lock.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

class JsonNode;

// A text in 16 bytes: up to 15 bytes in place, a longer one in a heap block of its own. The names
// of members are JsonTexts, and a text node holds one.
class JsonText {
 public:
  JsonText() noexcept { clear(0); }
  explicit JsonText(std::string_view text) { assign(text, 0); }
  JsonText(const JsonText& other) { assign(other.view(), 0); }
  JsonText(JsonText&& other) noexcept {
    std::memcpy(raw_, other.raw_, sizeof raw_);
    other.clear(0);
  }
  JsonText& operator=(const JsonText& other);
  JsonText& operator=(JsonText&& other) noexcept;
  ~JsonText() { release(); }

  std::string_view view() const noexcept {
    if (raw_[15] & kHeap) {
      const char* data;
      uint64_t length;
      std::memcpy(&data, raw_, sizeof data);
      std::memcpy(&length, raw_ + 8, sizeof length);
      return {data, static_cast<size_t>(length & kLengthMask)};
    }
    return {reinterpret_cast<const char*>(raw_), static_cast<size_t>(raw_[15] >> 4)};
  }
  operator std::string_view() const noexcept { return view(); }
  std::string str() const { return std::string(view()); }
  size_t size() const noexcept { return view().size(); }
  bool empty() const noexcept { return size() == 0; }

  friend bool operator==(const JsonText& a, const JsonText& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const JsonText& a, std::string_view b) noexcept { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& out, const JsonText& text);

 private:
  friend class JsonNode;

  // raw_[15]: bits 0-2 are the owning node's kind (0 for a name), bit 3 marks a heap text, bits
  // 4-7 hold the length of a text in place. A heap text has its pointer in bytes 0-7 and its
  // length in bytes 8-14.
  static constexpr unsigned char kHeap = 0x08;
  static constexpr unsigned char kKindBits = 0x07;
  static constexpr size_t kInPlace = 15;
  static constexpr uint64_t kLengthMask = (uint64_t{1} << 56) - 1;
  static_assert(std::endian::native == std::endian::little, "the heap length shares its word with the tag");

  void clear(unsigned char kind) noexcept {
    std::memset(raw_, 0, sizeof raw_);
    raw_[15] = kind;
  }
  void assign(std::string_view text, unsigned char kind);
  void release() noexcept;

  alignas(8) unsigned char raw_[16];
};

class JsonNode {
 public:
  enum class Kind { Null, Boolean, Integer, Float, Text, Array, Object };
  using Member = std::pair<JsonText, JsonNode>;

  JsonNode() noexcept = default;  // null
  JsonNode(const JsonNode& other);
  JsonNode(JsonNode&& other) noexcept : storage_(std::move(other.storage_)) {}
  JsonNode& operator=(const JsonNode& other);
  JsonNode& operator=(JsonNode&& other) noexcept;
  ~JsonNode() { releaseContainer(); }

  static JsonNode null() { return JsonNode(); }
  static JsonNode boolean(bool value);
  static JsonNode integer(int64_t value);
  // Raises Error(InvalidArgument) for NaN or an infinity, which JSON cannot carry.
  static JsonNode number(double value);
  static JsonNode text(std::string_view value);  // UTF-8
  static JsonNode array();
  static JsonNode object();

  // Reads one JSON value. Malformed text, invalid UTF-8, nesting deeper than kMaxDepth or trailing
  // content raise Error(Format); the depth is checked while reading, so deep garbage costs no
  // more than shallow. Integers within int64 become Integer; an unsigned integer beyond int64 and
  // every number with a fraction or exponent become Float. A name given twice keeps its first
  // place and its last value.
  static JsonNode parse(std::string_view text);
  static constexpr int kMaxDepth = 512;

  Kind kind() const noexcept { return static_cast<Kind>(storage_.raw_[15] & JsonText::kKindBits); }
  bool isNull() const { return kind() == Kind::Null; }
  bool isBoolean() const { return kind() == Kind::Boolean; }
  bool isInteger() const { return kind() == Kind::Integer; }
  bool isFloat() const { return kind() == Kind::Float; }
  bool isNumber() const { return isInteger() || isFloat(); }
  bool isText() const { return kind() == Kind::Text; }
  bool isArray() const { return kind() == Kind::Array; }
  bool isObject() const { return kind() == Kind::Object; }
  // An Integer whose value fits in 32 signed bits.
  bool fitsInt32() const;

  // Typed reads; a value of another kind raises Error(InvalidCast).
  bool asBoolean() const;
  int64_t asInt64() const;
  int32_t asInt32() const;  // Error(Overflow) when the integer does not fit in 32 bits
  double asDouble() const;  // an Integer converts
  std::string_view asText() const;  // valid while the node lives unchanged

  // Object access. On a value that is not an object these raise Error(InvalidCast).
  const JsonNode* find(std::string_view name) const;  // null when there is no such member
  JsonNode* find(std::string_view name);
  // Replaces the member's value in place (keeping its position), or appends the member.
  JsonNode& set(std::string_view name, JsonNode value);
  std::span<const Member> members() const;

  // Array access. On a value that is not an array these raise Error(InvalidCast).
  JsonNode& append(JsonNode value);
  std::span<const JsonNode> elements() const;
  std::span<JsonNode> elements();

  // The indented form: CR LF line ends, two blanks per level, no line end after the last bracket.
  // Texts and names are quoted; the quotation mark and the backslash are escaped with a
  // backslash; backspace, form feed, line feed, carriage return and tab are written "\b", "\f",
  // "\n", "\r", "\t"; other characters below U+0020 and U+0085, U+2028, U+2029 as "\u" and four
  // lowercase hexadecimal digits; an unpaired surrogate (its WTF-8 form, see text.h) as "\ud800"
  // to "\udfff", which keeps the text valid JSON; every other byte is written unchanged.
  std::string toIndented() const;
  // The same text without blanks or line ends.
  std::string toCompact() const;

  bool operator==(const JsonNode& other) const;

 private:
  friend class JsonTreeBuilder;
  struct ArrayBlock;
  struct ObjectBlock;

  explicit JsonNode(Kind kind) noexcept { storage_.clear(static_cast<unsigned char>(kind)); }

  // Bytes 0-7: the value of a Boolean, Integer or Float, or the block of an Array or Object.
  template <typename T>
  T word() const noexcept {
    T value;
    std::memcpy(&value, storage_.raw_, sizeof value);
    return value;
  }
  template <typename T>
  void setWord(T value) noexcept {
    std::memcpy(storage_.raw_, &value, sizeof value);
  }
  ArrayBlock* arrayBlock() const noexcept { return word<ArrayBlock*>(); }
  ObjectBlock* objectBlock() const noexcept { return word<ObjectBlock*>(); }
  void requireKind(Kind kind, const char* wanted) const;
  // The member's value, appended as null when absent.
  JsonNode& slot(std::string_view name);
  // Gives a container's block exactly the room its elements or members take.
  void shrinkToFit();
  void releaseContainer() noexcept;

  // A text node's text; for every other kind, the tag its kind bits are read from.
  JsonText storage_;
};

}  // namespace platform
