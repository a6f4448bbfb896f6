#include "script.h"

#include <fstream>
#include <limits>
#include <stdexcept>

namespace devserver {
namespace {

const std::map<std::string, Signature, std::less<>> kSignatures = {
    {"good", Signature::Good},
    {"wrong", Signature::Wrong},
    {"uppercase", Signature::Uppercase},
    {"missing", Signature::Missing},
    {"twoFirstGood", Signature::TwoFirstGood},
    {"twoFirstWrong", Signature::TwoFirstWrong},
};

const std::map<std::string, Cut, std::less<>> kCuts = {
    {"none", Cut::None},
    {"beforeAnswer", Cut::BeforeAnswer},
    {"midBody", Cut::MidBody},
};

// Returns the exception instead of throwing it, so each call site reads as a visible throw that
// ends its path.
std::invalid_argument badMember(const std::string& name, const std::string& why) {
  return std::invalid_argument("script entry member \"" + name + "\": " + why);
}

template <typename Enum>
Enum enumMember(const Json& value, const std::string& name,
                const std::map<std::string, Enum, std::less<>>& names) {
  // The type is tested first because get() on a non-string throws the JSON library's own exception
  // type, which the handler in scriptFromJson does not catch.
  if (!value.is_string()) throw badMember(name, "must be text");
  auto it = names.find(value.get<std::string>());
  if (it == names.end()) throw badMember(name, "unknown value " + value.dump());
  return it->second;
}

std::int64_t integerMember(const Json& value, const std::string& name, std::int64_t min,
                           std::int64_t max) {
  if (!value.is_number_integer()) throw badMember(name, "must be an integer");
  // An unsigned value above the signed maximum would wrap in the conversion below. For example,
  // 9223372036854775808 would become the lowest negative number, which the full range allowed for
  // "stamp" would accept.
  if (value.is_number_unsigned() &&
      value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw badMember(name, "out of range");
  }
  auto n = value.get<std::int64_t>();
  if (n < min || n > max) throw badMember(name, "out of range");
  return n;
}

}  // namespace

bool isCommand(std::string_view command) {
  return command == "ss" || command == "appsWall" || command == "err";
}

// Members left out keep the defaults of Answer, so an empty object is a valid entry.
Answer answerFromJson(const Json& entry) {
  if (!entry.is_object()) throw std::invalid_argument("script entry must be an object");
  Answer answer;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  for (const auto& [name, value] : entry.items()) {
    if (name == "body") {
      answer.body = value;
    } else if (name == "text") {
      if (!value.is_string()) throw badMember(name, "must be text");
      answer.text = value.get<std::string>();
    } else if (name == "autoStamp") {
      if (!value.is_boolean()) throw badMember(name, "must be true or false");
      answer.autoStamp = value.get<bool>();
    } else if (name == "stamp") {
      answer.stamp = integerMember(value, name, std::numeric_limits<std::int64_t>::min(), kMax);
    } else if (name == "status") {
      // The bounds make the narrowing to int lossless.
      answer.status = static_cast<int>(integerMember(value, name, 100, 599));
    } else if (name == "signature") {
      answer.signature = enumMember(value, name, kSignatures);
    } else if (name == "delayMs") {
      // Delays run from zero to one hour, so a negative wait is rejected.
      answer.delay = std::chrono::milliseconds(integerMember(value, name, 0, 3'600'000));
    } else if (name == "close") {
      answer.cut = enumMember(value, name, kCuts);
    } else {
      // Rejecting unknown names exposes a misspelling such as "delay" for "delayMs", which would
      // otherwise leave the default silently in force.
      throw badMember(name, "not a known member");
    }
  }
  return answer;
}

Script scriptFromJson(const Json& document) {
  if (!document.is_object()) throw std::invalid_argument("script must be a JSON object");
  Script script;
  for (const auto& [command, entries] : document.items()) {
    if (!isCommand(command)) throw std::invalid_argument("script: unknown command \"" + command + "\"");
    if (!entries.is_array()) throw std::invalid_argument("script: \"" + command + "\" must be an array");
    // The list is created before the loop, so a command with an empty array is still present in
    // the script, with no answers.
    auto& list = script[command];
    for (const auto& entry : entries) {
      try {
        list.push_back(answerFromJson(entry));
      } catch (const std::invalid_argument& e) {
        // The failing entry was not appended, so the list size equals its zero-based index: after
        // two good entries, a bad third is reported as entry 2. Rethrowing adds the command and
        // position to the member's message.
        throw std::invalid_argument("script: \"" + command + "\" entry " + std::to_string(list.size()) +
                                    ": " + e.what());
      }
    }
  }
  return script;
}

Script loadScriptFile(const std::filesystem::path& file) {
  std::error_code ignored;
  if (std::filesystem::is_directory(file, ignored)) {
    throw std::runtime_error("script file " + file.string() + " is a folder");
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open script file " + file.string());
  Json document = Json::parse(in, nullptr, false);
  if (document.is_discarded()) throw std::invalid_argument("script file " + file.string() + " is not valid JSON");
  return scriptFromJson(document);
}

}  // namespace devserver
