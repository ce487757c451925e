// Measures the CPU the server spends while viewers wait on a still screen:
//   fernhold_idle [--poll] [--viewers N] [--seconds S]
// Starts a private Xvfb and the fernhold binary, connects N viewers that each keep an update
// request outstanding, and reads the server's CPU time from /proc over S seconds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/FernholdProcess.h"
#include "tests/support/TestViewer.h"
#include "tests/support/Xvfb.h"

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
  fernhold::bench::FernholdProcess server;
  if (!server.Start(x.Display(), port, "idle",
                    poll ? std::vector<std::string>{"--poll"} : std::vector<std::string>{})) {
    std::fprintf(stderr, "server did not start: %s\n", server.Error().c_str());
    return 1;
  }
  std::vector<std::unique_ptr<fernhold::test::TestViewer>> connected;
  for (int i = 0; i < viewers; ++i) {
    auto v = std::make_unique<fernhold::test::TestViewer>();
    if (!v->Connect("127.0.0.1", port, 1000) || !v->Handshake("idle")) {
      std::fprintf(stderr, "viewer %d could not connect: %s\n", i, v->LastError().c_str());
      return 1;
    }
    v->WaitForUpdateCovering({0, 0, v->Width(), v->Height()}, 10000);
    v->SendUpdateRequest(true);  // left outstanding for the whole measurement
    connected.push_back(std::move(v));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double before = server.CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double after = server.CpuSeconds();
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("mode=%s viewers=%d seconds=%.1f server_cpu=%.3fs (%.2f%% of one core)\n",
              poll ? "polling(FrameRate 10)" : "damage", viewers, wall, after - before,
              100.0 * (after - before) / wall);
  return 0;
}
