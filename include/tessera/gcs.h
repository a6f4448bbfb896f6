// tessera: the network and device services' runtime classes (namespace GCS), as a host game calls
// them.
//
// Activate "GCS.UtilsJovex" with IActivationFactory::ActivateInstance and query the instance for
// IUtilsJovexClass; query its factory for IUtilsJovexStatic. Activate "GCS.DownloaderJovex",
// "GCS.RequestJovex", "GCS.PingHostsJovex", "GCS.AsyncHashJovex" and "GCS.TaskJovex" the same way
// for their class interfaces. Every operation returns an HRESULT; results come back through the last (out)
// parameter, which is left untouched when the call fails. Where an operation takes one of these
// objects, it must be one this library made (E_INVALIDARG otherwise).
//
// Delegates are objects the host implements (IUnknown, then Invoke at slot 3). The library keeps a
// reference (AddRef) to each one it stores and may invoke it on any thread; a failure HRESULT from
// Invoke is taken as the delegate's failure. HSTRING arguments of Invoke belong to the library and
// are valid during the call only (WindowsDuplicateString to keep one).
#pragma once

#include "tessera/abi.h"

namespace GCS {

// Codes of DownloaderJovexOnFail.
enum class DownloaderErrorCode : int32_t {
  NotEnoughSpace = 0,
  NoInternetConnection = 1,
  Timeout = 2,
  CannotConnect = 3,
  UnresolvedHost = 4,
  Unknown = 5,
};

struct UtilsJovexNetworkStatusChanged : IUnknown {
  TESSERA_IID("GCS.UtilsJovexNetworkStatusChanged");
  virtual HRESULT Invoke(bool connected) = 0;  // slot 3
};

struct DownloaderJovexOnFail : IUnknown {
  TESSERA_IID("GCS.DownloaderJovexOnFail");
  // `error` is a DownloaderErrorCode.
  virtual HRESULT Invoke(int32_t id, int32_t error) = 0;  // slot 3
};

struct DownloaderJovexOnProgress : IUnknown {
  TESSERA_IID("GCS.DownloaderJovexOnProgress");
  virtual HRESULT Invoke(int32_t id, uint64_t current, uint64_t total) = 0;  // slot 3
};

struct DownloaderJovexOnFinish : IUnknown {
  TESSERA_IID("GCS.DownloaderJovexOnFinish");
  virtual HRESULT Invoke(int32_t id) = 0;  // slot 3
};

struct TaskJovexTaskEnd : IUnknown {
  TESSERA_IID("GCS.TaskJovexTaskEnd");
  virtual HRESULT Invoke() = 0;  // slot 3
};

// Codes of RequestJovexOnFail other than an HTTP status: the status of an answer outside 200-299
// is passed as it is, unless the device counts as offline.
enum class RequestErrorCode : int32_t {
  Other = 0,                  // a malformed url, no url or data, an answer without "Content-Hash", ...
  NoInternetConnection = 600, // UtilsJovex's connectedToInternet was false; replaces every other code
  CannotConnect = 601,
  UnresolvedHost = 602,
  Timeout = 603,
};

struct RequestJovexOnSuccess : IUnknown {
  TESSERA_IID("GCS.RequestJovexOnSuccess");
  // The answer's body and its first "Content-Hash" value, unchecked.
  virtual HRESULT Invoke(HSTRING data, HSTRING hash) = 0;  // slot 3
};

struct RequestJovexOnFail : IUnknown {
  TESSERA_IID("GCS.RequestJovexOnFail");
  // `code` is an HTTP status or a RequestErrorCode.
  virtual HRESULT Invoke(HSTRING message, int32_t code) = 0;  // slot 3
};

struct PingHostsJovexOnFinish : IUnknown {
  TESSERA_IID("GCS.PingHostsJovexOnFinish");
  virtual HRESULT Invoke(bool connected) = 0;  // slot 3
};

struct AsyncHashJovexFinish : IUnknown {
  TESSERA_IID("GCS.AsyncHashJovexFinish");
  // The file's MD5 as 32 lowercase hexadecimal digits; empty for a missing or unreadable file.
  virtual HRESULT Invoke(HSTRING hash) = 0;  // slot 3
};

// One signed POST, sent by IUtilsJovexClass::PostRequest: the host sets every property first and
// leaves them until a delegate was called.
struct IRequestJovexClass : IInspectable {
  TESSERA_IID("GCS.IRequestJovexClass");
  virtual HRESULT get_data(HSTRING* result) = 0;                                // slot 6
  virtual HRESULT get_hash(HSTRING* result) = 0;                                // slot 7
  virtual HRESULT get_onFailDelegate(RequestJovexOnFail** result) = 0;          // slot 8
  virtual HRESULT get_onSuccessDelegate(RequestJovexOnSuccess** result) = 0;    // slot 9
  virtual HRESULT get_url(HSTRING* result) = 0;                                 // slot 10
  // Sent as UTF-8 with "Content-Type: application/json".
  virtual HRESULT put_data(HSTRING value) = 0;                                  // slot 11
  // Sent unchanged as the "Content-Hash" header.
  virtual HRESULT put_hash(HSTRING value) = 0;                                  // slot 12
  virtual HRESULT put_onFailDelegate(RequestJovexOnFail* value) = 0;            // slot 13
  virtual HRESULT put_onSuccessDelegate(RequestJovexOnSuccess* value) = 0;      // slot 14
  // An absolute http or https address.
  virtual HRESULT put_url(HSTRING value) = 0;                                   // slot 15
};

struct IPingHostsJovexClass : IInspectable {
  TESSERA_IID("GCS.IPingHostsJovexClass");
  // Appends an address, unchecked; entries are never removed.
  virtual HRESULT AddHost(HSTRING _host) = 0;                                   // slot 6
  // HEADs the addresses (as they were at the call) one after the other and raises onFinish with
  // true at the first 2xx answer, or with false after the last one (before Check returns for an
  // empty list).
  virtual HRESULT Check() = 0;                                                  // slot 7
  virtual HRESULT get_onFinish(PingHostsJovexOnFinish** result) = 0;            // slot 8
  virtual HRESULT put_onFinish(PingHostsJovexOnFinish* value) = 0;              // slot 9
};

// A file to hash with IUtilsJovexClass::GetFileHashAsync.
struct IAsyncHashJovexClass : IInspectable {
  TESSERA_IID("GCS.IAsyncHashJovexClass");
  virtual HRESULT get_onFinish(AsyncHashJovexFinish** result) = 0;              // slot 6
  virtual HRESULT get_path(HSTRING* result) = 0;                                // slot 7
  virtual HRESULT put_onFinish(AsyncHashJovexFinish* value) = 0;                // slot 8
  // Relative to the local folder; "/" and "\" both separate folders.
  virtual HRESULT put_path(HSTRING value) = 0;                                  // slot 9
};

struct IUtilsJovexClass : IInspectable {
  TESSERA_IID("GCS.IUtilsJovexClass");
  virtual HRESULT get_onNetworkStatusChange(UtilsJovexNetworkStatusChanged** result) = 0;  // slot 6
  // The package version's build number.
  virtual HRESULT GetBuild(int32_t* result) = 0;                                           // slot 7
  // SHA-1 of the UTF-8 text, 40 lowercase hexadecimal digits (a null text hashes as empty).
  virtual HRESULT GetDataHash(HSTRING data, HSTRING* result) = 0;                          // slot 8
  virtual HRESULT GetDeviceIdentifier(HSTRING* result) = 0;                                // slot 9
  // Upper case ("EN").
  virtual HRESULT GetDeviceLanguage(HSTRING* result) = 0;                                  // slot 10
  virtual HRESULT GetDeviceModel(HSTRING* result) = 0;                                     // slot 11
  // Upper case ("US").
  virtual HRESULT GetDeviceRegion(HSTRING* result) = 0;                                    // slot 12
  // Takes the object's onFinish and path at the call and raises that delegate with the hash later,
  // on a worker thread.
  virtual HRESULT GetFileHashAsync(IAsyncHashJovexClass* asyncCheck) = 0;                  // slot 13
  // MD5 of a file under the local folder, 32 lowercase hexadecimal digits; empty when it is
  // missing or unreadable.
  virtual HRESULT GetFileHash(HSTRING path, HSTRING* result) = 0;                          // slot 14
  virtual HRESULT GetFreeSpaceOnDevice(uint64_t* result) = 0;                              // slot 15
  // Four decimal fields, "6.1.0.18".
  virtual HRESULT GetOSVersion(HSTRING* result) = 0;                                       // slot 16
  // The local folder's path followed by one "/" (Linux's separator; a Windows build gives "\").
  virtual HRESULT GetPathToRootFolder(HSTRING* result) = 0;                                // slot 17
  // Milliseconds since the system started.
  virtual HRESULT GetUpTime(uint64_t* result) = 0;                                         // slot 18
  // The package version as "Major.Minor".
  virtual HRESULT GetVersion(HSTRING* result) = 0;                                         // slot 19
  // Opens the log channel and evaluates the network status, raising onNetworkStatusChange on
  // this thread when it is set.
  virtual HRESULT Init() = 0;                                                              // slot 20
  // The text SaveCache stored under `key`; empty when there is none.
  virtual HRESULT LoadCache(HSTRING key, HSTRING* result) = 0;                             // slot 21
  // Sends the request and reports through its delegates; never fails as a call once `request` is
  // one of ours. A failure that needs no waiting (an unusable url) is reported before it returns.
  virtual HRESULT PostRequest(IRequestJovexClass* request) = 0;                            // slot 22
  // Kept for the life of the process: raised on every later network status change.
  virtual HRESULT put_onNetworkStatusChange(UtilsJovexNetworkStatusChanged* value) = 0;    // slot 23
  // Keeps `value` in local settings in chunks under "<key>~chunks" and "<key>~<index>"; a null key
  // or value stores nothing.
  virtual HRESULT SaveCache(HSTRING key, HSTRING value) = 0;                               // slot 24
};

struct IUtilsJovexStatic : IInspectable {
  TESSERA_IID("GCS.IUtilsJovexStatic");
  // True until the first evaluation (the first Init or network change).
  virtual HRESULT get_connectedToInternet(bool* result) = 0;  // slot 6
  // Written to the log once an Init has run; dropped before.
  virtual HRESULT LogError(HSTRING _message) = 0;             // slot 7
  virtual HRESULT put_connectedToInternet(bool value) = 0;    // slot 8
};

struct IDownloaderJovexClass : IInspectable {
  TESSERA_IID("GCS.IDownloaderJovexClass");
  // Stored and returned; no effect on a download.
  virtual HRESULT get_fileSize(int32_t* result) = 0;                           // slot 6
  virtual HRESULT get_onFail(DownloaderJovexOnFail** result) = 0;              // slot 7
  virtual HRESULT get_onFinish(DownloaderJovexOnFinish** result) = 0;          // slot 8
  virtual HRESULT get_onProgress(DownloaderJovexOnProgress** result) = 0;      // slot 9
  virtual HRESULT get_path(HSTRING* result) = 0;                               // slot 10
  virtual HRESULT get_player(HSTRING* result) = 0;                             // slot 11
  virtual HRESULT get_url(HSTRING* result) = 0;                                // slot 12
  virtual HRESULT put_fileSize(int32_t value) = 0;                             // slot 13
  virtual HRESULT put_onFail(DownloaderJovexOnFail* value) = 0;                // slot 14
  virtual HRESULT put_onFinish(DownloaderJovexOnFinish* value) = 0;            // slot 15
  virtual HRESULT put_onProgress(DownloaderJovexOnProgress* value) = 0;        // slot 16
  // Only the last component is used: every download lands in the local folder's "DLC".
  virtual HRESULT put_path(HSTRING value) = 0;                                 // slot 17
  // Sent as the "Player" header of the size request.
  virtual HRESULT put_player(HSTRING value) = 0;                               // slot 18
  virtual HRESULT put_url(HSTRING value) = 0;                                  // slot 19
  // Starts a download and returns its id (unique in the process, from 1). Fails as a call, with no
  // id taken, when no path is set. A failure that needs no waiting (an unusable url) reaches
  // onFail before Start returns.
  virtual HRESULT Start(int32_t* result) = 0;                                  // slot 20
};

// A timed background task under an extended-execution session (for saving data). No call reports a
// failure: failures of a task go to the log.
struct ITaskJovexClass : IInspectable {
  TESSERA_IID("GCS.ITaskJovexClass");
  // Keeps every later Start of this instance from running, for good; a running task goes on.
  virtual HRESULT Cancel() = 0;                                // slot 6
  virtual HRESULT get_onEnd(TaskJovexTaskEnd** result) = 0;    // slot 7
  // Read when a task ends; invoked through the UI dispatcher at high priority. On Linux the host
  // runs no loop the library could post to, so that is the library's own dispatcher thread: one
  // thread, the same for every task, never the host's (and ShowAsyncQueue refuses it).
  virtual HRESULT put_onEnd(TaskJovexTaskEnd* value) = 0;      // slot 8
  // Returns at once. When the platform allows the extension, onEnd comes `timeout` milliseconds
  // later (-1: never) and the session is closed; when it refuses, onEnd comes at once.
  virtual HRESULT Start(int32_t timeout) = 0;                  // slot 9
};

}  // namespace GCS
