#include "tests/support/Xvfb.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

extern char** environ;

namespace fernhold::test {
namespace {

bool DisplayFree(int n) {
  struct stat st {};
  std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
  std::string sock = "/tmp/.X11-unix/X" + std::to_string(n);
  return ::stat(lock.c_str(), &st) != 0 && ::stat(sock.c_str(), &st) != 0;
}

int IgnoreXError(Display*, XErrorEvent*) { return 0; }

}  // namespace

Xvfb::Xvfb(int width, int height, int depth) {
  // Spread concurrent test processes over the display numbers to avoid start-up races.
  int start = 100 + static_cast<int>(::getpid() % 400);
  for (int attempt = 0; attempt < 40 && pid_ < 0; ++attempt) {
    int n = start + attempt * 7;
    if (DisplayFree(n)) StartOn(n, width, height, depth);
  }
}

Xvfb::Xvfb(int width, int height, int depth, const std::string& display) {
  StartOn(std::atoi(display.c_str() + 1), width, height, depth);
}

std::string Xvfb::FreeDisplay() {
  int start = 100 + static_cast<int>((::getpid() + 211) % 400);
  for (int attempt = 0; attempt < 40; ++attempt) {
    if (int n = start + attempt * 7; DisplayFree(n)) return ":" + std::to_string(n);
  }
  return "";
}

void Xvfb::StartOn(int n, int width, int height, int depth) {
  std::string display = ":" + std::to_string(n);
  std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x" +
                       std::to_string(depth);
  std::vector<std::string> args = {"Xvfb",          display, "-screen", "0",       screen,
                                   "-nolisten",     "tcp",   "-noreset", "+extension",
                                   "DAMAGE",        "+extension", "XFIXES", "-dpi", "96"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return;
  XSetErrorHandler(IgnoreXError);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  bool up = false;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) break;  // lost the race for this number
    if (::Display* d = XOpenDisplay(display.c_str())) {
      XCloseDisplay(d);
      up = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (up) {
    pid_ = pid;
    display_ = display;
  } else {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

Xvfb::~Xvfb() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

int Xvfb::Run(const std::string& command) const {
  std::string full = "DISPLAY=" + display_ + " " + command;
  int status = std::system(full.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

// Whether a server could listen on port now: a wildcard bind, as the server's dual-stack
// listener makes, with no other listener or bound socket in its way.
bool PortFree(int port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd >= 0) {
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(static_cast<uint16_t>(port));
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return free;
  }
  fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return free;
}

}  // namespace

int FreeTcpPort() {
  // Below the kernel's range for outgoing connections (32768 and up), so no client socket of a
  // test running beside this one takes the port between this check and the server's bind, as
  // one the kernel handed out could be; spread over the range by process, and never the same
  // port twice in one process.
  constexpr int kFirst = 20000;
  constexpr int kCount = 12000;
  static std::atomic<int> next{0};
  const int start = static_cast<int>((static_cast<long>(::getpid()) * 397) % kCount);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int port = kFirst + (start + next.fetch_add(1)) % kCount;
    if (PortFree(port)) return port;
  }
  return kFirst + start;
}

}  // namespace fernhold::test
