// End to end with the sample stream plugin: the fernhold program on one Xvfb, test viewers that
// load the same plugin, a viewer without it, a wrong password and a proxy that flips a bit.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "tests/e2e/ServerProcess.h"
#include "tests/support/EventWindow.h"
#include "tests/support/TestViewer.h"
#include "tests/support/ViewerHarness.h"
#include "tests/support/Xvfb.h"
#include "vncserver/server/FolderArchive.h"
#include "vncserver/server/tests/FileTransferViewer.h"

namespace fernhold::test {
namespace {

namespace fs = std::filesystem;
// The one password for the server and for every viewer that should get in; the wrong-password case
// passes a different one explicitly.
constexpr char kPassword[] = "dsm-pass";

// Makes deterministic bytes from a 32-bit linear congruential step, keeping the low 8 bits of each
// state shifted right by 16. The same n and seed always give the same string, so the test can
// rebuild the expected contents of an uploaded file instead of storing them.
std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (auto& c : s) {
    seed = seed * 1103515245 + 12345;
    c = static_cast<char>(seed >> 16);
  }
  return s;
}

// Forwards one connection to the server; while flip is set, the next bytes from the viewer go
// on with one bit changed.
class TamperingProxy {
 public:
  // Binds to loopback with port 0 so the kernel picks a free port, which getsockname then reads
  // back into port_. The relay thread starts only after port_ is known.
  explicit TamperingProxy(int serverPort) : serverPort_(serverPort) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 1);
    socklen_t length = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  // Sets stop_ and shuts down the listening socket so that Run's 100 ms polls see stop_ and
  // return. The join comes before close so the thread never uses a closed descriptor.
  ~TamperingProxy() {
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }
  int Port() const { return port_; }
  // Atomic because the test thread sets it while the relay thread reads it.
  std::atomic<bool> flip{false};

 private:
  // Serves exactly one connection: it waits for a viewer, dials the server and relays both ways
  // until either side ends or stop_ is set.
  void Run() {
    pollfd l{listen_, POLLIN, 0};
    while (!stop_ && ::poll(&l, 1, 100) == 0) {}
    if (stop_) return;
    const int viewer = ::accept(listen_, nullptr, nullptr);
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(serverPort_));
    if (viewer < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    pollfd p[2] = {{viewer, POLLIN, 0}, {server, POLLIN, 0}};
    char buffer[65536];
    while (!stop_) {
      if (::poll(p, 2, 100) <= 0) continue;
      bool ended = false;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::recv(p[i].fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
          ended = true;
          break;
        }
        // exchange(false) clears the flag, so only one received chunk from the viewer is altered,
        // at bit 0x04 of its middle byte. For example, n = 20 changes buffer[10].
        if (i == 0 && flip.exchange(false)) buffer[n / 2] ^= 0x04;
        ::send(p[1 - i].fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL);
      }
      if (ended) break;
    }
    ::close(viewer);
    ::close(server);
  }

  int serverPort_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Each test gets its own Xvfb, a flat background and a server loaded with the sample plugin and
// file transfer on. The pointer is parked in a corner so that Matches can leave it out.
class DSMTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(served_.Running());
    FillRectangle(served_.Display(), {0, 0, 640, 480}, 0x204060);
    WarpPointer(served_.Display(), 620, 460);
    ASSERT_TRUE(server_.Start(served_.Display(), port_, kPassword, {{"FileTransfer", "1"}},
                              {"--dsm", SAMPLE_DSM}))
        << server_.Output();
  }
  // Port 0 means the server itself; any other port (the proxy's) is dialled instead.
  std::unique_ptr<TestViewer> PluginViewer(const std::string& password = kPassword,
                                           int port = 0) {
    auto v = std::make_unique<TestViewer>();
    EXPECT_TRUE(v->UsePlugin(SAMPLE_DSM, password)) << v->LastError();
    EXPECT_TRUE(v->Connect("127.0.0.1", port ? port : port_)) << v->LastError();
    return v;
  }
  // Compares the live screen with the viewer's framebuffer, ignoring a 40-pixel area around the
  // pointer where the cursor is drawn.
  bool Matches(const TestViewer& v) {
    auto shot = TakeScreenshot(served_.Display());
    if (!shot) return false;
    std::vector<PixelRect> cursor;
    if (auto a = AroundPointer(served_.Display(), 40)) cursor.push_back(*a);
    return CompareImages(*shot, Screenshot{v.Width(), v.Height(), v.Framebuffer()}, cursor).Same();
  }

  Xvfb served_{640, 480, 24};
  int port_ = FreeTcpPort();
  ServerProcess server_;
};

TEST_F(DSMTest, ThreePluginViewersShareScreenKeysChatAndFilesWhileAPlainOneFails) {
  std::vector<std::unique_ptr<TestViewer>> viewers;
  for (int i = 0; i < 3; ++i) {
    viewers.push_back(PluginViewer());
    ASSERT_TRUE(viewers.back()->Handshake(kPassword)) << viewers.back()->LastError();
    // The third viewer asks for ZRLE and the others for Hextile, so both encodings pass through
    // the plugin. The check further down relies on this.
    ASSERT_TRUE(viewers.back()->SendSetEncodings({i == 2 ? rfb::kEncodingZrle : rfb::kEncodingHextile}));
  }
  // Without the plugin the first bytes are no protocol version; it gives up, nobody else does.
  TestViewer plain;
  // Dials the plugin server with no plugin, and the handshake must fail without disturbing the
  // others.
  ASSERT_TRUE(plain.Connect("127.0.0.1", port_));
  EXPECT_FALSE(plain.Handshake(kPassword));
  plain.Close();

  for (auto& v : viewers) {
    // A first update covering the whole screen must arrive before changes are compared.
    ASSERT_TRUE(v->WaitForUpdateCovering({0, 0, 640, 480}, 10000)) << v->LastError();
  }
  for (int change = 0; change < 3; ++change) {
    // Each change draws a new rectangle in a new colour, for example 0x91E0F0 at x 340 for change
    // 2, and every viewer must catch up.
    FillRectangle(served_.Display(), {40 + change * 150, 100 + change * 60, 130, 90},
                  0x30A050u * (change + 1));
    for (auto& v : viewers) {
      EXPECT_TRUE(v->WaitUntil([&](const TestViewer& tv) { return Matches(tv); }, 10000))
          << "change " << change << ": " << v->LastError();
    }
  }
  EXPECT_EQ(viewers[2]->LastUpdateRects().front().encoding, rfb::kEncodingZrle);

  // Keys, each viewer its own, through the X server to a window.
  EventWindow window(served_.Display());
  const std::string letters = "xyz";
  for (size_t i = 0; i < viewers.size(); ++i) {
    ASSERT_TRUE(viewers[i]->SendKeyEvent(true, static_cast<uint32_t>(letters[i])));
    ASSERT_TRUE(viewers[i]->SendKeyEvent(false, static_cast<uint32_t>(letters[i])));
    // Each viewer's key must reach the window before the next viewer types, so a key that never
    // arrives is pinned to its viewer.
    EXPECT_EQ(window.Text(1), std::string(1, letters[i]));
  }

  // Chat reaches the program (which prints it).
  for (size_t i = 0; i < viewers.size(); ++i) {
    const std::string text = "secret chat " + std::to_string(i);
    // Type byte 11, three zero bytes, then the text length big-endian in bytes 4 to 7.
    uint8_t header[8] = {11};
    WriteBE32(header + 4, static_cast<uint32_t>(text.size()));
    ASSERT_TRUE(viewers[i]->SendMessage(
        header, {std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())}));
  }
  auto printed = [&] {
    const std::string out = server_.Output();
    for (int i = 0; i < 3; ++i)
      if (out.find("secret chat " + std::to_string(i)) == std::string::npos) return false;
    return true;
  };
  // Polls the server's output for up to 100 × 50 ms = 5 s.
  for (int i = 0; i < 100 && !printed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(printed()) << server_.Output();

  // A file and a folder, down and up, byte for byte, through two of the viewers at once.
  ScopedTempFolder folder("dsm-e2e");
  const fs::path root = folder.path();
  const std::string data = Pattern(300000, 7);
  WriteFile(root / "file.bin", data);
  fs::create_directories(root / "Tree" / "sub");
  WriteFile(root / "Tree" / "sub" / "inner.bin", Pattern(70000, 9));
  WriteFile(root / "Tree" / "top.txt", "top");
  fs::create_directory(root / "up");
  for (int i = 0; i < 2; ++i) {
    TestViewer& v = *viewers[static_cast<size_t>(i)];
    std::string got;
    auto down = Download(v, LocalToWirePath(root / "file.bin"), i == 1,
                         [&](std::string_view d) { got.append(d); });
    ASSERT_TRUE(down) << v.LastError();
    // Comparing a bool keeps a failure from printing 300000 bytes.
    EXPECT_EQ(got == data, true) << "download " << i;
    const fs::path copy = root / ("copy" + std::to_string(i) + ".bin");
    WriteFile(copy, got);
    // The upload target path carries a comma-separated timestamp after it; the file must land byte
    // for byte under up/.
    auto up = Upload(v, LocalToWirePath(root / "up" / ("file" + std::to_string(i) + ".bin")) +
                            ",03/30/2005 14:09",
                     copy, i == 0);
    ASSERT_TRUE(up) << v.LastError();
    EXPECT_EQ(ReadFile(root / "up" / ("file" + std::to_string(i) + ".bin")), data);
  }
  // A folder download is written out as tree.zip and uploaded again below.
  std::ofstream zip(root / "tree.zip", std::ios::binary);
  auto tree = Download(*viewers[2], LocalToWirePath(root / "Tree"), true, [&](std::string_view d) {
    zip.write(d.data(), static_cast<std::streamsize>(d.size()));
  });
  zip.close();
  ASSERT_TRUE(tree) << viewers[2]->LastError();
  // The test expects an upload under this name to unpack into up/Tree, identical to the source
  // folder.
  auto up = Upload(*viewers[2], LocalToWirePath(root / "up" / "!DOZADUR-Tree.zip") + ",03/30/2005 14:09",
                   root / "tree.zip", false);
  ASSERT_TRUE(up) << viewers[2]->LastError();
  EXPECT_EQ(FolderTree(root / "up" / "Tree"), FolderTree(root / "Tree"));
  EXPECT_EQ(ReadFile(root / "up" / "Tree" / "sub" / "inner.bin"), Pattern(70000, 9));

  // Every viewer still follows the screen.
  FillRectangle(served_.Display(), {300, 300, 80, 80}, 0xE0E020);
  for (auto& v : viewers) {
    EXPECT_TRUE(v->WaitUntil([&](const TestViewer& tv) { return Matches(tv); }, 10000))
        << v->LastError();
  }
  // The server must exit with status 0 on SIGINT after all this traffic.
  EXPECT_EQ(server_.Stop(SIGINT), 0);
}

TEST_F(DSMTest, WrongPasswordAndTamperedUnitEndOnlyTheirSessions) {
  auto bystander = PluginViewer();
  ASSERT_TRUE(bystander->Handshake(kPassword)) << bystander->LastError();

  // The server's first unit does not open with the wrong key; the viewer's first unit, made
  // with it, ends the connection.
  auto wrong = PluginViewer("not-it");
  // With the wrong key the server's first unit does not decode, so no version is read. The
  // viewer's own first unit must then make the server close the connection.
  EXPECT_FALSE(wrong->ReadServerVersion());
  ASSERT_TRUE(wrong->SendClientVersion());
  EXPECT_TRUE(wrong->WaitForPeerClose()) << wrong->LastError();

  TamperingProxy proxy(port_);
  auto tampered = PluginViewer(kPassword, proxy.Port());
  ASSERT_TRUE(tampered->Handshake(kPassword)) << tampered->LastError();
  ASSERT_TRUE(tampered->SendSetEncodings({rfb::kEncodingHextile}));
  ASSERT_TRUE(tampered->WaitForUpdateCovering({0, 0, 640, 480}, 10000)) << tampered->LastError();
  // Only the unit that carries the next key event is altered on its way to the server, which must
  // end this one session.
  proxy.flip = true;
  ASSERT_TRUE(tampered->SendKeyEvent(true, 'q'));
  EXPECT_TRUE(tampered->WaitForPeerClose()) << tampered->LastError();

  // The bystander must still be served afterwards, with a new encoding request and a fresh screen
  // change.
  ASSERT_TRUE(bystander->SendSetEncodings({rfb::kEncodingZrle}));
  FillRectangle(served_.Display(), {10, 10, 100, 100}, 0xC03020);
  EXPECT_TRUE(bystander->WaitUntil([&](const TestViewer& tv) { return Matches(tv); }, 10000))
      << bystander->LastError();
  // The server's log must show that restoring the altered unit failed.
  EXPECT_NE(server_.Output().find("DSM Plugin Restorebuffer step 2 Error"), std::string::npos)
      << server_.Output();
  EXPECT_EQ(server_.Stop(SIGINT), 0);
}

}  // namespace
}  // namespace fernhold::test
