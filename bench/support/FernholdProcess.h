#pragma once
// The fernhold program as the benchmarks run it: a child process on a given X display whose CPU
// time can be read from /proc while viewers use it.
#include <sys/types.h>

#include <string>
#include <vector>

namespace fernhold::bench {

class FernholdProcess {
 public:
  FernholdProcess() = default;
  ~FernholdProcess();
  FernholdProcess(const FernholdProcess&) = delete;
  FernholdProcess& operator=(const FernholdProcess&) = delete;

  // Starts the program with a private settings file (the port, no browser page) on display,
  // with password in FERNHOLD_PASSWORD, and waits until the port accepts connections. On
  // failure Error() says why, with the program's output when it had any.
  bool Start(const std::string& display, int port, const std::string& password,
             const std::vector<std::string>& extraArgs = {});
  // SIGTERM, and SIGKILL when the program has not ended 10 s later; false in that case.
  bool Stop();
  bool Running() const { return pid_ > 0; }
  // User plus system CPU seconds of every thread of the program so far.
  double CpuSeconds() const;
  const std::string& Error() const { return error_; }

 private:
  bool Fail(const std::string& why);

  pid_t pid_ = -1;
  std::string dir_;
  std::string error_;
};

}  // namespace fernhold::bench
