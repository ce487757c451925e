#include "vncserver/dsm/DSMPlugin.h"

#include <climits>
#include <cstring>

#include "vncserver/base/TraceMessage.h"

namespace fernhold {
namespace {

template <class Fn>
Fn Resolved(platform::Module& module, const char* name) {
  return reinterpret_cast<Fn>(module.Symbol(name));
}

}  // namespace

std::string DSMParameterText(const std::string& getParamsAnswer, const std::string& password,
                             const std::string& application) {
  if (getParamsAnswer == "VNCPasswordNeeded") return password + "," + application;
  return "NoPassword," + application;
}

TDSMPlugin::~TDSMPlugin() {
  std::lock_guard lock(mutex_);
  Release();
}

void TDSMPlugin::Release() {
  module_.reset();
  path_.clear();
  description_ = nullptr;
  startup_ = nullptr;
  shutdown_ = nullptr;
  setParams_ = nullptr;
  getParams_ = nullptr;
  transformBuffer_ = nullptr;
  restoreBuffer_ = nullptr;
  freeBuffer_ = nullptr;
  reset_ = nullptr;
}

bool TDSMPlugin::Resolve(std::unique_ptr<platform::Module> module, const std::string& fileName) {
  // In the order the exports are documented; the three never called may be missing.
  description_ = Resolved<DSMDescriptionFn>(*module, "Description");
  startup_ = Resolved<DSMStartupFn>(*module, "Startup");
  shutdown_ = Resolved<DSMShutdownFn>(*module, "Shutdown");
  setParams_ = Resolved<DSMSetParamsFn>(*module, "SetParams");
  getParams_ = Resolved<DSMGetParamsFn>(*module, "GetParams");
  transformBuffer_ = Resolved<DSMTransformBufferFn>(*module, "TransformBuffer");
  restoreBuffer_ = Resolved<DSMRestoreBufferFn>(*module, "RestoreBuffer");
  freeBuffer_ = Resolved<DSMFreeBufferFn>(*module, "FreeBuffer");
  reset_ = Resolved<DSMResetFn>(*module, "Reset");
  std::string missing;
  auto need = [&](const void* fn, const char* name) {
    if (fn == nullptr) missing += missing.empty() ? name : std::string(", ") + name;
  };
  need(reinterpret_cast<const void*>(startup_), "Startup");
  need(reinterpret_cast<const void*>(getParams_), "GetParams");
  need(reinterpret_cast<const void*>(setParams_), "SetParams");
  need(reinterpret_cast<const void*>(reset_), "Reset");
  need(reinterpret_cast<const void*>(transformBuffer_), "TransformBuffer");
  need(reinterpret_cast<const void*>(restoreBuffer_), "RestoreBuffer");
  if (!missing.empty()) {
    // Calling through a missing export would jump to address 0.
    error_ = "DSM plugin " + fileName + " refused: it lacks " + missing;
    Release();
    return false;
  }
  module_ = std::move(module);
  path_ = fileName;
  return true;
}

void TDSMPlugin::LoadPlugin(const std::string& fileName) {
  if (loader_ == nullptr || !loader_->Exists(fileName)) return;
  std::lock_guard lock(mutex_);
  Release();
  std::string error;
  auto module = loader_->Load(fileName, error);
  if (!module) {
    error_ = "DSM plugin " + fileName + " cannot be loaded: " + error;
    return;
  }
  error_.clear();
  if (!Resolve(std::move(module), fileName)) {
    loaded_ = false;
    return;
  }
  loaded_ = true;
}

std::unique_ptr<TDSMPlugin> TDSMPlugin::LoadPrivateInstance(platform::ModuleLoader& loader,
                                                            const std::string& fileName,
                                                            std::string& error) {
  auto module = loader.LoadPrivateInstance(fileName, error);
  if (!module) return nullptr;
  auto plugin = std::make_unique<TDSMPlugin>(&loader);
  std::lock_guard lock(plugin->mutex_);
  if (!plugin->Resolve(std::move(module), fileName)) {
    error = plugin->error_;
    return nullptr;
  }
  plugin->loaded_ = true;
  return plugin;
}

int TDSMPlugin::Configure(const std::string& password, const std::string& application) {
  if (!Loaded()) return 0;
  Startup();
  return SetParams(DSMParameterText(GetParams(), password, application));
}

platform::Module* TDSMPlugin::LibraryHandle() const {
  std::lock_guard lock(mutex_);
  return module_.get();
}

std::string TDSMPlugin::LoadedPath() const {
  std::lock_guard lock(mutex_);
  return path_;
}

std::string TDSMPlugin::LastError() const {
  std::lock_guard lock(mutex_);
  return error_;
}

void TDSMPlugin::Startup() {
  std::lock_guard lock(mutex_);
  if (Loaded() && startup_) startup_();
}

std::string TDSMPlugin::GetParams() {
  std::lock_guard lock(mutex_);
  if (!Loaded() || !getParams_) return {};
  const char* text = getParams_();
  return text ? text : "";
}

int TDSMPlugin::SetParams(const std::string& params) {
  std::lock_guard lock(mutex_);
  if (!Loaded() || !setParams_) return 0;
  std::vector<char> text(params.begin(), params.end());
  text.push_back('\0');
  return setParams_(nullptr, text.data());
}

void TDSMPlugin::Reset() {
  std::lock_guard lock(mutex_);
  if (Loaded() && reset_) reset_();
}

bool TDSMPlugin::RestoreLength(size_t n, size_t& wireLength) {
  if (n > INT_MAX) return false;
  std::lock_guard lock(mutex_);
  if (!Loaded() || !restoreBuffer_) return false;
  int k = 0;
  if (restoreBuffer_(nullptr, static_cast<int>(n), &k) == nullptr || k < 0) return false;
  wireLength = static_cast<size_t>(k);
  return true;
}

bool TDSMPlugin::Restore(std::span<const uint8_t> wire, uint8_t* plain, size_t n) {
  if (n > INT_MAX || wire.size() > INT_MAX) return false;
  std::lock_guard lock(mutex_);
  if (!Loaded() || !restoreBuffer_) return false;
  // The plugin's input buffer is asked for again here: another thread's call may have replaced
  // the one handed out before the wire bytes were read.
  int k = 0;
  uint8_t* input = restoreBuffer_(nullptr, static_cast<int>(n), &k);
  if (input == nullptr || k < 0 || static_cast<size_t>(k) != wire.size()) return false;
  if (!wire.empty()) std::memcpy(input, wire.data(), wire.size());
  // A destination is always given: null asks for the input buffer instead.
  int m = -1;
  uint8_t scratch = 0;
  if (restoreBuffer_(n > 0 ? plain : &scratch, static_cast<int>(wire.size()), &m) == nullptr) {
    return false;
  }
  return m >= 0 && static_cast<size_t>(m) == n;
}

bool TDSMPlugin::Transform(std::span<const uint8_t> plain, std::vector<uint8_t>& wire) {
  if (plain.size() > INT_MAX) return false;
  std::lock_guard lock(mutex_);
  if (!Loaded() || !transformBuffer_) return false;
  int k = 0;
  uint8_t none = 0;
  // The plugin does not write to its input; the cast only meets the exported signature.
  uint8_t* data = plain.empty() ? &none : const_cast<uint8_t*>(plain.data());
  const uint8_t* out = transformBuffer_(data, static_cast<int>(plain.size()), &k);
  if (out == nullptr || k < 0 || (!plain.empty() && k == 0)) return false;
  const size_t at = wire.size();
  wire.resize(at + static_cast<size_t>(k));
  if (k > 0) std::memcpy(wire.data() + at, out, static_cast<size_t>(k));
  return true;
}

}  // namespace fernhold
