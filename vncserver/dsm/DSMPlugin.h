#pragma once
// A stream plugin library: loading it, configuring it, and its transformations. The component
// keeps one for its life (configured once); every session that uses the plugin gets an
// instance of its own, so no state is shared between viewers.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "vncserver/dsm/DSMPluginApi.h"
#include "vncserver/platform/ModuleLoader.h"

namespace fernhold {

inline constexpr char kDSMNotConfigured[] = "DSM Plugin can not be configured";
inline constexpr char kDSMRestoreError[] = "DSM Plugin RestoreBuffer error";
inline constexpr char kDSMRestoreStep2Error[] = "DSM Plugin Restorebuffer step 2 Error";
inline constexpr char kDSMTransformError[] = "Error DSM TransformBuffer";

// The parameter text SetParams receives: the password when GetParams asks for it.
std::string DSMParameterText(const std::string& getParamsAnswer, const std::string& password,
                             const std::string& application = "server-app");

// Every call into the library is made under one lock of the instance, and what a call returns
// is copied out before the lock goes, so several threads may use one instance. No call waits
// on anything but the library.
class TDSMPlugin {
 public:
  explicit TDSMPlugin(platform::ModuleLoader* loader) : loader_(loader) {}
  ~TDSMPlugin();
  TDSMPlugin(const TDSMPlugin&) = delete;
  TDSMPlugin& operator=(const TDSMPlugin&) = delete;

  // Loads and resolves fileName. A missing file changes nothing; a library that cannot be
  // loaded leaves LibraryHandle empty and Loaded as it was; one without an export the server
  // calls is refused (LibraryHandle empty, Loaded false). LastError says why in both cases.
  void LoadPlugin(const std::string& fileName);
  // An instance of fileName that shares nothing with any other (a session's). Null with
  // error set when it cannot be loaded or lacks an export.
  static std::unique_ptr<TDSMPlugin> LoadPrivateInstance(platform::ModuleLoader& loader,
                                                         const std::string& fileName,
                                                         std::string& error);

  // Startup, GetParams and SetParams with the parameter text for password; SetParams' result
  // (0 when nothing is loaded). application names this side ("server-app").
  int Configure(const std::string& password, const std::string& application = "server-app");

  bool Loaded() const { return loaded_.load(); }
  void SetLoaded(bool loaded) { loaded_ = loaded; }
  platform::Module* LibraryHandle() const;
  // The file the held library was loaded from; empty when none is held.
  std::string LoadedPath() const;
  std::string LastError() const;

  // Wrappers: nothing happens (0, empty) unless Loaded.
  void Startup();
  std::string GetParams();
  int SetParams(const std::string& params);
  void Reset();

  // The read contract, split so that no lock is held while the wire bytes are read: how many
  // wire bytes stand for n plain bytes (false: the plugin failed), then the restoring of those
  // wire bytes into n plain bytes (false: it failed or gave another count).
  bool RestoreLength(size_t n, size_t& wireLength);
  bool Restore(std::span<const uint8_t> wire, uint8_t* plain, size_t n);
  // The write contract: the wire bytes for plain, appended to wire; false when the plugin
  // fails (or gives no bytes for a non-empty buffer).
  bool Transform(std::span<const uint8_t> plain, std::vector<uint8_t>& wire);

 private:
  void Release();  // lock held
  bool Resolve(std::unique_ptr<platform::Module> module, const std::string& fileName);

  platform::ModuleLoader* loader_;
  mutable std::mutex mutex_;
  std::unique_ptr<platform::Module> module_;
  std::string path_;
  std::string error_;
  std::atomic<bool> loaded_{false};
  DSMDescriptionFn description_ = nullptr;
  DSMStartupFn startup_ = nullptr;
  DSMShutdownFn shutdown_ = nullptr;
  DSMSetParamsFn setParams_ = nullptr;
  DSMGetParamsFn getParams_ = nullptr;
  DSMTransformBufferFn transformBuffer_ = nullptr;
  DSMRestoreBufferFn restoreBuffer_ = nullptr;
  DSMFreeBufferFn freeBuffer_ = nullptr;
  DSMResetFn reset_ = nullptr;
};

}  // namespace fernhold
