// tessera: the platform utilities' runtime classes (namespace MirelonJovex), as a host game calls
// them.
//
// Every operation returns an HRESULT; results come back through the last (out) parameter, which is
// left untouched when the call fails. Strings the library returns are the caller's to delete.
#pragma once

#include "tessera/abi.h"
#include "tessera/async.h"

namespace MirelonJovex {

// ---- MessageDialogExtensions ------------------------------------------------------------------
//
// "MirelonJovex.MessageDialogExtensions" is statics only: query its factory for
// IMessageDialogExtensionsStatic. The host prepares each dialog (text, title, commands) as an object
// implementing IMessageDialog, and the library shows the dialogs handed to ShowAsyncQueue one at a
// time, in the order of the calls.

// A command of a dialog, as the host made it. The library hands it back unchanged.
struct IUICommand : IInspectable {
  TESSERA_IID("MirelonJovex.IUICommand");
  virtual HRESULT get_Label(HSTRING* result) = 0;  // slot 6
};

// A dialog the host prepared. The library calls ShowAsync on the UI thread, once per dialog, and
// releases the dialog when it has closed.
struct IMessageDialog : IInspectable {
  TESSERA_IID("MirelonJovex.IMessageDialog");
  // Shows the dialog and hands back at once an operation that completes with the command that
  // closed it (null: closed without a command), or fails when the showing failed.
  virtual HRESULT ShowAsync(IAsyncOperation<IUICommand*>** operation) = 0;  // slot 6
};

struct IMessageDialogExtensionsStatic : IInspectable {
  TESSERA_IID("MirelonJovex.IMessageDialogExtensionsStatic");
  // Hands back an operation that completes with the command of `dialog` once every dialog queued
  // before it has closed and it has been shown and closed. The operation fails (the call itself
  // succeeds) with E_ILLEGAL_METHOD_CALL off the UI thread, E_POINTER for a null dialog, or the
  // dialog's own failure; a failed dialog releases the queue for the next one.
  virtual HRESULT ShowAsyncQueue(IMessageDialog* dialog, IAsyncOperation<IUICommand*>** result) = 0;  // slot 6
};

// The class interface; it has no operations.
struct IMessageDialogExtensionsClass : IInspectable {
  TESSERA_IID("MirelonJovex.IMessageDialogExtensionsClass");
};

// ---- Facebook and Twitter ---------------------------------------------------------------------
//
// "MirelonJovex.Facebook" and "MirelonJovex.Twitter" are parameterless: activate them and query
// the instance for IFacebookClass or ITwitterClass. Neither calls the host back: each action ends
// by adding an event code to the instance's queue, which PopTask reads. Facebook: 1 logged in,
// 2 log-in failed. Twitter: 1 failed, 2 followed.

struct IFacebookClass : IInspectable {
  TESSERA_IID("MirelonJovex.IFacebookClass");
  // The logged-in player's user id; empty text when there is none.
  virtual HRESULT Getid(HSTRING* result) = 0;     // slot 6
  // Asks the session at each call.
  virtual HRESULT IsLoggedIn(bool* result) = 0;   // slot 7
  // Returns at once; the end adds 1 (logged in) or 2 (failed).
  virtual HRESULT LogIn() = 0;                    // slot 8
  // Returns at once; once logged out, Getid is empty. Adds no event.
  virtual HRESULT LogOut() = 0;                   // slot 9
  // The oldest pending event, which leaves the queue; -1 when none is pending.
  virtual HRESULT PopTask(int32_t* result) = 0;   // slot 10
};

struct ITwitterClass : IInspectable {
  TESSERA_IID("MirelonJovex.ITwitterClass");
  // Signs the player in (saved credentials first) and follows the maker's account. Returns at
  // once; the end adds 2 (followed) or 1 (failed).
  virtual HRESULT FollowKarvelind() = 0;          // slot 6
  // As IFacebookClass::PopTask.
  virtual HRESULT PopTask(int32_t* result) = 0;   // slot 7
};

}  // namespace MirelonJovex
