// Reading a text member of an ad-server answer the way the modules take free-form values
// ("OfferData", a reward's "name"): whatever scalar the server sent, as text.
//
// Thread rules: no state; may run on any thread.
#pragma once

#include <string_view>

#include "platform/json.h"
#include "platform/text.h"

namespace adsystem::impl {

// The member `key` of the object `json` as text: a JSON text unchanged, an integer in decimal, a
// fractional number in its shortest round-trip form ("2.5", "1E+20"), a boolean as "True" or
// "False"; null when the member is missing or JSON null. An object or array member, or a `json`
// that is not an object, raises Error(InvalidCast).
platform::Text OptTextFromJson(const platform::JsonNode& json, std::string_view key);

}  // namespace adsystem::impl
