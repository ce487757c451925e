#pragma once
// Libraries through LoadLibraryA and GetProcAddress. The loader keeps one instance per file,
// so a private instance is a copy under a name of its own in the user's temporary folder,
// deleted once the copy is unloaded (a mapped image cannot be deleted before).
#include "vncserver/platform/ModuleLoader.h"

namespace fernhold::platform {

class Win32ModuleLoader final : public ModuleLoader {
 public:
  bool Exists(const std::string& path) override;
  std::unique_ptr<Module> Load(const std::string& path, std::string& error) override;
  std::unique_ptr<Module> LoadPrivateInstance(const std::string& path,
                                              std::string& error) override;
};

}  // namespace fernhold::platform
