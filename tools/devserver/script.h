#pragma once
// Scripted answers of the development ad server: what one answer to "ss", "appsWall" or "err"
// looks like, and how a script document (README.md) turns into per-command answer lists.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace devserver {

// Insertion-ordered JSON, so that answer members reach the client in the order the script gave.
using Json = nlohmann::ordered_json;

// How the answer's "Content-Hash" header is written.
enum class Signature {
  Good,           // lowercase hex digest of key + body
  Wrong,          // a well-formed digest of something else
  Uppercase,      // the right digest in uppercase hex
  Missing,        // no header at all
  TwoFirstGood,   // two headers, the right one first
  TwoFirstWrong,  // two headers, a wrong one first
};

// Whether and where the connection is dropped instead of answering fully.
enum class Cut {
  None,
  BeforeAnswer,  // closed after the request was read, nothing written
  MidBody,       // headers and the first half of the body, then closed
};

// One answer to an ad-protocol request.
struct Answer {
  std::optional<Json> body{};         // written compactly; unset: the command's default body
  std::optional<std::string> text{};  // exact body bytes; wins over body and gets no stamp
  std::optional<bool> autoStamp{};    // unset: on for "ss" only
  std::optional<std::int64_t> stamp{};  // a fixed "Stamp" instead of the automatic one
  int status = 200;
  Signature signature = Signature::Good;
  std::chrono::milliseconds delay{0};  // wait before answering
  Cut cut = Cut::None;
};

// Per-command answer lists, used in order.
using Script = std::map<std::string, std::vector<Answer>>;

// True for the commands the server understands: "ss", "appsWall", "err".
bool isCommand(std::string_view command);

// One script entry (README.md); throws std::invalid_argument naming the offending member.
Answer answerFromJson(const Json& entry);

// A whole script document: an object of command name -> array of entries.
// Throws std::invalid_argument on anything it does not understand.
Script scriptFromJson(const Json& document);

// Reads and parses a script file; throws std::invalid_argument or std::runtime_error.
Script loadScriptFile(const std::filesystem::path& file);

}  // namespace devserver
