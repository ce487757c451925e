#include "tests/e2e/ServerProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fernhold::test {
namespace {

int ExitStatus(int waitStatus) { return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1; }

}  // namespace

bool PortAccepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::string ProgramPath() {
  const char* installed = std::getenv("FERNHOLD_PROGRAM");
  return installed && *installed ? installed : FERNHOLD_BINARY;
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) Stop(SIGKILL);
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

bool ServerProcess::Start(const std::string& display, int port, const std::string& password,
                          const std::map<std::string, std::string>& settings,
                          const std::vector<std::string>& extraArgs) {
  char templ[] = "/tmp/fernhold-e2e-XXXXXX";
  dir_ = ::mkdtemp(templ);
  {
    std::ofstream ini(dir_ + "/option.ini");
    ini << "[option]\nPort=" << port << "\n";
    for (auto& [k, v] : settings) ini << k << "=" << v << "\n";
    // Tests run side by side: only those that want the browser port get one.
    if (!settings.contains("EnableHttpConnect")) ini << "EnableHttpConnect=0\n";
  }
  const std::string program = ProgramPath();
  std::vector<std::string> args = {program, "--config", dir_ + "/option.ini"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::map<std::string, std::string> variables = {{"DISPLAY", display},
                                                   {"FERNHOLD_PASSWORD", password},
                                                   {"HOME", dir_},
                                                   {"XDG_RUNTIME_DIR", dir_},
                                                   {"PATH", "/usr/bin:/bin"}};
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* v = std::getenv(keep)) variables[keep] = v;
  }
  for (const auto& [name, value] : environment_) variables[name] = value;
  std::vector<std::string> env;
  for (const auto& [name, value] : variables) env.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string log = dir_ + "/output.log";
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    return false;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (int status = 0; ::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      exitStatus_ = ExitStatus(status);
      return false;
    }
    if (PortAccepts(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

int ServerProcess::Stop(int signal) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, signal);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return exitStatus_ = ExitStatus(status);
}

int ServerProcess::WaitForExit(int timeoutMs) {
  if (pid_ <= 0) return exitStatus_;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  do {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return exitStatus_ = ExitStatus(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return -2;
}

std::string ServerProcess::Output() const {
  std::ifstream in(dir_ + "/output.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace fernhold::test
