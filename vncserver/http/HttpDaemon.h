#pragma once
// The HTTP port: a listener thread and one thread per browser connection, each serving one
// request and closing.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vncserver/http/HttpRequest.h"
#include "vncserver/http/HttpResponse.h"
#include "vncserver/platform/Socket.h"
#include "vncserver/server/AttachedService.h"

namespace fernhold {

// One browser connection: reads a request, answers it, closes.
class TTCPHttpThrd {
 public:
  TTCPHttpThrd(std::unique_ptr<platform::Socket> socket,
               std::shared_ptr<const HttpContent> content, HttpLimits limits);
  // Waits for the thread; Abort first to end it early.
  ~TTCPHttpThrd();
  TTCPHttpThrd(const TTCPHttpThrd&) = delete;
  TTCPHttpThrd& operator=(const TTCPHttpThrd&) = delete;

  void Start();
  // Thread-safe: ends the connection; a blocked read or write returns at once.
  void Abort();
  bool Aborted() const { return aborted_.load(); }
  // The whole request has arrived (an answer is being made or sent).
  bool RequestRead() const { return requestRead_.load(); }
  bool Finished() const { return finished_.load(); }

 private:
  void Execute();
  // A WebSocket request for the viewer's path: answers it and hands the connection to the
  // server. False when the request is no such thing.
  bool HandOver(const HttpRequest& request);

  // Abort and the hand-over meet here: once handed over, the session owns the connection.
  std::mutex socketMutex_;
  std::unique_ptr<platform::Socket> socket_;
  const std::shared_ptr<const HttpContent> content_;
  const HttpLimits limits_;
  std::atomic<bool> aborted_{false};
  std::atomic<bool> requestRead_{false};
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

class TTCPHttpDaemon {
 public:
  // maxConnections: connections served at once (at least 1).
  TTCPHttpDaemon(platform::Network& network, std::shared_ptr<const HttpContent> content,
                 int maxConnections, HttpLimits limits = {});
  // Stops first.
  ~TTCPHttpDaemon();
  TTCPHttpDaemon(const TTCPHttpDaemon&) = delete;
  TTCPHttpDaemon& operator=(const TTCPHttpDaemon&) = delete;

  // Binds port on address (empty: every address); false with ErrorText() set.
  bool Listen(int port, const std::string& address);
  std::string ErrorText() const;
  int BoundPort() const;
  // Starts accepting; once.
  void Start();
  // Stops accepting, ends every connection and waits for every thread. Idempotent.
  void Stop();
  // Connections being served and not told to end. Thread-safe.
  size_t Connections();

 private:
  void Execute(std::stop_token stop);
  // Joins the connections that have ended.
  void ReapFinished();
  // Whether another connection may be served now; at the bound, ends the connection that has
  // waited longest without a whole request. False when every one is answering a request.
  bool MakeRoom();

  std::unique_ptr<platform::ListenSocket> socket_;
  const std::shared_ptr<const HttpContent> content_;
  const size_t maxConnections_;
  const HttpLimits limits_;
  std::jthread thread_;
  std::mutex connectionsMutex_;
  // In the order of acceptance.
  std::vector<std::unique_ptr<TTCPHttpThrd>> connections_;
};

// The HTTP viewer service as the server starts and stops it: the page for the screen being
// served, the applet files from appletFolder.
class HttpService final : public AttachedService {
 public:
  // viewerFolder: the browser viewer's files, served beside the page ("/vnc.html").
  explicit HttpService(std::string appletFolder, std::string viewerFolder = {});
  void Start(TVNCServer& server) override;
  void Stop() override;
  // Main thread: the bound port while running (useful when HttpPort is 0), else 0.
  int BoundPort() const;
  // Connections being served (0 when not running). Thread-safe while running.
  size_t Connections() const { return daemon_ ? daemon_->Connections() : 0; }

 private:
  const std::string appletFolder_;
  const std::string viewerFolder_;
  std::unique_ptr<TTCPHttpDaemon> daemon_;
};

}  // namespace fernhold
