// AsyncHashJovex: a file to hash with UtilsJovex::GetFileHashAsync and the delegate that receives
// the hash. It has no behaviour of its own.
//
// Thread rules: every property may be read and written from any thread.
#pragma once

#include <functional>
#include <string>

#include "GCS/property.h"
#include "platform/text.h"

namespace GCS {

class AsyncHashJovex {
 public:
  using Finish = std::function<void(const std::string& hash)>;

  Property<Finish> onFinish;
  Property<platform::Text> path;  // relative to the local folder
};

}  // namespace GCS
