#pragma once
// Libraries loaded at run time (stream plugins): the backend opens them and finds their
// exports by name; the core names no loader of its own.
#include <memory>
#include <string>

namespace fernhold::platform {

// One loaded library; unloaded when destroyed. Thread-safe.
class Module {
 public:
  virtual ~Module() = default;
  // The address of the export called name, or null when the library has none.
  virtual void* Symbol(const std::string& name) = 0;
};

class ModuleLoader {
 public:
  virtual ~ModuleLoader() = default;
  // Whether a file of that name exists (a relative name from the current folder).
  virtual bool Exists(const std::string& path) = 0;
  // Loads the library; null with error set when it cannot be loaded. Loading one file twice
  // may give the same instance, whose global state both users then share.
  virtual std::unique_ptr<Module> Load(const std::string& path, std::string& error) = 0;
  // Loads an instance of the library that shares no state with any other load of it (its own
  // globals), such as one per session. Null with error set on failure.
  virtual std::unique_ptr<Module> LoadPrivateInstance(const std::string& path,
                                                      std::string& error) = 0;
};

}  // namespace fernhold::platform
