// tessera: the platform utilities' runtime classes (namespace MirelonJovex), as a host game calls
// them.
//
// Every operation returns an HRESULT; results come back through the last (out) parameter, which is
// left untouched when the call fails. Strings the library returns are the caller's to delete.
// Callback interfaces are objects the host implements; the library keeps a reference (AddRef) to
// each one it is given, for as long as the instance that got it lives, and may call it on any
// thread.
#pragma once

#include "tessera/abi.h"
#include "tessera/async.h"

namespace MirelonJovex {

// ---- Utils ----------------------------------------------------------------------------------
//
// Activate "MirelonJovex.Utils" with IActivationFactory::ActivateInstance and query the instance
// for IUtilsClass; query its factory for IUtilsStatic.

struct IUtilsClass : IInspectable {
  TESSERA_IID("MirelonJovex.IUtilsClass");
  // Removes the local setting `key` when it exists.
  virtual HRESULT DeleteFromCache(HSTRING key) = 0;  // slot 6
  // Asks for extended execution and returns at once.
  virtual HRESULT ExtendExecutionTime() = 0;  // slot 7
  // The current region's ISO 3166 two-letter code.
  virtual HRESULT GetDeviceRegionCountry(HSTRING* result) = 0;  // slot 8
  // The text form of the local setting `key` (a number as its decimal text); "" when absent.
  virtual HRESULT GetFromCache(HSTRING key, HSTRING* result) = 0;  // slot 9
  // Schedules a two-line toast `delayInSeconds` from now. A delay the platform refuses (0 or less,
  // not a number, too large) schedules nothing; the call succeeds all the same. On Linux the toast
  // is kept in the local settings and fires through notify-send although the game has quit (a
  // `systemd-run --user` timer, else the helper tessera-toast of <prefix>/libexec/tessera); it
  // does not survive a reboot, nor a log-out that ends the user's processes. A toast neither
  // takes is only logged.
  virtual HRESULT RegisterNotification(HSTRING title, HSTRING message, double delayInSeconds) = 0;  // slot 10
  // Removes every toast of the application that is scheduled and not yet delivered, those of
  // earlier runs of the game included.
  virtual HRESULT RemoveAllNotifications() = 0;  // slot 11
  // Stores `value` as the local setting `key` (a null value removes it).
  virtual HRESULT SaveToCache(HSTRING key, HSTRING value) = 0;  // slot 12
  // Form-encodes the UTF-8 bytes of `strToEncode` (letters and digits kept), spaces staying spaces.
  virtual HRESULT UrlEncodeForEmail(HSTRING strToEncode, HSTRING* result) = 0;  // slot 13
};

struct IUtilsStatic : IInspectable {
  TESSERA_IID("MirelonJovex.IUtilsStatic");
  // A new random GUID: 36 characters, lowercase, no braces.
  virtual HRESULT CreateGuid(HSTRING* result) = 0;  // slot 6
  // The local folder's full path, without a separator at the end.
  virtual HRESULT GetAppDataFolderPath(HSTRING* result) = 0;  // slot 7
  // Later launches open in full screen, where the platform offers it. On Linux the library has no
  // window to reach: both window settings go to window_settings.json in the local folder, for the
  // host to apply when it creates its window, e.g.
  //   {"PreferredLaunchWindowingMode": 2, "PreferredMinSize": {"Width": 800.0, "Height": 600.0}}
  // (2: full screen; a member appears once it was set, and the last value wins). The file is
  // replaced whole, never left half written.
  virtual HRESULT SetLaunchInFullscreen() = 0;  // slot 8
  // The window's preferred minimum size, where the platform offers it (on Linux: above).
  virtual HRESULT SetWindowMinSize(int32_t width, int32_t height) = 0;  // slot 9
  // Opens the user's mail application with an e-mail to the newsletter and returns at once.
  virtual HRESULT Subscribe(HSTRING msgBody, HSTRING msgTitle) = 0;  // slot 10
};

// ---- CheckForUpdate -------------------------------------------------------------------------
//
// Get the factory of "MirelonJovex.CheckForUpdate", query it for ICheckForUpdateFactory and create
// an instance with CreateInstance; each instance checks once.

// Implemented by the host.
struct ICheckForUpdate : IInspectable {
  TESSERA_IID("MirelonJovex.ICheckForUpdate");
  // The one answer of a check whose store page arrived; not called when the download failed.
  virtual HRESULT OnUpdateChecked(bool updateAvailable) = 0;  // slot 6
};

struct ICheckForUpdateClass : IInspectable {
  TESSERA_IID("MirelonJovex.ICheckForUpdateClass");
  // Starts the instance's one check and returns at once; later calls do nothing.
  virtual HRESULT CheckVersions() = 0;  // slot 6
  // Whether the version that the store page text `html` shows is newer than the installed one;
  // false when it shows no readable version.
  virtual HRESULT DownloadStringCompletedEventHandler(HSTRING html, bool* result) = 0;  // slot 7
  // The installed package version, Major.Minor.Build.Revision.
  virtual HRESULT GetVersion(HSTRING* result) = 0;  // slot 8
};

struct ICheckForUpdateFactory : IInspectable {
  TESSERA_IID("MirelonJovex.ICheckForUpdateFactory");
  // `iCheckForUpdate` may be null: the check then downloads the page and calls nothing.
  virtual HRESULT CreateInstance(ICheckForUpdate* iCheckForUpdate, ICheckForUpdateClass** result) = 0;  // slot 6
};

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
}  // namespace MirelonJovex

namespace tessera {
// The command that closed a message dialog; a new reference the caller releases, or null for a
// dialog closed without one.
template <>
struct AsyncResultName<MirelonJovex::IUICommand*> {
  static constexpr const char* operation = "Windows.Foundation.IAsyncOperation`1<MirelonJovex.IUICommand>";
  static constexpr const char* handler = "Windows.Foundation.AsyncOperationCompletedHandler`1<MirelonJovex.IUICommand>";
};
}  // namespace tessera

namespace MirelonJovex {

// A dialog the host prepared. The library calls ShowAsync once per dialog and releases the dialog
// when it has closed. The UI thread is the host's thread that first asked the library for a class
// (DllGetActivationFactory). A dialog queued while none is open is shown at once, inside
// ShowAsyncQueue on that thread; a dialog that waited is shown on the thread on which the host
// completed the previous dialog's operation when that is the UI thread, and otherwise on the
// library's dispatcher thread (the one that runs TaskJovex's onEnd).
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
  // succeeds) with E_ILLEGAL_METHOD_CALL off the UI thread (any other thread of the host's and
  // every thread of the library's), E_POINTER for a null dialog, or the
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

// --- WindowsStoreSystemInfo ----------------------------------------------------------------------
// A static class: ask DllGetActivationFactory for "MirelonJovex.WindowsStoreSystemInfo" and query
// the factory for IWindowsStoreSystemInfoStatic; ActivateInstance is refused.

// The native machine's processor architecture; crosses as a 32-bit integer.
enum class ProcessorArchitecture : int32_t {
  INTEL = 0,
  MIPS = 1,
  ALPHA = 2,
  PPC = 3,
  SHX = 4,
  ARM = 5,
  IA64 = 6,
  ALPHA64 = 7,
  MSIL = 8,
  AMD64 = 9,
  IA32_ON_WIN64 = 10,
  UNKNOWN = -1,
};

// The class interface of WindowsStoreSystemInfo; it has no operations.
struct IWindowsStoreSystemInfoClass : IInspectable {
  TESSERA_IID("MirelonJovex.IWindowsStoreSystemInfoClass");
};

struct IWindowsStoreSystemInfoStatic : IInspectable {
  TESSERA_IID("MirelonJovex.IWindowsStoreSystemInfoStatic");
  // The display category of the computer; completes with null when the platform knows none.
  virtual HRESULT GetDeviceCategoryAsync(IAsyncOperation<HSTRING>** result) = 0;      // slot 6
  // "<manufacturer> <model> <category>"; empty until RunStringInitializer has made it available.
  virtual HRESULT GetDeviceInfoString(HSTRING* result) = 0;                           // slot 7
  virtual HRESULT GetDeviceManufacturerAsync(IAsyncOperation<HSTRING>** result) = 0;  // slot 8
  virtual HRESULT GetDeviceModelAsync(IAsyncOperation<HSTRING>** result) = 0;         // slot 9
  // The user agent without brackets; empty until RunStringInitializer has made it available.
  virtual HRESULT GetOSInfoString(HSTRING* result) = 0;                               // slot 10
  virtual HRESULT GetProcessorArchitecture(ProcessorArchitecture* result) = 0;        // slot 11
  // "(Windows NT <version>; <architecture>)"; completes with empty text on any failure.
  virtual HRESULT GetSystemUserAgentAsync(IAsyncOperation<HSTRING>** result) = 0;     // slot 12
  // Major and minor version, such as "10.0"; empty text when the computer has no qualifying
  // driver.
  virtual HRESULT GetWindowsVersionAsync(IAsyncOperation<HSTRING>** result) = 0;      // slot 13
  // Loads the two strings from local settings when they belong to the installed package version,
  // else starts computing them in the background and returns at once.
  virtual HRESULT RunStringInitializer() = 0;                                         // slot 14
};

// --- end of WindowsStoreSystemInfo ---------------------------------------------------------------

}  // namespace MirelonJovex
