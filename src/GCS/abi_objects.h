// The core objects behind host-given pointers to the library's own GCS objects, for operations
// that take them as arguments.
#pragma once

#include <memory>

#include "GCS/async_hash_jovex.h"
#include "GCS/request_jovex.h"
#include "tessera/gcs.h"

namespace GCS {

// Error(InvalidArgument) naming `argument` when the pointer is null or not one of ours.
std::shared_ptr<RequestJovex> requestJovexFromAbi(IRequestJovexClass* request, const char* argument);
std::shared_ptr<AsyncHashJovex> asyncHashJovexFromAbi(IAsyncHashJovexClass* asyncCheck, const char* argument);

}  // namespace GCS
