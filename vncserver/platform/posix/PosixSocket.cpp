#include "vncserver/platform/posix/PosixSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace fernhold::platform {

std::string SocketErrorText(int error) {
  if (error == 0) return "No error";
  if (error == kConnectionReset) return "Connection reset by peer";
  if (error == kTimedOut) return "Connection timed out";
  char buffer[256];
  // GNU strerror_r returns the text, which may not live in buffer.
  const char* text = strerror_r(error, buffer, sizeof buffer);
  return text;
}

PosixSocket::PosixSocket(int fd) : fd_(fd) {}
PosixSocket::~PosixSocket() { Close(); }

void PosixSocket::SetError(int error) {
  int expected = 0;
  error_.compare_exchange_strong(expected, error);
}

size_t PosixSocket::Receive(uint8_t* buffer, size_t n) {
  int fd = fd_.load();
  if (fd < 0) {
    SetError(EBADF);
    return 0;
  }
  for (;;) {
    ssize_t got = ::recv(fd, buffer, n, 0);
    if (got > 0) return static_cast<size_t>(got);
    if (got == 0) {
      SetError(kConnectionReset);
      return 0;
    }
    if (errno == EINTR) continue;
    SetError((errno == EAGAIN || errno == EWOULDBLOCK) ? kTimedOut : errno);
    return 0;
  }
}

size_t PosixSocket::Send(const uint8_t* buffer, size_t n) {
  int fd = fd_.load();
  if (fd < 0) {
    SetError(EBADF);
    return 0;
  }
  for (;;) {
    ssize_t sent = ::send(fd, buffer, n, MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<size_t>(sent);
    if (errno == EINTR) continue;
    SetError(errno);
    return 0;
  }
}

size_t PosixSocket::SendPieces(std::span<const std::span<const uint8_t>> pieces) {
  int fd = fd_.load();
  if (fd < 0) {
    SetError(EBADF);
    return 0;
  }
  // A bounded batch per call keeps the vector on the stack; the caller sends the rest.
  constexpr size_t kMaxPieces = 64;
  iovec iov[kMaxPieces];
  size_t count = 0;
  for (const auto& piece : pieces) {
    if (count == kMaxPieces) break;
    if (piece.empty()) continue;
    iov[count].iov_base = const_cast<uint8_t*>(piece.data());
    iov[count].iov_len = piece.size();
    ++count;
  }
  if (count == 0) {
    SetError(EINVAL);
    return 0;
  }
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = count;
  for (;;) {
    ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<size_t>(sent);
    if (errno == EINTR) continue;
    SetError(errno);
    return 0;
  }
}

void PosixSocket::Shutdown() {
  std::lock_guard lock(shutdownMutex_);
  int fd = fd_.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void PosixSocket::Close() {
  std::lock_guard lock(shutdownMutex_);
  int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

bool PosixSocket::IsClosed() const { return fd_.load() < 0; }
int PosixSocket::LastError() const { return error_.load(); }
std::string PosixSocket::ErrorText() const { return SocketErrorText(error_.load()); }

std::string PosixSocket::RemoteAddress() const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  int fd = fd_.load();
  if (fd < 0 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "";
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&address)->sin_addr, text, sizeof text);
  } else if (address.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr, text,
                sizeof text);
  }
  return text;
}

void PosixSocket::SetSendBufferSize(int bytes) {
  // Setting SO_SNDBUF on Linux switches off the kernel's buffer auto-tuning; a fixed 32 KiB
  // buffer then waits on delayed acknowledgements and a full-screen update crawls at about
  // 2 MB/s even on loopback. The size is therefore only ever raised, never lowered.
  int fd = fd_.load();
  if (fd < 0) return;
  int current = 0;
  socklen_t length = sizeof current;
  if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &current, &length) == 0 && current >= bytes) return;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

void PosixSocket::SetReceiveTimeout(int milliseconds) {
  int fd = fd_.load();
  if (fd < 0) return;
  timeval tv{milliseconds / 1000, (milliseconds % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

PosixListenSocket::~PosixListenSocket() {
  int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
  for (int w : wakeFds_)
    if (w >= 0) ::close(w);
}

bool PosixListenSocket::Listen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error_ = errno;
    return false;
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // A close resets the connection instead of lingering (linger 10 ms rounds to 0 s).
  linger lg{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (port < 0 || port > 65535 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    error_ = (port < 0 || port > 65535) ? EINVAL : errno;
    ::close(fd);
    return false;
  }
  if (::pipe2(wakeFds_, O_CLOEXEC | O_NONBLOCK) != 0) {
    error_ = errno;
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

bool PosixListenSocket::WaitForConnection(int timeoutMilliseconds) {
  int fd = fd_.load();
  if (fd < 0) return false;
  pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
  int n = ::poll(fds, 2, timeoutMilliseconds);
  if (n <= 0) return false;
  if (fds[1].revents != 0) return false;
  return (fds[0].revents & POLLIN) != 0;
}

std::unique_ptr<Socket> PosixListenSocket::Accept() {
  int fd = fd_.load();
  if (fd < 0) return nullptr;
  int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) {
    error_ = errno;
    return nullptr;
  }
  int one = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return std::make_unique<PosixSocket>(client);
}

void PosixListenSocket::Shutdown() {
  if (wakeFds_[1] >= 0) {
    char byte = 1;
    [[maybe_unused]] ssize_t ignored = ::write(wakeFds_[1], &byte, 1);
  }
}

std::string PosixListenSocket::ErrorText() const { return SocketErrorText(error_.load()); }

int PosixListenSocket::LocalPort() const {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  int fd = fd_.load();
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

std::unique_ptr<ListenSocket> PosixNetwork::CreateListenSocket() {
  return std::make_unique<PosixListenSocket>();
}

std::unique_ptr<Socket> PosixNetwork::Connect(const std::string& host, int port,
                                              std::string& errorText) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &result);
  if (rc != 0) {
    errorText = gai_strerror(rc);
    return nullptr;
  }
  int lastError = ECONNREFUSED;
  for (addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastError = errno;
      continue;
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      ::freeaddrinfo(result);
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return std::make_unique<PosixSocket>(fd);
    }
    lastError = errno;
    ::close(fd);
  }
  ::freeaddrinfo(result);
  errorText = SocketErrorText(lastError);
  return nullptr;
}

}  // namespace fernhold::platform
