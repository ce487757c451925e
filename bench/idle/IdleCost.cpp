// Measures the CPU the server spends while viewers wait on a still screen:
//   fernhold_idle [--poll] [--viewers N] [--seconds S]
// Starts a private Xvfb and the fernhold binary, connects N viewers that each keep an update
// request outstanding, and reads the server's CPU time from /proc over S seconds.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestViewer.h"
#include "tests/support/Xvfb.h"

extern char** environ;

namespace {

double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // Fields after the command name (which may hold spaces) start after the last ')'.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
  bool poll = false;
  int viewers = 10;
  int seconds = 10;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--poll") poll = true;
    else if (a == "--viewers" && i + 1 < argc) viewers = std::atoi(argv[++i]);
    else if (a == "--seconds" && i + 1 < argc) seconds = std::atoi(argv[++i]);
    else {
      std::fprintf(stderr, "usage: fernhold_idle [--poll] [--viewers N] [--seconds S]\n");
      return 2;
    }
  }
  fernhold::test::Xvfb x(1280, 800, 24);
  if (!x.Running()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  const int port = fernhold::test::FreeTcpPort();
  const std::string config = "/tmp/fernhold-idle-" + std::to_string(getpid()) + ".ini";
  std::ofstream(config) << "[option]\nPort=" << port << "\nEnableHttpConnect=0\n";

  std::vector<std::string> args = {FERNHOLD_BINARY, "--config", config};
  if (poll) args.push_back("--poll");
  std::vector<char*> argv2;
  for (auto& s : args) argv2.push_back(s.data());
  argv2.push_back(nullptr);
  std::vector<std::string> env = {"DISPLAY=" + x.Display(), "FERNHOLD_PASSWORD=idle",
                                  "HOME=/tmp"};
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, FERNHOLD_BINARY, nullptr, nullptr, argv2.data(), envp.data()) != 0) {
    std::fprintf(stderr, "cannot start %s\n", FERNHOLD_BINARY);
    return 1;
  }
  std::vector<std::unique_ptr<fernhold::test::TestViewer>> connected;
  for (int i = 0; i < viewers; ++i) {
    auto v = std::make_unique<fernhold::test::TestViewer>();
    bool ok = false;
    for (int attempt = 0; attempt < 100 && !ok; ++attempt) {
      ok = v->Connect("127.0.0.1", port, 1000) && v->Handshake("idle");
      if (!ok) {
        v = std::make_unique<fernhold::test::TestViewer>();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    if (!ok) {
      std::fprintf(stderr, "viewer %d could not connect: %s\n", i, v->LastError().c_str());
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
      return 1;
    }
    v->WaitForUpdateCovering({0, 0, v->Width(), v->Height()}, 10000);
    v->SendUpdateRequest(true);  // left outstanding for the whole measurement
    connected.push_back(std::move(v));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double before = CpuSeconds(pid);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double after = CpuSeconds(pid);
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("mode=%s viewers=%d seconds=%.1f server_cpu=%.3fs (%.2f%% of one core)\n",
              poll ? "polling(FrameRate 10)" : "damage", viewers, wall, after - before,
              100.0 * (after - before) / wall);
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  std::remove(config.c_str());
  return 0;
}
