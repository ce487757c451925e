#pragma once
// One viewer: its thread runs the handshake and the client message loop; its update sender is
// the only thread that writes to the socket once the handshake is over.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "vncserver/base/RectItems.h"
#include "vncserver/dsm/DSMPlugin.h"
#include "vncserver/encoding/Encodings.h"
#include "vncserver/platform/Keyboard.h"
#include "vncserver/platform/Socket.h"
#include "vncserver/base/OutMessage.h"
#include "vncserver/base/PixelFormat.h"
#include "vncserver/base/SessionIO.h"

namespace fernhold {

class TVNCServer;
class TVNCServerThread;
class THookThread;
class TVNCClientSendUpdate;
class TVNCEncoder;
class TKeymapper;
class TPointerInput;
class TFileTransfer;

// Encoding numbers SetEncodings records, in the order of the EncodingSupported flags.
inline constexpr std::array<int32_t, 10> kRecordedEncodings = {0, 1, 2, 4, 5, 6, 7, 8, 9, 16};
// Index of an encoding number's flag in EncodingSupported.
constexpr size_t EncodingFlag(int32_t encoding) {
  for (size_t i = 0; i < kRecordedEncodings.size(); ++i)
    if (kRecordedEncodings[i] == encoding) return i;
  return kRecordedEncodings.size();
}

// What an update is built from, copied under SendLock once per update.
struct UpdateSettings {
  PixelFormat pixelFormat;
  int32_t encoding = kEncodingRaw;  // the one encoding every rectangle of the update uses
};

class TVNCClientConnection : public FileTransferHost,
                             public std::enable_shared_from_this<TVNCClientConnection> {
 public:
  // Creator's thread (the listener's CreateSession, which picks a clientId no live session
  // has). The creator adds the session to ClientList, then calls Start. Nothing of the desktop
  // (keyboard, pointer) is opened for a peer that has not logged on.
  TVNCClientConnection(TVNCServerThread& listener, std::unique_ptr<platform::Socket> socket,
                       uint32_t clientId);
  ~TVNCClientConnection() override;
  TVNCClientConnection(const TVNCClientConnection&) = delete;
  TVNCClientConnection& operator=(const TVNCClientConnection&) = delete;

  // Creator's thread, called once.
  void Start();
  // Thread-safe: shuts the socket and tells the thread to end (DisconnectAllClients and the
  // multi-viewer policy). The session closes its own socket when it ends.
  void Terminate();
  // Thread-safe (main thread): disconnects the viewer.
  void KillClient();
  // Thread-safe: the viewer's address, empty once the socket is gone.
  void GetClientIP(std::string& ip);
  // Thread-safe: the peer has gone (or the socket is closed) while this session is not reading,
  // as when it waits for the host to admit it.
  bool PeerGone();
  // Thread-safe: the session's thread, once it runs (a host tells which session raised an
  // event by the thread that waits for it).
  std::thread::id ThreadId() const { return threadId_.load(); }
  // Thread-safe: the thread body has returned (the session left ClientList).
  bool Finished() const { return finished_.load(); }
  // Thread-safe: still logging on (not ready, not ending).
  bool InHandshake() const {
    return !Ready.load() && !finished_.load() && !stopSource_.stop_requested();
  }
  // Thread-safe: when this session ends, the last-viewer action is not taken (the server closed
  // it for a reason of its own, such as a new screen size).
  void SkipLastViewerAction() { skipLastViewerAction_ = true; }
  // Joins the session thread; not on the session thread itself.
  void Join();

  // Identity and state (read from any thread).
  const uint32_t ClientId;
  const std::string PeerAddress;  // the socket's remote address at acceptance
  std::atomic<int32_t> SecurityType;
  std::atomic<bool> Ready{false};
  std::string RemoteIP;  // set before OnIncomingConnection, then fixed

  // Thread-safe: appends rectangles to RectList under SendLock and wakes the sender. Past a
  // bound the list collapses into its bounding box, so a viewer that asks for nothing costs
  // bounded memory and loses no change.
  void QueueRects(const TVNCRectItems& rects, bool onlyWhenReady);
  // Thread-safe: queues one whole message for the writer (chat, file transfer replies).
  void QueueMessage(OutMessage message) override;
  bool DSMActive() const override;

  // SessionIO / FileTransferHost (see there for threads).
  void ReadExact(void* buffer, size_t n) override;
  void WriteBuffer(const void* buffer, size_t n) override;
  bool SocketFailed() const override;
  void SkipBytes(uint64_t n) override;
  void CloseSession() override;
  bool FileTransferEnabled() const override;
  uint64_t MaxFolderArchiveBytes() const override;
  void SetSending(bool sending) override;
  // Thread-safe (main thread): chat to the viewer; returns at once, the writer sends it.
  // The text is UTF-8; the viewer receives it in Windows-1252.
  void SendChatText(const std::string& utf8Text);
  void SendChatCode(int32_t code);

  // --- For the update sender (its thread only) ---
  std::mutex& SendLock() override { return sendLock_; }
  // Waits until there is work or stop is requested (with a Wake after it). Returns false on
  // stop.
  bool WaitForWork(std::stop_token stop);
  // Ends a WaitForWork.
  void Wake();
  // Writes every queued message; false once the socket failed.
  bool FlushQueue();
  // Session thread: waits while the messages queued for the viewer reach MaxQueuedBytes; false
  // when the session ends meanwhile.
  bool WaitForQueueRoom(std::stop_token stop);
  // Writes the units of one message in order; false on a socket error.
  bool WriteUnits(const OutMessage& message);
  bool UpdateWanted();
  // Builds and writes one FramebufferUpdate.
  void SendFramebufferUpdate();
  // One turn of the download pump: queues the next chunk of the file being sent.
  void SendFileChunk();
  std::atomic<bool> Sending{false};
  // Sender thread: ends the session after an encoder failure, so the viewer sees a closed
  // connection rather than a frozen picture.
  void FailStream(const char* why);

  // --- Test access (session state as the message loop left it), thread-safe ---
  PixelFormat ClientPixelFormatSnapshot();
  int32_t PreferredEncodingSnapshot();
  uint32_t UpdateRequestCountSnapshot();
  TVNCRectItem RequestedRectSnapshot();
  TVNCRectItems RectListSnapshot();
  size_t QueuedBytesSnapshot();

 private:
  void Execute(std::stop_token stop);
  // Before the handshake: the session's own instance of the stream plugin, configured and
  // reset, when sessions use one. False when the session cannot be served (refused, or the
  // plugin failed), the viewer told where it can be.
  bool OpenStreamPlugin();
  // A plugin call failed: the user is told (without waiting) and the session ends, since its
  // stream is out of step.
  void StreamFailed(const char* text);
  // The refusal word and reason, then the socket closed.
  void WriteRefusal(const std::string& reason);
  // Receives exactly n bytes from the socket; false on a socket error.
  bool ReceiveAll(uint8_t* p, size_t n);
  // The handshake; false when the session ends without reaching the message loop.
  bool Handshake();
  void MessageLoop(std::stop_token stop);
  void Destroy();
  // Once ready: the keyboard and pointer that carry the viewer's input.
  void OpenInputDevices();


  // Message handlers.
  bool HandleSetPixelFormat(const uint8_t* msg);
  void HandleSetEncodings(bool dsm);
  void HandleUpdateRequest(const uint8_t* msg);
  void HandleClientCutText(const uint8_t* msg);
  void HandleTextChat(bool dsm);
  void HandleFileTransferRecord(const uint8_t* record);
  void QueueFullScreen();
  template <class F>
  auto UnderSendLock(F read) {
    std::lock_guard lock(sendLock_);
    return read();
  }
  void AppendRect(const TVNCRectItem& r);  // SendLock held

  TVNCServerThread& listener_;
  TVNCServer& server_;
  std::shared_ptr<THookThread> hook_;
  std::unique_ptr<platform::Socket> socket_;
  // Terminate may come from another thread while Start is still creating the thread, so the
  // stop request lives apart from the thread object.
  std::stop_source stopSource_;
  std::thread thread_;
  std::atomic<bool> finished_{false};
  std::atomic<std::thread::id> threadId_{};
  std::atomic<bool> skipLastViewerAction_{false};

  std::array<uint8_t, 12> ClientVersion_{};
  std::array<uint8_t, 256> MsgBuffer_{};
  bool Accepted_ = true;
  std::string RejectMessage_;
  uint8_t SharedFlag_ = 0;
  std::string ChatText_;
  int32_t ChatLength_ = 0;

  // Guarded by SendLock.
  std::mutex sendLock_;
  TVNCRectItems RectList_;
  uint32_t UpdateRequestCount_ = 0;
  TVNCRectItem RequestedRect_;
  PixelFormat ClientPixelFormat_;
  int32_t PreferredEncoding_ = kEncodingRaw;
  std::array<bool, 10> EncodingSupported_{};

  // The outgoing queue; its lock is the last in the order and never held while writing.
  std::mutex queueMutex_;
  // Not condition_variable_any with the stop token: under Wine, with mingw-w64's threads, its
  // stop notification now and then left the sender waiting and its session blocked on the
  // queue's lock for good. Stopping wakes through Wake instead.
  std::condition_variable workCv_;
  std::deque<OutMessage> queue_;
  size_t queuedBytes_ = 0;  // of the messages in queue_ and the one being written
  std::condition_variable drainedCv_;
  bool workPending_ = false;

  std::unique_ptr<platform::KeyboardDevice> keyboard_;
  std::unique_ptr<platform::PointerDevice> pointer_;
  std::unique_ptr<TVNCEncoder> Encoder_;
  std::unique_ptr<TKeymapper> Keymapper_;
  std::unique_ptr<TPointerInput> Pointer_;
  std::unique_ptr<TFileTransfer> FileTransfer_;
  std::unique_ptr<TVNCClientSendUpdate> UpdateSender_;

  // The session's own plugin instance (null without one), set before the handshake and kept
  // until the sender has ended; dsmActive_ says whether there is one, to every thread.
  std::unique_ptr<TDSMPlugin> dsm_;
  std::atomic<bool> dsmActive_{false};
  bool dsmPlace_ = false;  // holds one of the server's MaxDSMSessions places
  std::atomic<bool> streamFailed_{false};
  std::vector<uint8_t> readWire_;  // session thread: a unit's wire bytes
};

}  // namespace fernhold
