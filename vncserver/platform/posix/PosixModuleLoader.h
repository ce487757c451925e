#pragma once
// Libraries through dlopen and dlsym. A private instance is a copy of the file in a private
// temporary folder, loaded and then unlinked: the dynamic loader keeps one instance per file, so
// a copy is the only way to a second set of the library's globals (dlmopen's namespaces are few
// and sanitizer runtimes do not follow them).
#include "vncserver/platform/ModuleLoader.h"

namespace fernhold::platform {

class PosixModuleLoader final : public ModuleLoader {
 public:
  bool Exists(const std::string& path) override;
  std::unique_ptr<Module> Load(const std::string& path, std::string& error) override;
  std::unique_ptr<Module> LoadPrivateInstance(const std::string& path,
                                              std::string& error) override;
};

}  // namespace fernhold::platform
