#include "vncserver/server/VNCServerThread.h"

#include <algorithm>
#include <chrono>

#include "vncserver/platform/Platform.h"
#include "vncserver/base/Random.h"
#include "vncserver/base/TraceMessage.h"
#include "vncserver/server/VNCClientConnection.h"
#include "vncserver/server/VNCServer.h"

namespace fernhold {
namespace {

// Random in the range viewers of this family expect (they show it); uniqueness is the caller's.
uint32_t NewClientId() {
  ReseedRandom();
  return RandomBelow(10000000);
}

}  // namespace

TVNCServerThread::TVNCServerThread(TVNCServer& server)
    : server_(server), socket_(server.Platform().network->CreateListenSocket()) {
  socket_->Listen(server.Port, server.ListenAddress);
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
    if (auto handle = socket_->Accept()) Serve(std::move(handle));
  }
}

void TVNCServerThread::Serve(std::unique_ptr<platform::Socket> socket) {
  if (!Admit(socket->RemoteAddress())) {
    socket->Close();
    return;
  }
  AddAndStart(CreateSession(std::move(socket)));
}

bool TVNCServerThread::Admit(const std::string& address) {
  const int perAddress = std::max(1, server_.MaxHandshakesPerAddress.Get());
  const int overall = std::max(1, server_.MaxHandshakes.Get());
  std::shared_ptr<TVNCClientConnection> oldest;
  {
    std::lock_guard lock(sessionsMutex_);
    int waiting = 0, fromAddress = 0;
    for (const auto& s : sessions_) {
      if (!s->InHandshake()) continue;
      if (!oldest) oldest = s;  // sessions_ is in the order of acceptance
      ++waiting;
      if (s->PeerAddress == address) ++fromAddress;
    }
    if (fromAddress >= perAddress) {
      TraceMessage("Refused " + address + ": " + std::to_string(fromAddress) +
                   " of its connections are still logging on");
      return false;
    }
    if (waiting < overall) oldest.reset();
  }
  // A peer that holds a handshake open the longest gives way, so that a flood from many
  // addresses cannot keep the server from taking a real viewer.
  if (oldest) {
    TraceMessage("Too many connections logging on; closing the oldest, from " +
                 oldest->PeerAddress);
    oldest->Terminate();
  }
  return true;
}

std::shared_ptr<TVNCClientConnection> TVNCServerThread::CreateSession(
    std::unique_ptr<platform::Socket> socket) {
  // The ID is chosen and the session listed in one step, so that no two live sessions share
  // one, whichever thread creates them.
  std::lock_guard lock(sessionsMutex_);
  uint32_t id = 0;
  do {
    id = NewClientId();
  } while (std::any_of(sessions_.begin(), sessions_.end(),
                       [&](const auto& s) { return !s->Finished() && s->ClientId == id; }));
  auto session = std::make_shared<TVNCClientConnection>(*this, std::move(socket), id);
  sessions_.push_back(session);
  return session;
}

void TVNCServerThread::AddAndStart(const std::shared_ptr<TVNCClientConnection>& session) {
  {
    std::lock_guard lock(clientListMutex_);
    clientList_.push_back(session);
  }
  session->Start();
}

void TVNCServerThread::DisconnectAllClients(bool forScreenChange) {
  std::lock_guard lock(clientListMutex_);
  for (size_t i = clientList_.size(); i-- > 0;) {
    auto session = clientList_[i];
    clientList_.erase(clientList_.begin() + static_cast<std::ptrdiff_t>(i));
    if (forScreenChange) session->SkipLastViewerAction();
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
