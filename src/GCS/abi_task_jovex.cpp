// The boundary object of TaskJovex and its factory.
#include "GCS/abi_delegates.h"
#include "GCS/abi_factories.h"
#include "GCS/task_jovex.h"
#include "abi/factory.h"
#include "tessera/gcs.h"

namespace GCS {

namespace {

using tessera::abi::guard;
using tessera::abi::guardOut;

// Gives the host start, cancel and an end delegate over one core task. The core is a plain member,
// so it is destroyed together with this object.
class TaskJovexObject final : public tessera::abi::ComObject<TaskJovexObject, ITaskJovexClass> {
 public:
  static constexpr const char* kRuntimeClassName = kTaskJovexClass.narrow;
  static constexpr const char* kNativeName = "tessera-native:GCS.TaskJovex";

  HRESULT Cancel() override { return guard([&] { core_.Cancel(); }); }
  HRESULT get_onEnd(TaskJovexTaskEnd** result) override {
    return guardOut(result, [&] { return unwrapDelegate<TaskJovexTaskEnd>(core_.onEnd()); });
  }
  HRESULT put_onEnd(TaskJovexTaskEnd* value) override {
    // Null clears the delegate. Otherwise the host's object is kept alive by the wrapper until the
    // property is replaced or the core goes away.
    return guard([&] { core_.setOnEnd(wrapDelegate<TaskJovex::TaskEnd>(value, "TaskJovexTaskEnd")); });
  }
  // The timeout is passed on unchanged, with no range check at this level.
  HRESULT Start(int32_t timeout) override { return guard([&] { core_.Start(timeout); }); }

 private:
  // Constructed with the services current at activation.
  TaskJovex core_{platform::current()};
};

class TaskJovexFactory final
    : public tessera::abi::ParameterlessFactory<TaskJovexFactory, TaskJovexObject, ITaskJovexClass> {
 public:
  static constexpr const char* kRuntimeClassName = kTaskJovexClass.narrow;
  static constexpr const char* kNativeName = "tessera-native:GCS.TaskJovex.factory";
};

}  // namespace

// The caller takes over the single reference that detach leaves.
IActivationFactory* makeTaskJovexFactory() { return TaskJovexFactory::make().detach(); }

}  // namespace GCS
