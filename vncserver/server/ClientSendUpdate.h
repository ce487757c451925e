#pragma once
// A session's update sender: the one thread that writes to the viewer once the handshake is
// over. It writes queued messages first, runs the download pump, and builds the next
// FramebufferUpdate only when the previous one is written, so a slow viewer holds only itself.
#include <thread>

namespace fernhold {

class TVNCClientConnection;

class TVNCClientSendUpdate {
 public:
  // Session thread: starts the sender at once.
  explicit TVNCClientSendUpdate(TVNCClientConnection& session);
  // Session thread: Terminate and WaitFor first (the destructor does both as a last resort).
  ~TVNCClientSendUpdate();
  TVNCClientSendUpdate(const TVNCClientSendUpdate&) = delete;
  TVNCClientSendUpdate& operator=(const TVNCClientSendUpdate&) = delete;

  // Thread-safe.
  void Terminate();
  // Session thread: waits until the sender's thread has ended.
  void WaitFor();

 private:
  void Execute(std::stop_token stop);
  TVNCClientConnection& session_;
  std::jthread thread_;
};

}  // namespace fernhold
