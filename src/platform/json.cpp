// JsonNode. Reading goes through nlohmann-json's event interface straight into JsonNode, so there
// is no second tree to copy and the depth limit holds while reading; writing is our own, because
// the indented bytes are signed and must not change with a library version.
#include "platform/json.h"

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>

#include "platform/errors.h"

namespace platform {
namespace {

[[noreturn]] void wrongKind(const char* wanted) {
  throw Error(ErrorKind::InvalidCast, std::string("JSON value is not ") + wanted);
}

size_t hashOf(std::string_view name) { return std::hash<std::string_view>{}(name); }

}  // namespace

// --- objects ----------------------------------------------------------------------------------

JsonNode::Object::Object(const Object& other)
    : members_(other.members_),
      index_(other.index_ ? std::make_unique<std::vector<uint32_t>>(*other.index_) : nullptr) {}

JsonNode::Object& JsonNode::Object::operator=(const Object& other) {
  // The copy is complete before it replaces the old contents, so a failed allocation leaves this
  // object as it was.
  if (this != &other) *this = Object(other);
  return *this;
}

JsonNode::Object::~Object() = default;

// Order counts: the same members added in another order compare unequal. The index is left out
// because it is derived from members_.
bool JsonNode::Object::operator==(const Object& other) const { return members_ == other.members_; }

// Without an index this is a linear scan. With one, it probes a hash table whose entries hold a
// member's position plus 1, so that 0 can mark a free place.
const JsonNode* JsonNode::Object::find(std::string_view name) const {
  if (!index_) {
    for (const auto& member : members_)
      if (member.first == name) return &member.second;
    return nullptr;
  }
  const auto& table = *index_;
  // Capacities start at 32 and only double, so they stay powers of two and the mask can stand in
  // for a modulo.
  const size_t mask = table.size() - 1;
  for (size_t at = hashOf(name) & mask; table[at] != 0; at = (at + 1) & mask) {
    const Member& member = members_[table[at] - 1];
    if (member.first == name) return &member.second;
  }
  return nullptr;
}

// Finds the member or appends a null one. An existing name keeps its position, so a later value
// replaces the earlier one without reordering. Adding another member may move the storage and
// invalidate the returned reference.
JsonNode& JsonNode::Object::slot(std::string_view name) {
  if (const JsonNode* found = find(name)) return const_cast<JsonNode&>(*found);
  // Index entries are 32-bit and store position plus 1, so the member count has to stay below that
  // range.
  if (members_.size() >= std::numeric_limits<uint32_t>::max() - 1)
    throw Error(ErrorKind::OutOfMemory, "JSON object has too many members");
  members_.emplace_back(std::string(name), JsonNode());
  if (index_) {
    // Keeps the table at most half full, which guarantees the free place that ends a probe. With
    // 32 places, the 17th member gives 34 > 32 and the table is rebuilt with 64. The new member is
    // already in members_, so the rebuild covers it.
    if (members_.size() * 2 > index_->size()) {
      reindex(index_->size() * 2);
    } else {
      insertIntoIndex(members_.size() - 1);
    }
  } else if (members_.size() >= kIndexedFrom) {
    // The first table must be a power of two and larger than kIndexedFrom, or a search for an
    // absent name would find no free place to stop at.
    reindex(32);
  }
  return members_.back().second;
}

void JsonNode::Object::reindex(size_t capacity) {
  if (index_) {
    index_->assign(capacity, 0);
  } else {
    index_ = std::make_unique<std::vector<uint32_t>>(capacity, 0);
  }
  for (size_t i = 0; i < members_.size(); ++i) insertIntoIndex(i);
}

// Takes the first free place from the hash onwards and does not look for an equal name; slot() has
// already ruled out duplicates.
void JsonNode::Object::insertIntoIndex(size_t position) {
  auto& table = *index_;
  const size_t mask = table.size() - 1;
  size_t at = hashOf(members_[position].first) & mask;
  while (table[at] != 0) at = (at + 1) & mask;
  table[at] = static_cast<uint32_t>(position + 1);
}

// --- reading ----------------------------------------------------------------------------------

// nlohmann's event handler that builds the tree in place. Containers still open are kept as
// pointers: a container only grows while it is the innermost open one, so the pointers to its
// outer ones stay valid.
class JsonTreeBuilder {
 public:
  using Library = nlohmann::json;

  explicit JsonTreeBuilder(JsonNode& root) : root_(root) {}

  bool null() { return put(JsonNode()); }
  bool boolean(bool value) { return put(JsonNode::boolean(value)); }
  bool number_integer(Library::number_integer_t value) { return put(JsonNode::integer(value)); }
  // Values up to 9223372036854775807 stay exact integers. From 9223372036854775808 on they become
  // floats, which may round them.
  bool number_unsigned(Library::number_unsigned_t value) {
    if (value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return put(JsonNode::integer(static_cast<int64_t>(value)));
    return put(JsonNode(JsonNode::Value(std::in_place_index<3>, static_cast<double>(value))));
  }
  // The reader refuses numbers beyond double's range itself, so the value is finite.
  bool number_float(Library::number_float_t value, const Library::string_t&) {
    return put(JsonNode(JsonNode::Value(std::in_place_index<3>, value)));
  }
  bool string(Library::string_t& value) { return put(JsonNode::text(value)); }
  bool binary(Library::binary_t&) { return false; }  // not produced by the JSON reader

  bool start_object(size_t) { return open(JsonNode::object()); }
  // Creates the member before its value is read. A repeated key yields the same slot, so the last
  // value wins. The pointer holds because place() uses it before this object can gain another
  // member.
  bool key(Library::string_t& name) {
    pendingSlot_ = &std::get<JsonNode::Object>(open_.back()->value_).slot(name);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(size_t) { return open(JsonNode::array()); }
  bool end_array() { return close(); }

  // Only records the message and stops the reader; parse() turns it into the thrown error.
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) {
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
    if (auto* elements = std::get_if<std::vector<JsonNode>>(&container->value_)) return &elements->emplace_back();
    return std::exchange(pendingSlot_, nullptr);
  }
  // With kMaxDepth containers open a value is still accepted; with one more it is refused. Callers
  // check this before place(), which would already have added an array element.
  bool depthExceeded() {
    // The root is at depth 0; a value inside n open containers is at depth n.
    if (open_.size() <= static_cast<size_t>(JsonNode::kMaxDepth)) return false;
    failure_ = "JSON nesting is too deep";
    return true;
  }
  bool put(JsonNode value) {
    if (depthExceeded()) return false;
    *place() = std::move(value);
    return true;
  }
  bool open(JsonNode container) {
    if (depthExceeded()) return false;
    JsonNode* at = place();
    *at = std::move(container);
    // The address pushed is that of the node inside the tree, not of the moved-from argument, so
    // children are written directly into their final parent.
    open_.push_back(at);
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  JsonNode& root_;
  std::vector<JsonNode*> open_;
  JsonNode* pendingSlot_ = nullptr;
  std::string failure_;
};

// Builds the whole tree or throws. Library exceptions, reported syntax errors and excessive depth
// all surface as ErrorKind::Format, and the partial root is discarded. The library's default
// strict mode also rejects text after the first complete value.
JsonNode JsonNode::parse(std::string_view text) {
  JsonNode root;
  JsonTreeBuilder builder(root);
  bool complete = false;
  try {
    complete = nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const nlohmann::json::exception& e) {
    throw Error(ErrorKind::Format, std::string("malformed JSON: ") + e.what());
  }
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

// Copies unescaped stretches in one go; run is the first byte not yet written. For a"b the quote
// flushes a, appends \" and moves run to b, which the append after the loop writes.
void writeText(std::string_view text, std::string& out) {
  out += '"';
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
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
        // The lead byte belongs to some other character, such as C2 A2 for the cent sign. Since
        // run is untouched, it goes out unchanged with the surrounding stretch.
        continue;
      case 0xE2:
        // E2 80 A8 is U+2028 and E2 80 A9 is U+2029.
        if (i + 2 < size && bytes[i + 1] == 0x80 && (bytes[i + 2] == 0xA8 || bytes[i + 2] == 0xA9)) {
          unit = bytes[i + 2] == 0xA8 ? 0x2028 : 0x2029;
          length = 3;
          break;
        }
        continue;
      case 0xED:
        if (i + 2 < size && bytes[i + 1] >= 0xA0 && bytes[i + 1] <= 0xBF && isContinuation(bytes[i + 2])) {
          // Rebuilds the 16-bit unit from the three bytes: ED A0 80 gives 0xD000 | 0x800 | 0 =
          // 0xD800. ED followed by 80 to 9F is an ordinary character and is not escaped.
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
    // The loop's own increment accounts for the last byte of the sequence, hence the minus 1.
    i += length - 1;
    run = i + 1;
  }
  out.append(text.data() + run, size - run);
  out += '"';
}

void writeInteger(int64_t value, std::string& out) {
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run out
  // of room.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, static_cast<size_t>(result.ptr - buffer));
}

// to_chars without a format gives the shortest text that reads back as the same double, whatever
// the locale. 0.1 stays 0.1, while 2.0 comes out as 2 and gets .0 added.
void writeNumber(double value, std::string& out) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  const std::string_view digits(buffer, static_cast<size_t>(result.ptr - buffer));
  out += digits;
  // Keeps a whole float distinguishable from an integer when read back.
  if (digits.find_first_of(".eE") == std::string_view::npos) out += ".0";
}

// Appends one document to a single string, indented or compact. take() moves that string out, so
// it comes last.
class Writer {
 public:
  explicit Writer(bool indented) : indented_(indented) {}

  // depth is the level of the node's own brackets; its children are written one level deeper.
  // Members keep their insertion order, so equal trees give equal bytes.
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

  std::string take() { return std::move(out_); }

 private:
  // Goes before each element, so no comma trails the last one. Indented, an array of 1 and 2
  // reads: bracket, line end, two spaces, 1, comma, line end, two spaces, 2, line end, bracket.
  void separate(size_t index, int depth) {
    if (index > 0) out_ += ',';
    newLine(depth);
  }
  void close(char bracket, bool empty, int depth) {
    // An empty container gets no line break, so it is written as [] or {} in both modes.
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
      line[0] = '\r';
      line[1] = '\n';
      return line;
    }();
    size_t levels = static_cast<size_t>(depth);
    // Two bytes of line end plus two spaces per level: depth 3 appends 8 bytes. At depth 70 the
    // prepared line supplies 64 levels and the next statement adds the other 12 spaces.
    out_.append(kLineStart.data(), 2 + std::min(levels, kLevels) * 2);
    if (levels > kLevels) out_.append((levels - kLevels) * 2, ' ');
  }

  bool indented_;
  std::string out_;
};

}  // namespace

// --- values -----------------------------------------------------------------------------------

JsonNode JsonNode::boolean(bool value) { return JsonNode(Value(std::in_place_index<1>, value)); }
JsonNode JsonNode::integer(int64_t value) { return JsonNode(Value(std::in_place_index<2>, value)); }
JsonNode JsonNode::number(double value) {
  // Checked on creation because to_chars would print such values as nan or inf, which no JSON
  // reader has to accept.
  if (!std::isfinite(value)) throw Error(ErrorKind::InvalidArgument, "JSON cannot hold NaN or infinity");
  return JsonNode(Value(std::in_place_index<3>, value));
}
JsonNode JsonNode::text(std::string value) { return JsonNode(Value(std::in_place_index<4>, std::move(value))); }
JsonNode JsonNode::array() { return JsonNode(Value(std::in_place_index<5>)); }
JsonNode JsonNode::object() { return JsonNode(Value(std::in_place_index<6>)); }

// Judges the stored kind as well as the range: a float such as 3.0 does not fit, even though it is
// whole.
bool JsonNode::fitsInt32() const {
  if (!isInteger()) return false;
  const int64_t v = std::get<int64_t>(value_);
  return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

bool JsonNode::asBoolean() const {
  if (!isBoolean()) wrongKind("a boolean");
  return std::get<bool>(value_);
}

int64_t JsonNode::asInt64() const {
  if (!isInteger()) wrongKind("an integer");
  return std::get<int64_t>(value_);
}

int32_t JsonNode::asInt32() const {
  // Comes first so that a node of another kind is reported as a wrong kind and not as an overflow.
  const int64_t v = asInt64();
  if (!fitsInt32()) throw Error(ErrorKind::Overflow, "JSON integer " + std::to_string(v) + " does not fit 32 bits");
  return static_cast<int32_t>(v);
}

double JsonNode::asDouble() const {
  // Integers are accepted as numbers too, but beyond 2^53 they may round: 9007199254740993 becomes
  // 9007199254740992.
  if (isInteger()) return static_cast<double>(std::get<int64_t>(value_));
  if (!isFloat()) wrongKind("a number");
  return std::get<double>(value_);
}

// The reference points into the node, so it lasts only until the node is changed or destroyed.
const std::string& JsonNode::asText() const {
  if (!isText()) wrongKind("a text");
  return std::get<std::string>(value_);
}

JsonNode::Object& JsonNode::objectValue() {
  if (!isObject()) wrongKind("an object");
  return std::get<Object>(value_);
}

const JsonNode::Object& JsonNode::objectValue() const {
  if (!isObject()) wrongKind("an object");
  return std::get<Object>(value_);
}

const std::vector<JsonNode::Member>& JsonNode::members() const { return objectValue().members(); }

const JsonNode* JsonNode::find(std::string_view name) const { return objectValue().find(name); }

JsonNode* JsonNode::find(std::string_view name) {
  // Casting const away is allowed here because this overload is only called on a non-const node.
  return const_cast<JsonNode*>(static_cast<const JsonNode*>(this)->find(name));
}

// Replaces the value in place or adds the member at the end. value is already a separate object,
// so it survives any move of the members inside slot(). Throws if the node is not an object; a
// null node is not converted.
JsonNode& JsonNode::set(std::string_view name, JsonNode value) {
  JsonNode& slot = objectValue().slot(name);
  slot = std::move(value);
  return slot;
}

// Throws unless the node is an array. The returned reference may be invalidated by the next
// append.
JsonNode& JsonNode::append(JsonNode value) { return elements().emplace_back(std::move(value)); }

const std::vector<JsonNode>& JsonNode::elements() const {
  if (!isArray()) wrongKind("an array");
  return std::get<std::vector<JsonNode>>(value_);
}

std::vector<JsonNode>& JsonNode::elements() {
  if (!isArray()) wrongKind("an array");
  return std::get<std::vector<JsonNode>>(value_);
}

// Lines end in CR LF with two spaces per level, and nothing follows the last bracket. Changing any
// of this changes the signed bytes.
std::string JsonNode::toIndented() const {
  Writer writer(true);
  writer.write(*this, 0);
  return writer.take();
}

// Same member order, number format and escapes as toIndented(), but with no whitespace between
// tokens.
std::string JsonNode::toCompact() const {
  Writer writer(false);
  writer.write(*this, 0);
  return writer.take();
}

}  // namespace platform
