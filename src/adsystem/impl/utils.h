// Utils: small shared operations of the ad system's modules. Static only; no state.
//
// Thread rules: every operation may run on any thread at the same time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/json.h"
#include "platform/services.h"
#include "platform/text.h"

namespace adsystem::impl {

class Parameters;

// The base of the objects that provider classes hand out through GetProvider; the caller converts
// the result to the provider interface it needs with std::dynamic_pointer_cast.
class Object {
 public:
  virtual ~Object() = default;
};

// An argument of a provider's static "Initialize". Modules pass their Parameters and the platform
// services the provider is to keep its state with.
using ProviderArgument = std::variant<std::shared_ptr<Parameters>, std::shared_ptr<platform::Services>>;

class Utils {
 public:
  // The member `key` of the object `json` as a 32-bit integer, or `fallback` when `json` or `key`
  // is null or the member is missing or JSON null. Integers convert when in range, fractions round
  // half to even, texts parse as decimal integers (blanks around, one leading sign), booleans give
  // 1 or 0. Anything else raises: Error(Overflow) out of range, Error(Format) for other texts,
  // Error(InvalidCast) for objects, arrays and a `json` that is not an object.
  static int32_t OptIntFromJson(const platform::JsonNode* json, const platform::Text& key, int32_t fallback);

  // Milliseconds since 1970-01-01 00:00:00 UTC, with the fraction of a millisecond.
  static double GetMilliSeconds();

  // What the static "Initialize" of the ad system's provider class "adsystem.impl.<name>" returns
  // for the arguments `p`; null when there is no such class (the name is compared exactly), it
  // declares no "Initialize", the arguments do not fit it, or anything fails. Never raises.
  static std::shared_ptr<Object> GetProvider(const platform::Text& name, const std::vector<ProviderArgument>& p);

  // `buf` as lowercase hexadecimal, two digits per byte.
  static std::string AsHex(std::span<const uint8_t> buf);
};

}  // namespace adsystem::impl
