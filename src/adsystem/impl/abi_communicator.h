// The boundary object of Communicator. The modules' factories take a host-given
// ICommunicatorClass and reach the core object with communicatorFromAbi.
#pragma once

#include <memory>

#include "adsystem/impl/abi_factories.h"
#include "abi/com.h"
#include "adsystem/impl/communicator.h"

namespace adsystem::impl {

class CommunicatorObject final : public tessera::abi::ComObject<CommunicatorObject, ICommunicatorClass> {
 public:
  static constexpr const char* kRuntimeClassName = kCommunicatorClass.narrow;
  static constexpr const char* kNativeName = "tessera-native:adsystem.impl.Communicator";

  explicit CommunicatorObject(std::shared_ptr<Communicator> core) : core_(std::move(core)) {}

  HRESULT GetDeviceID(HSTRING* result) override;
  HRESULT GetServerTime(int64_t* result) override;
  HRESULT GetTimeStamp(int64_t* result) override;
  HRESULT IsTestMode(bool* result) override;
  HRESULT ReleaseCommunicator() override;
  HRESULT ReportError(HSTRING message, bool block) override;
  HRESULT SetLanguage(HSTRING lang) override;
  HRESULT Start() override;

  const std::shared_ptr<Communicator>& core() const { return core_; }

 private:
  std::shared_ptr<Communicator> core_;
};

// The core Communicator behind a host-given pointer; Error(InvalidArgument) when it is null or not
// one of ours.
std::shared_ptr<Communicator> communicatorFromAbi(ICommunicatorClass* communicator, const char* argument);

}  // namespace adsystem::impl
