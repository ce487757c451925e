#pragma once
// A real server on loopback over the recording backend: an in-memory screen, desktops and
// session actions, with the component's events recorded.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/SystemBackend.h"
#include "tests/support/TestViewer.h"
#include "vncserver/platform/Platform.h"
#include "vncserver/platform/recording/RecordingDesktops.h"
#include "vncserver/platform/recording/RecordingInput.h"
#include "vncserver/platform/recording/RecordingRandom.h"
#include "vncserver/platform/recording/RecordingScreen.h"
#include "vncserver/platform/recording/RecordingSessionActions.h"
#include "vncserver/platform/recording/RecordingValidator.h"
#include "vncserver/server/VNCClientConnection.h"
#include "vncserver/server/VNCServer.h"
#include "vncserver/server/VNCServerThread.h"

namespace fernhold::test {

// Runs every event on the thread that raises it, so a test thread blocked in a viewer read
// never holds up a session.
class DirectInvoker final : public platform::Invoker {
 public:
  void Invoke(const std::function<void()>& fn) override { fn(); }
  void RunPending() override {}
};

class RecordingNotifier final : public platform::Notifier {
 public:
  void ShowMessage(const std::string& text, const std::string& caption) override {
    std::lock_guard lock(mutex);
    messages.push_back(caption + ": " + text);
  }
  std::vector<std::string> Messages() {
    std::lock_guard lock(mutex);
    return messages;
  }
  std::mutex mutex;
  std::vector<std::string> messages;
};

struct EventLog {
  std::mutex mutex;
  std::vector<int32_t> connected;
  std::vector<int32_t> disconnected;
  std::vector<std::weak_ptr<TVNCClientConnection>> sessions;
  std::vector<std::pair<std::string, int32_t>> chats;

  size_t Connected() {
    std::lock_guard lock(mutex);
    return connected.size();
  }
  size_t Disconnected() {
    std::lock_guard lock(mutex);
    return disconnected.size();
  }
  std::shared_ptr<TVNCClientConnection> Session(size_t i) {
    std::lock_guard lock(mutex);
    return i < sessions.size() ? sessions[i].lock() : nullptr;
  }
};

class ServerTest : public ::testing::Test {
 protected:
  static constexpr char kPassword[] = "secret";

  ServerTest() : ServerTest(1920, 1080, 32) {}
  ServerTest(int width, int height, int bitsPerPixel) {
    platform_.network = &network_;
    platform_.desktops = &desktops_;
    platform_.actions = &actions_;
    platform_.notifier = &notifier_;
    platform_.invoker = &invoker_;
    platform_.random = &random_;
    platform_.validator = &validator_;
    platform_.fileSystem = &fileSystem_;
    platform_.modules = &modules_;
    platform_.computerName = [this] { return computerName_; };
    platform_.createScreen = [this, width, height, bitsPerPixel] {
      auto screen = std::make_unique<platform::RecordingScreen>(width, height, bitsPerPixel);
      // No cursor: its first composition would add a change the tests did not make.
      screen->SetPointerReadable(false);
      screens_.push_back(screen.get());
      return screen;
    };
    platform_.createKeyboard = [this]() -> std::unique_ptr<platform::KeyboardDevice> {
      return std::make_unique<platform::RecordingKeyboard>(keyboardLog_);
    };
    platform_.createPointer = [this]() -> std::unique_ptr<platform::PointerDevice> {
      return std::make_unique<platform::RecordingPointer>(pointerLog_, 1920, 1080);
    };
    server_ = std::make_unique<TVNCServer>(platform_);
    server_->Port = 0;
    server_->Password = kPassword;
    server_->UseHookDLL = false;
    server_->FrameRate = 30;
    server_->OnClientConnected = [this](TVNCServer&, TVNCClientConnection& c, const std::string&,
                                        int32_t id) {
      std::lock_guard lock(events_.mutex);
      events_.connected.push_back(id);
      events_.sessions.push_back(c.weak_from_this());
    };
    server_->OnClientDisconnected = [this](TVNCServer&, TVNCClientConnection&,
                                           const std::string&, int32_t id) {
      std::lock_guard lock(events_.mutex);
      events_.disconnected.push_back(id);
    };
    server_->OnClientChatEvent = [this](TVNCServer&, TVNCClientConnection&,
                                        const std::string& msg, int32_t id) {
      std::lock_guard lock(events_.mutex);
      events_.chats.emplace_back(msg, id);
    };
  }
  ~ServerTest() override { server_->StopServer(); }

  void Start() {
    ASSERT_TRUE(server_->StartServer()) << Joined(notifier_.Messages());
    port_ = server_->BoundPort();
  }
  // A viewer through the whole handshake.
  std::unique_ptr<TestViewer> Connect(bool shared = true) {
    auto viewer = std::make_unique<TestViewer>();
    EXPECT_TRUE(viewer->Connect("127.0.0.1", port_)) << viewer->LastError();
    EXPECT_TRUE(viewer->Handshake(kPassword, shared)) << viewer->LastError();
    return viewer;
  }
  template <class F>
  static bool Eventually(F condition, int timeoutMs = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
  }
  static std::string Joined(const std::vector<std::string>& v) {
    std::string s;
    for (auto& x : v) s += x + "\n";
    return s;
  }
  size_t ClientCount() {
    auto listener = server_->Listener();
    if (!listener) return 0;
    std::lock_guard lock(listener->ClientListLock());
    return listener->ClientList().size();
  }

  SystemNetwork network_;
  platform::RecordingDesktops desktops_;
  platform::RecordingSessionActions actions_;
  platform::RecordingValidator validator_{"OFFICE-PC"};
  SystemFileSystem fileSystem_;
  SystemModuleLoader modules_;
  RecordingNotifier notifier_;
  DirectInvoker invoker_;
  platform::RecordingRandom random_;
  platform::RecordingInputLog keyboardLog_;
  platform::RecordingInputLog pointerLog_;
  platform::Platform platform_;
  std::vector<platform::RecordingScreen*> screens_;
  std::string computerName_ = "OFFICE-PC";
  EventLog events_;
  std::unique_ptr<TVNCServer> server_;
  int port_ = 0;
};

}  // namespace fernhold::test
