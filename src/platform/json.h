// JsonNode: a JSON tree value (object with members in insertion order, array, text, integer,
// floating-point number, boolean, null), read from text and written back in two forms: the
// indented form, whose bytes are what requests sign, and a compact form.
//
// Objects keep their members in order and, past a handful of members, a hash index beside them,
// so find() and set() cost the same for the 5th member as for the 100,000th.
//
// Thread rules: a plain value; concurrent reads are safe, writes need the owner's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace platform {

class JsonNode {
 public:
  enum class Kind { Null, Boolean, Integer, Float, Text, Array, Object };
  using Member = std::pair<std::string, JsonNode>;

  JsonNode() = default;  // null
  static JsonNode null() { return JsonNode(); }
  static JsonNode boolean(bool value);
  static JsonNode integer(int64_t value);
  // Raises Error(InvalidArgument) for NaN or an infinity, which JSON cannot carry.
  static JsonNode number(double value);
  static JsonNode text(std::string value);  // UTF-8
  static JsonNode array();
  static JsonNode object();

  // Reads one JSON value. Malformed text, invalid UTF-8, nesting deeper than kMaxDepth or trailing
  // content raise Error(Format); the depth is checked while reading, so deep garbage costs no
  // more than shallow. Integers within int64 become Integer; an unsigned integer beyond int64 and
  // every number with a fraction or exponent become Float. A name given twice keeps its first
  // place and its last value.
  static JsonNode parse(std::string_view text);
  static constexpr int kMaxDepth = 512;

  Kind kind() const { return static_cast<Kind>(value_.index()); }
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
  const std::string& asText() const;

  // Object access. On a value that is not an object these raise Error(InvalidCast).
  const JsonNode* find(std::string_view name) const;  // null when there is no such member
  JsonNode* find(std::string_view name);
  // Replaces the member's value in place (keeping its position), or appends the member.
  JsonNode& set(std::string_view name, JsonNode value);
  const std::vector<Member>& members() const;

  // Array access. On a value that is not an array these raise Error(InvalidCast).
  JsonNode& append(JsonNode value);
  const std::vector<JsonNode>& elements() const;
  std::vector<JsonNode>& elements();

  // The indented form: CR LF line ends, two blanks per level, no line end after the last bracket.
  // Texts and names are quoted; the quotation mark and the backslash are escaped with a
  // backslash; backspace, form feed, line feed, carriage return and tab are written "\b", "\f",
  // "\n", "\r", "\t"; other characters below U+0020 and U+0085, U+2028, U+2029 as "\u" and four
  // lowercase hexadecimal digits; an unpaired surrogate (its WTF-8 form, see text.h) as "\ud800"
  // to "\udfff", which keeps the text valid JSON; every other byte is written unchanged.
  std::string toIndented() const;
  // The same text without blanks or line ends.
  std::string toCompact() const;

  bool operator==(const JsonNode& other) const { return value_ == other.value_; }

 private:
  friend class JsonTreeBuilder;

  // The members in order, and from kIndexedFrom members on an open-addressing table of their
  // positions (0 = free, else position + 1), at most half full.
  class Object {
   public:
    Object() = default;
    Object(const Object& other);
    Object& operator=(const Object& other);
    Object(Object&&) noexcept = default;
    Object& operator=(Object&&) noexcept = default;
    ~Object();
    bool operator==(const Object& other) const;

    const std::vector<Member>& members() const { return members_; }
    // The member named `name`, or null.
    const JsonNode* find(std::string_view name) const;
    // The member's value, appended as null when absent.
    JsonNode& slot(std::string_view name);

   private:
    static constexpr size_t kIndexedFrom = 9;
    void reindex(size_t capacity);
    void insertIntoIndex(size_t position);

    std::vector<Member> members_;
    std::unique_ptr<std::vector<uint32_t>> index_;
  };

  using Value = std::variant<std::monostate, bool, int64_t, double, std::string, std::vector<JsonNode>, Object>;
  explicit JsonNode(Value value) : value_(std::move(value)) {}

  Object& objectValue();
  const Object& objectValue() const;

  Value value_;
};


}  // namespace platform
