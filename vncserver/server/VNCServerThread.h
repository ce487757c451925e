#pragma once
// The listener: accepts viewers on Port and owns ClientList and the session threads.
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "vncserver/base/CheckedMutex.h"
#include "vncserver/base/MainThread.h"
#include "vncserver/platform/Socket.h"

namespace fernhold {

class TVNCServer;
class TVNCClientConnection;

class TVNCServerThread : public std::enable_shared_from_this<TVNCServerThread> {
 public:
  // Main thread. Binds and listens on the server's Port at once; the accept loop admits
  // nobody until Open() (the server finished starting), so no session sees a half-started
  // server.
  explicit TVNCServerThread(TVNCServer& server);
  // Main thread. The owner has called Stop() first.
  ~TVNCServerThread();
  TVNCServerThread(const TVNCServerThread&) = delete;
  TVNCServerThread& operator=(const TVNCServerThread&) = delete;

  // Main thread, called once: starts the accept loop.
  void Start();
  // Main thread: the bind result. 0 when listening.
  int SocketError() const;
  std::string SocketErrorText() const;
  int BoundPort() const;
  // Main thread: the accept loop may admit viewers now.
  void Open();

  TVNCServer& Server() { return server_; }

  // ClientList. Thread-safe; the lock comes after CaptureLock and before any SendLock.
  CheckedMutex& ClientListLock() { return clientListMutex_; }
  // Only with ClientListLock held.
  std::vector<std::shared_ptr<TVNCClientConnection>>& ClientList() {
    clientListMutex_.AssertHeld("ClientList");
    return clientList_;
  }
  // Sessions that became ready and have not ended, whether still listed or not (a session
  // being disconnected has left ClientList but still counts until it ends). Only with
  // ClientListLock held.
  int& ReadyViewers() {
    clientListMutex_.AssertHeld("ReadyViewers");
    return readyViewers_;
  }
  // Thread-safe. Removes every session from ClientList, shuts its socket and tells it to end.
  // forScreenChange: the viewers leave because the screen changed, not because the user is
  // done, so no last-viewer action follows.
  void DisconnectAllClients(bool forScreenChange = false);
  // Thread-safe. A new session for the socket, with a ClientId no live session has.
  std::shared_ptr<TVNCClientConnection> CreateSession(std::unique_ptr<platform::Socket> socket);
  // Thread-safe, while the server runs: a connected viewer (from the RFB port, or a browser's
  // WebSocket) goes through admission and becomes a session, or is closed.
  void Serve(std::unique_ptr<platform::Socket> socket);
  // Thread-safe. Adds a created session to ClientList, then starts it.
  void AddAndStart(const std::shared_ptr<TVNCClientConnection>& session);
  // Thread-safe: number of session threads not yet finished.
  size_t LiveSessions();

  // Main thread, called once by StopServer: ends the accept loop and joins it.
  void StopAccepting();
  // Main thread: waits for every session thread to finish, running the events they raise
  // meanwhile (they wait for the main thread), then joins them.
  void WaitForSessions();

 private:
  void Execute(std::stop_token stop);
  void ReapFinished();
  // Whether a peer that has not logged on yet may hold another session; makes
  // room by ending the longest-waiting handshake when the overall bound is reached.
  bool Admit(const std::string& address);

  TVNCServer& server_;
  MainThreadChecker mainThread_;
  std::unique_ptr<platform::ListenSocket> socket_;
  std::atomic<bool> open_{false};
  std::jthread thread_;

  CheckedMutex clientListMutex_;
  std::vector<std::shared_ptr<TVNCClientConnection>> clientList_;
  int readyViewers_ = 0;

  // Every session whose thread was started and not yet joined; its own lock, never held
  // while taking another.
  std::mutex sessionsMutex_;
  std::vector<std::shared_ptr<TVNCClientConnection>> sessions_;
};

}  // namespace fernhold
