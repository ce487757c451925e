// End to end in a real browser: headless Chromium opens the browser viewer from the HTTP port,
// which connects through the WebSocket; the page's picture, a typed key and the host's notices
// are checked. Chromium is driven over its DevTools protocol on a pipe (JSON messages ended by a
// NUL byte on descriptors 3 and 4), so the test needs nothing beyond the browser itself.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "tests/e2e/ServerProcess.h"
#include "tests/support/EventWindow.h"
#include "tests/support/ViewerHarness.h"
#include "tests/support/Xvfb.h"

extern char** environ;

namespace fernhold::test {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr char kChromium[] = "/usr/bin/chromium";
constexpr char kPassword[] = "web-pass";

// One headless Chromium with a fresh profile, and the DevTools session of one page.
class Chromium {
 public:
  Chromium() {
    char folder[] = "/tmp/fernhold-chromium-XXXXXX";
    profile_ = ::mkdtemp(folder);
    int commands[2], answers[2];
    if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(answers, O_CLOEXEC) != 0) return;
    // Above the descriptors the child is given, so that placing them clobbers neither.
    const int childIn = ::fcntl(commands[0], F_DUPFD_CLOEXEC, 10);
    const int childOut = ::fcntl(answers[1], F_DUPFD_CLOEXEC, 10);
    ::close(commands[0]);
    ::close(answers[1]);
    toBrowser_ = commands[1];
    fromBrowser_ = answers[0];
    std::vector<std::string> args = {kChromium,
                                     "--headless",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + profile_,
                                     "--remote-debugging-pipe",
                                     "about:blank"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, childIn, 3);
    posix_spawn_file_actions_adddup2(&actions, childOut, 4);
    const std::string log = profile_ + "/browser.log";
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // Its own process group: the browser's helper processes end with it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    if (posix_spawn(&pid_, kChromium, &actions, &attributes, argv.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(childIn);
    ::close(childOut);
  }
  ~Chromium() {
    if (pid_ > 0) {
      Call("Browser.close", {}, 2000);
      const auto deadline = Clock::now() + std::chrono::seconds(5);
      int status = 0;
      while (::waitpid(pid_, &status, WNOHANG) == 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ::kill(-pid_, SIGKILL);  // whatever is left of the group it leads
      ::waitpid(pid_, &status, WNOHANG);
    }
    if (toBrowser_ >= 0) ::close(toBrowser_);
    if (fromBrowser_ >= 0) ::close(fromBrowser_);
    std::error_code ec;
    std::filesystem::remove_all(profile_, ec);
  }
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;

  bool Running() const { return pid_ > 0; }
  std::string Log() const {
    std::ifstream in(profile_ + "/browser.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Opens url in a new page and attaches to it; false when the browser does not answer.
  bool Open(const std::string& url) {
    const auto target = Call("Target.createTarget", {{"url", url}});
    if (!target || !target->contains("targetId")) return false;
    targetId_ = (*target)["targetId"];
    const auto attached =
        Call("Target.attachToTarget", {{"targetId", targetId_}, {"flatten", true}});
    if (!attached || !attached->contains("sessionId")) return false;
    session_ = (*attached)["sessionId"];
    return true;
  }
  // Closes the page, as a user closes its tab.
  bool ClosePage() { return Call("Target.closeTarget", {{"targetId", targetId_}}).has_value(); }
  // The value of a JavaScript expression in the page; nullopt when it threw or did not answer.
  std::optional<json> Evaluate(const std::string& expression) {
    const auto result = Call("Runtime.evaluate",
                             {{"expression", expression}, {"returnByValue", true}}, 10000, true);
    if (!result || result->contains("exceptionDetails")) return std::nullopt;
    return (*result)["result"].value("value", json());
  }
  // A command to the page; its result, or nullopt on an error or no answer within timeoutMs.
  std::optional<json> Page(const std::string& method, const json& params) {
    return Call(method, params, 10000, true);
  }

 private:
  std::optional<json> Call(const std::string& method, const json& params, int timeoutMs = 10000,
                           bool inPage = false) {
    json message = {{"id", ++lastId_}, {"method", method}, {"params", params}};
    if (inPage) message["sessionId"] = session_;
    std::string text = message.dump();
    text.push_back('\0');
    for (size_t sent = 0; sent < text.size();) {
      const ssize_t n = ::write(toBrowser_, text.data() + sent, text.size() - sent);
      if (n <= 0) return std::nullopt;
      sent += static_cast<size_t>(n);
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      // Events and answers to earlier calls are passed over.
      for (size_t end; (end = received_.find('\0')) != std::string::npos;) {
        const json answer = json::parse(received_.substr(0, end), nullptr, false);
        received_.erase(0, end + 1);
        if (answer.is_object() && answer.value("id", 0) == lastId_) {
          if (answer.contains("error")) return std::nullopt;
          return answer.value("result", json::object());
        }
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{fromBrowser_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
      char buffer[1 << 16];
      const ssize_t n = ::read(fromBrowser_, buffer, sizeof buffer);
      if (n <= 0) return std::nullopt;
      received_.append(buffer, static_cast<size_t>(n));
    }
  }

  std::string profile_;
  pid_t pid_ = -1;
  int toBrowser_ = -1, fromBrowser_ = -1;
  int lastId_ = 0;
  std::string received_;
  std::string targetId_, session_;
};

// The viewer's canvas as the page holds it, read as six hex digits a pixel.
constexpr char kReadCanvas[] = R"((() => {
  const c = document.querySelector('#noVNC_container canvas');
  if (!c || c.width === 0) return null;
  const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
  const hex = [];
  for (let i = 0; i < d.length; i += 4)
    hex.push(((d[i] << 16) | (d[i + 1] << 8) | d[i + 2]).toString(16).padStart(6, '0'));
  return {width: c.width, height: c.height, pixels: hex.join('')};
})())";

std::optional<Screenshot> ReadCanvas(Chromium& browser) {
  const auto value = browser.Evaluate(kReadCanvas);
  if (!value || !value->is_object()) return std::nullopt;
  Screenshot shot{(*value)["width"], (*value)["height"], {}};
  const std::string hex = (*value)["pixels"];
  if (hex.size() != static_cast<size_t>(shot.width) * shot.height * 6) return std::nullopt;
  shot.pixels.resize(hex.size() / 6);
  for (size_t i = 0; i < shot.pixels.size(); ++i) {
    shot.pixels[i] = static_cast<uint32_t>(std::stoul(hex.substr(i * 6, 6), nullptr, 16));
  }
  return shot;
}

template <class F>
bool Eventually(F condition, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

TEST(BrowserTest, TheBrowserViewerShowsTheScreenTypesAndIsAnnounced) {
  if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << "Chromium is not installed";
  if (!std::filesystem::is_regular_file("/usr/share/novnc/vnc.html"))
    GTEST_SKIP() << "the novnc package is not installed";
  Xvfb served(480, 360, 24);
  ASSERT_TRUE(served.Running());
  const uint32_t colours[] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF, 0xFFFF00, 0x808080};
  ASSERT_TRUE(FillRectangle(served.Display(), {0, 0, 480, 360}, 0x204060));
  for (int i = 0; i < 6; ++i) {
    FillRectangle(served.Display(), {20 + i * 70, 40 + (i % 2) * 140, 50, 100}, colours[i]);
  }
  // Keeps what was drawn (it has no background of its own) and records the keys.
  EventWindow window(served.Display());
  ASSERT_NE(window.Get(), nullptr);
  WarpPointer(served.Display(), 460, 340);  // the cursor where the comparison leaves it out

  const int port = FreeTcpPort();
  int httpPort = FreeTcpPort();
  while (httpPort == port) httpPort = FreeTcpPort();
  ServerProcess server;
  ASSERT_TRUE(server.Start(served.Display(), port, kPassword,
                           {{"EnableHttpConnect", "1"}, {"HttpPort", std::to_string(httpPort)}}))
      << server.Output();
  ASSERT_TRUE(Eventually([&] { return PortAccepts(httpPort); }, 5000)) << server.Output();
  // The user is told where to point the browser.
  EXPECT_NE(server.Output().find("Browser viewer: http://HOST:" + std::to_string(httpPort) +
                                 "/vnc.html"),
            std::string::npos)
      << server.Output();

  Chromium browser;
  ASSERT_TRUE(browser.Running());
  ASSERT_TRUE(browser.Open("http://127.0.0.1:" + std::to_string(httpPort) +
                           "/vnc.html?autoconnect=1&password=" + kPassword))
      << browser.Log();
  std::string status;
  const bool connected = Eventually(
      [&] {
        const auto s = browser.Evaluate(
            "document.getElementById('noVNC_status')?.textContent ?? ''");
        status = s && s->is_string() ? s->get<std::string>() : "";
        return status.find("Connected") != std::string::npos;
      },
      15000);
  ASSERT_TRUE(connected) << "status: " << status << "\n" << server.Output() << browser.Log();

  // The page's picture is the screen's, outside the cursor.
  std::vector<PixelRect> cursor;
  if (auto around = AroundPointer(served.Display(), 40)) cursor.push_back(*around);
  ImageDiff diff;
  diff.sizeMismatch = true;
  Eventually(
      [&] {
        const auto canvas = ReadCanvas(browser);
        const auto screen = TakeScreenshot(served.Display());
        if (!canvas || !screen) return false;
        diff = CompareImages(*screen, *canvas, cursor);
        return diff.Same();
      },
      10000);
  EXPECT_TRUE(diff.Same()) << diff.ToString();

  // A key typed into the page reaches the X client with the focus.
  const json key = {{"key", "q"}, {"code", "KeyQ"}, {"windowsVirtualKeyCode", 81}};
  json down = key;
  down["type"] = "keyDown";
  down["text"] = "q";
  json up = key;
  up["type"] = "keyUp";
  EXPECT_TRUE(browser.Page("Input.dispatchKeyEvent", down));
  EXPECT_TRUE(browser.Page("Input.dispatchKeyEvent", up));
  EXPECT_EQ(window.Text(1), "q");

  // The host announces the browser's arrival and departure with its address.
  EXPECT_TRUE(std::regex_search(server.Output(), std::regex("Viewer \\d+ connected from 127\\.0\\.0\\.1")))
      << server.Output();
  ASSERT_TRUE(browser.ClosePage());
  EXPECT_TRUE(Eventually(
      [&] {
        return std::regex_search(server.Output(),
                                 std::regex("Viewer \\d+ disconnected \\(127\\.0\\.0\\.1\\)"));
      },
      5000))
      << server.Output();
}

}  // namespace
}  // namespace fernhold::test
