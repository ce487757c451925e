#include "vncserver/server/VNCClientConnection.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "vncserver/auth/MSLogon.h"
#include "vncserver/auth/vncdes.h"
#include "vncserver/server/ClientSendUpdate.h"
#include "vncserver/capture/HookThread.h"
#include "vncserver/encoding/EncodedRects.h"
#include "vncserver/encoding/FramebufferUpdate.h"
#include "vncserver/encoding/VNCEncoder.h"
#include "vncserver/input/Keymapper.h"
#include "vncserver/input/PointerInput.h"
#include "vncserver/base/ByteOrder.h"
#include "vncserver/base/RfbTypes.h"
#include "vncserver/server/FileTransfer.h"
#include "vncserver/server/SessionActionQueue.h"
#include "vncserver/base/TraceMessage.h"
#include "vncserver/server/VNCServer.h"
#include "vncserver/server/VNCServerThread.h"
#include "vncserver/server/AddressRange.h"
#include "vncserver/server/LogonThrottle.h"
#include "vncserver/base/Win1252.h"

namespace fernhold {
namespace {

constexpr int kSendBufferSize = 32768;
constexpr int kStalledViewerMs = 60000;
// A viewer that says nothing, or never answers the challenge, must not hold a thread forever;
// the longer limit leaves a person time to type a password.
constexpr int kVersionTimeoutMs = 60 * 1000;
constexpr int kAuthTimeoutMs = 5 * 60 * 1000;
// Beyond this many queued rectangles the list collapses into their bounding box.
constexpr int kRectListBound = 1024;
// Texts that arrive as one stream-plugin unit are read whole up to this size.
constexpr uint32_t kMaxUnitLength = 16u << 20;
constexpr int32_t kMaxChatLength = 16384;
constexpr size_t kSkipChunk = 8192;

constexpr char kServerVersion[] = "RFB 003.006\n";
constexpr char kDefaultRejectMessage[] = "Your connection has been rejected.";
constexpr char kTooManyFailures[] = "Too many authentication failures";
constexpr char kAccountLogonUnsafe[] = "Account logon needs a local or encrypted connection";
constexpr char kFallbackDesktopName[] = "RozARA";

// Fixed lengths of client messages, type byte included; 0 = handled elsewhere, 1 = type only.
int FixedLength(uint8_t type) {
  switch (type) {
    case kMsgSetPixelFormat: return 20;
    case kMsgSetEncodings: return 4;
    case kMsgFramebufferUpdateRequest: return 10;
    case kMsgKeyEvent: return 8;
    case kMsgPointerEvent: return 6;
    case kMsgClientCutText: return 8;
    case kMsgFileTransfer: return 12;
    case kMsgSetScale: return 4;         // consumed so the stream stays in step
    case kMsgSetServerInput: return 4;
    case kMsgSetSingleWindow: return 6;  // consumed so the stream stays in step
    case kMsgSetScaleFactor: return 4;   // consumed so the stream stays in step
    default: return 1;
  }
}

std::string LowerCase(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

TVNCClientConnection::TVNCClientConnection(TVNCServerThread& listener,
                                           std::unique_ptr<platform::Socket> socket,
                                           uint32_t clientId)
    : ClientId(clientId),
      PeerAddress(socket->RemoteAddress()),
      SecurityType(listener.Server().RequireMSLogon ? kSecurityAccountLogon : kSecurityVncAuth),
      listener_(listener),
      server_(listener.Server()),
      hook_(listener.Server().HookThread()),
      socket_(std::move(socket)) {
  socket_->SetSendBufferSize(kSendBufferSize);
  Encoder_ = std::make_unique<TVNCEncoder>();
  platform::Platform& p = server_.Platform();
  if (hook_) ClientPixelFormat_ = hook_->NativePixelFormat();
  if (p.fileSystem) FileTransfer_ = std::make_unique<TFileTransfer>(*this, *p.fileSystem);
}

TVNCClientConnection::~TVNCClientConnection() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  if (thread_.joinable()) thread_.detach();
}

void TVNCClientConnection::Start() {
  // The thread keeps its session alive until its body has returned.
  auto self = shared_from_this();
  thread_ = std::thread([self, stop = stopSource_.get_token()] { self->Execute(stop); });
}

void TVNCClientConnection::Join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void TVNCClientConnection::Terminate() {
  stopSource_.request_stop();
  socket_->Shutdown();
  Wake();
}

void TVNCClientConnection::KillClient() {
  std::lock_guard lock(sendLock_);
  socket_->Shutdown();
}

void TVNCClientConnection::GetClientIP(std::string& ip) {
  ip.clear();
  std::lock_guard lock(sendLock_);
  if (!socket_->IsClosed()) ip = socket_->RemoteAddress();
}

bool TVNCClientConnection::PeerGone() {
  std::lock_guard lock(sendLock_);
  return socket_->IsClosed() || socket_->PeerClosed();
}

bool TVNCClientConnection::DSMActive() const { return dsmActive_.load(); }

// ---------------------------------------------------------------- thread body

void TVNCClientConnection::Execute(std::stop_token stop) {
  threadId_ = std::this_thread::get_id();
  bool normalEnd = false;
  try {
    if (OpenStreamPlugin() && Handshake()) {
      MessageLoop(stop);
      normalEnd = true;
    }
  } catch (const std::exception& e) {
    TraceMessage(std::string("Session ended by error: ") + e.what());
  }
  socket_->Shutdown();
  // The sender uses this session's socket, lists and encoder: it must end before they go.
  if (UpdateSender_) {
    UpdateSender_->Terminate();
    UpdateSender_->WaitFor();
  }
  if (Ready.load()) server_.Invoke([&] { server_.ViewerLeft(*this); });
  if (server_.OnClientDisconnected) {
    server_.Invoke([&] { server_.OnClientDisconnected(server_, *this, "", static_cast<int32_t>(ClientId)); });
  }
  if (normalEnd) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Nobody calls the instance any more: the sender has ended and chat only queues.
  dsmActive_ = false;
  dsm_.reset();
  if (dsmPlace_) server_.ReturnDSMSession();
  dsmPlace_ = false;
  // Open files are closed and temporary archives removed here, on the session thread, now
  // that the sender (which runs the download pump) has ended.
  FileTransfer_.reset();
  Destroy();
  finished_ = true;
}

void TVNCClientConnection::OpenInputDevices() {
  platform::Platform& p = server_.Platform();
  if (p.createKeyboard) keyboard_ = p.createKeyboard();
  if (keyboard_) Keymapper_ = std::make_unique<TKeymapper>(*keyboard_);
  if (p.createPointer) pointer_ = p.createPointer();
  if (pointer_) {
    std::weak_ptr<THookThread> hook = hook_;
    Pointer_ = std::make_unique<TPointerInput>(*pointer_, [hook] {
      if (auto h = hook.lock()) h->NotifyPointerMoved();
    });
  }
}

void TVNCClientConnection::Destroy() {
  // A viewer that leaves while holding keys or buttons must not leave them stuck down locally.
  if (Keymapper_) Keymapper_->ReleaseAll();
  if (Pointer_) Pointer_->ReleaseAll();
  {
    std::lock_guard lock(sendLock_);
    socket_->Close();
  }
  std::lock_guard listLock(listener_.ClientListLock());
  auto& list = listener_.ClientList();
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& s) { return s.get() == this; });
  if (it != list.end()) list.erase(it);
  // Only viewers count: a peer that never logged on neither began a viewing nor ends one.
  if (!Ready.load() || --listener_.ReadyViewers() > 0) return;
  server_.SharedEncodings().Clear();
  platform::SessionActions* actions = server_.Platform().actions;
  if (actions == nullptr) return;
  // Decided here, under the lock, so that it stays in order with the wallpaper removal of a
  // viewer that arrives meanwhile; run on the action thread, where a slow lock or log-off
  // holds up nobody.
  const TDisconnectAction action = skipLastViewerAction_.load()
                                       ? TDisconnectAction::daNothing
                                       : server_.ActionAftterClientDisconnect.Get();
  server_.SessionActions().Post([actions, action] {
    switch (action) {
      case TDisconnectAction::daNothing: break;
      case TDisconnectAction::daLock: actions->LockWorkStation(); break;
      case TDisconnectAction::daLogoff: actions->LogoffUser(); break;
    }
    actions->RestoreWallpaper();
  });
}

bool TVNCClientConnection::OpenStreamPlugin() {
  if (!server_.DSMActive()) return true;
  if (!server_.TakeDSMSession()) {
    // No instance to speak through: said plainly, which a viewer without the plugin can read
    // and one with it takes for a broken stream. Its version is not waited for.
    TraceMessage("Every stream-plugin session is taken; refusing " + PeerAddress);
    WriteBuffer(kServerVersion, 12);
    WriteRefusal("Too many encrypted sessions; try again later");
    return false;
  }
  dsmPlace_ = true;
  std::string error;
  const std::string path = server_.DSMPluginHost().LoadedPath();
  auto plugin = TDSMPlugin::LoadPrivateInstance(*server_.Platform().modules, path, error);
  if (!plugin) {
    server_.ReportMessage("DSM plugin " + path + " cannot be loaded for a session: " + error,
                          "VNC");
    return false;
  }
  // Configured as the component's instance was, so that it speaks with the same key.
  if (plugin->Configure(server_.Password.Get()) <= 0) {
    server_.ReportMessage(kDSMNotConfigured, "VNC");
    return false;
  }
  plugin->Reset();
  dsm_ = std::move(plugin);
  dsmActive_ = true;
  return true;
}

void TVNCClientConnection::WriteRefusal(const std::string& reason) {
  // Three writes, as a viewer reads them: with a stream plugin each is a unit.
  uint8_t word[4];
  WriteBE32(word, kSecurityInvalid);
  WriteBuffer(word, 4);
  WriteBE32(word, static_cast<uint32_t>(reason.size()));
  WriteBuffer(word, 4);
  WriteBuffer(reason.data(), reason.size());
  socket_->Close();
}

void TVNCClientConnection::StreamFailed(const char* text) {
  TraceMessage(std::string(text) + "; closing the session");
  if (!streamFailed_.exchange(true)) server_.ReportMessage(text, "VNC");
  socket_->Shutdown();
}

bool TVNCClientConnection::Handshake() {
  WriteBuffer(kServerVersion, 12);
  socket_->SetReceiveTimeout(kVersionTimeoutMs);
  ReadExact(ClientVersion_.data(), ClientVersion_.size());
  if (SocketFailed()) return false;

  RemoteIP = socket_->RemoteAddress();
  auto refuse = [&](const std::string& reason) {
    WriteRefusal(reason);
    return false;
  };
  const int32_t security = SecurityType.load();
  const bool authenticates = security == kSecurityVncAuth || security == kSecurityAccountLogon;
  // Both refusals come before the host hears of the peer: a guesser kept out for a while must
  // not cost the user a prompt or a log line per attempt.
  LogonThrottle& throttle = server_.LogonFailures();
  if (authenticates && throttle.RefusedFor(RemoteIP, LogonThrottle::Clock::now()).count() > 0) {
    return refuse(kTooManyFailures);
  }
  // The account logon's key exchange is too small to hide the password it carries: only where
  // nobody can watch the wire (loopback, an SSH tunnel, a stream plugin) unless the user says so.
  if (security == kSecurityAccountLogon && !server_.AllowPlainMSLogon && !DSMActive() &&
      !AddressInRanges(RemoteIP, server_.MSLogonTrustedRanges())) {
    return refuse(kAccountLogonUnsafe);
  }

  Accepted_ = true;
  RejectMessage_ = kDefaultRejectMessage;
  if (server_.OnIncomingConnection) {
    server_.Invoke([&] { server_.OnIncomingConnection(listener_, RemoteIP, Accepted_, RejectMessage_); });
  }
  if (!Accepted_) return refuse(RejectMessage_);

  uint8_t word[4];
  WriteBE32(word, static_cast<uint32_t>(security));
  WriteBuffer(word, 4);

  // Counted before the viewer reads its result, so that a guesser who reconnects at once
  // already meets the refusal.
  LogonThrottle::Clock::duration refusalBegun{};
  auto count = [&](bool loggedOn) {
    if (loggedOn) {
      throttle.Succeeded(RemoteIP);
      return;
    }
    const LogonThrottle::Policy policy{server_.AuthFailureLimit.Get(),
                                       std::chrono::seconds(server_.AuthFailureDelay.Get()),
                                       std::chrono::seconds(server_.AuthFailureMaxDelay.Get())};
    refusalBegun = throttle.Failed(RemoteIP, policy, LogonThrottle::Clock::now());
  };
  bool loggedOn = true;
  platform::RandomSource& random = *server_.Platform().random;
  socket_->SetReceiveTimeout(kAuthTimeoutMs);
  if (security == kSecurityAccountLogon) {
    platform::CredentialValidator* validator = server_.Platform().validator;
    if (validator == nullptr) return false;
    const auto& computerName = server_.Platform().computerName;
    loggedOn = AuthMSLogon(*this, *validator, random,
                           computerName ? computerName() : std::string(), count);
  }
  if (security == kSecurityVncAuth) {
    const auto challenge = MakeVNCChallenge(random);
    WriteBuffer(challenge.data(), challenge.size());
    std::array<uint8_t, 16> response{};
    ReadExact(response.data(), response.size());
    // A peer gone before answering guessed nothing.
    if (SocketFailed()) return false;
    loggedOn = CheckVNCResponse(challenge, response, server_.Password.Get());
    count(loggedOn);
    WriteBE32(word, loggedOn ? kSecurityResultOk : kSecurityResultFailed);
    WriteBuffer(word, 4);
  }
  if (refusalBegun.count() > 0 && server_.OnLogonBlocked) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(refusalBegun).count();
    server_.Invoke([&] { server_.OnLogonBlocked(server_, RemoteIP, static_cast<int>(seconds)); });
  }
  if (!loggedOn) {
    socket_->Close();
    return false;
  }

  QueueFullScreen();
  ReadExact(&SharedFlag_, 1);
  socket_->SetReceiveTimeout(0);
  // A viewer that reads nothing for this long while data waits for it is gone, or wants to
  // hold the server's memory: its session ends.
  socket_->SetSendTimeout(kStalledViewerMs);
  if (SocketFailed()) return false;

  {
    std::lock_guard listLock(listener_.ClientListLock());
    auto& list = listener_.ClientList();
    // Only viewers count: peers still at the password prompt neither refuse nor get refused.
    const bool others = listener_.ReadyViewers() > 0;
    switch (server_.MultiViewerConnections.Get()) {
      case TMultiViewerConnections::mvcDisconnectAll:
        if (SharedFlag_ == 0) {
          for (size_t i = list.size(); i-- > 0;) {
            if (list[i].get() == this || !list[i]->Ready.load()) continue;
            auto other = list[i];
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
            other->Terminate();
          }
        }
        break;
      case TMultiViewerConnections::mvcKeepAll: break;
      case TMultiViewerConnections::mvcRefuseNew:
        if (others && SharedFlag_ == 0) {
          socket_->Close();
          return false;
        }
        break;
      case TMultiViewerConnections::mvcRefuseAllNew:
        if (others) {
          socket_->Close();
          return false;
        }
        break;
    }
    Ready = true;
    if (++listener_.ReadyViewers() == 1 && server_.RemoveWallPaperViewers) {
      if (platform::SessionActions* actions = server_.Platform().actions) {
        server_.SessionActions().Post([actions] { actions->RemoveWallpaper(); });
      }
    }
  }
  OpenInputDevices();

  const int scale = std::max(1, server_.ServerScale.Get());
  const int width = hook_ ? hook_->Width() : 0;
  const int height = hook_ ? hook_->Height() : 0;
  std::string name;
  if (server_.Platform().computerName) name = server_.Platform().computerName();
  // The name travels in a 32-byte buffer, terminator included; a longer one is not used.
  name = (name.empty() || name.size() > 31) ? kFallbackDesktopName : LowerCase(name);
  uint8_t init[24];
  WriteBE16(init, static_cast<uint16_t>(width / scale));
  WriteBE16(init + 2, static_cast<uint16_t>(height / scale));
  (hook_ ? hook_->NativePixelFormat() : PixelFormat{}).ToWire(init + 4);
  WriteBE32(init + 20, static_cast<uint32_t>(name.size()));
  WriteBuffer(init, sizeof init);
  WriteBuffer(name.data(), name.size());
  if (SocketFailed()) return false;

  if (server_.OnClientConnected) {
    server_.Invoke([&] { server_.OnClientConnected(server_, *this, "", static_cast<int32_t>(ClientId)); });
  }
  UpdateSender_ = std::make_unique<TVNCClientSendUpdate>(*this);
  return true;
}

// ---------------------------------------------------------------- message loop

void TVNCClientConnection::MessageLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    if (hook_ && !hook_->inputDesktopSelected() && !hook_->SelectDesktop(nullptr)) return;
    if (!WaitForQueueRoom(stop)) return;
    const bool dsm = DSMActive();
    uint8_t type = 0;
    ReadExact(&type, 1);
    MsgBuffer_.fill(0);
    if (SocketFailed()) return;

    const int length = FixedLength(type);
    auto readFixed = [&](uint8_t* into) {
      if (dsm) ReadExact(into, static_cast<size_t>(length));
      else ReadExact(into + 1, static_cast<size_t>(length - 1));
    };
    switch (type) {
      case kMsgSetPixelFormat:
        readFixed(MsgBuffer_.data());
        if (!HandleSetPixelFormat(MsgBuffer_.data())) return;
        break;
      case kMsgSetEncodings: HandleSetEncodings(dsm); break;
      case kMsgFramebufferUpdateRequest:
        readFixed(MsgBuffer_.data());
        HandleUpdateRequest(MsgBuffer_.data());
        break;
      case kMsgKeyEvent: {
        readFixed(MsgBuffer_.data());
        const uint32_t keysym = ReadBE32(&MsgBuffer_[4]);
        std::memcpy(&MsgBuffer_[4], &keysym, 4);
        if (!server_.DisableViewerInput && Keymapper_) {
          Keymapper_->KeyEvent(keysym, MsgBuffer_[1] != 0 ? -1 : 0);
        }
        break;
      }
      case kMsgPointerEvent:
        readFixed(MsgBuffer_.data());
        if (!server_.DisableViewerInput && Pointer_) {
          Pointer_->HandlePointerEvent(MsgBuffer_.data(), std::max(1, server_.ServerScale.Get()));
        }
        break;
      case kMsgClientCutText:
        readFixed(MsgBuffer_.data());
        HandleClientCutText(MsgBuffer_.data());
        break;
      case kMsgFileTransfer: {
        uint8_t record[12] = {};
        readFixed(record);
        HandleFileTransferRecord(record);
        break;
      }
      case kMsgSetServerInput: {
        readFixed(MsgBuffer_.data());
        const bool value = MsgBuffer_[1] == 1;
        server_.Invoke([&] { server_.SetServerInputFor(*this, value); });
        break;
      }
      case kMsgTextChat: HandleTextChat(dsm); break;
      default:
        if (length > 1) readFixed(MsgBuffer_.data());
        break;
    }
  }
}

bool TVNCClientConnection::HandleSetPixelFormat(const uint8_t* msg) {
  PixelFormat pf = PixelFormat::FromWire(msg + 4);
  TraceMessage("SetPixelFormat:" + std::to_string(pf.bitsPerPixel));
  // A format translation cannot produce would send uninitialised memory or shift past the
  // pixel: such a viewer is disconnected rather than fed garbage.
  if (!pf.IsUsable()) {
    TraceMessage("SetPixelFormat: unusable format, closing the session");
    return false;
  }
  std::lock_guard lock(sendLock_);
  ClientPixelFormat_ = pf;
  return true;
}

void TVNCClientConnection::HandleSetEncodings(bool dsm) {
  if (dsm) ReadExact(MsgBuffer_.data(), 4);
  else ReadExact(MsgBuffer_.data() + 1, 3);
  const int count = ReadBE16(&MsgBuffer_[2]);
  std::array<bool, 10> supported{};
  int32_t preferred;
  {
    std::lock_guard lock(sendLock_);
    preferred = PreferredEncoding_;
  }
  for (int i = 0; i < count && !SocketFailed(); ++i) {
    uint8_t number[4];
    ReadExact(number, 4);
    const auto encoding = static_cast<int32_t>(ReadBE32(number));
    if (i == 0) preferred = encoding;
    if (const size_t flag = EncodingFlag(encoding); flag < supported.size()) supported[flag] = true;
  }
  if (preferred != kEncodingRaw && preferred != kEncodingHextile && preferred != kEncodingZRLE) {
    preferred = supported[EncodingFlag(kEncodingHextile)] ? kEncodingHextile : kEncodingRaw;
  }
  {
    std::lock_guard lock(sendLock_);
    EncodingSupported_ = supported;
    PreferredEncoding_ = preferred;
  }
  QueueFullScreen();
}

void TVNCClientConnection::HandleUpdateRequest(const uint8_t* msg) {
  const auto x = static_cast<int16_t>(ReadBE16(msg + 2));
  const auto y = static_cast<int16_t>(ReadBE16(msg + 4));
  const auto w = static_cast<int16_t>(ReadBE16(msg + 6));
  const auto h = static_cast<int16_t>(ReadBE16(msg + 8));
  const bool incremental = msg[1] != 0;
  const TVNCRectItem requested{x, y, x + w, y + h};
  {
    std::lock_guard lock(sendLock_);
    RequestedRect_ = requested;
    ++UpdateRequestCount_;
    // A full request must be answered with the whole area (viewers that changed pixel format
    // or lost their picture depend on it), unless something queued covers it already.
    if (!incremental && hook_) {
      const int s = std::max(1, server_.ServerScale.Get());
      TVNCRectItem area = Intersect({requested.Left * s, requested.Top * s, requested.Right * s,
                                     requested.Bottom * s},
                                    {0, 0, hook_->Width(), hook_->Height()});
      const bool covered = std::any_of(RectList_.begin(), RectList_.end(),
                                       [&](const TVNCRectItem& r) { return Contains(r, area); });
      if (!area.Empty() && !covered) AppendRect(area);
    }
    // Nothing to answer with yet: the change that arrives later wakes the sender.
    if (RectList_.Count() == 0) return;
  }
  Wake();
}

void TVNCClientConnection::HandleClientCutText(const uint8_t* msg) {
  const uint32_t length = ReadBE32(msg + 4);
  // The local clipboard is not changed; never allocate what the viewer announces.
  SkipBytes(length);
}

void TVNCClientConnection::HandleTextChat(bool dsm) {
  if (dsm) ReadExact(MsgBuffer_.data(), 8);
  else ReadExact(MsgBuffer_.data() + 1, 7);
  const auto chatLength = static_cast<int32_t>(ReadBE32(&MsgBuffer_[4]));
  if (chatLength > kMaxChatLength) {
    // Not accepted, but its text is on the wire: drop it so the stream stays in step.
    SkipBytes(static_cast<uint32_t>(chatLength));
    return;
  }
  if (chatLength == 0) ChatText_.clear();
  if (chatLength > 0) {
    ChatText_.assign(static_cast<size_t>(chatLength), '\0');
    ReadExact(ChatText_.data(), ChatText_.size());
  }
  ChatLength_ = chatLength;
  if (SocketFailed()) return;
  if (server_.OnClientChatEvent) {
    // Viewers send the Windows code page; the host works in UTF-8.
    const std::string text = Win1252ToUtf8(ChatText_);
    server_.Invoke([&] { server_.OnClientChatEvent(server_, *this, text, chatLength); });
  }
}

void TVNCClientConnection::HandleFileTransferRecord(const uint8_t* record) {
  if (FileTransfer_) FileTransfer_->HandleFileTransfer(record);
}

void TVNCClientConnection::SendChatText(const std::string& utf8Text) {
  const std::string text = Utf8ToWin1252(utf8Text);
  std::vector<uint8_t> header(8, 0);
  header[0] = kMsgServerTextChat;
  WriteBE32(&header[4], static_cast<uint32_t>(text.size()));
  OutMessage message(DSMActive());
  message.WriteMessage(header, kMsgServerTextChat);
  if (!text.empty()) {
    message.WriteBuffer(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
  QueueMessage(std::move(message));
}

void TVNCClientConnection::SendChatCode(int32_t code) {
  std::vector<uint8_t> header(8, 0);
  header[0] = kMsgServerTextChat;
  WriteBE32(&header[4], static_cast<uint32_t>(code));
  OutMessage message(DSMActive());
  message.WriteMessage(header, kMsgServerTextChat);
  QueueMessage(std::move(message));
}

// ---------------------------------------------------------------- rectangles and queue

void TVNCClientConnection::AppendRect(const TVNCRectItem& r) {
  if (RectList_.Count() >= kRectListBound) {
    TVNCRectItem box;
    for (const auto& q : RectList_) box = Union(box, q);
    RectList_.Clear();
    if (!box.Empty()) RectList_.Add(box);
  }
  RectList_.Add(r);
}

void TVNCClientConnection::QueueFullScreen() {
  if (!hook_) return;
  {
    std::lock_guard lock(sendLock_);
    AppendRect({0, 0, hook_->Width(), hook_->Height()});
    if (UpdateRequestCount_ == 0) return;
  }
  Wake();
}

void TVNCClientConnection::QueueRects(const TVNCRectItems& rects, bool onlyWhenReady) {
  if (onlyWhenReady && !Ready.load()) return;
  {
    std::lock_guard lock(sendLock_);
    for (const auto& r : rects) AppendRect(r);
    // Without an outstanding request the changes wait; the request wakes the sender. Waking it
    // now would only cost a switch per change and viewer.
    if (UpdateRequestCount_ == 0) return;
  }
  Wake();
}

void TVNCClientConnection::QueueMessage(OutMessage message) {
  {
    std::lock_guard lock(queueMutex_);
    queuedBytes_ += message.Size();
    queue_.push_back(std::move(message));
    workPending_ = true;
  }
  workCv_.notify_one();  // the sender is the only thread that waits
}

void TVNCClientConnection::Wake() {
  {
    std::lock_guard lock(queueMutex_);
    workPending_ = true;
  }
  workCv_.notify_one();  // the sender is the only thread that waits
}

bool TVNCClientConnection::WaitForWork(std::stop_token stop) {
  std::unique_lock lock(queueMutex_);
  workCv_.wait(lock, [&] { return workPending_ || !queue_.empty() || stop.stop_requested(); });
  workPending_ = false;
  return !stop.stop_requested();
}

bool TVNCClientConnection::FlushQueue() {
  for (;;) {
    OutMessage message;
    {
      std::lock_guard lock(queueMutex_);
      if (queue_.empty()) return !SocketFailed();
      message = std::move(queue_.front());
      queue_.pop_front();
    }
    const bool written = WriteUnits(message);
    {
      std::lock_guard lock(queueMutex_);
      queuedBytes_ -= message.Size();
    }
    drainedCv_.notify_all();
    if (!written) return false;
  }
}

bool TVNCClientConnection::WaitForQueueRoom(std::stop_token stop) {
  const size_t bound = static_cast<size_t>(std::max<int64_t>(1, server_.MaxQueuedBytes.Get()));
  std::unique_lock lock(queueMutex_);
  // A viewer that asks and never reads stops being read from: its requests wait in the network
  // until it takes what it asked for. The sender's send time-out ends a viewer that reads
  // nothing at all, which also ends this wait.
  while (queuedBytes_ >= bound) {
    drainedCv_.wait_for(lock, std::chrono::milliseconds(200));
    if (stop.stop_requested() || SocketFailed()) return false;
  }
  return true;
}

bool TVNCClientConnection::WriteUnits(const OutMessage& message) {
  if (socket_->IsClosed() || streamFailed_.load()) return false;
  if (dsm_) {
    // Units are transformed in the order they go out, on this one writer thread, and sent
    // together.
    std::vector<uint8_t> wire;
    wire.reserve(message.Size() + 64 * message.Units().size());
    for (const auto& unit : message.Units()) {
      if (!dsm_->Transform(unit.Bytes(), wire)) {
        StreamFailed(kDSMTransformError);
        return false;
      }
    }
    platform::SendAll(*socket_, wire.data(), wire.size());
    return !SocketFailed();
  }
  // One gathered send for the whole message: with TCP_NODELAY a send per unit (headers,
  // lengths, data) would be a packet and a wake-up of the viewer each, and copying the units
  // together would copy every shared rectangle once per viewer.
  std::vector<std::span<const uint8_t>> pieces;
  pieces.reserve(message.Units().size());
  for (const auto& unit : message.Units()) pieces.emplace_back(unit.data(), unit.size());
  platform::SendAllPieces(*socket_, pieces);
  return !SocketFailed();
}

bool TVNCClientConnection::UpdateWanted() {
  std::lock_guard lock(sendLock_);
  return UpdateRequestCount_ > 0 && RectList_.Count() > 0;
}

void TVNCClientConnection::SendFileChunk() {
  if (FileTransfer_) FileTransfer_->SendFileChunk();
  else Sending = false;
}

void TVNCClientConnection::FailStream(const char* why) {
  TraceMessage(std::string("Update failed, closing the session: ") + why);
  socket_->Shutdown();
}

void TVNCClientConnection::SendFramebufferUpdate() {
  if (!hook_) return;
  TVNCRectItem R;
  TVNCRectItems rects;
  UpdateSettings settings;
  {
    std::lock_guard lock(sendLock_);
    R = RequestedRect_;
    if (UpdateRequestCount_ > 0) --UpdateRequestCount_;
    rects.Swap(RectList_);
    settings.pixelFormat = ClientPixelFormat_;
    if (EncodingSupported_[EncodingFlag(kEncodingZRLE)] && PreferredEncoding_ == kEncodingZRLE) {
      settings.encoding = kEncodingZRLE;
    } else if (EncodingSupported_[EncodingFlag(kEncodingHextile)] &&
               PreferredEncoding_ == kEncodingHextile) {
      settings.encoding = kEncodingHextile;
    }
  }
  const int s = std::max(1, server_.ServerScale.Get());
  TVNCRectItems kept;
  for (const auto& q : rects) {
    const TVNCRectItem scaled{q.Left / s, q.Top / s, q.Right / s, q.Bottom / s};
    const TVNCRectItem clipped = Intersect(scaled, R);
    if (clipped.Empty()) {
      if (TraceVerbose()) {
        auto text = [](const char* label, const TVNCRectItem& r) {
          return std::string(label) + "(" + std::to_string(r.Left) + "," + std::to_string(r.Top) +
                 "),(" + std::to_string(r.Right) + "," + std::to_string(r.Bottom) + ")";
        };
        TraceMessage(text("lr2:", scaled));
        TraceMessage(text("lr1:", R));
        TraceMessage(text("Error rect:", q));
      }
      continue;
    }
    kept.Add(clipped);
  }

  // Translation and encoding read the screen copy under CaptureLock, one rectangle at a time;
  // writing waits until the lock is gone.
  auto rectBytes = [&](const TVNCRectItem& r) {
    std::lock_guard captureLock(hook_->CaptureLock());
    return server_.SharedEncodings().Get(hook_->Image(), hook_->ImageGeneration(),
                                      {r, s, settings.pixelFormat, settings.encoding});
  };
  OutMessage message;
  try {
    message = BuildFramebufferUpdate(kept, settings.encoding, rectBytes, *Encoder_, DSMActive());
  } catch (const std::exception& e) {
    FailStream(e.what());
    return;
  }
  WriteUnits(message);
}

// ---------------------------------------------------------------- session I/O

bool TVNCClientConnection::SocketFailed() const {
  return streamFailed_.load() || socket_->LastError() != 0;
}

bool TVNCClientConnection::ReceiveAll(uint8_t* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    const size_t r = socket_->Receive(p + got, n - got);
    if (r == 0) {
      TraceMessage("Error:" + socket_->ErrorText());
      return false;
    }
    got += r;
  }
  return true;
}

void TVNCClientConnection::ReadExact(void* buffer, size_t n) {
  auto* p = static_cast<uint8_t*>(buffer);
  if (!dsm_) {
    ReceiveAll(p, n);
    return;
  }
  if (streamFailed_.load()) return;
  // A unit cannot be read in pieces: past this bound a viewer would make the server hold
  // whatever it announces.
  if (n > kMaxUnitLength) {
    TraceMessage("Unit of " + std::to_string(n) + " bytes is too long, closing the session");
    streamFailed_ = true;
    socket_->Shutdown();
    return;
  }
  size_t wireLength = 0;
  if (!dsm_->RestoreLength(n, wireLength) || wireLength > 2 * kMaxUnitLength) {
    StreamFailed(kDSMRestoreError);
    return;
  }
  // No lock is held while the wire bytes arrive; the writer transforms meanwhile.
  readWire_.resize(wireLength);
  if (!ReceiveAll(readWire_.data(), wireLength)) return;
  if (!dsm_->Restore(readWire_, p, n)) StreamFailed(kDSMRestoreStep2Error);
  // A large unit's buffer is not kept for the session's life.
  if (readWire_.capacity() > (1u << 20)) std::vector<uint8_t>().swap(readWire_);
}

void TVNCClientConnection::WriteBuffer(const void* buffer, size_t n) {
  if (socket_->IsClosed() || streamFailed_.load()) return;
  if (dsm_) {
    std::vector<uint8_t> wire;
    if (!dsm_->Transform(std::span(static_cast<const uint8_t*>(buffer), n), wire)) {
      StreamFailed(kDSMTransformError);
      return;
    }
    platform::SendAll(*socket_, wire.data(), wire.size());
    return;
  }
  platform::SendAll(*socket_, static_cast<const uint8_t*>(buffer), n);
}

void TVNCClientConnection::CloseSession() { socket_->Shutdown(); }

bool TVNCClientConnection::FileTransferEnabled() const { return server_.FileTransfer; }

uint64_t TVNCClientConnection::MaxFolderArchiveBytes() const {
  return static_cast<uint64_t>(std::max<int64_t>(0, server_.MaxFolderArchiveBytes));
}

void TVNCClientConnection::SetSending(bool sending) {
  Sending = sending;
  if (sending) Wake();
}

void TVNCClientConnection::SkipBytes(uint64_t n) {
  if (n == 0) return;
  if (DSMActive()) {
    // With a stream plugin the data is one unit and cannot be read in pieces.
    if (n > kMaxUnitLength) {
      TraceMessage("Unit too long to skip, closing the session");
      socket_->Shutdown();
      return;
    }
    std::vector<uint8_t> unit(static_cast<size_t>(n));
    ReadExact(unit.data(), unit.size());
    return;
  }
  uint8_t scratch[kSkipChunk];
  while (n > 0 && !SocketFailed()) {
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(n, sizeof scratch));
    ReadExact(scratch, piece);
    n -= piece;
  }
}

// ---------------------------------------------------------------- snapshots

PixelFormat TVNCClientConnection::ClientPixelFormatSnapshot() {
  return UnderSendLock([&] { return ClientPixelFormat_; });
}
int32_t TVNCClientConnection::PreferredEncodingSnapshot() {
  return UnderSendLock([&] { return PreferredEncoding_; });
}
uint32_t TVNCClientConnection::UpdateRequestCountSnapshot() {
  return UnderSendLock([&] { return UpdateRequestCount_; });
}
TVNCRectItem TVNCClientConnection::RequestedRectSnapshot() {
  return UnderSendLock([&] { return RequestedRect_; });
}
TVNCRectItems TVNCClientConnection::RectListSnapshot() {
  return UnderSendLock([&] { return RectList_; });
}

size_t TVNCClientConnection::QueuedBytesSnapshot() {
  std::lock_guard lock(queueMutex_);
  return queuedBytes_;
}

}  // namespace fernhold
