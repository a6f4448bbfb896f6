// The ad-session part of the demo host game: an embedded loopback ad server with a short script,
// and the Communicator's main road against it.
#pragma once

#include <memory>

#include "tessera/host.h"
#include "tessera/adsystem.h"

namespace demo {

class AdsDemo {
 public:
  // Starts the ad server on a free port of 127.0.0.1 and points the library at it
  // (TESSERA_AD_SERVER_HOST); construct it before the library's first DllGetActivationFactory.
  AdsDemo();
  ~AdsDemo();
  AdsDemo(const AdsDemo&) = delete;
  AdsDemo& operator=(const AdsDemo&) = delete;

  // Creates a Communicator with `parameters`, starts it and drains `system`'s callbacks until
  // the scripted refreshes have come back (a few seconds at most). Returns 0 when they did.
  int run(const tessera::host::Library& lib, adsystem::impl::IAdSystemClass* system,
          adsystem::impl::IParametersClass* parameters);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace demo
