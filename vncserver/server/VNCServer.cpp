#include "vncserver/server/VNCServer.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "vncserver/base/RfbTypes.h"
#include "vncserver/capture/HookThread.h"
#include "vncserver/encoding/EncodedRects.h"
#include "vncserver/base/TraceMessage.h"
#include "vncserver/server/SessionActionQueue.h"
#include "vncserver/server/VNCClientConnection.h"
#include "vncserver/server/VNCServerThread.h"

namespace fernhold {
namespace {

class ServerCaptureHost final : public CaptureHost {
 public:
  explicit ServerCaptureHost(TVNCServer& server) : server_(server) {}
  bool UseHookDLL() const override { return server_.UseHookDLL; }
  void SetUseHookDLL(bool value) override { server_.UseHookDLL = value; }
  bool PollFullScreen() const override { return server_.PollFullScreen; }
  void SetPollFullScreen(bool value) override { server_.PollFullScreen = value; }
  int FrameRate() const override { return server_.FrameRate; }
  bool CaptureAlphaBlending() const override { return server_.CaptureAlphaBlending; }
  void DistributeChanges(const TVNCRectItems& changes) override {
    server_.DistributeChanges(changes);
  }
  void QueueFullScreenToAll(int width, int height) override {
    server_.QueueFullScreenToAll(width, height);
  }
  void ShowMessage(const std::string& text, const std::string& caption) override {
    server_.ShowMessage(text, caption);
  }
  void ScreenSizeChanged(int width, int height) override {
    // Viewers cannot be told a new size: they reconnect and get it in ServerInit.
    TraceMessage("Screen size changed to " + std::to_string(width) + "x" +
                 std::to_string(height) + "; closing every session");
    // They leave because of the screen, not because the user is done: no last-viewer action.
    if (auto listener = server_.Listener()) listener->DisconnectAllClients(true);
  }
  void CaptureLost() override { server_.CaptureLost(); }

 private:
  TVNCServer& server_;
};

}  // namespace

TVNCServer::TVNCServer(platform::Platform& platform)
    : platform_(platform),
      captureHost_(std::make_unique<ServerCaptureHost>(*this)),
      encodedRects_(std::make_unique<EncodedRects>()),
      sessionActions_(std::make_unique<SessionActionQueue>()),
      reports_(std::make_unique<SessionActionQueue>()),
      dsmPlugin_(std::make_unique<TDSMPlugin>(platform.modules)) {}

TVNCServer::~TVNCServer() {
  StopServer();
  // The host's own input switch outlives a stop; the blanking window must not outlive us.
  if (blankingShown_ && platform_.blankingWindow) platform_.blankingWindow->Close();
  // Reports still waiting reach the user before the component goes.
  reports_.reset();
}

std::shared_ptr<TVNCServerThread> TVNCServer::Listener() const {
  std::lock_guard lock(partsMutex_);
  return listener_;
}

std::shared_ptr<THookThread> TVNCServer::HookThread() const {
  std::lock_guard lock(partsMutex_);
  return hookThread_;
}

int TVNCServer::BoundPort() const {
  mainThread_.Assert("BoundPort");
  auto listener = Listener();
  return listener ? listener->BoundPort() : 0;
}

void TVNCServer::Invoke(const std::function<void()>& fn) {
  auto onMainThread = [&fn] {
    MainThreadChecker::Invoked invoked;
    fn();
  };
  if (platform_.invoker) platform_.invoker->Invoke(onMainThread);
  else onMainThread();
}

void TVNCServer::ShowMessage(const std::string& text, const std::string& caption) {
  if (platform_.notifier) platform_.notifier->ShowMessage(text, caption);
  else TraceMessage(caption + ": " + text);
}

void TVNCServer::ReportMessage(const std::string& text, const std::string& caption) {
  reports_->Post([this, text, caption] { ShowMessage(text, caption); });
}

void TVNCServer::ConfigureDSM(const std::string& password) {
  TDSMPlugin& plugin = *dsmPlugin_;
  if (plugin.Loaded()) {
    // A configured plugin stays for the component's life; another file named meanwhile waits
    // for a new component, and the user should know that the old one still serves.
    const std::string wanted = DSMPluginUsed.Get();
    if (wanted != plugin.LoadedPath() && wanted != dsmChangeNoted_) {
      dsmChangeNoted_ = wanted;
      ShowMessage("DSM plugin \"" + wanted + "\" takes effect when the server component is recreated; \"" +
                      plugin.LoadedPath() + "\" stays in use until then.",
                  "VNC");
    }
    return;
  }
  plugin.LoadPlugin(DSMPluginUsed.Get());
  if (!plugin.Loaded()) {
    // A missing file is silent; a library that would not load, or lacks an export, is said.
    if (const std::string why = plugin.LastError(); !why.empty()) ShowMessage(why, "VNC");
    return;
  }
  dsmChangeNoted_.clear();
  if (plugin.Configure(password) <= 0) {
    ShowMessage(kDSMNotConfigured, "VNC");
    plugin.SetLoaded(false);
  }
}

bool TVNCServer::TakeDSMSession() {
  const int bound = std::max(0, MaxDSMSessions.Get());
  int now = dsmSessions_.load();
  while (now < bound) {
    if (dsmSessions_.compare_exchange_weak(now, now + 1)) return true;
  }
  return false;
}

void TVNCServer::ReturnDSMSession() { --dsmSessions_; }

bool TVNCServer::StartServer() {
  mainThread_.Assert("StartServer");
  if (ActiveFlag_) return true;
  if (const std::string missing = platform::MissingPart(platform_); !missing.empty()) {
    ShowMessage("Error Startup! Error msg: " + missing, "VNC");
    return false;
  }
  // Both divide: a zero or negative value would crash the first update or capture frame.
  if (ServerScale < 1) {
    ShowMessage("Error Startup! Error msg: ServerScale must be at least 1 (it is " +
                    std::to_string(ServerScale.Get()) + ").",
                "VNC");
    return false;
  }
  if (FrameRate < 1) {
    ShowMessage("Error Startup! Error msg: FrameRate must be at least 1 (it is " +
                    std::to_string(FrameRate.Get()) + ").",
                "VNC");
    return false;
  }
  if (std::string error;
      !ParseAddressRanges(MSLogonTrustedAddresses.Get(), msLogonTrusted_, error)) {
    ShowMessage("Error Startup! Error msg: MSLogonTrustedAddresses: " + error, "VNC");
    return false;
  }
  auto listener = std::make_shared<TVNCServerThread>(*this);
  listener->Start();
  // Before the listener opens, so that the first viewer already meets the plugin; a failed
  // bind below leaves the configuration in place.
  if (DSMPlugin) ConfigureDSM(Password);
  // The bind happened in the constructor, so there is nothing to wait for here.
  if (listener->SocketError() != 0) {
    ShowMessage("Error Startup! Error msg:" + listener->SocketErrorText(), "VNC");
    return false;
  }
  {
    std::lock_guard lock(partsMutex_);
    listener_ = listener;
  }
  auto hook = std::make_shared<THookThread>(*captureHost_, platform_.createScreen(),
                                            *platform_.desktops);
  if (!hook->InitOk()) {
    StopServerParts(hook);
    return false;
  }
  {
    std::lock_guard lock(partsMutex_);
    hookThread_ = hook;
  }
  ActiveFlag_ = true;
  listener->Open();
  if (EnableHttpConnect) {
    if (httpService_) {
      httpService_->Start(*this);
      httpStarted_ = true;
    } else {
      TraceMessage("EnableHttpConnect: no HTTP service attached; skipped");
    }
  }
  return true;
}

void TVNCServer::StopServerParts(std::shared_ptr<THookThread> hook) {
  auto listener = Listener();
  if (listener) listener->DisconnectAllClients();
  if (!hook) hook = HookThread();
  if (hook) {
    hook->Terminate();
    hook->WaitFor();
  }
  if (listener) {
    listener->StopAccepting();
    listener->DisconnectAllClients();
    // Ending sessions still reach the listener and the capture thread: both are released
    // only after every session thread has finished.
    listener->WaitForSessions();
  }
  // What the last sessions decided (the wallpaper back, a lock) is done before Stop returns.
  sessionActions_->Drain();
  std::lock_guard lock(partsMutex_);
  listener_.reset();
  hookThread_.reset();
}

void TVNCServer::SetHttpService(std::unique_ptr<AttachedService> service) {
  mainThread_.Assert("SetHttpService");
  if (ActiveFlag_) return;
  httpService_ = std::move(service);
}

void TVNCServer::StopServer() {
  mainThread_.Assert("StopServer");
  if (!ActiveFlag_) return;
  if (std::exchange(httpStarted_, false)) httpService_->Stop();
  StopServerParts();
  RestoreServerInput();
  ActiveFlag_ = false;
  lost_ = false;
}

bool TVNCServer::AddClient(const std::string& Host, int PortNumber, bool SendId,
                           const std::string& IdText) {
  mainThread_.Assert("AddClient");
  constexpr size_t kIdBlockSize = 250;
  auto listener = Listener();
  if (!ActiveFlag_ || !listener) {
    ShowMessage("Error Add Client: the server is not started", "VNC");
    return false;
  }
  if (SendId && IdText.size() > kIdBlockSize) {
    ShowMessage("Error Add Client: the identification text is longer than 250 bytes (" +
                    std::to_string(IdText.size()) + ")",
                "VNC");
    return false;
  }
  std::string error;
  auto socket = platform_.network->Connect(Host, PortNumber, error);
  if (!socket) {
    ShowMessage("Error Add Client:" + error, "VNC");
    return false;
  }
  if (SendId) {
    std::vector<uint8_t> block(kIdBlockSize, 0);
    std::copy(IdText.begin(), IdText.end(), block.begin());
    if (!platform::SendAll(*socket, block.data(), block.size())) {
      ShowMessage("Error Add Client:" + socket->ErrorText(), "VNC");
      return false;
    }
  }
  auto session = listener->CreateSession(std::move(socket));
  session->SecurityType = kSecurityNone;
  listener->AddAndStart(session);
  return true;
}

void TVNCServer::SetDisableLocalInput(bool Value) {
  mainThread_.Assert("SetDisableLocalInput");
  if (!ActiveFlag_) return;
  hostInputOff_ = Value;
  ApplyLocalInput(Value);
}

void TVNCServer::ApplyLocalInput(bool Value) {
  if (!ActiveFlag_) return;
  DisableLocalInput = Value;
  if (platform_.actions) {
    platform_.actions->SetKeyboardFilter(Value);
    platform_.actions->SetMouseFilter(Value);
  }
}

void TVNCServer::SetServerInputFor(const TVNCClientConnection& viewer, bool Value) {
  mainThread_.Assert("SetServerInputFor");
  inputOffBy_ = Value ? &viewer : nullptr;
  SetServerInput(Value);
}

void TVNCServer::ViewerLeft(const TVNCClientConnection& viewer) {
  mainThread_.Assert("ViewerLeft");
  // Nobody else would give the local user keyboard, mouse and screen back.
  if (inputOffBy_ == &viewer) RestoreServerInput();
}

void TVNCServer::RestoreServerInput() {
  if (inputOffBy_ == nullptr) return;
  inputOffBy_ = nullptr;
  if (hostInputOff_) return;  // the host's own choice stands
  SetServerInput(false);
}

void TVNCServer::SetServerInput(bool Value) {
  mainThread_.Assert("SetServerInput");
  ApplyLocalInput(Value);
  if (!EnableBlankMonitor) return;
  platform::BlankingWindow* window = EnableAlpahBlending ? platform_.blankingWindow : nullptr;
  if (Value && window != nullptr) {
    window->Show();
    blankingShown_ = true;
    return;
  }
  // A window shown before the settings changed is closed all the same: nothing else would.
  if (!Value && blankingShown_) {
    platform_.blankingWindow->Close();
    blankingShown_ = false;
  }
  if (window == nullptr && platform_.actions) platform_.actions->SetMonitorPower(Value);
}

void TVNCServer::CaptureLost() {
  if (lost_.exchange(true)) return;
  ShowMessage("The screen can no longer be captured (the display is gone); the server stops.",
              "VNC");
  if (auto listener = Listener()) listener->DisconnectAllClients();
}

void TVNCServer::DistributeChanges(const TVNCRectItems& changes) {
  auto listener = Listener();
  if (!listener) return;
  std::lock_guard lock(listener->ClientListLock());
  for (auto& session : listener->ClientList()) session->QueueRects(changes, true);
}

void TVNCServer::QueueFullScreenToAll(int width, int height) {
  auto listener = Listener();
  if (!listener) return;
  TVNCRectItems full;
  full.Add({0, 0, width, height});
  std::lock_guard lock(listener->ClientListLock());
  for (auto& session : listener->ClientList()) session->QueueRects(full, false);
}

}  // namespace fernhold
