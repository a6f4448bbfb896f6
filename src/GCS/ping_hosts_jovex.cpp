#include "GCS/ping_hosts_jovex.h"

#include <exception>

#include "platform/http.h"

namespace GCS {

PingHostsJovex::PingHostsJovex(std::shared_ptr<platform::Services> services) : services_(std::move(services)) {}

void PingHostsJovex::AddHost(platform::Text host) {
  std::lock_guard lock(mutex_);
  hosts_.push_back(std::move(host));
}

void PingHostsJovex::Check() {
  std::shared_ptr<const std::vector<platform::Text>> hosts;
  {
    std::lock_guard lock(mutex_);
    hosts = std::make_shared<const std::vector<platform::Text>>(hosts_);
  }
  walk(std::move(hosts), 0);
}

void PingHostsJovex::walk(std::shared_ptr<const std::vector<platform::Text>> hosts, size_t from) {
  for (size_t i = from; i < hosts->size(); ++i) {
    const platform::Text& host = (*hosts)[i];
    try {
      if (!host) continue;
      platform::checkHttpUrl(*host);
      platform::HttpRequest head;
      head.method = platform::HttpMethod::Head;
      head.url = *host;
      // No thread waits for the answer; the walk goes on from it, on a pool thread.
      services_->http->sendAsync(std::move(head), [self = shared_from_this(), hosts, i](
                                                      std::exception_ptr error, platform::HttpResponse response) {
        try {
          if (!error && response.succeeded()) {
            if (const auto delegate = self->onFinish.get()) delegate(true);
            return;
          }
        } catch (const std::exception&) {
          // A failing delegate counts as this entry's failure.
        }
        self->walk(hosts, i + 1);
      });
      return;
    } catch (const std::exception&) {
      // An unreachable entry is no news: the next one is tried.
    }
  }
  finish(false);
}

void PingHostsJovex::finish(bool connected) {
  try {
    if (const auto delegate = onFinish.get()) delegate(connected);
  } catch (const std::exception& e) {
    services_->log->write(std::string("PingHostsJovex: the finish delegate failed: ") + e.what());
  }
}

}  // namespace GCS
