#include "vncserver/platform/posix/PosixModuleLoader.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace fernhold::platform {
namespace {

// dlerror's text lives in thread-local storage, but the loader's own state is what this guards:
// a failed dlopen and its dlerror must not interleave with another thread's.
std::mutex& LoaderMutex() {
  static std::mutex m;
  return m;
}

class PosixModule final : public Module {
 public:
  explicit PosixModule(void* handle) : handle_(handle) {}
  ~PosixModule() override {
    std::lock_guard lock(LoaderMutex());
    dlclose(handle_);
  }
  void* Symbol(const std::string& name) override {
    std::lock_guard lock(LoaderMutex());
    return dlsym(handle_, name.c_str());
  }

 private:
  void* handle_;
};

std::unique_ptr<Module> Open(const std::string& path, std::string& error) {
  std::lock_guard lock(LoaderMutex());
  // RTLD_LOCAL: two instances' symbols never bind to each other.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    error = why ? why : "cannot load " + path;
    return nullptr;
  }
  return std::make_unique<PosixModule>(handle);
}

bool CopyFile(int from, int to) {
  std::vector<char> block(1 << 16);
  for (;;) {
    const ssize_t n = read(from, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = write(to, block.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += w;
    }
  }
}

}  // namespace

bool PosixModuleLoader::Exists(const std::string& path) {
  struct stat st{};
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::unique_ptr<Module> PosixModuleLoader::Load(const std::string& path, std::string& error) {
  // A name without a slash would be searched for in the system's library folders; the user
  // means the file in the current folder.
  return Open(path.find('/') == std::string::npos ? "./" + path : path, error);
}

std::unique_ptr<Module> PosixModuleLoader::LoadPrivateInstance(const std::string& path,
                                                               std::string& error) {
  const int from = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (from < 0) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  // A folder where this user may create a file and the system lets code be mapped from it:
  // hardened machines mount /tmp noexec, where the load fails and the next folder may serve.
  // A folder that failed to map code is not tried again: the failed load leaves a little of
  // the file mapped, which would add up with every session.
  static std::mutex badFoldersMutex;
  static std::vector<std::string> badFolders;
  std::vector<std::string> folders;
  for (const char* variable : {"TMPDIR", "XDG_RUNTIME_DIR"}) {
    if (const char* t = std::getenv(variable); t && *t == '/') folders.push_back(t);
  }
  for (const char* folder : {"/tmp", "/var/tmp", "/dev/shm"}) folders.push_back(folder);
  std::unique_ptr<Module> module;
  std::string reasons;
  for (const std::string& base : folders) {
    {
      std::lock_guard lock(badFoldersMutex);
      if (std::find(badFolders.begin(), badFolders.end(), base) != badFolders.end()) continue;
    }
    std::string pattern = base + "/fernhold-dsm-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // mkstemp makes the file readable and writable by this user only, so nobody can swap the
    // code between the copy and the load.
    const int to = mkostemp(name.data(), O_CLOEXEC);
    if (to < 0) {
      reasons += "; " + base + ": " + std::strerror(errno);
      continue;
    }
    const bool copied = lseek(from, 0, SEEK_SET) == 0 && CopyFile(from, to);
    const int copyError = errno;
    const bool closed = close(to) == 0;
    std::string failure;
    if (copied && closed) {
      module = Open(name.data(), failure);
      // glibc's words for a folder that may not hold code (noexec), not for a broken plugin,
      // which fails in every folder.
      if (!module && failure.find("failed to map segment") != std::string::npos) {
        std::lock_guard lock(badFoldersMutex);
        badFolders.push_back(base);
      }
    } else {
      failure = std::string("cannot copy the plugin: ") + std::strerror(copyError);
    }
    // The mapping keeps the code; the name is not needed once it is loaded.
    unlink(name.data());
    if (module) break;
    reasons += "; " + base + ": " + failure;
  }
  close(from);
  if (!module) error = "cannot load a private copy of " + path + reasons;
  return module;
}

}  // namespace fernhold::platform
