// The boundary objects of Video: the factory serving IVideoFactory, the instance serving
// IVideoClass, and the host's IVideo as the core's listener.
#include <memory>

#include "abi/factory.h"
#include "adsystem/impl/abi_communicator.h"
#include "adsystem/impl/abi_factories.h"
#include "adsystem/impl/abi_parameters.h"
#include "adsystem/impl/video.h"

namespace adsystem::impl {

namespace {

using tessera::abi::check;
using tessera::abi::ComPtr;
using tessera::abi::guard;
using tessera::abi::guardOut;

// The host's IVideo for the providers, which call it directly; a failure the host returns is
// raised to the provider that called.
class HostVideoListener final : public VideoListener {
 public:
  explicit HostVideoListener(IVideo* host) : host_(host) {}

  // Runs on the provider's calling thread and returns when the host does, since nothing is queued
  // in between.
  void OnVideoLoad(EProviders provider) override { check(host_->OnVideoLoad(provider), "IVideo.OnVideoLoad"); }
  void OnVideoOpen(EProviders provider) override { check(host_->OnVideoOpen(provider), "IVideo.OnVideoOpen"); }
  void OnVideoClose(EProviders provider) override { check(host_->OnVideoClose(provider), "IVideo.OnVideoClose"); }
  void OnVideoReward(EProviders provider, const platform::Text& currency, int32_t points) override {
    // Owns the converted string for the length of the call. The host gets only a borrowed handle,
    // which is no longer valid once this method returns, so it must duplicate the string to keep
    // it.
    tessera::abi::HString text(currency);
    check(host_->OnVideoReward(provider, text.get(), points), "IVideo.OnVideoReward");
  }

 private:
  ComPtr<IVideo> host_;
};

// Thin wrapper around one core Video. It has no release operation of its own: destroying this
// object just drops its share of core_.
class VideoObject final : public tessera::abi::ComObject<VideoObject, IVideoClass> {
 public:
  static constexpr const char* kRuntimeClassName = kVideoClass.narrow;
  static constexpr const char* kNativeName = "tessera-native:adsystem.impl.Video";

  // The core must not be null, as both methods dereference it without a check.
  explicit VideoObject(std::shared_ptr<Video> core) : core_(std::move(core)) {}

  HRESULT IsAvailable(bool* result) override {
    return guardOut(result, [&] { return core_->IsAvailable(); });
  }
  HRESULT Show() override { return guard([&] { core_->Show(); }); }

 private:
  std::shared_ptr<Video> core_;
};

class VideoFactory final : public tessera::abi::ActivationFactory<VideoFactory, IVideoFactory> {
 public:
  static constexpr const char* kRuntimeClassName = kVideoClass.narrow;
  static constexpr const char* kNativeName = "tessera-native:adsystem.impl.Video.factory";

  // Here listener is the host's object and the local core is its adapter, not the core Video. A
  // null listener is accepted and means no callbacks; a null or foreign parameters object raises
  // an error, and no VideoObject is then made.
  HRESULT CreateInstance(ICommunicatorClass* communicator, IVideo* listener, IParametersClass* parameters,
                         IVideoClass** result) override {
    return guardOut(result, [&] {
      std::shared_ptr<VideoListener> core;
      if (listener) core = std::make_shared<HostVideoListener>(listener);
      // C++ does not fix the order in which these arguments are evaluated, so when both
      // communicator and parameters are bad, either one may be the argument named in the error.
      auto video = Video::Create(platform::current(), communicatorFromAbi(communicator, "communicator"),
                                 std::move(core), parametersFromAbi(parameters, "parameters"));
      return tessera::abi::toAbi<IVideoClass>(VideoObject::make(std::move(video)));
    });
  }
};

}  // namespace

IActivationFactory* makeVideoFactory() { return VideoFactory::make().detach(); }

}  // namespace adsystem::impl
