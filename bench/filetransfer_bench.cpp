// File transfer over loopback: a plain download and a plain upload through a real server and
// session, against a plain socket copy of the same file in the same run (64 KiB blocks from
// disk to socket and from socket to disk, as a copying tool moves them). Figures are bytes per
// second.
//
// FileTransferViewerDownload/0 and /1 move the file through the test viewer, without and with the
// sample stream plugin (AES-256-GCM on every unit), so the two figures differ only by the
// plugin.
//
// Run: scripts/bench.sh --benchmark_filter=FileTransfer
// The file has 200 MB unless FERNHOLD_BENCH_FILE_MB says otherwise.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/VncPassword.h"
#include "vncserver/platform/Platform.h"
#include "vncserver/platform/posix/PosixFileSystem.h"
#include "vncserver/platform/posix/PosixModuleLoader.h"
#include "vncserver/platform/posix/PosixSocket.h"
#include "vncserver/platform/recording/RecordingDesktops.h"
#include "vncserver/platform/recording/RecordingInput.h"
#include "vncserver/platform/recording/RecordingRandom.h"
#include "vncserver/platform/recording/RecordingScreen.h"
#include "vncserver/platform/recording/RecordingSessionActions.h"
#include "vncserver/base/ByteOrder.h"
#include "vncserver/server/FileTransferWire.h"
#include "vncserver/server/VNCServer.h"
#include "vncserver/server/tests/FileTransferViewer.h"

namespace fernhold {
namespace {

namespace fs = std::filesystem;
constexpr char kPassword[] = "secret";
constexpr size_t kCopyBlock = 65536;

uint64_t FileBytes() {
  const char* mb = std::getenv("FERNHOLD_BENCH_FILE_MB");
  return (mb ? std::strtoull(mb, nullptr, 10) : 200) << 20;
}

// The file every benchmark moves, made once; removed at exit.
struct SourceFile {
  SourceFile() {
    platform::PosixFileSystem files;
    folder = files.CreatePrivateTempFolder();
    path = folder / "source.bin";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::vector<char> block(1 << 20);
    uint32_t x = 1;
    for (uint64_t done = 0; done < FileBytes(); done += block.size()) {
      for (size_t i = 0; i < block.size(); ++i) {
        x = x * 1664525 + 1013904223;
        block[i] = static_cast<char>(i % 4 == 0 ? x >> 24 : (done + i) / 4096);
      }
      std::fwrite(block.data(), 1, std::min<uint64_t>(block.size(), FileBytes() - done), f);
    }
    std::fclose(f);
  }
  ~SourceFile() {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
  fs::path folder, path;
};

const SourceFile& Source() {
  static SourceFile source;
  return source;
}

class SilentNotifier final : public platform::Notifier {
 public:
  void ShowMessage(const std::string& text, const std::string&) override {
    std::fprintf(stderr, "server: %s\n", text.c_str());
  }
};

class DirectInvoker final : public platform::Invoker {
 public:
  void Invoke(const std::function<void()>& fn) override { fn(); }
  void RunPending() override {}
};

// A server on an in-memory screen with real sockets and real files.
struct BenchServer {
  // dsm: the stream plugin every session uses; empty: none.
  explicit BenchServer(const std::string& dsm = {}) {
    platform.network = &network;
    platform.desktops = &desktops;
    platform.actions = &actions;
    platform.notifier = &notifier;
    platform.invoker = &invoker;
    platform.random = &random;
    platform.fileSystem = &files;
    platform.modules = &modules;
    platform.computerName = [] { return std::string("bench"); };
    platform.createScreen = [] { return std::make_unique<platform::RecordingScreen>(64, 64, 32); };
    platform.createKeyboard = [this]() -> std::unique_ptr<platform::KeyboardDevice> {
      return std::make_unique<platform::RecordingKeyboard>(log);
    };
    platform.createPointer = [this]() -> std::unique_ptr<platform::PointerDevice> {
      return std::make_unique<platform::RecordingPointer>(log, 64, 64);
    };
    server = std::make_unique<TVNCServer>(platform);
    server->Port = 0;
    server->Password = kPassword;
    server->FileTransfer = true;
    server->DSMPlugin = !dsm.empty();
    server->DSMPluginUsed = dsm;
    server->StartServer();
  }
  ~BenchServer() { server->StopServer(); }

  platform::PosixNetwork network;
  platform::RecordingDesktops desktops;
  platform::RecordingSessionActions actions;
  SilentNotifier notifier;
  DirectInvoker invoker;
  platform::RecordingRandom random;
  platform::PosixFileSystem files;
  platform::PosixModuleLoader modules;
  platform::RecordingInputLog log;
  platform::Platform platform;
  std::unique_ptr<TVNCServer> server;
};

int ConnectLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool SendAll(int fd, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    const ssize_t sent = send(fd, p, n, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    p += sent;
    n -= static_cast<size_t>(sent);
  }
  return true;
}

// A minimal viewer: the handshake, then file-transfer messages read through a 64 KiB buffer.
class RawViewer {
 public:
  explicit RawViewer(int port) : fd_(ConnectLoopback(port)) {}
  ~RawViewer() {
    if (fd_ >= 0) close(fd_);
  }
  bool Handshake() {
    uint8_t version[12], word[4];
    std::array<uint8_t, 16> challenge;
    if (!Read(version, 12) || !SendAll(fd_, "RFB 003.003\n", 12) || !Read(word, 4) ||
        ReadBE32(word) != 2 || !Read(challenge.data(), 16)) {
      return false;
    }
    const auto response = test::VncChallengeResponse(challenge, kPassword);
    const uint8_t shared = 1;
    if (!SendAll(fd_, response.data(), 16) || !Read(word, 4) || ReadBE32(word) != 0 ||
        !SendAll(fd_, &shared, 1)) {
      return false;
    }
    uint8_t init[24];
    if (!Read(init, 24)) return false;
    std::vector<uint8_t> name(ReadBE32(init + 20));
    return Read(name.data(), name.size());
  }
  bool Request(FileTransferContent content, uint32_t size, const std::string& data,
               const void* extra = nullptr, size_t extraLength = 0) {
    const auto header = FileTransferHeader(content, 0, size, static_cast<uint32_t>(data.size()));
    std::vector<uint8_t> m(header.begin(), header.end());
    m.insert(m.end(), data.begin(), data.end());
    const auto* e = static_cast<const uint8_t*>(extra);
    m.insert(m.end(), e, e + extraLength);
    return SendAll(fd_, m.data(), m.size());
  }
  // The next file-transfer header; its data (length bytes) is read with Read.
  bool Header(uint8_t& content, uint32_t& size, uint32_t& length) {
    uint8_t h[12];
    if (!Read(h, 12) || h[0] != kFileTransferMessage) return false;
    content = h[1];
    size = ReadBE32(h + 4);
    length = ReadBE32(h + 8);
    return true;
  }
  bool Read(void* out, size_t n) {
    auto* p = static_cast<uint8_t*>(out);
    while (n > 0) {
      if (at_ == end_) {
        const ssize_t got = recv(fd_, buffer_.data(), buffer_.size(), 0);
        if (got <= 0) return false;
        at_ = 0;
        end_ = static_cast<size_t>(got);
      }
      const size_t take = std::min(n, end_ - at_);
      std::memcpy(p, buffer_.data() + at_, take);
      p += take;
      at_ += take;
      n -= take;
    }
    return true;
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(65536);
  size_t at_ = 0, end_ = 0;
};

void BM_FileTransferSocketCopy(benchmark::State& state) {
  const fs::path source = Source().path;
  const fs::path target = Source().folder / "copy.bin";
  for (auto _ : state) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener, 1);
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
    std::thread receiver([&] {
      const int fd = accept(listener, nullptr, nullptr);
      std::FILE* out = std::fopen(target.c_str(), "wb");
      std::setvbuf(out, nullptr, _IONBF, 0);
      std::vector<char> block(kCopyBlock);
      ssize_t got;
      while ((got = recv(fd, block.data(), block.size(), 0)) > 0) {
        std::fwrite(block.data(), 1, static_cast<size_t>(got), out);
      }
      std::fclose(out);
      close(fd);
    });
    const int fd = ConnectLoopback(ntohs(a.sin_port));
    std::FILE* in = std::fopen(source.c_str(), "rb");
    std::vector<char> block(kCopyBlock);
    size_t n;
    while ((n = std::fread(block.data(), 1, block.size(), in)) > 0) SendAll(fd, block.data(), n);
    std::fclose(in);
    close(fd);
    receiver.join();
    close(listener);
  }
  if (fs::file_size(target) != FileBytes()) state.SkipWithError("the copy is incomplete");
  fs::remove(target);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FileBytes()));
}

void BM_FileTransferDownload(benchmark::State& state) {
  const fs::path source = Source().path;
  const fs::path target = Source().folder / "download.bin";
  BenchServer server;
  RawViewer viewer(server.server->BoundPort());
  if (!viewer.Handshake()) return state.SkipWithError("handshake failed");
  std::vector<uint8_t> data(kMaxCompressedChunk);
  for (auto _ : state) {
    uint8_t content;
    uint32_t size, length;
    uint8_t high[4];
    viewer.Request(FileTransferContent::ftcDownloadRequest, 0, LocalToWirePath(source));
    if (!viewer.Header(content, size, length) || !viewer.Read(data.data(), length) ||
        !viewer.Read(high, 4) || size == kFileTransferFailed) {
      return state.SkipWithError("download refused");
    }
    viewer.Request(FileTransferContent::ftcDownloadHeader, 0, "");
    std::FILE* out = std::fopen(target.c_str(), "wb");
    std::setvbuf(out, nullptr, _IONBF, 0);
    while (viewer.Header(content, size, length) &&
           content == static_cast<uint8_t>(FileTransferContent::ftcFileChunk) &&
           length <= data.size() && viewer.Read(data.data(), length)) {
      std::fwrite(data.data(), 1, length, out);
    }
    std::fclose(out);
  }
  if (fs::file_size(target) != FileBytes()) state.SkipWithError("the download is incomplete");
  fs::remove(target);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FileBytes()));
}

void BM_FileTransferUpload(benchmark::State& state) {
  const fs::path source = Source().path;
  const fs::path target = Source().folder / "upload.bin";
  BenchServer server;
  RawViewer viewer(server.server->BoundPort());
  if (!viewer.Handshake()) return state.SkipWithError("handshake failed");
  std::vector<uint8_t> chunk(12 + kChunkSize);
  for (auto _ : state) {
    // A new file each time, as the other two write theirs from scratch.
    std::error_code ec;
    fs::remove(target, ec);
    uint8_t high[4];
    WriteBE32(high, static_cast<uint32_t>(FileBytes() >> 32));
    viewer.Request(FileTransferContent::ftcUploadOffer, static_cast<uint32_t>(FileBytes()),
                   LocalToWirePath(target) + ",03/30/2005 14:09", high, 4);
    uint8_t content;
    uint32_t size, length;
    std::vector<uint8_t> path;
    if (!viewer.Header(content, size, length) || size != 0)
      return state.SkipWithError("upload refused");
    path.resize(length);
    viewer.Read(path.data(), length);
    std::FILE* in = std::fopen(source.c_str(), "rb");
    size_t n;
    while ((n = std::fread(chunk.data() + 12, 1, kChunkSize, in)) > 0) {
      const auto h =
          FileTransferHeader(FileTransferContent::ftcFileChunk, 0, 0, static_cast<uint32_t>(n));
      std::memcpy(chunk.data(), h.data(), 12);
      SendAll(viewer.fd(), chunk.data(), 12 + n);
    }
    std::fclose(in);
    // The session takes messages in order: the access answer comes once the file is closed.
    viewer.Request(FileTransferContent::ftcFileEnd, 0, "");
    viewer.Request(FileTransferContent::ftcAbort, 0, "");
    if (!viewer.Header(content, size, length)) return state.SkipWithError("no access answer");
  }
  if (fs::file_size(target) != FileBytes()) state.SkipWithError("the upload is incomplete");
  fs::remove(target);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FileBytes()));
}

// Arg 0: plain; arg 1: through the sample stream plugin.
void BM_FileTransferViewerDownload(benchmark::State& state) {
  const bool plugin = state.range(0) != 0;
  const fs::path source = Source().path;
  const fs::path target = Source().folder / "viewer-download.bin";
  BenchServer server(plugin ? SAMPLE_DSM : "");
  test::TestViewer viewer;
  if (plugin && !viewer.UsePlugin(SAMPLE_DSM, kPassword)) {
    return state.SkipWithError("plugin not loaded");
  }
  if (!viewer.Connect("127.0.0.1", server.server->BoundPort()) || !viewer.Handshake(kPassword)) {
    return state.SkipWithError("handshake failed");
  }
  for (auto _ : state) {
    std::FILE* out = std::fopen(target.c_str(), "wb");
    std::setvbuf(out, nullptr, _IONBF, 0);
    const auto result = test::Download(viewer, LocalToWirePath(source), false, [&](std::string_view d) {
      std::fwrite(d.data(), 1, d.size(), out);
    });
    std::fclose(out);
    if (!result) return state.SkipWithError(("download failed: " + viewer.LastError()).c_str());
  }
  if (fs::file_size(target) != FileBytes()) state.SkipWithError("the download is incomplete");
  fs::remove(target);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FileBytes()));
  state.SetLabel(plugin ? "with the sample plugin" : "plain");
}

BENCHMARK(BM_FileTransferSocketCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FileTransferViewerDownload)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)
    ->UseRealTime()->Iterations(3);
BENCHMARK(BM_FileTransferDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FileTransferUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FileTransferSocketCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace fernhold
