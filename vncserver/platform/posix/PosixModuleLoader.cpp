#include "vncserver/platform/posix/PosixModuleLoader.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
  std::string base = "/tmp";
  if (const char* t = std::getenv("TMPDIR"); t && *t == '/') base = t;
  std::string pattern = base + "/fernhold-dsm-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkstemp makes the file readable and writable by this user only, so nobody can swap the
  // code between the copy and the load.
  const int to = mkostemp(name.data(), O_CLOEXEC);
  if (to < 0) {
    error = std::string("cannot create a private copy of the plugin: ") + std::strerror(errno);
    close(from);
    return nullptr;
  }
  const bool copied = CopyFile(from, to);
  close(from);
  const bool closed = close(to) == 0;
  std::unique_ptr<Module> module;
  if (copied && closed) module = Open(name.data(), error);
  else error = std::string("cannot copy the plugin: ") + std::strerror(errno);
  // The mapping keeps the code; the name is not needed once it is loaded.
  unlink(name.data());
  return module;
}

}  // namespace fernhold::platform
