// End to end under Wine: the Windows host fernhold.exe serves the desktop Wine draws on (a private
// Xvfb), and Linux viewers on loopback check what it shows against the X screen, type into a
// Windows program running under the same Wine, click into it and move files through Wine's C:.
// The Windows build folder comes from FERNHOLD_WINDOWS_BUILD (demo/fernhold.exe and
// vncserver/keylog.exe in it); without it every test is skipped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestViewer.h"
#include "tests/support/ViewerHarness.h"
#include "tests/support/Xvfb.h"
#include "vncserver/base/ByteOrder.h"
#include "vncserver/server/tests/FileTransferViewer.h"

extern char** environ;

namespace fernhold::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kPassword[] = "wine-e2e";
constexpr int kWidth = 1024, kHeight = 768;
// Where the key-recording window sits on the screen.
constexpr PixelRect kWindow{200, 150, 320, 200};
// Where the pointer is parked while screens are compared: away from the window.
constexpr int kParkX = 980, kParkY = 720;

// A program started with its output in a file; killed at the end if still running.
class Child {
 public:
  Child() = default;
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Start(const std::vector<std::string>& args, const fs::path& folder, const fs::path& log) {
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    const int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = -1;
    log_ = log;
    return rc == 0;
  }
  // The exit status once it ended within timeoutMs (-1 when a signal ended it), -2 when it
  // still runs.
  int Wait(int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        break;
      }
      if (Clock::now() > deadline) return -2;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
  }
  void Signal(int signal) {
    if (pid_ > 0) ::kill(pid_, signal);
  }
  bool Running() { return Wait(0) == -2; }
  std::string Output() const {
    std::ifstream in(log_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  fs::path log_;
};

// Runs a program to its end, at most timeoutMs; its exit status (-2 on timeout) and, when
// that is not 0, its output in *output.
int RunToEnd(const std::vector<std::string>& args, const fs::path& folder, int timeoutMs,
             std::string* output = nullptr) {
  Child child;
  if (!child.Start(args, folder, folder / "run.log")) return -1;
  const int status = child.Wait(timeoutMs);
  if (status != 0 && output) *output = child.Output();
  return status;
}

bool PortAccepts(int port) {
  TestViewer probe;
  return probe.Connect("127.0.0.1", port, 500);
}

bool WaitFor(const std::function<bool()>& done, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Debian's wine64 package installs its programs outside PATH.
std::string WineProgram(const std::string& name, const std::string& fallback) {
  for (const char* dir : {"/usr/bin/", "/usr/local/bin/"}) {
    if (::access((std::string(dir) + name).c_str(), X_OK) == 0) return std::string(dir) + name;
  }
  return fallback;
}

// The Windows side, shared by every test: one Xvfb, one Wine prefix made for the run, the host
// serving that desktop, and the key-recording window on it.
class WineDesktop : public ::testing::Environment {
 public:
  static WineDesktop* instance;

  void SetUp() override {
    const char* build = std::getenv("FERNHOLD_WINDOWS_BUILD");
    if (!build || !*build) GTEST_SKIP() << "FERNHOLD_WINDOWS_BUILD names no Windows build folder";
    const fs::path windows = fs::absolute(build);
    const fs::path host = windows / "demo" / "fernhold.exe";
    const fs::path keylog = windows / "vncserver" / "keylog.exe";
    ASSERT_TRUE(fs::exists(host)) << host;
    ASSERT_TRUE(fs::exists(keylog)) << keylog;
    wine_ = std::getenv("FERNHOLD_WINE") ? std::getenv("FERNHOLD_WINE")
                                         : WineProgram("wine64", "/usr/lib/wine/wine64");
    wineserver_ = WineProgram("wineserver", "/usr/lib/wine/wineserver");
    ASSERT_EQ(::access(wine_.c_str(), X_OK), 0) << "no Wine at " << wine_;

    xvfb = std::make_unique<Xvfb>(kWidth, kHeight, 24);
    ASSERT_TRUE(xvfb->Running());
    std::string pattern = (fs::temp_directory_path() / "wine-prefix.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    prefix = pattern;
    ::setenv("WINEPREFIX", prefix.c_str(), 1);
    ::setenv("WINEARCH", "win64", 1);
    ::setenv("WINEDEBUG", "-all", 1);
    // No desktop integration and no Mono or Gecko prompts while the prefix is made.
    ::setenv("WINEDLLOVERRIDES", "mscoree,mshtml,winemenubuilder.exe=", 1);
    ::setenv("DISPLAY", xvfb->Display().c_str(), 1);
    ::unsetenv("XAUTHORITY");
    std::string output;
    ASSERT_EQ(RunToEnd({wine_, "wineboot", "-i"}, prefix, 180000, &output), 0)
        << "wineboot -i: " << output;
    ASSERT_EQ(RunToEnd({wineserver_, "-w"}, prefix, 60000, &output), 0)
        << "wineserver -w: " << output;

    // The programs in a folder of their own on C:, the host's settings beside it.
    folder = prefix / "drive_c" / "fernhold";
    fs::create_directories(folder);
    fs::copy_file(host, folder / "fernhold.exe");
    fs::copy_file(keylog, folder / "keylog.exe");
    port = FreeTcpPort();
    std::ofstream(folder / "option.ini", std::ios::binary)
        << "[option]\r\nPassword=" << kPassword << "\r\nPort=" << port
        << "\r\nFileTransfer=1\r\nEnableHttpConnect=0\r\n";

    ASSERT_TRUE(keylog_.Start({wine_, "./keylog.exe", "keylog.txt", std::to_string(kWindow.x),
                               std::to_string(kWindow.y), std::to_string(kWindow.w),
                               std::to_string(kWindow.h)},
                              folder, folder / "keylog.out"));
    ASSERT_TRUE(WaitFor([&] { return !KeylogLines("ready").empty() || !keylog_.Running(); },
                        60000))
        << keylog_.Output();
    const auto ready = KeylogLines("ready");
    ASSERT_FALSE(ready.empty()) << keylog_.Output();
    std::istringstream words(ready.front());
    int foreground = 0;
    words >> origin.first >> origin.second >> foreground;
    ASSERT_EQ(origin, std::make_pair(kWindow.x, kWindow.y)) << ready.front();
    ASSERT_EQ(foreground, 1) << "the window did not become the foreground window";

    ASSERT_TRUE(host_.Start({wine_, "./fernhold.exe", "--listen", "127.0.0.1"}, folder,
                            folder / "fernhold.out"));
    ASSERT_TRUE(WaitFor([&] { return PortAccepts(port) || !host_.Running(); }, 60000))
        << host_.Output();
    ASSERT_TRUE(host_.Running()) << host_.Output();
  }

  void TearDown() override {
    if (host_.Running()) {
      // Ctrl+C, as a user stops it: the server must stop cleanly.
      host_.Signal(SIGINT);
      EXPECT_EQ(host_.Wait(30000), 0) << host_.Output();
    }
    if (!prefix.empty()) {
      RunToEnd({wineserver_, "-k"}, prefix, 30000);
      keylog_.Wait(10000);
      std::error_code ec;
      fs::remove_all(prefix, ec);
    }
    xvfb.reset();
  }

  // The key-recording window's lines that start with kind.
  std::vector<std::string> KeylogLines(const std::string& kind) const {
    std::vector<std::string> lines;
    std::ifstream in(folder / "keylog.txt");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(kind + " ", 0) == 0) lines.push_back(line.substr(kind.size() + 1));
    }
    return lines;
  }
  std::string HostOutput() const { return host_.Output(); }

  std::unique_ptr<Xvfb> xvfb;
  fs::path prefix, folder;
  int port = 0;
  std::pair<int, int> origin;

 private:
  std::string wine_, wineserver_;
  Child keylog_, host_;
};
WineDesktop* WineDesktop::instance = nullptr;

class WineServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!desktop_.xvfb) GTEST_SKIP() << "no Wine desktop";
  }
  const std::string& Display() const { return desktop_.xvfb->Display(); }
  std::unique_ptr<TestViewer> Connect() {
    auto viewer = std::make_unique<TestViewer>();
    EXPECT_TRUE(viewer->Connect("127.0.0.1", desktop_.port)) << viewer->LastError();
    EXPECT_TRUE(viewer->Handshake(kPassword)) << viewer->LastError();
    return viewer;
  }
  // Both cursors, the X server's own and the one the server draws in, sit at the pointer.
  std::vector<PixelRect> CursorAreas() const {
    std::vector<PixelRect> areas;
    if (auto a = AroundPointer(Display(), 40)) areas.push_back(*a);
    return areas;
  }
  bool Matches(const TestViewer& viewer) const {
    auto shot = TakeScreenshot(Display());
    if (!shot) return false;
    const Screenshot got{viewer.Width(), viewer.Height(), viewer.Framebuffer()};
    return CompareImages(*shot, got, CursorAreas()).Same();
  }
  std::string Difference(const TestViewer& viewer) const {
    auto shot = TakeScreenshot(Display());
    if (!shot) return "no screenshot";
    const Screenshot got{viewer.Width(), viewer.Height(), viewer.Framebuffer()};
    return CompareImages(*shot, got, CursorAreas()).ToString();
  }

  WineDesktop& desktop_ = *WineDesktop::instance;
};

// Blocks of colour on the root window around Wine's window.
void PaintDesktop(const std::string& display) {
  const uint32_t colours[] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF, 0x000000, 0xFFFF00};
  FillRectangle(display, {0, 0, kWidth, kHeight}, 0x336699);
  for (int i = 0; i < 12; ++i) {
    FillRectangle(display, {20 + i * 80, 40 + (i % 3) * 240, 64, 120}, colours[i % 6]);
  }
}

TEST_F(WineServerTest, TestViewerSeesTheDesktopExactlyInEveryEncoding) {
  PaintDesktop(Display());
  WarpPointer(Display(), kParkX, kParkY);
  const struct {
    const char* name;
    int32_t encoding;
  } cases[] = {{"Raw", rfb::kEncodingRaw},
               {"Hextile", rfb::kEncodingHextile},
               {"ZRLE", rfb::kEncodingZrle}};
  int change = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto viewer = Connect();
    ASSERT_EQ(viewer->Width(), kWidth);
    ASSERT_EQ(viewer->Height(), kHeight);
    ASSERT_TRUE(viewer->SendSetEncodings({c.encoding}));
    ASSERT_TRUE(viewer->WaitForUpdateCovering({0, 0, kWidth, kHeight}, 20000))
        << viewer->LastError();
    EXPECT_TRUE(viewer->WaitUntil([&](const TestViewer& v) { return Matches(v); }, 20000))
        << Difference(*viewer) << "\n" << viewer->LastError();
    // A change another X client draws, on the root around Wine's window, follows.
    FillRectangle(Display(), {560 + change * 100, 420, 90, 70}, 0x204060u * (change + 2));
    ++change;
    EXPECT_TRUE(viewer->WaitUntil([&](const TestViewer& v) { return Matches(v); }, 20000))
        << Difference(*viewer) << "\n" << viewer->LastError();
    for (const auto& r : viewer->LastUpdateRects()) EXPECT_EQ(r.encoding, c.encoding);
  }
}

TEST_F(WineServerTest, TigerVncViewerShowsTheDesktop) {
  if (ViewerHarness::ViewerBinary().empty()) GTEST_SKIP() << "no TigerVNC viewer installed";
  PaintDesktop(Display());
  WarpPointer(Display(), kParkX, kParkY);
  Xvfb viewerDisplay(kWidth, kHeight, 24);
  ASSERT_TRUE(viewerDisplay.Running());
  // The viewer's own pointer over the served one's place: one excluded area hides both.
  WarpPointer(viewerDisplay.Display(), kParkX, kParkY);
  ViewerHarness viewer(viewerDisplay.Display());
  ViewerOptions options;
  options.password = kPassword;
  ASSERT_TRUE(viewer.Start("127.0.0.1", desktop_.port, options));
  ImageDiff diff = viewer.WaitForMatch(Display(), CursorAreas(), 30000);
  EXPECT_TRUE(diff.Same()) << diff.ToString() << "\n" << viewer.Log() << desktop_.HostOutput();
  FillRectangle(Display(), {40, 400, 120, 100}, 0x00FFFF);
  diff = viewer.WaitForMatch(Display(), CursorAreas(), 30000);
  EXPECT_TRUE(diff.Same()) << diff.ToString();
}

constexpr uint32_t kShiftL = 0xFFE1;

TEST_F(WineServerTest, KeysReachTheWindowsProgramShiftedAndUnshifted) {
  auto viewer = Connect();
  const std::vector<uint32_t> none;
  const std::vector<uint32_t> shift = {kShiftL};
  // Each key as viewers send it: pressed alone, or inside a held Shift; uppercase and shifted
  // symbols also without Shift held, when the server must add it.
  const struct {
    uint32_t keysym;
    std::vector<uint32_t> held;
    int character;
    int virtualKey;
  } cases[] = {
      {'a', none, 'a', 'A'},  {'z', none, 'z', 'Z'},   {'5', none, '5', '5'},
      {' ', none, ' ', 0x20}, {';', none, ';', 0xBA},  {'A', shift, 'A', 'A'},
      {'!', shift, '!', '1'}, {'Q', none, 'Q', 'Q'},   {'?', none, '?', 0xBF},
      {0xFF0D, none, '\r', 0x0D},
  };
  size_t chars = desktop_.KeylogLines("char").size();
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "keysym 0x" << std::hex << c.keysym);
    for (uint32_t k : c.held) ASSERT_TRUE(viewer->SendKeyEvent(true, k));
    ASSERT_TRUE(viewer->SendKeyEvent(true, c.keysym));
    ASSERT_TRUE(viewer->SendKeyEvent(false, c.keysym));
    for (uint32_t k : c.held) ASSERT_TRUE(viewer->SendKeyEvent(false, k));
    ASSERT_TRUE(WaitFor([&] { return desktop_.KeylogLines("char").size() > chars; }, 10000))
        << "no WM_CHAR";
    const auto got = desktop_.KeylogLines("char");
    ASSERT_EQ(got.size(), chars + 1) << "one key, one character";
    EXPECT_EQ(std::stoi(got.back()), c.character);
    chars = got.size();
  }
  // Every key went down as its own virtual key, the shifted ones inside a Shift.
  std::vector<int> downs;
  for (const auto& line : desktop_.KeylogLines("down")) downs.push_back(std::stoi(line));
  size_t at = 0;
  for (const auto& c : cases) {
    const bool shifted = !c.held.empty() || c.keysym == 'Q' || c.keysym == '?';
    if (shifted) {
      while (at < downs.size() && downs[at] != 0x10) ++at;
      EXPECT_LT(at, downs.size()) << "no Shift before keysym " << c.keysym;
    }
    while (at < downs.size() && downs[at] != c.virtualKey) ++at;
    EXPECT_LT(at, downs.size()) << "no WM_KEYDOWN " << c.virtualKey << " for keysym " << c.keysym;
  }
  // Nothing is left held.
  EXPECT_EQ(desktop_.KeylogLines("down").size(), desktop_.KeylogLines("up").size());
}

TEST_F(WineServerTest, ClicksLandWhereTheViewerPoints) {
  auto viewer = Connect();
  // Near the window's corners and its middle, in client coordinates.
  const std::pair<int, int> points[] = {{3, 4}, {kWindow.w - 2, kWindow.h - 3}, {161, 97}};
  size_t clicks = desktop_.KeylogLines("click").size();
  for (const auto& [x, y] : points) {
    SCOPED_TRACE(testing::Message() << x << "," << y);
    const int sx = kWindow.x + x, sy = kWindow.y + y;
    ASSERT_TRUE(viewer->SendPointerEvent(0, sx, sy));
    ASSERT_TRUE(viewer->SendPointerEvent(1, sx, sy));
    ASSERT_TRUE(viewer->SendPointerEvent(0, sx, sy));
    ASSERT_TRUE(WaitFor([&] { return desktop_.KeylogLines("click").size() > clicks; }, 10000));
    const auto got = desktop_.KeylogLines("click");
    ASSERT_EQ(got.size(), clicks + 1);
    EXPECT_EQ(got.back(), std::to_string(x) + " " + std::to_string(y));
    clicks = got.size();
  }
}

// One listing: the find-data records after the echoed folder, until the last.
struct Listed {
  uint32_t attributes = 0;
  uint64_t writeTime = 0;  // 100 ns since 1601
  uint64_t size = 0;
};
std::map<std::string, Listed> List(TestViewer& viewer, const std::string& folder) {
  std::map<std::string, Listed> entries;
  EXPECT_TRUE(SendFileTransfer(viewer, FileTransferContent::ftcListRequest, 1, 0, folder));
  for (int i = 0; i < 1000; ++i) {
    const auto r = ReadFileTransfer(viewer, nullptr, 20000);
    EXPECT_TRUE(r) << viewer.LastError();
    if (!r || r->parameter == 0) break;
    if (i == 0 && r->data == folder) continue;
    EXPECT_GE(r->data.size(), 46u);
    if (r->data.size() < 46) break;
    const auto* d = reinterpret_cast<const uint8_t*>(r->data.data());
    auto le32 = [&](size_t at) {
      return uint32_t(d[at]) | uint32_t(d[at + 1]) << 8 | uint32_t(d[at + 2]) << 16 |
             uint32_t(d[at + 3]) << 24;
    };
    const std::string name(r->data.c_str() + 44);
    EXPECT_EQ(r->data.size(), 46 + name.size()) << name;
    entries[name] = {le32(0), uint64_t(le32(24)) << 32 | le32(20),
                     uint64_t(le32(28)) << 32 | le32(32)};
  }
  return entries;
}

std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xFF);
  return s;
}

TEST_F(WineServerTest, FileTransferListsDriveCAndRoundTripsAFileAndAFolder) {
  // Made from Linux inside the prefix: C:\fernhold-ft on the Windows side.
  const fs::path root = desktop_.prefix / "drive_c" / "fernhold-ft";
  const std::string wire = "C:\\fernhold-ft";
  fs::create_directories(root / "Tree" / "sub" / "deeper");
  fs::create_directories(root / "Tree" / "empty");
  fs::create_directories(root / "up");
  const std::string data = Pattern(300000, 3);
  WriteFile(root / "file.bin", data);
  WriteFile(root / "Tree" / "top.txt", "top");
  WriteFile(root / "Tree" / "sub" / "deeper" / "inner.bin", Pattern(70000, 9));
  auto viewer = Connect();

  auto drives = [&] {
    EXPECT_TRUE(SendFileTransfer(*viewer, FileTransferContent::ftcListRequest, 2, 0));
    return ReadFileTransfer(*viewer);
  }();
  ASSERT_TRUE(drives) << viewer->LastError();
  EXPECT_NE(drives->data.find("C:l"), std::string::npos) << drives->data;

  // C:\ as Wine made it: real records, folders marked, times set.
  constexpr uint32_t kDirectory = 0x10;
  constexpr uint64_t kYear2000 = 125911584000000000ull;  // 100 ns from 1601 to 2000
  auto top = List(*viewer, "C:\\");
  for (const char* name : {"windows", "users", "fernhold"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(top.contains(name)) << "C:\\ has no " << name;
    EXPECT_TRUE(top[name].attributes & kDirectory);
    EXPECT_GT(top[name].writeTime, kYear2000);
  }
  auto mine = List(*viewer, wire + "\\");
  ASSERT_TRUE(mine.contains("file.bin"));
  EXPECT_FALSE(mine["file.bin"].attributes & kDirectory);
  EXPECT_EQ(mine["file.bin"].size, data.size());
  const auto written = std::chrono::file_clock::to_sys(fs::last_write_time(root / "file.bin"));
  const auto since1601 =
      std::chrono::duration_cast<std::chrono::seconds>(written.time_since_epoch()) +
      std::chrono::seconds(11644473600ll);
  EXPECT_EQ(mine["file.bin"].writeTime / 10000000, static_cast<uint64_t>(since1601.count()));
  EXPECT_TRUE(mine["Tree"].attributes & kDirectory);

  // A file down and up again, plain and compressed, byte for byte.
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "compressed" : "plain");
    std::string got;
    const auto down = Download(*viewer, wire + "\\file.bin", compressed,
                               [&](std::string_view d) { got.append(d); });
    ASSERT_TRUE(down) << viewer->LastError();
    EXPECT_EQ(down->header.size, data.size());
    EXPECT_EQ(down->end.Content(), FileTransferContent::ftcFileEnd);
    EXPECT_TRUE(got == data);
    const std::string name = compressed ? "up-z.bin" : "up.bin";
    WriteFile(root / "copy.bin", got);
    const auto up = Upload(*viewer, wire + "\\up\\" + name + ",03/30/2005 14:09",
                           root / "copy.bin", compressed);
    ASSERT_TRUE(up) << viewer->LastError();
    EXPECT_EQ(up->size, 0u);
    EXPECT_TRUE(ReadFile(root / "up" / name) == data);
  }

  // A folder travels as an archive, and comes back as the same tree.
  const fs::path archive = root / "tree.zip";
  {
    std::ofstream zip(archive, std::ios::binary);
    const auto down = Download(*viewer, wire + "\\Tree", true, [&](std::string_view d) {
      zip.write(d.data(), static_cast<std::streamsize>(d.size()));
    });
    ASSERT_TRUE(down) << viewer->LastError();
    EXPECT_EQ(down->end.Content(), FileTransferContent::ftcFileEnd);
  }
  const auto up = Upload(*viewer, wire + "\\up\\!DOZADUR-Tree.zip,03/30/2005 14:09", archive, false);
  ASSERT_TRUE(up) << viewer->LastError();
  EXPECT_EQ(FolderTree(root / "up" / "Tree"), FolderTree(root / "Tree"));
  EXPECT_TRUE(ReadFile(root / "up" / "Tree" / "sub" / "deeper" / "inner.bin") == Pattern(70000, 9));
}

}  // namespace
}  // namespace fernhold::test

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  fernhold::test::WineDesktop::instance = new fernhold::test::WineDesktop;
  ::testing::AddGlobalTestEnvironment(fernhold::test::WineDesktop::instance);
  return RUN_ALL_TESTS();
}
