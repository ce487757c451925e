#include "vncserver/http/HttpDaemon.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include "vncserver/base/TraceMessage.h"
#include "vncserver/capture/HookThread.h"
#include "vncserver/http/HttpPage.h"
#include "vncserver/server/VNCServer.h"

namespace fernhold {

TTCPHttpThrd::TTCPHttpThrd(std::unique_ptr<platform::Socket> socket,
                           std::shared_ptr<const HttpContent> content, HttpLimits limits)
    : socket_(std::move(socket)), content_(std::move(content)), limits_(limits) {}

TTCPHttpThrd::~TTCPHttpThrd() {
  if (thread_.joinable()) thread_.join();
}

void TTCPHttpThrd::Start() {
  thread_ = std::thread([this] { Execute(); });
}

void TTCPHttpThrd::Abort() {
  aborted_ = true;
  socket_->Shutdown();
}

void TTCPHttpThrd::Execute() {
  if (auto request = ReadHttpRequest(*socket_, limits_)) {
    requestRead_ = true;
    const HttpResponse response = HandleHttpRequest(*content_, request->method, request->uri);
    const std::string head =
        HttpResponseHead(response, !request->protocol.empty(), std::time(nullptr));
    // A browser that stops reading does not hold the thread for longer than a slow one waits.
    socket_->SetSendTimeout(limits_.timeoutMs);
    const std::span<const uint8_t> pieces[] = {
        {reinterpret_cast<const uint8_t*>(head.data()), head.size()}, response.body};
    platform::SendAllPieces(*socket_, pieces);
  }
  // A graceful end: what was sent still arrives in full before the browser sees the close
  // (a reset could cut an answer still on its way).
  socket_->Close();
  finished_ = true;
}

TTCPHttpDaemon::TTCPHttpDaemon(platform::Network& network,
                               std::shared_ptr<const HttpContent> content, int maxConnections,
                               HttpLimits limits)
    : socket_(network.CreateListenSocket()),
      content_(std::move(content)),
      maxConnections_(static_cast<size_t>(std::max(1, maxConnections))),
      limits_(limits) {}

TTCPHttpDaemon::~TTCPHttpDaemon() { Stop(); }

bool TTCPHttpDaemon::Listen(int port, const std::string& address) {
  return socket_->Listen(port, address);
}

std::string TTCPHttpDaemon::ErrorText() const { return socket_->ErrorText(); }
int TTCPHttpDaemon::BoundPort() const { return socket_->LocalPort(); }

void TTCPHttpDaemon::Start() {
  thread_ = std::jthread([this](std::stop_token stop) { Execute(stop); });
}

void TTCPHttpDaemon::Stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    socket_->Shutdown();
    thread_.join();
  }
  std::vector<std::unique_ptr<TTCPHttpThrd>> connections;
  {
    std::lock_guard lock(connectionsMutex_);
    connections.swap(connections_);
  }
  for (auto& c : connections) c->Abort();
  connections.clear();  // joins each
}

size_t TTCPHttpDaemon::Connections() {
  std::lock_guard lock(connectionsMutex_);
  return static_cast<size_t>(std::count_if(connections_.begin(), connections_.end(), [](auto& c) {
    return !c->Finished() && !c->Aborted();
  }));
}

void TTCPHttpDaemon::ReapFinished() {
  std::vector<std::unique_ptr<TTCPHttpThrd>> done;
  {
    std::lock_guard lock(connectionsMutex_);
    auto it = std::stable_partition(connections_.begin(), connections_.end(),
                                    [](const auto& c) { return !c->Finished(); });
    done.assign(std::make_move_iterator(it), std::make_move_iterator(connections_.end()));
    connections_.erase(it, connections_.end());
  }
  done.clear();  // joins each, outside the lock
}

bool TTCPHttpDaemon::MakeRoom() {
  std::lock_guard lock(connectionsMutex_);
  size_t serving = 0;
  TTCPHttpThrd* oldestWaiting = nullptr;
  for (const auto& c : connections_) {
    if (c->Finished() || c->Aborted()) continue;
    ++serving;
    if (!oldestWaiting && !c->RequestRead()) oldestWaiting = c.get();
  }
  if (serving < maxConnections_) return true;
  // Idle connections cannot keep a browser that asks for something from being served.
  if (!oldestWaiting) return false;
  TraceMessage("HTTP: too many connections; closing the one waiting longest for its request");
  oldestWaiting->Abort();
  return true;
}

void TTCPHttpDaemon::Execute(std::stop_token stop) {
  while (!stop.stop_requested()) {
    ReapFinished();
    if (!socket_->WaitForConnection(1000) || stop.stop_requested()) continue;
    if (!MakeRoom()) {
      // Every connection is being answered: the newcomer waits in the backlog until one ends.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    auto connection = socket_->Accept();
    if (!connection) continue;
    auto thrd = std::make_unique<TTCPHttpThrd>(std::move(connection), content_, limits_);
    TTCPHttpThrd* started = thrd.get();
    {
      std::lock_guard lock(connectionsMutex_);
      connections_.push_back(std::move(thrd));
    }
    started->Start();
  }
}

HttpService::HttpService(std::string appletFolder) : appletFolder_(std::move(appletFolder)) {}

void HttpService::Start(TVNCServer& server) {
  auto hook = server.HookThread();
  const auto& computerName = server.Platform().computerName;
  auto content = std::make_shared<HttpContent>();
  content->page = BuildHttpPage(hook ? hook->Width() : 0, hook ? hook->Height() : 0,
                                server.ServerScale, server.BoundPort(),
                                computerName ? computerName() : std::string());
  content->appletFolder = appletFolder_;
  daemon_ = std::make_unique<TTCPHttpDaemon>(*server.Platform().network, std::move(content),
                                             server.MaxHttpConnections);
  const int port = server.HttpPort;
  if (!daemon_->Listen(port, server.ListenAddress)) {
    // The viewers' own port keeps running: only the browser page is missing.
    server.ShowMessage("HTTP port " + std::to_string(port) + ": " + daemon_->ErrorText(), "VNC");
    daemon_.reset();
    return;
  }
  daemon_->Start();
}

void HttpService::Stop() { daemon_.reset(); }

int HttpService::BoundPort() const { return daemon_ ? daemon_->BoundPort() : 0; }

}  // namespace fernhold
