#include "vncserver/platform/win32/Win32ModuleLoader.h"

#include <windows.h>

#include "vncserver/platform/win32/Win32Errors.h"

namespace fernhold::platform {
namespace {

class Win32Module final : public Module {
 public:
  // copy: a private copy to delete once unloaded; empty for the file itself.
  Win32Module(HMODULE handle, std::string copy) : handle_(handle), copy_(std::move(copy)) {}
  ~Win32Module() override {
    FreeLibrary(handle_);
    if (!copy_.empty()) DeleteFileA(copy_.c_str());
  }
  void* Symbol(const std::string& name) override {
    // GetProcAddress gives a function pointer; the core casts it back to the export's type.
    return reinterpret_cast<void*>(GetProcAddress(handle_, name.c_str()));
  }

 private:
  HMODULE handle_;
  std::string copy_;
};

// LoadLibraryA searches its whole search order (the program's folder, the system folders,
// PATH) for any path that is not absolute, a ".\" one included, and hands back a loaded
// module of the same name from anywhere. A path from the user means that file, relative to
// the current folder: it is made absolute first.
std::string FullPath(const std::string& path) {
  char full[MAX_PATH + 1] = {};
  const DWORD n = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
  return n == 0 || n > MAX_PATH ? path : std::string(full, n);
}

HMODULE Open(const std::string& path, std::string& error) {
  // No error box for a file that is not a library, or one whose dependencies are missing:
  // the failure comes back as an error code.
  const UINT previous = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  HMODULE handle = LoadLibraryA(path.c_str());
  const DWORD why = GetLastError();
  SetErrorMode(previous);
  if (handle == nullptr) error = "cannot load " + path + ": " + SystemErrorText(why);
  return handle;
}

}  // namespace

bool Win32ModuleLoader::Exists(const std::string& path) {
  if (path.empty()) return false;
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::unique_ptr<Module> Win32ModuleLoader::Load(const std::string& path, std::string& error) {
  HMODULE handle = Open(FullPath(path), error);
  if (handle == nullptr) return nullptr;
  return std::make_unique<Win32Module>(handle, std::string());
}

std::unique_ptr<Module> Win32ModuleLoader::LoadPrivateInstance(const std::string& path,
                                                               std::string& error) {
  if (!Exists(path)) {
    error = "cannot open " + path + ": no such file";
    return nullptr;
  }
  char folder[MAX_PATH + 1] = {};
  const DWORD length = GetTempPathA(sizeof folder, folder);
  if (length == 0 || length > MAX_PATH) {
    error = "cannot load a private copy of " + path + ": no temporary folder";
    return nullptr;
  }
  // A name no other load uses (the loader also matches modules by their base name).
  char copy[MAX_PATH + 1] = {};
  if (GetTempFileNameA(folder, "fds", 0, copy) == 0) {
    error = "cannot load a private copy of " + path + ": " + SystemErrorText(GetLastError());
    return nullptr;
  }
  if (!CopyFileA(path.c_str(), copy, FALSE)) {
    error = "cannot copy " + path + ": " + SystemErrorText(GetLastError());
    DeleteFileA(copy);
    return nullptr;
  }
  std::string failure;
  HMODULE handle = Open(copy, failure);
  if (handle == nullptr) {
    DeleteFileA(copy);
    error = "cannot load a private copy of " + path + ": " + failure;
    return nullptr;
  }
  return std::make_unique<Win32Module>(handle, copy);
}

}  // namespace fernhold::platform
