// The libcurl client for tests on a ManualTimeScheduler: completions go to that pool, and every
// exchange counts as work from its start to the end of its completion, so waitIdle() also waits
// for answers still on the network.
#pragma once

#include <chrono>
#include <memory>

#include "platform/http.h"
#include "platform/testing/manual_time_scheduler.h"
#include "platform/scheduler.h"

namespace platform::test {

std::shared_ptr<HttpClient> makeTrackedCurlHttpClient(std::shared_ptr<ManualTimeScheduler> pool,
                                                      std::chrono::milliseconds timeout = kDefaultHttpTimeout);

}  // namespace platform::test
