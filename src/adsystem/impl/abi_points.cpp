// The boundary objects of Points: the factory serving IPointsFactory, the instance serving
// IPointsClass, and the host's IPoints adapted as the core's listener.
#include <memory>

#include "abi/factory.h"
#include "adsystem/impl/abi_factories.h"
#include "adsystem/impl/abi_module.h"
#include "adsystem/impl/points.h"

namespace adsystem::impl {

namespace {

using tessera::abi::check;
using tessera::abi::ComPtr;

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

class PointsObject final : public ModuleObject<PointsObject, IPointsClass, Points> {
 public:
  static constexpr const char* kRuntimeClassName = kPointsClass.narrow;
  static constexpr const char* kNativeName = "tessera-native:adsystem.impl.Points";
  using ModuleObject::ModuleObject;

  HRESULT ReleasePoints() override { return release(); }
};

class PointsFactory final : public tessera::abi::ActivationFactory<PointsFactory, IPointsFactory> {
 public:
  static constexpr const char* kRuntimeClassName = kPointsClass.narrow;
  static constexpr const char* kNativeName = "tessera-native:adsystem.impl.Points.factory";

  HRESULT CreateInstance(ICommunicatorClass* communicator, IPoints* iPoints, IPointsClass** result) override {
    return createModule<PointsObject, HostPointsListener, Points>(communicator, iPoints, result);
  }
};

}  // namespace

IActivationFactory* makePointsFactory() { return PointsFactory::make().detach(); }

}  // namespace adsystem::impl
