// The ad-session part of the demo host game: an embedded loopback ad server with a short script
// (or a server the caller runs), and the Communicator's main road against it.
#pragma once

#include <memory>

#include "tessera/host.h"
#include "tessera/adsystem.h"

namespace demo {

class AdsDemo {
 public:
  // Uses the ad server that TESSERA_AD_SERVER_HOST names, when it is set and not empty;
  // otherwise starts one on a free port of 127.0.0.1 and points the library at it. Construct it
  // before the library's first DllGetActivationFactory, which reads the setting.
  AdsDemo();
  ~AdsDemo();
  AdsDemo(const AdsDemo&) = delete;
  AdsDemo& operator=(const AdsDemo&) = delete;

  // Creates a Communicator with `parameters`, starts it and drains `system`'s callbacks until
  // the scripted refreshes have come back (a few seconds at most), or with a server of the
  // caller's the first answer, whose refresh interval that server decides. Returns 0 when they did.
  int run(const tessera::host::Library& lib, adsystem::impl::IAdSystemClass* system,
          adsystem::impl::IParametersClass* parameters);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace demo
