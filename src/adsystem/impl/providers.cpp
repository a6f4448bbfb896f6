/*
 * Merges what a provider reports into the request's "providers" object, creating that object and
 * the provider's own member as needed.
 */
#include "adsystem/impl/providers.h"

#include <string>
#include <utility>

#include "platform/errors.h"

namespace adsystem::impl {

using platform::JsonNode;

JsonNode& ensureProviders(JsonNode& query) {
  if (JsonNode* providers = query.find("providers")) return *providers;
  return query.set("providers", JsonNode::object());
}

void reportProviderParameters(JsonNode& query, std::string_view name,
                              const std::function<void(JsonNode&)>& getParameters) {
  JsonNode& providers = ensureProviders(query);
  JsonNode container = JsonNode::object();
  if (const JsonNode* existing = providers.find(name)) {
    if (!existing->isObject())
      throw platform::Error(platform::ErrorKind::InvalidCast,
                            "\"providers\" member \"" + std::string(name) + "\" is not an object");
    // The callback fills a copy, so members already reported are kept, and if it throws the stored
    // member stays as it was.
    container = *existing;
  }
  getParameters(container);
  providers.set(name, std::move(container));
}

}  // namespace adsystem::impl
