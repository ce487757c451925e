#include "vncserver/server/VNCServerThread.h"

#include <algorithm>
#include <chrono>

#include "vncserver/platform/Platform.h"
#include "vncserver/base/TraceMessage.h"
#include "vncserver/server/VNCClientConnection.h"
#include "vncserver/server/VNCServer.h"

namespace fernhold {

TVNCServerThread::TVNCServerThread(TVNCServer& server)
    : server_(server), socket_(server.Platform().network->CreateListenSocket()) {
  socket_->Listen(server.Port);
}

TVNCServerThread::~TVNCServerThread() {
  StopAccepting();
  DisconnectAllClients();
  WaitForSessions();
}

void TVNCServerThread::Start() {
  mainThread_.Assert("Start");
  if (socket_->LastError() != 0) return;  // the thread ends at once when the bind failed
  thread_ = std::jthread([this](std::stop_token stop) { Execute(stop); });
}

int TVNCServerThread::SocketError() const { return socket_->LastError(); }
std::string TVNCServerThread::SocketErrorText() const { return socket_->ErrorText(); }
int TVNCServerThread::BoundPort() const { return socket_->LocalPort(); }
void TVNCServerThread::Open() {
  mainThread_.Assert("Open");
  open_ = true;
}

void TVNCServerThread::Execute(std::stop_token stop) {
  while (!stop.stop_requested()) {
    ReapFinished();
    if (!open_.load() || !socket_->WaitForConnection(1000)) {
      if (!open_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (stop.stop_requested()) break;
    auto handle = socket_->Accept();
    if (!handle) continue;
    auto session = std::make_shared<TVNCClientConnection>(*this, std::move(handle));
    AddAndStart(session, true);
  }
}

void TVNCServerThread::AddAndStart(const std::shared_ptr<TVNCClientConnection>& session,
                                   bool wallpaperStep) {
  {
    std::lock_guard lock(clientListMutex_);
    if (wallpaperStep && clientList_.empty() && server_.RemoveWallPaperViewers &&
        server_.Platform().actions) {
      server_.Platform().actions->RemoveWallpaper();
    }
    clientList_.push_back(session);
  }
  {
    std::lock_guard lock(sessionsMutex_);
    sessions_.push_back(session);
  }
  session->Start();
}

void TVNCServerThread::DisconnectAllClients() {
  std::lock_guard lock(clientListMutex_);
  for (size_t i = clientList_.size(); i-- > 0;) {
    auto session = clientList_[i];
    clientList_.erase(clientList_.begin() + static_cast<std::ptrdiff_t>(i));
    session->Terminate();
  }
}

size_t TVNCServerThread::LiveSessions() {
  std::lock_guard lock(sessionsMutex_);
  return static_cast<size_t>(std::count_if(sessions_.begin(), sessions_.end(),
                                           [](const auto& s) { return !s->Finished(); }));
}

void TVNCServerThread::ReapFinished() {
  std::vector<std::shared_ptr<TVNCClientConnection>> done;
  {
    std::lock_guard lock(sessionsMutex_);
    auto it = std::stable_partition(sessions_.begin(), sessions_.end(),
                                    [](const auto& s) { return !s->Finished(); });
    done.assign(std::make_move_iterator(it), std::make_move_iterator(sessions_.end()));
    sessions_.erase(it, sessions_.end());
  }
  for (auto& s : done) s->Join();
}

void TVNCServerThread::StopAccepting() {
  mainThread_.Assert("StopAccepting");
  thread_.request_stop();
  socket_->Shutdown();
  if (thread_.joinable()) thread_.join();
}

void TVNCServerThread::WaitForSessions() {
  mainThread_.Assert("WaitForSessions");
  platform::Invoker* invoker = server_.Platform().invoker;
  // Sessions may be waiting for the main thread (their events) while this thread waits for
  // them: keep running those calls until every session has finished.
  while (LiveSessions() > 0) {
    if (invoker) invoker->RunPending();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (invoker) invoker->RunPending();
  ReapFinished();
}

}  // namespace fernhold
