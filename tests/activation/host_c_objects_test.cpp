// Host objects written the way a C host writes them: a struct whose first member points to a
// table of plain function pointers, with no C++ type information behind it. The library must call
// them by slot and nothing more (the sanitizer build runs this too, without the vptr check, which
// only C++ objects can pass).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "host_fixture.h"
#include "tessera/gcs.h"
#include "tessera/host.h"
#include "tessera/mirelonjovex.h"

namespace {

using tessera::host::Library;
using tessera::host::Ref;

// ---- A delegate (IUnknown, then Invoke at slot 3) -------------------------------------------------

struct CTaskEnd;
struct CTaskEndVtbl {
  HRESULT (*QueryInterface)(CTaskEnd* self, const GUID* iid, void** object);
  uint32_t (*AddRef)(CTaskEnd* self);
  uint32_t (*Release)(CTaskEnd* self);
  HRESULT (*Invoke)(CTaskEnd* self);
};
struct CTaskEnd {
  const CTaskEndVtbl* vtbl;
  std::atomic<uint32_t> refs;  // lives on the test's stack: the count only shows what the library holds
  std::atomic<int> calls;
};

HRESULT taskEndQueryInterface(CTaskEnd* self, const GUID* iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (!(*iid == IUnknown::IID || *iid == GCS::TaskJovexTaskEnd::IID)) return E_NOINTERFACE;
  *object = self;
  self->refs.fetch_add(1);
  return S_OK;
}
uint32_t taskEndAddRef(CTaskEnd* self) { return self->refs.fetch_add(1) + 1; }
uint32_t taskEndRelease(CTaskEnd* self) { return self->refs.fetch_sub(1) - 1; }
HRESULT taskEndInvoke(CTaskEnd* self) {
  self->calls.fetch_add(1);
  return S_OK;
}
const CTaskEndVtbl kTaskEndVtbl = {taskEndQueryInterface, taskEndAddRef, taskEndRelease, taskEndInvoke};

// ---- An IInspectable callback interface (ICheckForUpdate, OnUpdateChecked at slot 6) --------------

struct CCheck;
struct CCheckVtbl {
  HRESULT (*QueryInterface)(CCheck* self, const GUID* iid, void** object);
  uint32_t (*AddRef)(CCheck* self);
  uint32_t (*Release)(CCheck* self);
  HRESULT (*GetIids)(CCheck* self, uint32_t* count, GUID** iids);
  HRESULT (*GetRuntimeClassName)(CCheck* self, HSTRING* name);
  HRESULT (*GetTrustLevel)(CCheck* self, TrustLevel* level);
  HRESULT (*OnUpdateChecked)(CCheck* self, bool updateAvailable);
};
struct CCheck {
  const CCheckVtbl* vtbl;
  std::atomic<uint32_t> refs;
};

HRESULT checkQueryInterface(CCheck* self, const GUID* iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (!(*iid == IUnknown::IID || *iid == IInspectable::IID || *iid == MirelonJovex::ICheckForUpdate::IID))
    return E_NOINTERFACE;
  *object = self;
  self->refs.fetch_add(1);
  return S_OK;
}
uint32_t checkAddRef(CCheck* self) { return self->refs.fetch_add(1) + 1; }
uint32_t checkRelease(CCheck* self) { return self->refs.fetch_sub(1) - 1; }
HRESULT checkGetIids(CCheck*, uint32_t* count, GUID** iids) {
  *count = 0;
  *iids = nullptr;
  return S_OK;
}
HRESULT checkGetRuntimeClassName(CCheck*, HSTRING* name) {
  *name = nullptr;
  return S_OK;
}
HRESULT checkGetTrustLevel(CCheck*, TrustLevel* level) {
  *level = BaseTrust;
  return S_OK;
}
HRESULT checkOnUpdateChecked(CCheck*, bool) { return S_OK; }
const CCheckVtbl kCheckVtbl = {checkQueryInterface, checkAddRef,         checkRelease,        checkGetIids,
                               checkGetRuntimeClassName, checkGetTrustLevel, checkOnUpdateChecked};

// Waits (bounded) until the library holds no reference to `refs`' object any more: its work items
// drop their copies just after the call the test waited for.
bool released(const std::atomic<uint32_t>& refs) {
  for (int i = 0; i < 30000 && refs.load() != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return refs.load() == 1;
}

using HostCObjectsTest = testhost::HostFolderTest;

TEST_F(HostCObjectsTest, ACDelegateIsKeptHandedBackAndInvoked) {
  CTaskEnd onEnd{&kTaskEndVtbl, {1}, {0}};
  auto* asDelegate = reinterpret_cast<GCS::TaskJovexTaskEnd*>(&onEnd);
  {
    Library lib;
    Ref<GCS::ITaskJovexClass> task(lib.activate<GCS::ITaskJovexClass>(u"GCS.TaskJovex"));
    ASSERT_EQ(task->put_onEnd(asDelegate), S_OK);
    EXPECT_GT(onEnd.refs.load(), 1u) << "the library keeps a reference";
    GCS::TaskJovexTaskEnd* back = nullptr;
    ASSERT_EQ(task->get_onEnd(&back), S_OK);
    EXPECT_EQ(back, asDelegate) << "the host's own object comes back";
    onEnd.vtbl->Release(&onEnd);

    ASSERT_EQ(task->Start(0), S_OK);
    for (int i = 0; i < 30000 && onEnd.calls.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(onEnd.calls.load(), 1);
    ASSERT_EQ(task->put_onEnd(nullptr), S_OK);
  }
  EXPECT_TRUE(released(onEnd.refs));
}

TEST_F(HostCObjectsTest, ACCallbackObjectIsKeptAndReleasedWithItsClass) {
  CCheck host{&kCheckVtbl, {1}};
  {
    Library lib;
    Ref<MirelonJovex::ICheckForUpdateFactory> checks(
        lib.factoryAs<MirelonJovex::ICheckForUpdateFactory>(u"MirelonJovex.CheckForUpdate"));
    Ref<MirelonJovex::ICheckForUpdateClass> check;
    using Create = HRESULT (*)(MirelonJovex::ICheckForUpdateFactory*, MirelonJovex::ICheckForUpdate*,
                               MirelonJovex::ICheckForUpdateClass**);
    ASSERT_EQ(tessera::host::slot<Create>(checks.p, 6)(
                  checks.p, reinterpret_cast<MirelonJovex::ICheckForUpdate*>(&host), check.put()),
              S_OK);
    EXPECT_GT(host.refs.load(), 1u) << "the class keeps its callback object";
    HSTRING html = lib.string(u"softwareVersion\">0.0.1</div>");
    bool newer = true;
    EXPECT_EQ(check->DownloadStringCompletedEventHandler(html, &newer), S_OK);
    EXPECT_FALSE(newer);
    lib.deleteString(html);
  }
  EXPECT_TRUE(released(host.refs));
}

}  // namespace
