#pragma once
// A stand-in RFB server for testing the test viewers: it accepts one connection on loopback and
// runs a script on it in its own thread, so tests control every byte the viewer receives.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/RfbDecoder.h"
#include "tests/support/VncPassword.h"
#include "vncserver/base/ByteOrder.h"

namespace fernhold::test {

// The server's end of the connection, used by the script on the server thread only. Reads give
// up after a timeout so a script never hangs.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  bool Send(const std::vector<uint8_t>& bytes) { return Send(bytes.data(), bytes.size()); }
  bool Send(const std::string& text) { return Send(text.data(), text.size()); }
  bool Send(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
      ssize_t sent = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      p += sent;
      n -= static_cast<size_t>(sent);
    }
    return true;
  }
  bool SendU32(uint32_t v) {
    uint8_t b[4];
    WriteBE32(b, v);
    return Send(b, 4);
  }
  bool Recv(uint8_t* out, size_t n, int timeoutMs = 5000) {
    while (n > 0) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, timeoutMs) != 1) return false;
      ssize_t got = ::recv(fd_, out, n, 0);
      if (got <= 0) return false;
      out += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  std::vector<uint8_t> Recv(size_t n, int timeoutMs = 5000) {
    std::vector<uint8_t> bytes(n);
    if (!Recv(bytes.data(), n, timeoutMs)) bytes.clear();
    return bytes;
  }
  void Close() { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
};

class ScriptedServer {
 public:
  // Listens on 127.0.0.1 at once; the script runs on the server's thread once a viewer connects.
  explicit ScriptedServer(std::function<void(Peer&)> script) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 1);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, script = std::move(script)] {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 20000) != 1) return;
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      conn_ = fd;
      Peer peer(fd);
      script(peer);
      finished_ = true;
    });
  }
  // Test thread: wakes a script blocked on the connection, waits for it, closes everything.
  ~ScriptedServer() {
    stop_ = true;
    if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    if (conn_ >= 0) ::close(conn_);
    ::close(listen_);
  }
  // All three are thread-safe.
  int Port() const { return port_; }
  // Scripts that idle poll this to end when the test is over.
  bool Stopping() const { return stop_; }
  // The script has returned; what it wrote is visible to the thread that saw this true.
  bool Finished() const { return finished_; }

 private:
  int listen_ = -1;
  std::atomic<int> conn_{-1};
  int port_ = 0;
  std::atomic<bool> stop_{false}, finished_{false};
  std::thread thread_;
};

// What a served viewer asked for, recorded by ServeDesktop.
struct ViewerRequests {
  std::mutex lock;
  std::string clientVersion;
  bool authenticated = false;
  int sharedFlag = -1;
  std::vector<WireFormat> pixelFormats;
  std::vector<std::vector<int32_t>> encodings;
  int updateRequests = 0;
};

// A minimal desktop server: version 3.6, VNC authentication against password, a fixed image
// served as Raw in the viewer's pixel format for every non-incremental request.
inline void ServeDesktop(Peer& peer, const ScriptedServer& server, int width, int height,
                         const std::vector<uint32_t>& rgb, const std::string& password,
                         ViewerRequests& seen) {
  peer.Send(std::string("RFB 003.006\n"));
  auto version = peer.Recv(12);
  if (version.empty()) return;
  peer.SendU32(2);
  std::array<uint8_t, 16> challenge;
  for (size_t i = 0; i < challenge.size(); ++i) challenge[i] = static_cast<uint8_t>(i * 37 + 11);
  peer.Send(challenge.data(), challenge.size());
  auto response = peer.Recv(16);
  auto expected = VncChallengeResponse(challenge, password);
  const bool ok = response.size() == 16 && std::equal(expected.begin(), expected.end(), response.begin());
  {
    std::lock_guard hold(seen.lock);
    seen.clientVersion.assign(version.begin(), version.end());
    seen.authenticated = ok;
  }
  peer.SendU32(ok ? 0 : 1);
  if (!ok) return peer.Close();
  auto shared = peer.Recv(1);
  if (shared.empty()) return;
  WireFormat format = Format32();
  std::vector<uint8_t> init(24);
  WriteBE16(init.data(), static_cast<uint16_t>(width));
  WriteBE16(init.data() + 2, static_cast<uint16_t>(height));
  format.ToWire(init.data() + 4);
  const std::string name = "scripted";
  WriteBE32(init.data() + 20, static_cast<uint32_t>(name.size()));
  init.insert(init.end(), name.begin(), name.end());
  peer.Send(init);
  {
    std::lock_guard hold(seen.lock);
    seen.sharedFlag = shared[0];
  }
  while (!server.Stopping()) {
    uint8_t type = 0;
    if (!peer.Recv(&type, 1, 200)) continue;
    if (type == 0) {
      auto body = peer.Recv(19);
      if (body.size() != 19) return;
      format = WireFormat::FromWire(body.data() + 3);
      std::lock_guard hold(seen.lock);
      seen.pixelFormats.push_back(format);
    } else if (type == 2) {
      auto head = peer.Recv(3);
      if (head.size() != 3) return;
      auto list = peer.Recv(4u * ReadBE16(head.data() + 1));
      std::vector<int32_t> encodings;
      for (size_t i = 0; i + 4 <= list.size(); i += 4)
        encodings.push_back(static_cast<int32_t>(ReadBE32(list.data() + i)));
      std::lock_guard hold(seen.lock);
      seen.encodings.push_back(encodings);
    } else if (type == 3) {
      auto body = peer.Recv(9);
      if (body.size() != 9) return;
      {
        std::lock_guard hold(seen.lock);
        ++seen.updateRequests;
      }
      if (body[0] != 0) continue;  // nothing ever changes
      const int x = ReadBE16(&body[1]), y = ReadBE16(&body[3]);
      const int w = std::min<int>(ReadBE16(&body[5]), width - x);
      const int h = std::min<int>(ReadBE16(&body[7]), height - y);
      const size_t bpp = format.BytesPerPixel();
      std::vector<uint8_t> msg(16 + static_cast<size_t>(w) * h * bpp);
      msg[0] = 0;
      WriteBE16(&msg[2], 1);
      WriteBE16(&msg[4], static_cast<uint16_t>(x));
      WriteBE16(&msg[6], static_cast<uint16_t>(y));
      WriteBE16(&msg[8], static_cast<uint16_t>(w));
      WriteBE16(&msg[10], static_cast<uint16_t>(h));
      WriteBE32(&msg[12], 0);
      uint8_t* out = &msg[16];
      for (int row = y; row < y + h; ++row)
        for (int col = x; col < x + w; ++col, out += bpp)
          WritePixel(out, FromRgb(rgb[static_cast<size_t>(row) * width + col], format), format);
      if (!peer.Send(msg)) return;
    } else if (type == 4) {
      if (peer.Recv(7).empty()) return;
    } else if (type == 5) {
      if (peer.Recv(5).empty()) return;
    } else if (type == 6) {
      auto head = peer.Recv(7);
      if (head.size() != 7) return;
      const uint32_t n = ReadBE32(&head[3]);
      if (n && peer.Recv(n).empty()) return;
    } else {
      return;  // unknown message: the stream cannot be followed any more
    }
  }
}

}  // namespace fernhold::test
