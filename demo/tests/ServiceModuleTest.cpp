// The service's handlers: the states the service control manager hears, the stop control
// ending the server's wait, and the headless server run as the service on the recording
// backend with real loopback sockets.
#include "demo/ServiceModule.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vncserver/platform/Invoker.h"
#include "vncserver/platform/recording/RecordingDesktops.h"
#include "vncserver/platform/recording/RecordingInput.h"
#include "vncserver/platform/recording/RecordingRandom.h"
#include "vncserver/platform/recording/RecordingScreen.h"
#include "vncserver/platform/recording/RecordingSessionActions.h"
#ifdef _WIN32
#include "vncserver/platform/win32/Win32Socket.h"
#else
#include "vncserver/platform/posix/PosixSocket.h"
#endif

namespace fernhold {
namespace {

using namespace std::chrono_literals;

// What the service control manager was told, in order.
class Reports {
 public:
  // Stores the report and wakes every WaitFor, which then rechecks the whole history.
  void Add(ServiceStatus status, int exitStatus) {
    std::lock_guard lock(mutex_);
    seen_.emplace_back(status, exitStatus);
    changed_.notify_all();
  }
  // Searches everything seen so far, so a report made before the wait began still counts. Returns
  // false after 20 seconds without it.
  bool WaitFor(ServiceStatus status) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] {
      for (const auto& s : seen_)
        if (s.first == status) return true;
      return false;
    });
  }
  // Returns a copy taken under the lock, so callers can compare it while reports keep arriving.
  std::vector<std::pair<ServiceStatus, int>> Seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<ServiceStatus, int>> seen_;
};

using Seq = std::vector<std::pair<ServiceStatus, int>>;

// Run serves on a background thread. Once kRunning is reported, the stop control must make
// stopRequested true and end the loop. The expected reports are exactly start pending, running,
// stop pending and stopped, each with status 0.
TEST(ServiceModuleTest, StopControlEndsTheServersWaitAndEveryStateIsReported) {
  Reports reports;
  std::atomic<int> wakes{0};
  // The first callback records each reported state and exit status. The second only counts its
  // calls, and exactly one is expected by the end.
  TService_F module([&](ServiceStatus s, int e) { reports.Add(s, e); }, [&] { ++wakes; });
  bool serviceHooks = false;
  int waits = 0;
  // A server that waits as Serve does: through waitAndRun, until stopRequested says so.
  auto serve = [&](const ServeHooks& hooks) {
    // host sets no notifyService, so a set hook here shows that Run gave the server hooks of its
    // own.
    serviceHooks = static_cast<bool>(hooks.notifyService);
    hooks.notifyService("READY=1\nSTATUS=Serving");
    while (!hooks.stopRequested()) {
      hooks.waitAndRun(10);
      ++waits;
    }
    hooks.notifyService("STOPPING=1");
    return 0;
  };
  ServeHooks host;
  std::mutex waitLock;
  std::condition_variable woken;
  // Nothing notifies woken, so apart from spurious wakeups each call just sleeps up to ms
  // milliseconds.
  host.waitAndRun = [&](int ms) {
    std::unique_lock lock(waitLock);
    woken.wait_for(lock, std::chrono::milliseconds(ms));
  };
  // launch::async puts Run on its own thread, which leaves the test thread free to send the
  // control while Run blocks.
  auto run = std::async(std::launch::async, [&] { return module.Run(serve, host); });
  ASSERT_TRUE(reports.WaitFor(ServiceStatus::kRunning));
  EXPECT_TRUE(module.Running());
  EXPECT_TRUE(module.Control(kServiceControlStop));
  // The 20-second bound turns a stop that never ends the server into a failure instead of a hang.
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(run.get(), 0);
  EXPECT_TRUE(serviceHooks) << "the server must know it runs as the service (no hook library)";
  EXPECT_EQ(wakes, 1);
  EXPECT_FALSE(module.Running());
  EXPECT_EQ(reports.Seen(), (Seq{{ServiceStatus::kStartPending, 0},
                                 {ServiceStatus::kRunning, 0},
                                 {ServiceStatus::kStopPending, 0},
                                 {ServiceStatus::kStopped, 0}}));
}

// Control must return true only for 1 (stop) and 5 (shutdown). Each case builds a fresh module, so
// a stop already taken cannot colour a later case.
TEST(ServiceModuleTest, OnlyStopAndShutdownAreTaken) {
  struct Case {
    unsigned long code;
    bool taken;
  };
  // Stop, pause, continue, interrogate (the framework answers it), shutdown, a user code.
  const Case cases[] = {{1, true}, {2, false}, {3, false}, {4, false}, {5, true}, {128, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    TService_F module([](ServiceStatus, int) {}, [] {});
    EXPECT_EQ(module.Control(c.code), c.taken);
  }
}

TEST(ServiceModuleTest, AServerThatCannotStartEndsTheServiceWithItsStatus) {
  Reports reports;
  TService_F module([&](ServiceStatus s, int e) { reports.Add(s, e); }, [] {});
  // The server fails before the service runs, so no kRunning is reported and kStopped carries the
  // server's status, 1.
  EXPECT_EQ(module.Run([](const ServeHooks&) { return 1; }, {}), 1);
  EXPECT_EQ(reports.Seen(),
            (Seq{{ServiceStatus::kStartPending, 0}, {ServiceStatus::kStopped, 1}}));

  // A stop that came before the start: nothing is served.
  Reports early;
  TService_F stopped([&](ServiceStatus s, int e) { early.Add(s, e); }, [] {});
  // A stop taken before Run makes Run report start pending and then stopped, and return 0 without
  // ever calling the server.
  stopped.ServiceStop();
  bool served = false;
  EXPECT_EQ(stopped.Run([&](const ServeHooks&) { served = true; return 0; }, {}), 0);
  EXPECT_FALSE(served);
  EXPECT_EQ(early.Seen(), (Seq{{ServiceStatus::kStartPending, 0}, {ServiceStatus::kStopped, 0}}));
}

// The headless server itself as the service, on the recording backend: it listens once it
// reports running, answers a viewer, and the stop control stops it.
TEST(ServiceModuleTest, TheHeadlessServerServesUntilTheStopControl) {
#ifdef _WIN32
  // Real sockets, Win32 or POSIX, so a viewer can connect over loopback below.
  platform::Win32Network network;
#else
  platform::PosixNetwork network;
#endif
  platform::RecordingDesktops desktops;
  platform::RecordingSessionActions actions;
  platform::QueueInvoker invoker;
  platform::RecordingRandom random;
  platform::RecordingInputLog input;
  LogNotifier notifier;
  platform::Platform p;
  p.network = &network;
  p.desktops = &desktops;
  p.actions = &actions;
  p.notifier = &notifier;
  p.invoker = &invoker;
  p.random = &random;
  // The screen and the pointer share the same 64 by 48 bounds, and each factory call makes a fresh
  // recording device.
  p.createScreen = [] { return std::make_unique<platform::RecordingScreen>(64, 48); };
  p.createKeyboard = [&]() -> std::unique_ptr<platform::KeyboardDevice> {
    return std::make_unique<platform::RecordingKeyboard>(input);
  };
  p.createPointer = [&]() -> std::unique_ptr<platform::PointerDevice> {
    return std::make_unique<platform::RecordingPointer>(input, 64, 48);
  };

  Reports reports;
  TService_F module([&](ServiceStatus s, int e) { reports.Add(s, e); }, [] {});
  HeadlessOptions options;
  // Port 0 lets the system pick a free port; the test reads the chosen one back from the READY
  // status.
  options.portOverride = 0;
  options.listenOverride = "127.0.0.1";
  options.noHttp = true;
  Settings settings;
  std::mutex portLock;
  std::string status;
  ServeHooks hooks;
  hooks.served = "a recording screen";
  // Sleeps at most 10 ms, then runs the work queued on invoker, as the event loop the server waits
  // in.
  hooks.waitAndRun = [&](int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 10)));
    invoker.RunPending();
  };
  // Serve calls this on the run thread while the test thread reads status, so both use portLock.
  // Only statuses starting with "READY=1" are kept.
  hooks.notifyService = [&](const std::string& state) {
    std::lock_guard lock(portLock);
    if (state.rfind("READY=1", 0) == 0) status = state;
  };
  auto run = std::async(std::launch::async, [&] {
    return module.Run([&](const ServeHooks& h) { return Serve(options, settings, "secret", p, h); },
                      hooks);
  });
  ASSERT_TRUE(reports.WaitFor(ServiceStatus::kRunning));
  int port = 0;
  {
    std::lock_guard lock(portLock);
    // The listening port is the number after the last "port "; stoi stops at the first character
    // that is not a digit.
    const auto at = status.rfind("port ");
    ASSERT_NE(at, std::string::npos) << status;
    port = std::stoi(status.substr(at + 5));
  }
  std::string error;
  auto viewer = network.Connect("127.0.0.1", port, error);
  ASSERT_TRUE(viewer) << error;
  viewer->SetReceiveTimeout(5000);
  // The version greeting is 12 bytes. Receive may return fewer, so the loop reads until all have
  // come or Receive returns 0, on a close or after the 5000 ms timeout.
  uint8_t version[12] = {};
  size_t got = 0;
  while (got < sizeof version) {
    const size_t n = viewer->Receive(version + got, sizeof version - got);
    if (n == 0) break;
    got += n;
  }
  EXPECT_EQ(std::string(reinterpret_cast<char*>(version), got), "RFB 003.006\n");
  viewer->Close();

  // After the stop, the last report must be kStopped with status 0, and a new connection to the
  // port must fail.
  module.Control(kServiceControlStop);
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(run.get(), 0);
  EXPECT_EQ(reports.Seen().back(), std::make_pair(ServiceStatus::kStopped, 0));
  EXPECT_FALSE(network.Connect("127.0.0.1", port, error)) << "the stopped server still listens";
}

}  // namespace
}  // namespace fernhold
