#include "vncserver/http/HttpDaemon.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <filesystem>

#include "vncserver/base/TraceMessage.h"
#include "vncserver/capture/HookThread.h"
#include "vncserver/http/HttpPage.h"
#include "vncserver/http/WebSocket.h"
#include "vncserver/server/VNCServer.h"
#include "vncserver/server/VNCServerThread.h"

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
  std::lock_guard lock(socketMutex_);
  if (socket_) socket_->Shutdown();
}

namespace {

// The value of the first header line called name (any case), without surrounding blanks.
std::string HeaderValue(const HttpRequest& request, std::string_view name) {
  for (const auto& line : request.headers) {
    const size_t colon = line.find(':');
    if (colon != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < colon && same; ++i)
      same = std::tolower(static_cast<unsigned char>(line[i])) == name[i];
    if (!same) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t") + 1);
    return value;
  }
  return {};
}

// Whether a comma-separated header value lists token (any case).
bool ListsToken(const std::string& value, std::string_view token) {
  size_t at = 0;
  while (at <= value.size()) {
    size_t end = value.find(',', at);
    if (end == std::string::npos) end = value.size();
    std::string item = value.substr(at, end - at);
    item.erase(0, item.find_first_not_of(" \t"));
    item.erase(item.find_last_not_of(" \t") + 1);
    std::transform(item.begin(), item.end(), item.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (item == token) return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

bool TTCPHttpThrd::HandOver(const HttpRequest& request) {
  if (!content_->handOver || request.method != "GET" || request.protocol.empty() ||
      request.uri.substr(0, request.uri.find('?')) != "/websockify" ||
      !ListsToken(HeaderValue(request, "upgrade"), "websocket")) {
    return false;
  }
  const std::string key = HeaderValue(request, "sec-websocket-key");
  std::string answer;
  if (key.empty() || HeaderValue(request, "sec-websocket-version") != "13") {
    answer = "HTTP/1.1 400 Bad Request\r\nSec-WebSocket-Version: 13\r\n"
             "Content-Length: 0\r\nConnection: close\r\n\r\n";
    platform::SendAll(*socket_, reinterpret_cast<const uint8_t*>(answer.data()), answer.size());
    return true;  // answered; the connection closes
  }
  answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " + WebSocketAccept(key) + "\r\n";
  if (ListsToken(HeaderValue(request, "sec-websocket-protocol"), "binary")) {
    answer += "Sec-WebSocket-Protocol: binary\r\n";
  }
  answer += "\r\n";
  if (!platform::SendAll(*socket_, reinterpret_cast<const uint8_t*>(answer.data()),
                         answer.size())) {
    return true;
  }
  std::unique_ptr<platform::Socket> socket;
  {
    std::lock_guard lock(socketMutex_);
    if (aborted_.load()) return true;
    socket = std::move(socket_);
  }
  // The session sets its own time-outs, as for a viewer on the RFB port.
  socket->SetReceiveTimeout(0);
  socket->SetSendTimeout(0);
  content_->handOver(std::make_unique<WebSocketSocket>(std::move(socket)));
  return true;
}

void TTCPHttpThrd::Execute() {
  if (auto request = ReadHttpRequest(*socket_, limits_)) {
    requestRead_ = true;
    if (HandOver(*request)) {
      std::lock_guard lock(socketMutex_);
      if (socket_) socket_->Close();
      finished_ = true;
      return;
    }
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

HttpService::HttpService(std::string appletFolder, std::string viewerFolder)
    : appletFolder_(std::move(appletFolder)), viewerFolder_(std::move(viewerFolder)) {}

void HttpService::Start(TVNCServer& server) {
  auto hook = server.HookThread();
  const auto& computerName = server.Platform().computerName;
  auto content = std::make_shared<HttpContent>();
  content->page = BuildHttpPage(hook ? hook->Width() : 0, hook ? hook->Height() : 0,
                                server.ServerScale, server.BoundPort(),
                                computerName ? computerName() : std::string());
  content->appletFolder = appletFolder_;
  content->viewerFolder = viewerFolder_;
  // The HTTP service stops before the listener, so no hand-over finds it gone.
  if (auto listener = server.Listener()) {
    std::weak_ptr<TVNCServerThread> weak = listener;
    content->handOver = [weak](std::unique_ptr<platform::Socket> socket) {
      if (auto l = weak.lock()) l->Serve(std::move(socket));
    };
  }
  if (!viewerFolder_.empty()) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(viewerFolder_ + "/vnc.html", ec)) {
      server.ShowMessage("The browser viewer is not installed (no " + viewerFolder_ +
                             "/vnc.html): install the package novnc to serve it at /vnc.html",
                         "VNC");
    }
  }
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
