// The boundary objects of Points: the factory serving IPointsFactory, the instance serving
// IPointsClass, and the host's IPoints adapted as the core's listener.
#include <memory>

#include "activation/factory.h"
#include "adsystem/impl/abi_communicator.h"
#include "adsystem/impl/abi_factories.h"
#include "adsystem/impl/points.h"

namespace adsystem::impl {

namespace {

using tessera::abi::check;
using tessera::abi::ComPtr;
using tessera::abi::guard;
using tessera::abi::guardOut;

// A failure the host returns is raised inside the posted callback, so the ExecuteCallbacks that
// ran it hands the code back to the host (the reward then counts as declined).
class HostPointsListener final : public PointsListener {
 public:
  explicit HostPointsListener(IPoints* host) : host_(host) {}

  bool OnPointsReceived(const platform::Text& name, int32_t count, int32_t type) override {
    const tessera::abi::HString text(name);
    bool granted = false;
    check(host_->OnPointsReceived(text.get(), count, type, &granted), "IPoints.OnPointsReceived");
    return granted;
  }

 private:
  ComPtr<IPoints> host_;
};

class PointsObject final : public tessera::abi::ComObject<PointsObject, IPointsClass> {
 public:
  static constexpr const char* kRuntimeClassName = "adsystem.impl.Points";
  static constexpr const char* kNativeName = "tessera-native:adsystem.impl.Points";

  explicit PointsObject(std::shared_ptr<Points> core) : core_(std::move(core)) {}

  HRESULT ReleasePoints() override { return guard([&] { core_->Release(); }); }

 private:
  std::shared_ptr<Points> core_;
};

class PointsFactory final : public tessera::abi::ActivationFactory<PointsFactory, IPointsFactory> {
 public:
  static constexpr const char* kRuntimeClassName = "adsystem.impl.Points";
  static constexpr const char* kNativeName = "tessera-native:adsystem.impl.Points.factory";

  HRESULT CreateInstance(ICommunicatorClass* communicator, IPoints* iPoints, IPointsClass** result) override {
    return guardOut(result, [&] {
      auto core = communicatorFromAbi(communicator, "communicator");
      std::shared_ptr<PointsListener> listener;
      if (iPoints) listener = std::make_shared<HostPointsListener>(iPoints);
      auto points = Points::Create(platform::current(), std::move(core), std::move(listener));
      return static_cast<IPointsClass*>(PointsObject::make(std::move(points)).detach());
    });
  }
};

}  // namespace

IActivationFactory* makePointsFactory() { return PointsFactory::make().detach(); }

}  // namespace adsystem::impl
