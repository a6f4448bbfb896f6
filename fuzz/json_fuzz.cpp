// The answer reader and both writers: whatever JsonNode reads, each writer's text reads back as
// the same tree and writes again as the same bytes; JsonNode accepts exactly what nlohmann-json
// accepts, but for the nesting limit.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/errors.h"
#include "platform/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using platform::JsonNode;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  JsonNode tree;
  bool read = false;
  bool tooDeep = false;
  try {
    tree = JsonNode::parse(text);
    read = true;
  } catch (const platform::Error& e) {
    if (e.kind() != platform::ErrorKind::Format) std::abort();
    tooDeep = std::string_view(e.what()).find("too deep") != std::string_view::npos;
  }
  if (!tooDeep && read != nlohmann::json::accept(text)) std::abort();
  if (!read) return 0;

  for (const bool indented : {true, false}) {
    const std::string written = indented ? tree.toIndented() : tree.toCompact();
    const JsonNode again = JsonNode::parse(written);
    if (!(again == tree)) std::abort();
    if ((indented ? again.toIndented() : again.toCompact()) != written) std::abort();
  }
  return 0;
}
