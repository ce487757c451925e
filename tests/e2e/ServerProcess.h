#pragma once
// The fernhold program as a user runs it: a child process on a given X display.
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace fernhold::test {

// The program the tests run: the one just built, or the one FERNHOLD_PROGRAM names (the
// package check runs the tests against the installed /usr/bin/fernhold).
std::string ProgramPath();

class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Writes settings (key=value lines of section [option]) to a private file and starts the
  // program with it on display, the password in FERNHOLD_PASSWORD. Waits until the port
  // accepts connections; false when it does not, or when the program ends first (WaitForExit
  // then gives its status).
  bool Start(const std::string& display, int port, const std::string& password,
             const std::map<std::string, std::string>& settings = {},
             const std::vector<std::string>& extraArgs = {});
  // Sends signal and waits; returns the exit status (-1 when killed by a signal).
  int Stop(int signal);
  // Waits up to timeoutMs for the program to end by itself; its exit status (-1 when killed by
  // a signal or never started), or -2 when it still runs.
  int WaitForExit(int timeoutMs);
  std::string Output() const;
  // Environment for the next Start, beside or instead of the usual (DISPLAY, HOME, and
  // XDG_RUNTIME_DIR, which is the private folder so that parallel tests don't meet in one
  // single-instance lock).
  void SetEnvironment(const std::string& name, const std::string& value) {
    environment_[name] = value;
  }
  // The private folder: its settings file is option.ini there.
  const std::string& Folder() const { return dir_; }

 private:
  pid_t pid_ = -1;
  int exitStatus_ = -1;  // once the program has ended
  std::string dir_;
  std::map<std::string, std::string> environment_;
};

// Whether something accepts connections on port of loopback right now.
bool PortAccepts(int port);

}  // namespace fernhold::test
