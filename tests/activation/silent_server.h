// A loopback server that accepts connections and never answers: each exchange with it waits for
// its time-out. Holds every connection until it is destroyed.
#pragma once

#include "support/recording_server.h"

namespace testhost {

class SilentServer : public tessera_test::RecordingServer {
 public:
  SilentServer() : RecordingServer(/*ipv6=*/false, /*answer=*/false) {}
};

}  // namespace testhost
