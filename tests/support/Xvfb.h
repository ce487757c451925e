#pragma once
// A private Xvfb server for a test: started on a free display, killed at the end.
#include <string>
#include <sys/types.h>

namespace fernhold::test {

class Xvfb {
 public:
  // Starts Xvfb with one screen of width x height x depth; waits until clients can connect.
  Xvfb(int width = 1024, int height = 768, int depth = 24);
  // Starts it on the given display (":N"), for a test that has to name the display before
  // the server exists; Running() is false when that number was taken meanwhile.
  Xvfb(int width, int height, int depth, const std::string& display);
  // A display number that nothing uses right now (":N"), empty when none was found.
  static std::string FreeDisplay();
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool Running() const { return pid_ > 0; }
  // ":N"
  const std::string& Display() const { return display_; }
  // Runs a shell command with DISPLAY set to this server; returns its exit status.
  int Run(const std::string& command) const;

 private:
  void StartOn(int n, int width, int height, int depth);
  pid_t pid_ = -1;
  std::string display_;
};

// Finds a TCP port on loopback that nothing listens on right now.
int FreeTcpPort();

}  // namespace fernhold::test
