/*
 * Issues async operation ids, counting up atomically from 1 across threads.
 */
#include "abi/async.h"

namespace tessera::abi {

uint32_t nextAsyncId() {
  static std::atomic<uint32_t> last{0};
  return ++last;
}

}  // namespace tessera::abi
