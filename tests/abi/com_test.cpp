// The object model's two kinds of object: IInspectable ones (classes and factories) and
// IUnknown-only ones (delegates the library hands the host), and the one class-name constant.
#include "abi/com.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "abi/class_name.h"

namespace tessera::abi {
namespace {

struct ITestDelegate : IUnknown {
  TESSERA_IID("test.ITestDelegate");
  virtual HRESULT Invoke() = 0;
};
struct ITestClass : IInspectable {
  TESSERA_IID("test.ITestClass");
  virtual HRESULT Run() = 0;
};
struct ITestOther : IInspectable {
  TESSERA_IID("test.ITestOther");
  virtual HRESULT Other() = 0;
};

inline constexpr ClassName kTestClass{"test.TestClass"};

// Its interface derives from IUnknown alone, so unlike Object below it declares no class name and
// must refuse IInspectable.
class Delegate final : public ComObject<Delegate, ITestDelegate> {
 public:
  // Keeps a reference to the caller's flag, which must outlive the object: the destructor sets it,
  // making the moment of destruction visible.
  explicit Delegate(bool& gone) : gone_(gone) {}
  ~Delegate() { gone_ = true; }
  HRESULT Invoke() override { return S_OK; }

 private:
  bool& gone_;
};

// The order of the interfaces in this list is the order in which GetIids reports them.
class Object final : public ComObject<Object, ITestClass, ITestOther> {
 public:
  static constexpr const char* kRuntimeClassName = kTestClass.narrow;
  static constexpr const char* kNativeName = "tessera-native:test.TestClass";
  HRESULT Run() override { return S_OK; }
  HRESULT Other() override { return S_OK; }
};

TEST(ComObject, ADelegateAnswersForIUnknownAndItsInterfaceOnly) {
  bool gone = false;
  auto delegate = Delegate::make(gone);
  void* out = nullptr;
  ASSERT_EQ(delegate->QueryInterface(IUnknown::IID, &out), S_OK);
  EXPECT_EQ(out, static_cast<ITestDelegate*>(delegate.get()));
  static_cast<IUnknown*>(out)->Release();
  ASSERT_EQ(delegate->QueryInterface(ITestDelegate::IID, &out), S_OK);
  static_cast<IUnknown*>(out)->Release();
  EXPECT_EQ(delegate->QueryInterface(IInspectable::IID, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  // A null out pointer is answered with E_POINTER, not written through.
  EXPECT_EQ(delegate->QueryInterface(ITestDelegate::IID, nullptr), E_POINTER);

  // toAbi hands out a reference of its own. Clearing delegate drops the other one, so this last
  // Release returns 0 and destroys the object.
  ITestDelegate* handed = toAbi<ITestDelegate>(delegate);
  delegate = nullptr;
  EXPECT_FALSE(gone) << "the handed-out reference keeps it";
  EXPECT_EQ(handed->Release(), 0u);
  EXPECT_TRUE(gone);
}

TEST(ComObject, AnInspectableObjectNamesItsClassAndInterfaces) {
  auto object = Object::make();
  void* out = nullptr;
  ASSERT_EQ(object->QueryInterface(IInspectable::IID, &out), S_OK);
  static_cast<IUnknown*>(out)->Release();
  ASSERT_EQ(object->QueryInterface(ITestOther::IID, &out), S_OK);
  // Each interface is a separate base with its own address, so the pointer must be the one
  // converted to ITestOther, not merely that of the object.
  EXPECT_EQ(out, static_cast<ITestOther*>(object.get()));
  static_cast<IUnknown*>(out)->Release();

  uint32_t count = 0;
  GUID* iids = nullptr;
  ASSERT_EQ(object->GetIids(&count, &iids), S_OK);
  ASSERT_EQ(count, 2u);
  EXPECT_TRUE(iids[0] == ITestClass::IID && iids[1] == ITestOther::IID);
  // The caller owns the array of ids and releases it with free.
  std::free(iids);

  HSTRING name = nullptr;
  ASSERT_EQ(object->GetRuntimeClassName(&name), S_OK);
  uint32_t length = 0;
  const char16_t* text = WindowsGetStringRawBuffer(name, &length);
  EXPECT_EQ(std::u16string_view(text, length), kTestClass.wide());
  EXPECT_EQ(kTestClass.wide(), u"test.TestClass");
  WindowsDeleteString(name);

  // The way back: from an interface pointer fromAbi recovers the very object that implements it.
  EXPECT_EQ(Object::fromAbi(static_cast<ITestClass*>(object.get())).get(), object.get());
}

}  // namespace
}  // namespace tessera::abi
