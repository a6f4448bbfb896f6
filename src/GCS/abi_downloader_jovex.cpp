// The boundary object of DownloaderJovex and its factory.
#include <memory>

#include "GCS/abi_delegates.h"
#include "GCS/abi_factories.h"
#include "GCS/downloader_jovex.h"
#include "abi/factory.h"
#include "tessera/gcs.h"

namespace GCS {

namespace {

using tessera::abi::guard;
using tessera::abi::guardOut;
using tessera::abi::makeHString;
using tessera::abi::textOf;

// Forwards the host's calls to the core object it owns. Each body runs inside guard or guardOut,
// which supply the HRESULT, so the lambdas deal in plain values and leave failures to the wrapper.
class DownloaderJovexObject final : public tessera::abi::ComObject<DownloaderJovexObject, IDownloaderJovexClass> {
 public:
  static constexpr const char* kRuntimeClassName = kDownloaderJovexClass.narrow;
  static constexpr const char* kNativeName = "tessera-native:GCS.DownloaderJovex";

  HRESULT get_fileSize(int32_t* result) override { return guardOut(result, [&] { return core_->fileSize(); }); }
  HRESULT get_onFail(DownloaderJovexOnFail** result) override {
    // The template argument has to be the delegate type that put_onFail wrapped. unwrapDelegate
    // looks for exactly that HostDelegate inside the function and gives null for anything else, an
    // unset property included.
    return guardOut(result, [&] { return unwrapDelegate<DownloaderJovexOnFail>(core_->onFail()); });
  }
  HRESULT get_onFinish(DownloaderJovexOnFinish** result) override {
    return guardOut(result, [&] { return unwrapDelegate<DownloaderJovexOnFinish>(core_->onFinish()); });
  }
  HRESULT get_onProgress(DownloaderJovexOnProgress** result) override {
    return guardOut(result, [&] { return unwrapDelegate<DownloaderJovexOnProgress>(core_->onProgress()); });
  }
  // The host owns the HSTRING it receives, as Windows Runtime out parameters require.
  HRESULT get_path(HSTRING* result) override { return guardOut(result, [&] { return makeHString(core_->path()); }); }
  HRESULT get_player(HSTRING* result) override { return guardOut(result, [&] { return makeHString(core_->player()); }); }
  HRESULT get_url(HSTRING* result) override { return guardOut(result, [&] { return makeHString(core_->url()); }); }
  HRESULT put_fileSize(int32_t value) override { return guard([&] { core_->setFileSize(value); }); }
  HRESULT put_onFail(DownloaderJovexOnFail* value) override {
    // A null value becomes an empty function, which clears the property. The name is kept as a
    // bare pointer and used when Invoke fails, so it must outlive the wrapper, as a string literal
    // does.
    return guard([&] { core_->setOnFail(wrapDelegate<DownloaderJovex::OnFail>(value, "DownloaderJovexOnFail")); });
  }
  HRESULT put_onFinish(DownloaderJovexOnFinish* value) override {
    return guard([&] { core_->setOnFinish(wrapDelegate<DownloaderJovex::OnFinish>(value, "DownloaderJovexOnFinish")); });
  }
  HRESULT put_onProgress(DownloaderJovexOnProgress* value) override {
    return guard(
        [&] { core_->setOnProgress(wrapDelegate<DownloaderJovex::OnProgress>(value, "DownloaderJovexOnProgress")); });
  }
  HRESULT put_path(HSTRING value) override { return guard([&] { core_->setPath(textOf(value)); }); }
  HRESULT put_player(HSTRING value) override { return guard([&] { core_->setPlayer(textOf(value)); }); }
  HRESULT put_url(HSTRING value) override { return guard([&] { core_->setUrl(textOf(value)); }); }
  // Two results travel separately: the HRESULT tells whether the call itself worked, and *result
  // carries the number the core returned.
  HRESULT Start(int32_t* result) override { return guardOut(result, [&] { return core_->Start(); }); }

 private:
  // platform::current() is evaluated once, when the object is constructed, so the services have to
  // be in place before the host activates the class.
  std::shared_ptr<DownloaderJovex> core_ = std::make_shared<DownloaderJovex>(platform::current());
};

class DownloaderJovexFactory final
    : public tessera::abi::ParameterlessFactory<DownloaderJovexFactory, DownloaderJovexObject, IDownloaderJovexClass> {
 public:
  static constexpr const char* kRuntimeClassName = kDownloaderJovexClass.narrow;
  static constexpr const char* kNativeName = "tessera-native:GCS.DownloaderJovex.factory";
};

}  // namespace

// detach gives up the smart pointer's hold without releasing it, so the caller receives one
// reference and has to release it.
IActivationFactory* makeDownloaderJovexFactory() { return DownloaderJovexFactory::make().detach(); }

}  // namespace GCS
