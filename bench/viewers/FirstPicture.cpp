// How long a new viewer waits for its first whole picture:
//   fernhold_firstpicture [--connections N] [--encodings raw,hextile,zrle]
// A private 1920x1080 Xvfb shows each real screenshot, still, over the whole screen, served by a
// fresh fernhold. A viewer of this process connects, logs on with the VNC password, sends
// SetEncodings with the one encoding and one non-incremental request for the whole screen, and
// reads updates (without decoding them) until every pixel of the screen has arrived. The time
// counted runs from the start of the TCP connect to the last byte of the rectangle that
// completes the screen; whatever the server sends after that (on connect it queues the whole
// screen twice) is counted apart. Next to the median of N connections stands a plain loopback
// TCP copy (connect included) of the same number of bytes, timed in the same run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
constexpr int kTimeoutMs = 30000;
// How long the viewer goes on listening after its picture is complete, asking for nothing.
constexpr int kAfterwardsMs = 500;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

struct Picture {
  double ms = 0;
  uint64_t bytes = 0;  // server messages after the handshake, up to the completing rectangle
  uint64_t afterwardsBytes = 0;
};

std::optional<Picture> FirstPicture(int port, int32_t encoding, std::string& error) {
  const auto start = Clock::now();
  test::TestViewer v;
  if (!v.Connect("127.0.0.1", port, kTimeoutMs) || !v.Handshake(kPassword) ||
      !v.SendSetEncodings({encoding}) || !v.SendUpdateRequest(false)) {
    error = v.LastError();
    return std::nullopt;
  }
  bench::UpdateSkimmer skimmer(v);
  std::vector<uint8_t> painted(size_t(v.Width()) * v.Height());
  size_t unpainted = painted.size();
  Picture p;
  auto paint = [&](const test::PixelRect& r) {
    const auto now = Clock::now();
    if (unpainted == 0) return;
    for (int y = r.y; y < std::min(r.y + r.h, v.Height()); ++y)
      for (int x = r.x; x < std::min(r.x + r.w, v.Width()); ++x)
        if (uint8_t& px = painted[size_t(y) * v.Width() + x]; !px) {
          px = 1;
          --unpainted;
        }
    if (unpainted == 0) {
      p.ms = Ms(now - start);
      p.bytes = skimmer.Bytes();
    }
  };
  while (unpainted > 0) {
    if (!skimmer.ReadUpdate(kTimeoutMs, paint)) {
      error = skimmer.Error();
      return std::nullopt;
    }
  }
  while (skimmer.ReadUpdate(kAfterwardsMs)) {
  }
  p.afterwardsBytes = skimmer.Bytes() - p.bytes;
  return p;
}

// A decoding viewer's first full picture against the screenshot: how many pixels differ, and
// where. nullopt when the picture did not arrive.
struct Differences {
  long count = 0;
  int left = 0, top = 0, right = -1, bottom = -1;
};

std::optional<Differences> Compare(int port, int32_t encoding, const test::PngImage& screen,
                                   std::string& error) {
  test::TestViewer v;
  if (!v.Connect("127.0.0.1", port, kTimeoutMs) || !v.Handshake(kPassword) ||
      !v.SendSetEncodings({encoding}) ||
      !v.WaitForUpdateCovering({0, 0, v.Width(), v.Height()}, kTimeoutMs)) {
    error = v.LastError();
    return std::nullopt;
  }
  if (v.Width() != screen.width || v.Height() != screen.height) {
    error = "the server's screen is not the screenshot's size";
    return std::nullopt;
  }
  Differences d{0, screen.width, screen.height, -1, -1};
  for (int y = 0; y < screen.height; ++y)
    for (int x = 0; x < screen.width; ++x)
      if (v.Rgb(x, y) != screen.At(x, y)) {
        ++d.count;
        d.left = std::min(d.left, x);
        d.top = std::min(d.top, y);
        d.right = std::max(d.right, x);
        d.bottom = std::max(d.bottom, y);
      }
  return d;
}

// Connect, send `bytes` from another thread over loopback TCP, and read them all.
double LoopbackCopyMs(uint64_t bytes) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    ::close(listener);
    return -1;
  }
  std::thread sender([listener, bytes] {
    const int fd = ::accept(listener, nullptr, nullptr);
    static const std::vector<uint8_t> block(1 << 20, 0x5A);
    for (uint64_t left = bytes; fd >= 0 && left > 0;) {
      const ssize_t sent =
          ::send(fd, block.data(), std::min<uint64_t>(left, block.size()), MSG_NOSIGNAL);
      if (sent <= 0) break;
      left -= uint64_t(sent);
    }
    if (fd >= 0) ::close(fd);
  });
  const auto start = Clock::now();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  uint64_t got = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::vector<uint8_t> buffer(1 << 16);
    for (ssize_t n; got < bytes && (n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0;)
      got += uint64_t(n);
  } else {
    ::shutdown(listener, SHUT_RDWR);  // wakes the sender's accept
  }
  const double ms = Ms(Clock::now() - start);
  ::close(fd);
  sender.join();
  ::close(listener);
  return got == bytes ? ms : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int connections = 5;
  std::vector<int32_t> encodings = {test::rfb::kEncodingRaw, test::rfb::kEncodingHextile,
                                    test::rfb::kEncodingZrle};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : "";
    std::optional<std::vector<int32_t>> e;
    if (a == "--connections" && std::atoi(value) > 0) {
      connections = std::atoi(value);
    } else if (a == "--encodings" && (e = bench::ParseEncodings(value))) {
      encodings = *e;
    } else {
      std::fprintf(
          stderr,
          "usage: fernhold_firstpicture [--connections N] [--encodings raw,hextile,zrle]\n");
      return 2;
    }
    ++i;
  }
  const char* names[] = {"document-1080p.png", "mixed-1080p.png"};
  std::vector<test::PngImage> screens;
  for (const char* name : names) {
    screens.push_back(test::LoadScreen(name));
    if (screens.back().Empty()) {
      std::fprintf(stderr, "%s\n", screens.back().error.c_str());
      return 1;
    }
  }
  test::Xvfb x(screens[0].width, screens[0].height, 24);
  if (!x.Running()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  bench::Desktop desktop(x.Display());
  std::printf(
      "First picture of a %dx%d screen: from the TCP connect through the VNC password, "
      "SetEncodings and one non-incremental whole-screen request, to the last byte of the "
      "rectangle that completes the screen. Per screenshot a fresh server and one untimed "
      "connection; then per encoding the first connection ('1st') and the median of %d more.\n"
      "bytes: server messages after the handshake up to that rectangle. afterwards: bytes that "
      "follow (the rest of that update, then %d ms with no request out). loopback: a plain TCP "
      "connect and copy of the same bytes, median of %d. differing: pixels of a decoding "
      "viewer's picture that differ from the screenshot (the X server draws its pointer, parked "
      "in the bottom-right corner, into the screen).\n",
      screens[0].width, screens[0].height, connections, kAfterwardsMs, connections);
  std::printf("%-18s %-8s %8s %10s %17s %10s %10s %9s  %s\n", "screen", "encoding", "1st ms",
              "median ms", "(min - max)", "bytes", "afterwards", "loopback", "differing");
  for (size_t s = 0; s < screens.size(); ++s) {
    if (!desktop.Show(screens[s])) {
      std::fprintf(stderr, "cannot draw on the display: %s\n", desktop.Error().c_str());
      return 1;
    }
    bench::FernholdProcess server;
    const int port = test::FreeTcpPort();
    if (!server.Start(x.Display(), port, kPassword)) {
      std::fprintf(stderr, "server did not start: %s\n", server.Error().c_str());
      return 1;
    }
    std::string error;
    if (!FirstPicture(port, test::rfb::kEncodingRaw, error)) {
      std::fprintf(stderr, "untimed connection failed: %s\n", error.c_str());
      return 1;
    }
    for (int32_t encoding : encodings) {
      std::vector<Picture> pictures;
      for (int c = 0; c <= connections; ++c) {
        const auto p = FirstPicture(port, encoding, error);
        if (!p) break;
        pictures.push_back(*p);
      }
      if (pictures.size() < 2) {
        std::printf("%-18s %-8s failed: %s\n", names[s], bench::EncodingName(encoding),
                    error.c_str());
        continue;
      }
      const Picture first = pictures.front();
      pictures.erase(pictures.begin());
      std::sort(pictures.begin(), pictures.end(),
                [](const Picture& a, const Picture& b) { return a.ms < b.ms; });
      // On a still screen every connection gets the same bytes; the median one speaks for all.
      const Picture& typical = pictures[pictures.size() / 2];
      std::vector<double> times, copies;
      for (const Picture& p : pictures) {
        times.push_back(p.ms);
        copies.push_back(LoopbackCopyMs(typical.bytes));
      }
      char range[40], differing[80];
      std::snprintf(range, sizeof range, "(%.1f - %.1f)", pictures.front().ms, pictures.back().ms);
      const auto d = Compare(port, encoding, screens[s], error);
      if (!d)
        std::snprintf(differing, sizeof differing, "no picture: %s", error.c_str());
      else if (d->count == 0)
        std::snprintf(differing, sizeof differing, "0");
      else
        std::snprintf(differing, sizeof differing, "%ld in (%d,%d)-(%d,%d)", d->count, d->left,
                      d->top, d->right, d->bottom);
      std::printf("%-18s %-8s %8.1f %10.1f %17s %10llu %10llu %6.1f ms  %s\n", names[s],
                  bench::EncodingName(encoding), first.ms, Median(times), range,
                  static_cast<unsigned long long>(typical.bytes),
                  static_cast<unsigned long long>(typical.afterwardsBytes), Median(copies),
                  differing);
      if (int(pictures.size()) < connections)
        std::printf("  only %zu of %d connections completed: %s\n", pictures.size() + 1,
                    connections + 1, error.c_str());
    }
    server.Stop();
  }
  return 0;
}
