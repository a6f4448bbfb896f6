// The boundary objects of RequestJovex, PingHostsJovex and AsyncHashJovex, and their factories.
#include <memory>

#include "GCS/abi_delegates.h"
#include "GCS/abi_factories.h"
#include "GCS/abi_objects.h"
#include "GCS/ping_hosts_jovex.h"
#include "abi/factory.h"
#include "tessera/gcs.h"

namespace GCS {

namespace {

using tessera::abi::guard;
using tessera::abi::guardOut;
using tessera::abi::makeHString;
using tessera::abi::textOf;

// Exposes the core's properties one by one and has no operation of its own. The host fills it in
// and then passes it to UtilsJovexObject::PostRequest, which reaches the core through
// requestJovexFromAbi.
class RequestJovexObject final : public tessera::abi::ComObject<RequestJovexObject, IRequestJovexClass> {
 public:
  static constexpr const char* kRuntimeClassName = kRequestJovexClass.narrow;
  static constexpr const char* kNativeName = "tessera-native:GCS.RequestJovex";

  HRESULT get_data(HSTRING* result) override { return guardOut(result, [&] { return makeHString(core_->data.get()); }); }
  HRESULT get_hash(HSTRING* result) override { return guardOut(result, [&] { return makeHString(core_->hash.get()); }); }
  HRESULT get_onFailDelegate(RequestJovexOnFail** result) override {
    // The reference handed out is the host's own, so the delegate stays valid for the host even if
    // the property is replaced afterwards. An unset property gives null.
    return guardOut(result, [&] { return unwrapDelegate<RequestJovexOnFail>(core_->onFailDelegate.get()); });
  }
  HRESULT get_onSuccessDelegate(RequestJovexOnSuccess** result) override {
    return guardOut(result, [&] { return unwrapDelegate<RequestJovexOnSuccess>(core_->onSuccessDelegate.get()); });
  }
  HRESULT get_url(HSTRING* result) override { return guardOut(result, [&] { return makeHString(core_->url.get()); }); }
  // The result of textOf goes to the property as it is, with no default put in for a missing text.
  HRESULT put_data(HSTRING value) override { return guard([&] { core_->data.set(textOf(value)); }); }
  HRESULT put_hash(HSTRING value) override { return guard([&] { core_->hash.set(textOf(value)); }); }
  HRESULT put_onFailDelegate(RequestJovexOnFail* value) override {
    // Function is named explicitly and Delegate is deduced from the pointer. That deduced type is
    // what get_onFailDelegate must ask for to find the object again.
    return guard([&] { core_->onFailDelegate.set(wrapDelegate<RequestJovex::OnFail>(value, "RequestJovexOnFail")); });
  }
  HRESULT put_onSuccessDelegate(RequestJovexOnSuccess* value) override {
    return guard(
        [&] { core_->onSuccessDelegate.set(wrapDelegate<RequestJovex::OnSuccess>(value, "RequestJovexOnSuccess")); });
  }
  HRESULT put_url(HSTRING value) override { return guard([&] { core_->url.set(textOf(value)); }); }

  // Lets requestJovexFromAbi copy the shared pointer. The core can then outlive this object when
  // the host releases it while someone still holds the copy.
  const std::shared_ptr<RequestJovex>& core() const { return core_; }

 private:
  // Needs no platform services, unlike the core of PingHostsJovexObject, and is never reseated, so
  // the pointer is non-null for the object's whole life.
  std::shared_ptr<RequestJovex> core_ = std::make_shared<RequestJovex>();
};

// Takes hosts one at a time through AddHost and starts the work with Check. Neither method has an
// out parameter, so onFinish is the channel in this interface through which the host can hear of a
// result.
class PingHostsJovexObject final : public tessera::abi::ComObject<PingHostsJovexObject, IPingHostsJovexClass> {
 public:
  static constexpr const char* kRuntimeClassName = kPingHostsJovexClass.narrow;
  static constexpr const char* kNativeName = "tessera-native:GCS.PingHostsJovex";

  HRESULT AddHost(HSTRING _host) override { return guard([&] { core_->AddHost(textOf(_host)); }); }
  HRESULT Check() override { return guard([&] { core_->Check(); }); }
  HRESULT get_onFinish(PingHostsJovexOnFinish** result) override {
    return guardOut(result, [&] { return unwrapDelegate<PingHostsJovexOnFinish>(core_->onFinish.get()); });
  }
  HRESULT put_onFinish(PingHostsJovexOnFinish* value) override {
    // Setting null leaves an empty function in the core, the same state that get_onFinish reports
    // back as null.
    return guard([&] { core_->onFinish.set(wrapDelegate<PingHostsJovex::OnFinish>(value, "PingHostsJovexOnFinish")); });
  }

 private:
  // The services are fetched when the object is constructed, so they must already be available at
  // activation.
  std::shared_ptr<PingHostsJovex> core_ = std::make_shared<PingHostsJovex>(platform::current());
};

// Carries a path and a finish delegate for UtilsJovexObject::GetFileHashAsync, which finds the
// core through asyncHashJovexFromAbi. Setting either property starts nothing.
class AsyncHashJovexObject final : public tessera::abi::ComObject<AsyncHashJovexObject, IAsyncHashJovexClass> {
 public:
  static constexpr const char* kRuntimeClassName = kAsyncHashJovexClass.narrow;
  static constexpr const char* kNativeName = "tessera-native:GCS.AsyncHashJovex";

  HRESULT get_onFinish(AsyncHashJovexFinish** result) override {
    return guardOut(result, [&] { return unwrapDelegate<AsyncHashJovexFinish>(core_->onFinish.get()); });
  }
  HRESULT get_path(HSTRING* result) override { return guardOut(result, [&] { return makeHString(core_->path.get()); }); }
  HRESULT put_onFinish(AsyncHashJovexFinish* value) override {
    // The delegate type is AsyncHashJovexFinish although the property is called onFinish. The
    // getter has to unwrap with this same type, or it would find no match and return null.
    return guard([&] { core_->onFinish.set(wrapDelegate<AsyncHashJovex::Finish>(value, "AsyncHashJovexFinish")); });
  }
  HRESULT put_path(HSTRING value) override { return guard([&] { core_->path.set(textOf(value)); }); }

  const std::shared_ptr<AsyncHashJovex>& core() const { return core_; }

 private:
  // One core per boundary object, created with it, so core() can be dereferenced without a null
  // check.
  std::shared_ptr<AsyncHashJovex> core_ = std::make_shared<AsyncHashJovex>();
};

// ParameterlessFactory receives the object class as a template argument, so the factory needs no
// code beyond its names. kRuntimeClassName comes from the same constant as the object's, which
// keeps the two in step.
class RequestJovexFactory final
    : public tessera::abi::ParameterlessFactory<RequestJovexFactory, RequestJovexObject, IRequestJovexClass> {
 public:
  static constexpr const char* kRuntimeClassName = kRequestJovexClass.narrow;
  static constexpr const char* kNativeName = "tessera-native:GCS.RequestJovex.factory";
};

class PingHostsJovexFactory final
    : public tessera::abi::ParameterlessFactory<PingHostsJovexFactory, PingHostsJovexObject, IPingHostsJovexClass> {
 public:
  static constexpr const char* kRuntimeClassName = kPingHostsJovexClass.narrow;
  static constexpr const char* kNativeName = "tessera-native:GCS.PingHostsJovex.factory";
};

class AsyncHashJovexFactory final
    : public tessera::abi::ParameterlessFactory<AsyncHashJovexFactory, AsyncHashJovexObject, IAsyncHashJovexClass> {
 public:
  static constexpr const char* kRuntimeClassName = kAsyncHashJovexClass.narrow;
  static constexpr const char* kNativeName = "tessera-native:GCS.AsyncHashJovex.factory";
};

}  // namespace

// Stands outside the unnamed namespace so that other boundary code can call it without seeing
// RequestJovexObject. A bad pointer raises an error here, so callers have to run it inside guard.
// The shared pointer is copied on return and keeps the core alive independently of the host's
// object.
std::shared_ptr<RequestJovex> requestJovexFromAbi(IRequestJovexClass* request, const char* argument) {
  return RequestJovexObject::requireFromAbi(request, argument)->core();
}

// Follows the same rules as requestJovexFromAbi. The argument name appears in the error, so pass
// the parameter name the host knows.
std::shared_ptr<AsyncHashJovex> asyncHashJovexFromAbi(IAsyncHashJovexClass* asyncCheck, const char* argument) {
  return AsyncHashJovexObject::requireFromAbi(asyncCheck, argument)->core();
}

// The raw pointer carries one reference, which passes to the caller.
IActivationFactory* makeRequestJovexFactory() { return RequestJovexFactory::make().detach(); }
IActivationFactory* makePingHostsJovexFactory() { return PingHostsJovexFactory::make().detach(); }
IActivationFactory* makeAsyncHashJovexFactory() { return AsyncHashJovexFactory::make().detach(); }

}  // namespace GCS
