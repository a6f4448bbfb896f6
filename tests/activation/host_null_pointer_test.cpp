// Null pointers from a host: a C host passes QueryInterface's IID as a pointer and may pass null
// there or for any out-value; each such call answers E_POINTER instead of crashing.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tessera/host.h"
#include "host_fixture.h"
#include "tessera/adsystem.h"
#include "tessera/async.h"
#include "tessera/gcs.h"
#include "tessera/mirelonjovex.h"

namespace {

using tessera::host::Library;
using tessera::host::Ref;
using NullPointerTest = testhost::HostFolderTest;

// QueryInterface as a C host calls it: slot 0 with the IID by pointer.
using QueryInterfaceSlot = HRESULT (*)(IUnknown*, const GUID*, void**);

// Goes through the table because the C++ method takes the IID by reference, which leaves no proper
// way to pass null.
HRESULT queryByPointer(IUnknown* object, const GUID* iid, void** out) {
  return tessera::host::slot<QueryInterfaceSlot>(object, 0)(object, iid, out);
}

TEST_F(NullPointerTest, QueryInterfaceRefusesANullIidOrOutPointer) {
  Library lib;
  IActivationFactory* rawFactory = nullptr;
  ASSERT_EQ(lib.factory(u"GCS.UtilsJovex", &rawFactory), S_OK);
  // Takes over the reference held by `rawFactory`, so it is released even when a later ASSERT
  // leaves the test.
  Ref<IActivationFactory> factory(rawFactory);
  Ref<GCS::IUtilsJovexClass> instance(lib.activate<GCS::IUtilsJovexClass>(u"GCS.UtilsJovex"));
  Ref<MirelonJovex::IWindowsStoreSystemInfoStatic> statics(
      lib.factoryAs<MirelonJovex::IWindowsStoreSystemInfoStatic>(u"MirelonJovex.WindowsStoreSystemInfo"));
  Ref<IAsyncOperation<HSTRING>> operation;
  ASSERT_EQ(statics->GetDeviceCategoryAsync(operation.put()), S_OK);

  // Four kinds of object, since each may answer QueryInterface in its own way. The plain pointers
  // own nothing; the Refs above keep the objects alive during the loop.
  const std::pair<const char*, IUnknown*> objects[] = {
      {"a factory", factory.p}, {"an instance", instance.p}, {"a static interface", statics.p}, {"an async operation", operation.p}};
  for (const auto& [name, object] : objects) {
    SCOPED_TRACE(name);
    // Starts as a non-null marker, so the check below can tell a cleared out-value from an
    // untouched one.
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(queryByPointer(object, nullptr, &out), E_POINTER);
    EXPECT_EQ(out, nullptr) << "the out-value is cleared";
    EXPECT_EQ(queryByPointer(object, &IUnknown::IID, nullptr), E_POINTER);
    EXPECT_EQ(queryByPointer(object, nullptr, nullptr), E_POINTER);
    ASSERT_EQ(queryByPointer(object, &IInspectable::IID, &out), S_OK) << "the object still works";
    // A successful query hands out a reference of its own, which must be given back.
    static_cast<IUnknown*>(out)->Release();
  }
}

TEST_F(NullPointerTest, EveryOtherBaseCallRefusesANullOutPointer) {
  Library lib;
  // Parameters can be activated without arguments and Communicator cannot. With a null out-value
  // both must answer E_POINTER, so for the second the pointer check comes before the refusal.
  Ref<IActivationFactory> parameterless, refusing;
  ASSERT_EQ(lib.factory(u"adsystem.impl.Parameters", parameterless.put()), S_OK);
  ASSERT_EQ(lib.factory(u"adsystem.impl.Communicator", refusing.put()), S_OK);
  Ref<IInspectable> instance;
  ASSERT_EQ(parameterless->ActivateInstance(instance.put()), S_OK);
  Ref<MirelonJovex::IWindowsStoreSystemInfoStatic> statics(
      lib.factoryAs<MirelonJovex::IWindowsStoreSystemInfoStatic>(u"MirelonJovex.WindowsStoreSystemInfo"));
  Ref<IAsyncOperation<HSTRING>> operation;
  // The test does not wait for the operation to finish: the null checks below must hold in
  // whatever state it is.
  ASSERT_EQ(statics->GetDeviceCategoryAsync(operation.put()), S_OK);
  Ref<IAsyncInfo> info;
  ASSERT_EQ(operation->QueryInterface(IAsyncInfo::IID, reinterpret_cast<void**>(info.put())), S_OK);
  // Valid out-values for the calls in which another argument is the null one.
  uint32_t count = 0;
  GUID* iids = nullptr;
  HSTRING name = nullptr;

  // Lambdas put each call off until the loop, where a failure is reported under its name. The null
  // source is passed with length 1, because null with length 0 is a valid empty string. A null
  // HSTRING is also an empty string, so WindowsDuplicateString can fail only over its out-value.
  const std::pair<const char*, std::function<HRESULT()>> calls[] = {
      {"DllGetActivationFactory", [&] { return lib.getFactory(nullptr, nullptr); }},
      {"ActivateInstance", [&] { return parameterless->ActivateInstance(nullptr); }},
      {"ActivateInstance refused", [&] { return refusing->ActivateInstance(nullptr); }},
      {"GetIids count", [&] { return instance->GetIids(nullptr, &iids); }},
      {"GetIids list", [&] { return instance->GetIids(&count, nullptr); }},
      {"GetRuntimeClassName", [&] { return instance->GetRuntimeClassName(nullptr); }},
      {"GetTrustLevel", [&] { return instance->GetTrustLevel(nullptr); }},
      {"WindowsCreateString", [&] { return lib.createString(u"x", 1, nullptr); }},
      {"WindowsCreateString source", [&] { return lib.createString(nullptr, 1, &name); }},
      {"WindowsDuplicateString", [&] { return lib.duplicateString(nullptr, nullptr); }},
      {"GetResults", [&] { return operation->GetResults(nullptr); }},
      {"get_Completed", [&] { return operation->get_Completed(nullptr); }},
      {"get_Id", [&] { return info->get_Id(nullptr); }},
      {"get_Status", [&] { return info->get_Status(nullptr); }},
      {"get_ErrorCode", [&] { return info->get_ErrorCode(nullptr); }},
  };
  for (const auto& [call, run] : calls) EXPECT_EQ(run(), E_POINTER) << call;
  // The refused calls handed out nothing, so there is nothing to free.
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(iids, nullptr);
}

}  // namespace
