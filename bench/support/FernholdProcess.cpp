/*
 * Runs fernhold as a child with a private temporary folder for its settings file and combined
 * output log, and removes both afterwards. Start writes the settings, spawns the binary with a
 * minimal environment, then polls until the child exits or its port accepts a loopback connection.
 * Fail appends the log to the error text, so start-up failures carry the program's own output.
 * Stop escalates from SIGTERM to SIGKILL and reaps the child; CpuSeconds reads its /proc stat
 * entry while it runs.
 */
#include "bench/support/FernholdProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fernhold::bench {
namespace {

bool PortAccepts(int port) {
  // A probe that closes at once; success means only that something listens on the port.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

FernholdProcess::~FernholdProcess() {
  Stop();
  // Runs after Stop has reaped the child, so nothing still writes the log being removed.
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

bool FernholdProcess::Fail(const std::string& why) {
  std::ifstream log(dir_ + "/output.log");
  std::stringstream output;
  output << log.rdbuf();
  error_ = why + (output.str().empty() ? "" : "; its output:\n" + output.str());
  return false;
}

bool FernholdProcess::Start(const std::string& display, int port, const std::string& password,
                            const std::vector<std::string>& extraArgs) {
  // The folder is made once per object and reused by later Starts; the settings file is rewritten
  // each time.
  if (dir_.empty()) {
    char templ[] = "/tmp/fernhold-bench-XXXXXX";
    if (!::mkdtemp(templ)) return Fail("cannot make a private folder");
    dir_ = templ;
  }
  std::ofstream(dir_ + "/option.ini") << "[option]\nPort=" << port << "\nEnableHttpConnect=0\n";
  std::vector<std::string> args = {FERNHOLD_BINARY, "--config", dir_ + "/option.ini"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Only these variables reach the child; HOME and XDG_RUNTIME_DIR point into the private folder,
  // so whatever the program writes there is removed with it.
  std::vector<std::string> env = {"DISPLAY=" + display, "FERNHOLD_PASSWORD=" + password,
                                  "HOME=" + dir_, "XDG_RUNTIME_DIR=" + dir_,
                                  "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string log = dir_ + "/output.log";
  // The log becomes stdout in the child only; dup2 then points stderr at it too, which needs
  // descriptor 1 opened first.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const int rc = posix_spawn(&pid_, FERNHOLD_BINARY, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    return Fail(std::string("cannot start ") + FERNHOLD_BINARY);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    // Checking for exit before probing reports a crashed child as such, not as a timeout, and
    // reaps it.
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return Fail("the program ended at start-up");
    }
    if (PortAccepts(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The child is stopped and reaped before the failure is reported.
  Stop();
  return Fail("port " + std::to_string(port) + " never accepted a connection");
}

bool FernholdProcess::Stop() {
  if (pid_ <= 0) return true;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool ended = false;
  // Polls every 20 ms for up to 10 s; ended records whether SIGTERM was enough.
  while (!(ended = ::waitpid(pid_, nullptr, WNOHANG) == pid_) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!ended) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
  return ended;
}

double FernholdProcess::CpuSeconds() const {
  std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
  std::string line;
  std::getline(stat, line);
  // Once the child has been reaped its entry is gone, the line is empty and the result is 0.
  if (line.empty()) return 0;
  // Fields after the command name (which may hold spaces) start after the last ')'.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  // Example: 250 + 50 ticks at 100 ticks a second give 3.0 s.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace fernhold::bench
