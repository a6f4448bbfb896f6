// The boundary objects of Facebook and Twitter: parameterless instances serving IFacebookClass and
// ITwitterClass.
#include "MirelonJovex/abi_factories.h"
#include "MirelonJovex/facebook.h"
#include "MirelonJovex/twitter.h"
#include "abi/factory.h"
#include "tessera/mirelonjovex.h"

namespace MirelonJovex {
namespace {

using tessera::abi::guard;
using tessera::abi::guardOut;

// Each instance owns its own Facebook core, and the core keeps its own id and event queue, so a
// LogIn started on one instance is answered only by PopTask on that same instance.
class FacebookObject final : public tessera::abi::ComObject<FacebookObject, IFacebookClass> {
 public:
  static constexpr const char* kRuntimeClassName = kFacebookClass.narrow;
  static constexpr const char* kNativeName = "tessera-native:MirelonJovex.Facebook";

  // Gives an empty string until a log-in made through this instance has succeeded, and again after
  // a successful LogOut.
  HRESULT Getid(HSTRING* result) override {
    return guardOut(result, [&] { return tessera::abi::makeHString(platform::Text(core_.Getid())); });
  }
  HRESULT IsLoggedIn(bool* result) override {
    return guardOut(result, [&] { return core_.IsLoggedIn(); });
  }
  HRESULT LogIn() override { return guard([&] { core_.LogIn(); }); }
  HRESULT LogOut() override { return guard([&] { core_.LogOut(); }); }
  // Passes on the next queued number: 1 after a log-in that succeeded, 2 after one that failed,
  // and -1 when nothing is pending.
  HRESULT PopTask(int32_t* result) override {
    return guardOut(result, [&] { return core_.PopTask(); });
  }

 private:
  // Building the core writes the application ids into the Facebook session, so creating this
  // object already has an effect before any method is called.
  Facebook core_{platform::current()};
};

class TwitterObject final : public tessera::abi::ComObject<TwitterObject, ITwitterClass> {
 public:
  static constexpr const char* kRuntimeClassName = kTwitterClass.narrow;
  static constexpr const char* kNativeName = "tessera-native:MirelonJovex.Twitter";

  // A normal return says nothing about the follow itself; its outcome comes later through PopTask
  // on this same instance.
  HRESULT FollowKarvelind() override { return guard([&] { core_.FollowKarvelind(); }); }
  HRESULT PopTask(int32_t* result) override {
    return guardOut(result, [&] { return core_.PopTask(); });
  }

 private:
  Twitter core_{platform::current()};
};

class FacebookFactory final
    : public tessera::abi::ParameterlessFactory<FacebookFactory, FacebookObject, IFacebookClass> {
 public:
  static constexpr const char* kRuntimeClassName = kFacebookClass.narrow;
  static constexpr const char* kNativeName = "tessera-native:MirelonJovex.Facebook.factory";
};

class TwitterFactory final : public tessera::abi::ParameterlessFactory<TwitterFactory, TwitterObject, ITwitterClass> {
 public:
  static constexpr const char* kRuntimeClassName = kTwitterClass.narrow;
  static constexpr const char* kNativeName = "tessera-native:MirelonJovex.Twitter.factory";
};

}  // namespace

// detach gives up the smart pointer's reference without releasing it, so the caller receives that
// reference and has to release it.
IActivationFactory* makeFacebookFactory() { return FacebookFactory::make().detach(); }
IActivationFactory* makeTwitterFactory() { return TwitterFactory::make().detach(); }

}  // namespace MirelonJovex
