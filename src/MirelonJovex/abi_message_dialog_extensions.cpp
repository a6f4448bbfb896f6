// The boundary objects of MessageDialogExtensions: its statics-only factory, and the adapter that
// lets the queue show a dialog the host prepared.
#include <mutex>

#include "MirelonJovex/abi_factories.h"
#include "MirelonJovex/message_dialog_extensions.h"
#include "abi/async.h"
#include "abi/factory.h"
#include "platform/services.h"
#include "tessera/mirelonjovex.h"

namespace MirelonJovex {
namespace {

using tessera::abi::ComPtr;
using CommandOperation = IAsyncOperation<IUICommand*>;

// A host's command, carried through the queue unchanged.
struct HostCommand final : platform::UiCommand {
  // Takes over the caller's reference, so the command lives as long as the queue or the final
  // callback holds this wrapper.
  explicit HostCommand(ComPtr<IUICommand> c) : command(std::move(c)) {}
  ComPtr<IUICommand> command;
};


// Our completion handler on the host's ShowAsync operation: turns its end into the queue's Closed.
class ShowCompletedHandler final
    : public tessera::abi::ComObject<ShowCompletedHandler, IAsyncOperationCompletedHandler<IUICommand*>> {
 public:
  explicit ShowCompletedHandler(platform::MessageDialog::Closed closed) : closed_(std::move(closed)) {}

  HRESULT Invoke(CommandOperation* operation, AsyncStatus status) override {
    return tessera::abi::guard([&] {
      platform::MessageDialog::Closed closed;
      {
        std::lock_guard lock(mutex_);
        // Taking the callback out under the lock lets just one Invoke have it, even if two arrive
        // together. It is called after the lock is released, so it can run arbitrary code without
        // holding the mutex.
        closed = std::exchange(closed_, nullptr);
      }
      if (!closed) return;  // a second Invoke is the host's mistake; the first one counted
      std::shared_ptr<platform::UiCommand> command;
      std::exception_ptr failure;
      try {
        command = commandOf(operation, status);
      } catch (...) {
        // The failure is handed to the callback instead of leaving Invoke, because the queue
        // learns of the end of a showing only through `closed`.
        failure = std::current_exception();
      }
      closed(std::move(command), failure);
    });
  }

 private:
  // The command of a finished showing; raises the showing's failure.
  static std::shared_ptr<platform::UiCommand> commandOf(CommandOperation* operation, AsyncStatus status) {
    if (!operation) throw platform::Error(platform::ErrorKind::NullPointer, "the dialog's operation is null");
    // Cancellation gets its own error here; a showing that ended in an error is raised by the
    // check of GetResults below.
    if (status == AsyncStatus::Canceled)
      throw platform::Error(platform::ErrorKind::Failure, E_ASYNC_CANCELLED, "the dialog's showing was cancelled");
    IUICommand* command = nullptr;
    tessera::abi::check(operation->GetResults(&command), "IMessageDialog.ShowAsync");
    // A dialog can end without a command, which counts as success and is passed on as null.
    if (!command) return nullptr;
    // GetResults hands over a reference that is already counted, so it is adopted; adding another
    // would leak the command.
    return std::make_shared<HostCommand>(ComPtr<IUICommand>::adopt(command));
  }

  std::mutex mutex_;
  platform::MessageDialog::Closed closed_;
};

// A dialog the host prepared, shown through its own ShowAsync.
class HostMessageDialog final : public platform::MessageDialog {
 public:
  explicit HostMessageDialog(ComPtr<IMessageDialog> dialog) : dialog_(std::move(dialog)) {}

  void showAsync(Closed closed) override {
    CommandOperation* raw = nullptr;
    tessera::abi::check(dialog_->ShowAsync(&raw), "IMessageDialog.ShowAsync");
    auto operation = ComPtr<CommandOperation>::adopt(raw);
    // A host can report success and still leave the pointer null, so this is tested separately
    // from the HRESULT.
    if (!operation) throw platform::Error(platform::ErrorKind::NullPointer, "IMessageDialog.ShowAsync gave no operation");
    // From here on the handler owns `closed`. The failures above are raised to the caller of
    // showAsync instead, without calling it.
    auto handler = ShowCompletedHandler::make(std::move(closed));
    tessera::abi::check(operation->put_Completed(handler.get()), "IAsyncOperation.put_Completed");
  }

 private:
  ComPtr<IMessageDialog> dialog_;
};

class MessageDialogExtensionsFactory final
    : public tessera::abi::ActivationFactory<MessageDialogExtensionsFactory, IMessageDialogExtensionsStatic> {
 public:
  static constexpr const char* kRuntimeClassName = kMessageDialogExtensionsClass.narrow;
  static constexpr const char* kNativeName = "tessera-native:MirelonJovex.MessageDialogExtensions.factory";

  HRESULT ShowAsyncQueue(IMessageDialog* dialog, CommandOperation** result) override {
    return tessera::abi::guardOut(result, [&] {
      // Created first because the completion callback and the returned pointer share it; the
      // callback's copy keeps it alive until the dialog has ended, even if the host lets go of its
      // own.
      auto operation = tessera::abi::AsyncOperation<IUICommand*>::make();
      std::shared_ptr<platform::MessageDialog> shown;
      // A null dialog is passed on as an empty pointer, leaving its handling to the queue.
      if (dialog) shown = std::make_shared<HostMessageDialog>(ComPtr<IMessageDialog>(dialog));
      MessageDialogExtensions::ShowAsyncQueue(
          platform::current()->appModel->mainViewDispatcher(), std::move(shown),
          [operation](std::shared_ptr<platform::UiCommand> command, std::exception_ptr failure) {
            if (failure) {
              try {
                // failWithCurrentException works on the exception being handled, so the stored one
                // has to be thrown again and caught first.
                std::rethrow_exception(failure);
              } catch (...) {
                operation->failWithCurrentException();
              }
              return;
            }
            // Recovers the wrapper made in commandOf. A null command makes the cast null too, and
            // the operation then completes with a null command rather than failing.
            auto* host = dynamic_cast<HostCommand*>(command.get());
            operation->complete(host ? host->command : ComPtr<IUICommand>());
          });
      return tessera::abi::toAbi<CommandOperation>(operation);
    });
  }
};

}  // namespace

// The factory's one reference goes to the caller, who has to release it.
IActivationFactory* makeMessageDialogExtensionsFactory() { return MessageDialogExtensionsFactory::make().detach(); }

}  // namespace MirelonJovex
