// What each further viewer costs the server while part of the screen moves:
//   fernhold_viewers [--seconds S] [--viewers 1,10,50] [--encodings zrle,hextile]
// A private 1920x1080 Xvfb shows the mixed screenshot over the whole screen, with a 256x256
// window on it that pans across the document screenshot at 30 frames a second. For each
// encoding and viewer count a fresh fernhold serves that many viewers of this process. Each
// asks for the one encoding and keeps one incremental update request outstanding: it reads an
// update to its last byte (without decoding the pixels) and asks for the next. After a
// warm-up the server's CPU time is read from /proc over S seconds and the updates each viewer
// received are counted.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/CommandLine.h"
#include "bench/support/Desktop.h"
#include "bench/support/FernholdProcess.h"
#include "bench/support/UpdateSkimmer.h"
#include "tests/support/PngImage.h"
#include "tests/support/TestViewer.h"
#include "tests/support/Xvfb.h"

namespace {

using namespace fernhold;
using Clock = std::chrono::steady_clock;

constexpr char kPassword[] = "bench";
constexpr int kWarmUpSeconds = 2;
// A viewer that waits this long for an update has been left behind; it counts as lost.
constexpr int kUpdateTimeoutMs = 20000;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double OwnCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Viewer {
  test::TestViewer connection;
  std::thread thread;
  std::atomic<long> updates{0};
  std::atomic<uint64_t> bytes{0};
  std::atomic<bool> stopped{false};
  std::string error;  // why it stopped before the end of the run; read after join
};

void Serve(Viewer& v, int32_t encoding, const std::atomic<bool>& ending) {
  bench::UpdateSkimmer skimmer(v.connection);
  bool ok = v.connection.SendSetEncodings({encoding}) && v.connection.SendUpdateRequest(false);
  while (ok && (ok = skimmer.ReadUpdate(kUpdateTimeoutMs))) {
    ++v.updates;
    v.bytes = skimmer.Bytes();
    ok = v.connection.SendUpdateRequest(true);
  }
  if (!ending) v.error = skimmer.Error().empty() ? v.connection.LastError() : skimmer.Error();
  v.stopped = true;
}

struct Run {
  double cpuPercent = 0;
  long minUpdates = 0;
  double meanUpdates = 0;
};

// One fresh server and n viewers; prints the run's line. nullopt when it could not be set up.
std::optional<Run> Measure(const std::string& display, const bench::Desktop& desktop,
                           int32_t encoding, int n, int seconds) {
  bench::FernholdProcess server;
  const int port = test::FreeTcpPort();
  if (!server.Start(display, port, kPassword)) {
    std::fprintf(stderr, "server did not start: %s\n", server.Error().c_str());
    return std::nullopt;
  }
  std::atomic<bool> ending{false};
  std::vector<std::unique_ptr<Viewer>> viewers;
  auto finish = [&] {
    ending = true;
    const bool stopped = server.Stop();
    for (auto& v : viewers) v->thread.join();
    if (!stopped) std::printf("  (the server did not end within 10 s of SIGTERM; killed)\n");
  };
  for (int i = 0; i < n; ++i) {
    auto v = std::make_unique<Viewer>();
    if (!v->connection.Connect("127.0.0.1", port) || !v->connection.Handshake(kPassword)) {
      std::fprintf(stderr, "viewer %d could not connect: %s\n", i,
                   v->connection.LastError().c_str());
      finish();
      return std::nullopt;
    }
    v->thread = std::thread(Serve, std::ref(*v), encoding, std::cref(ending));
    viewers.push_back(std::move(v));
  }
  // Every viewer has its first picture before the clock starts.
  const auto connected = Clock::now();
  while (std::any_of(viewers.begin(), viewers.end(),
                     [](const auto& v) { return v->updates == 0 && !v->stopped; }) &&
         Clock::now() - connected < std::chrono::seconds(120))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::seconds(kWarmUpSeconds));

  std::vector<long> before;
  uint64_t bytesBefore = 0;
  for (auto& v : viewers) {
    before.push_back(v->updates);
    bytesBefore += v->bytes;
  }
  const double cpuBefore = server.CpuSeconds(), ownBefore = OwnCpuSeconds();
  const long framesBefore = desktop.Frames();
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu = server.CpuSeconds() - cpuBefore, own = OwnCpuSeconds() - ownBefore;
  const long frames = desktop.Frames() - framesBefore;
  const double wall = Seconds(Clock::now() - start);
  std::vector<long> received;
  uint64_t bytes = 0;
  for (size_t i = 0; i < viewers.size(); ++i) {
    received.push_back(viewers[i]->updates - before[i]);
    bytes += viewers[i]->bytes;
  }
  bytes -= bytesBefore;
  finish();

  Run run;
  run.cpuPercent = 100 * cpu / wall;
  run.minUpdates = *std::min_element(received.begin(), received.end());
  for (long r : received) run.meanUpdates += double(r);
  run.meanUpdates /= double(received.size());
  std::printf(
      "%-7s viewers %3d | server CPU %6.1f%% of one core | updates/viewer min %4ld mean %6.1f | "
      "%5.1f KB/update, %6.2f MB/s in all | viewers' process %5.1f%% | animation %4.1f fps\n",
      bench::EncodingName(encoding), n, run.cpuPercent, run.minUpdates, run.meanUpdates,
      run.meanUpdates > 0 ? double(bytes) / 1e3 / (run.meanUpdates * n) : 0.0,
      double(bytes) / wall / 1e6, 100 * own / wall, double(frames) / wall);
  for (size_t i = 0; i < viewers.size(); ++i)
    if (!viewers[i]->error.empty())
      std::printf("  viewer %zu stopped early: %s\n", i, viewers[i]->error.c_str());
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 10;
  std::vector<int> counts = {1, 10, 50};
  std::vector<int32_t> encodings = {test::rfb::kEncodingZrle, test::rfb::kEncodingHextile};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : "";
    std::optional<std::vector<int>> c;
    std::optional<std::vector<int32_t>> e;
    if (a == "--seconds" && std::atoi(value) > 0) {
      seconds = std::atoi(value);
    } else if (a == "--viewers" && (c = bench::ParseCounts(value))) {
      counts = *c;
    } else if (a == "--encodings" && (e = bench::ParseEncodings(value))) {
      encodings = *e;
    } else {
      std::fprintf(stderr,
                   "usage: fernhold_viewers [--seconds S] [--viewers 1,10,50] "
                   "[--encodings zrle,hextile,raw]\n");
      return 2;
    }
    ++i;
  }
  const test::PngImage desk = test::LoadScreen("mixed-1080p.png");
  const test::PngImage page = test::LoadScreen("document-1080p.png");
  for (const test::PngImage* png : {&desk, &page})
    if (png->Empty()) {
      std::fprintf(stderr, "%s\n", png->error.c_str());
      return 1;
    }
  test::Xvfb x(desk.width, desk.height, 24);
  if (!x.Running()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  bench::Desktop desktop(x.Display());
  if (!desktop.Show(desk) || !desktop.StartAnimation(page, 832, 412, 256, 30, 4)) {
    std::fprintf(stderr, "cannot draw on the display: %s\n", desktop.Error().c_str());
    return 1;
  }
  std::printf(
      "Viewer cost: %dx%d mixed screenshot, a 256x256 window panning across the document at 30 "
      "fps; per run a fresh server, %d s warm-up, %d s measured; each viewer keeps one "
      "incremental request outstanding and reads every update whole\n",
      desk.width, desk.height, kWarmUpSeconds, seconds);
  std::map<int32_t, std::map<int, Run>> results;
  for (int32_t encoding : encodings)
    for (int n : counts)
      if (auto run = Measure(x.Display(), desktop, encoding, n, seconds))
        results[encoding][n] = *run;
  desktop.StopAnimation();

  const int fewest = *std::min_element(counts.begin(), counts.end());
  const int most = *std::max_element(counts.begin(), counts.end());
  if (fewest == most) return 0;
  for (int32_t encoding : encodings) {
    auto& runs = results[encoding];
    if (!runs.count(fewest) || !runs.count(most)) continue;
    const Run& lo = runs[fewest];
    const Run& hi = runs[most];
    std::printf(
        "%-7s marginal cost (CPU at %d - CPU at %d) / %d = %.2f%% of one core per viewer; "
        "the least-served of the %d got %.2f of the updates of the run with %d "
        "(%ld against %.1f)\n",
        bench::EncodingName(encoding), most, fewest, most - fewest,
        (hi.cpuPercent - lo.cpuPercent) / (most - fewest), most,
        lo.meanUpdates > 0 ? double(hi.minUpdates) / lo.meanUpdates : 0.0, fewest, hi.minUpdates,
        lo.meanUpdates);
  }
  return 0;
}
