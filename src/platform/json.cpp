// JsonNode. Reading goes through nlohmann-json (ordered, so members keep their order); writing is
// our own, because the indented bytes are signed and must not change with a library version.
#include "platform/json.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <limits>

#include "platform/errors.h"

namespace platform {
namespace {

[[noreturn]] void wrongKind(const char* wanted) {
  throw Error(ErrorKind::InvalidCast, std::string("JSON value is not ") + wanted);
}

JsonNode fromLibrary(const nlohmann::ordered_json& value, int depth) {
  if (depth > JsonNode::kMaxDepth) throw Error(ErrorKind::Format, "JSON nesting is too deep");
  using Type = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded:
      return JsonNode::null();
    case Type::boolean:
      return JsonNode::boolean(value.get<bool>());
    case Type::number_integer:
      return JsonNode::integer(value.get<int64_t>());
    case Type::number_unsigned: {
      const uint64_t u = value.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return JsonNode::integer(static_cast<int64_t>(u));
      return JsonNode::number(static_cast<double>(u));
    }
    case Type::number_float:
      return JsonNode::number(value.get<double>());
    case Type::string:
      return JsonNode::text(value.get<std::string>());
    case Type::array: {
      JsonNode array = JsonNode::array();
      array.elements().reserve(value.size());
      for (const auto& element : value) array.append(fromLibrary(element, depth + 1));
      return array;
    }
    case Type::object: {
      JsonNode object = JsonNode::object();
      for (const auto& [name, member] : value.items()) object.set(name, fromLibrary(member, depth + 1));
      return object;
    }
    case Type::binary:
      break;
  }
  throw Error(ErrorKind::Format, "unexpected JSON value");
}

void writeText(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      out += "\\u0085";  // NEL, which some readers take for a line end
      i += 1;
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

void writeNumber(double value, std::string& out) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  const std::string_view digits(buffer, static_cast<size_t>(result.ptr - buffer));
  out += digits;
  // Keeps a whole float distinguishable from an integer when read back.
  if (digits.find_first_of(".eE") == std::string_view::npos) out += ".0";
}

class Writer {
 public:
  explicit Writer(bool indented) : indented_(indented) {}

  void write(const JsonNode& node, int depth) {
    switch (node.kind()) {
      case JsonNode::Kind::Null: out_ += "null"; return;
      case JsonNode::Kind::Boolean: out_ += node.asBoolean() ? "true" : "false"; return;
      case JsonNode::Kind::Integer: out_ += std::to_string(node.asInt64()); return;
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
          out_ += indented_ ? ": " : ":";
          write(members[i].second, depth + 1);
        }
        close('}', members.empty(), depth);
        return;
      }
    }
  }

  std::string take() { return std::move(out_); }

 private:
  void separate(size_t index, int depth) {
    if (index > 0) out_ += ',';
    newLine(depth);
  }
  void close(char bracket, bool empty, int depth) {
    if (!empty) newLine(depth);
    out_ += bracket;
  }
  void newLine(int depth) {
    if (!indented_) return;
    out_ += "\r\n";
    out_.append(static_cast<size_t>(depth) * 2, ' ');
  }

  bool indented_;
  std::string out_;
};

}  // namespace

JsonNode JsonNode::boolean(bool value) { return JsonNode(Value(std::in_place_index<1>, value)); }
JsonNode JsonNode::integer(int64_t value) { return JsonNode(Value(std::in_place_index<2>, value)); }
JsonNode JsonNode::number(double value) {
  if (!std::isfinite(value)) throw Error(ErrorKind::InvalidArgument, "JSON cannot hold NaN or infinity");
  return JsonNode(Value(std::in_place_index<3>, value));
}
JsonNode JsonNode::text(std::string value) { return JsonNode(Value(std::in_place_index<4>, std::move(value))); }
JsonNode JsonNode::array() { return JsonNode(Value(std::in_place_index<5>)); }
JsonNode JsonNode::object() { return JsonNode(Value(std::in_place_index<6>)); }

JsonNode JsonNode::parse(std::string_view text) {
  nlohmann::ordered_json value;
  try {
    value = nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::ordered_json::exception& e) {
    throw Error(ErrorKind::Format, std::string("malformed JSON: ") + e.what());
  }
  return fromLibrary(value, 0);
}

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
  const int64_t v = asInt64();
  if (!fitsInt32()) throw Error(ErrorKind::Overflow, "JSON integer " + std::to_string(v) + " does not fit 32 bits");
  return static_cast<int32_t>(v);
}

double JsonNode::asDouble() const {
  if (isInteger()) return static_cast<double>(std::get<int64_t>(value_));
  if (!isFloat()) wrongKind("a number");
  return std::get<double>(value_);
}

const std::string& JsonNode::asText() const {
  if (!isText()) wrongKind("a text");
  return std::get<std::string>(value_);
}

const std::vector<JsonNode::Member>& JsonNode::members() const {
  if (!isObject()) wrongKind("an object");
  return std::get<std::vector<Member>>(value_);
}

std::vector<JsonNode::Member>& JsonNode::objectMembers() {
  if (!isObject()) wrongKind("an object");
  return std::get<std::vector<Member>>(value_);
}

const JsonNode* JsonNode::find(std::string_view name) const {
  for (const auto& member : members())
    if (member.first == name) return &member.second;
  return nullptr;
}

JsonNode* JsonNode::find(std::string_view name) {
  return const_cast<JsonNode*>(static_cast<const JsonNode*>(this)->find(name));
}

JsonNode& JsonNode::set(std::string_view name, JsonNode value) {
  auto& members = objectMembers();
  for (auto& member : members) {
    if (member.first == name) {
      member.second = std::move(value);
      return member.second;
    }
  }
  return members.emplace_back(std::string(name), std::move(value)).second;
}

JsonNode& JsonNode::append(JsonNode value) { return elements().emplace_back(std::move(value)); }

const std::vector<JsonNode>& JsonNode::elements() const {
  if (!isArray()) wrongKind("an array");
  return std::get<std::vector<JsonNode>>(value_);
}

std::vector<JsonNode>& JsonNode::elements() {
  if (!isArray()) wrongKind("an array");
  return std::get<std::vector<JsonNode>>(value_);
}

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
