#pragma once
// The server component: published properties, events, start and stop.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "vncserver/base/MainThread.h"
#include "vncserver/capture/CaptureHost.h"
#include "vncserver/dsm/DSMPlugin.h"
#include "vncserver/platform/Platform.h"
#include "vncserver/server/AttachedService.h"
#include "vncserver/server/AddressRange.h"
#include "vncserver/server/LogonThrottle.h"
#include "vncserver/server/Property.h"

namespace fernhold {

class TVNCServerThread;
class TVNCClientConnection;
class THookThread;
class EncodedRects;
class SessionActionQueue;
class TVNCServer;

enum class TDisconnectAction : int { daNothing = 0, daLock = 1, daLogoff = 2 };
enum class TMultiViewerConnections : int {
  mvcDisconnectAll = 0,
  mvcKeepAll = 1,
  mvcRefuseNew = 2,
  mvcRefuseAllNew = 3
};

using TVNCIncomingConnectionEvent = std::function<void(TVNCServerThread& Sender,
                                                       const std::string& IP, bool& Accept,
                                                       std::string& cbMsg)>;
using TVNCClientEvent = std::function<void(TVNCServer& Sender, TVNCClientConnection& Client,
                                           const std::string& msg, int32_t MsgID)>;
using LogonBlockedEvent =
    std::function<void(TVNCServer& Sender, const std::string& IP, int Seconds)>;

class TVNCServer final {
 public:
  // Main thread. Sets the initial values; the platform must outlive the component.
  explicit TVNCServer(platform::Platform& platform);
  // Main thread. Stops a running server first, so no thread outlives the component.
  ~TVNCServer();
  TVNCServer(const TVNCServer&) = delete;
  TVNCServer& operator=(const TVNCServer&) = delete;

  // Published properties, in their published order. Thread-safe to read.
  Property<int> ServerScale{1};
  Property<bool> UseHookDLL{false};
  Property<int> FrameRate{30};
  Property<int> BlockSize{32};
  Property<bool> AcceptConnection{false};
  Property<int> Port{5900};
  Property<int> HttpPort{5800};
  Property<bool> EnableHttpConnect{false};
  Property<std::string> Password{""};
  Property<bool> RequireMSLogon{false};
  Property<bool> FileTransfer{false};
  Property<bool> DSMPlugin{false};
  Property<std::string> DSMPluginUsed{""};
  Property<TDisconnectAction> ActionAftterClientDisconnect{TDisconnectAction::daNothing};
  Property<bool> DisableViewerInput{false};
  // Read freely; change it through SetDisableLocalInput.
  Property<bool> DisableLocalInput{false};
  Property<TMultiViewerConnections> MultiViewerConnections{
      TMultiViewerConnections::mvcDisconnectAll};
  Property<bool> RemoveWallPaperViewers{false};
  Property<bool> EnableBlankMonitor{false};
  Property<bool> EnableAlpahBlending{false};
  Property<bool> CaptureAlphaBlending{false};
  Property<int> DefaultScale{0};
  Property<bool> PollFullScreen{false};
  Property<bool> PollForegroundWindow{false};
  Property<bool> PollConsoleWindowOnly{false};
  Property<bool> PollWindowUnderCursor{false};
  Property<bool> PollOnEventOnly{false};

  // The address the RFB port is bound to (numeric IPv4 or IPv6); empty binds every address of
  // both families. 127.0.0.1 keeps the server to local users and SSH tunnels.
  Property<std::string> ListenAddress{""};
  // Bytes of replies (file transfer, chat) that may wait for one viewer; a viewer that asks for
  // more than it reads is not read from until they drain.
  Property<int64_t> MaxQueuedBytes{int64_t{64} << 20};
  // Bytes a folder archive may hold, made for a download or unpacked after an upload; the free
  // space where it is written bounds it too.
  Property<int64_t> MaxFolderArchiveBytes{int64_t{4} << 30};
  // Admission: what peers that have not logged on yet may hold. Sessions still in the
  // handshake, in all and per address; at the overall bound the longest-waiting one makes room,
  // beyond the per-address bound a new socket from that address is closed at once.
  Property<int> MaxHandshakes{32};
  Property<int> MaxHandshakesPerAddress{8};
  // Failed logons from one address: after AuthFailureLimit of them the address is refused for
  // AuthFailureDelay seconds, doubling with every further failure up to AuthFailureMaxDelay;
  // a successful logon clears the count.
  Property<int> AuthFailureLimit{5};
  Property<int> AuthFailureDelay{10};
  Property<int> AuthFailureMaxDelay{600};
  // Account logon only from these addresses (comma-separated CIDR ranges) or over a stream
  // plugin, unless AllowPlainMSLogon: its key exchange is too weak to protect a password.
  // Read by StartServer, which fails on an entry that is not a range.
  Property<std::string> MSLogonTrustedAddresses{"127.0.0.0/8,::1"};
  Property<bool> AllowPlainMSLogon{false};
  // Browser connections served at once on HttpPort; at the bound the one that has waited
  // longest without sending a whole request is closed to make room.
  Property<int> MaxHttpConnections{64};
  // Sessions that may run a stream plugin at once: each holds an instance of the library of
  // its own. A viewer beyond it is refused with a reason.
  Property<int> MaxDSMSessions{64};

  // Events; assign them before StartServer. They run on the main thread.
  TVNCIncomingConnectionEvent OnIncomingConnection;
  TVNCClientEvent OnClientConnected;
  TVNCClientEvent OnClientDisconnected;
  TVNCClientEvent OnClientChatEvent;
  // An address begins a refusal period of Seconds after failed logons. Once per period, not per
  // refused connection, so a host can tell the user without a line per attempt.
  LogonBlockedEvent OnLogonBlocked;

  // Main thread, while stopped. The service that EnableHttpConnect starts with the server; without
  // one the setting has no effect.
  void SetHttpService(std::unique_ptr<AttachedService> service);
  AttachedService* HttpService() { return httpService_.get(); }

  // Main thread. True when the server runs; a failure is shown through the notifier.
  bool StartServer();
  // Main thread. Closes every viewer, stops every thread the server started and waits for them.
  void StopServer();
  bool Active() const { return ActiveFlag_.load(); }
  // Main thread. Connects out to a listening viewer and serves it without authentication;
  // with SendId, announces itself first with IdText in a 250-byte block. A failure is shown
  // through the notifier ("Error Add Client:") and changes nothing; the result says which.
  bool AddClient(const std::string& Host, int PortNumber, bool SendId, const std::string& IdText);
  // Thread-safe: the capture lost its screen for good; the host should call StopServer.
  bool Lost() const { return lost_.load(); }
  // Capture thread: records the loss, tells the user and closes every viewer.
  void CaptureLost();
  // Main thread. Only while started does it store the value and filter local input.
  void SetDisableLocalInput(bool Value);
  // Main thread, on behalf of a viewer's server-input request.
  void SetServerInput(bool Value);
  // Main thread: a viewer's server-input request. What a viewer switches off it gets back when
  // it leaves (ViewerLeft) or the server stops, unless the host switched local input off too.
  void SetServerInputFor(const TVNCClientConnection& viewer, bool Value);
  // Main thread: the viewer's session is ending.
  void ViewerLeft(const TVNCClientConnection& viewer);

  // The running parts (null when stopped). Thread-safe.
  std::shared_ptr<TVNCServerThread> Listener() const;
  std::shared_ptr<THookThread> HookThread() const;
  // The port the listener bound (differs from Port when Port is 0). Main thread.
  int BoundPort() const;

  platform::Platform& Platform() { return platform_; }
  // Raises an event on the main thread and waits for it. Any thread.
  void Invoke(const std::function<void()>& fn);

  // Called by the capture thread with CaptureLock held (lock order: CaptureLock, ClientList,
  // SendLock).
  void DistributeChanges(const TVNCRectItems& changes);
  void QueueFullScreenToAll(int width, int height);
  // Any thread: a message box through the host's notifier.
  void ShowMessage(const std::string& text, const std::string& caption);
  // Any thread: the same, shown by a thread of its own, so the caller goes on at once (a
  // session must not wait for the user to close a box).
  void ReportMessage(const std::string& text, const std::string& caption);

  // Main thread (the start): loads and configures the plugin named by DSMPluginUsed, once for
  // the component's life; a failed configuration is tried again at the next start.
  void ConfigureDSM(const std::string& password);
  // The component's own plugin instance; lives as long as the component.
  TDSMPlugin& DSMPluginHost() { return *dsmPlugin_; }
  // Thread-safe: sessions that start now use the plugin (DSMPlugin set and a configured plugin
  // loaded).
  bool DSMActive() const { return DSMPlugin.Get() && dsmPlugin_->Loaded(); }
  // Thread-safe: a session takes one of the MaxDSMSessions places (false when none is left)
  // and gives it back when it ends.
  bool TakeDSMSession();
  void ReturnDSMSession();
  CaptureHost& AsCaptureHost() { return *captureHost_; }
  // Failed logons per address; lives as long as the component, so a restart forgives nobody.
  LogonThrottle& LogonFailures() { return logonThrottle_; }
  // MSLogonTrustedAddresses as StartServer parsed it. Fixed while the server runs.
  const std::vector<AddressRange>& MSLogonTrustedRanges() const { return msLogonTrusted_; }
  // Rectangles encoded once for every session that wants them in the same form. Lives as long
  // as the component; use under CaptureLock.
  EncodedRects& SharedEncodings() { return *encodedRects_; }
  // Where sessions post the desktop session's actions (wallpaper, lock, log off), so that they
  // run in order and with no lock held. Thread-safe.
  SessionActionQueue& SessionActions() { return *sessionActions_; }

 private:
  // Stops the listener and capture thread and waits for every session; hook is a capture thread
  // not yet published.
  void StopServerParts(std::shared_ptr<THookThread> hook = nullptr);

  void ApplyLocalInput(bool Value);
  // Undoes what a viewer's server-input request switched off. Main thread.
  void RestoreServerInput();

  platform::Platform& platform_;
  MainThreadChecker mainThread_;
  // Main thread only: the viewer whose request switched local input off (identity only, never
  // followed), and whether the host switched it off itself.
  const TVNCClientConnection* inputOffBy_ = nullptr;
  bool hostInputOff_ = false;
  // Main thread only: the blanking window is shown by our hand.
  bool blankingShown_ = false;
  std::atomic<bool> ActiveFlag_{false};
  std::atomic<bool> lost_{false};
  mutable std::mutex partsMutex_;
  std::shared_ptr<TVNCServerThread> listener_;
  std::shared_ptr<THookThread> hookThread_;
  std::unique_ptr<CaptureHost> captureHost_;
  LogonThrottle logonThrottle_;
  std::vector<AddressRange> msLogonTrusted_;
  std::unique_ptr<EncodedRects> encodedRects_;
  std::unique_ptr<SessionActionQueue> sessionActions_;
  std::unique_ptr<AttachedService> httpService_;
  bool httpStarted_ = false;  // main thread only
  // Message boxes sessions report without waiting for them.
  std::unique_ptr<SessionActionQueue> reports_;
  std::unique_ptr<TDSMPlugin> dsmPlugin_;
  std::atomic<int> dsmSessions_{0};
  // The DSMPluginUsed that was last said to wait for a new component, so it is said once.
  std::string dsmChangeNoted_;
};

}  // namespace fernhold
