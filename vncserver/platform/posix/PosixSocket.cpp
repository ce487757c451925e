/*
 * Implements the platform socket interfaces over POSIX TCP. PosixSocket wraps an accepted or
 * connected descriptor held in an atomic, so one thread may Shutdown or Close it while another is
 * in Receive or Send. The first failure is latched and read back through LastError and ErrorText.
 * PosixListenSocket binds a listening socket and pairs it with a pipe, so that Shutdown can wake a
 * thread blocked in WaitForConnection. PosixNetwork creates listeners and makes outgoing
 * connections. Connections from Accept and from Connect both get the same TCP options from
 * ConfigureConnection.
 */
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
  // Zero and the two interface codes get fixed texts before strerror_r is asked.
  if (error == 0) return "No error";
  if (error == kConnectionReset) return "Connection reset by peer";
  if (error == kTimedOut) return "Connection timed out";
  char buffer[256];
  // GNU strerror_r returns the text, which may not live in buffer.
  const char* text = strerror_r(error, buffer, sizeof buffer);
  return text;
}

namespace {

// Every viewer connection: updates leave at once, and a viewer that vanished without a word
// (cable pulled, laptop closed) is noticed within about a minute, so it leaves the list and
// frees what it held.
void ConfigureConnection(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  // Keepalive probes start after 30 s idle and repeat every 10 s, and the connection fails after 3
  // unanswered probes: 30 + 3 × 10 = 60 s.
  int idle = 30, interval = 10, count = 3;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  unsigned int userTimeoutMs = 60000;  // sent data unacknowledged this long ends it too
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMs, sizeof userTimeoutMs);
}

}  // namespace

PosixSocket::PosixSocket(int fd) : fd_(fd) {}
PosixSocket::~PosixSocket() { Close(); }

// The exchange succeeds only while error_ is still 0, so the first cause is kept and later
// failures that follow from it never overwrite it.
void PosixSocket::SetError(int error) {
  int expected = 0;
  error_.compare_exchange_strong(expected, error);
}

// Returns the number of bytes read, or 0 with error_ set; 0 never means success, so callers loop
// until they have all they need.
size_t PosixSocket::Receive(uint8_t* buffer, size_t n) {
  int fd = fd_.load();
  if (fd < 0) {
    SetError(EBADF);
    return 0;
  }
  for (;;) {
    ssize_t got = ::recv(fd, buffer, n, 0);
    if (got > 0) return static_cast<size_t>(got);
    // recv returning 0 is an orderly close by the peer, which is reported as a reset.
    if (got == 0) {
      SetError(kConnectionReset);
      return 0;
    }
    if (errno == EINTR) continue;
    // With SO_RCVTIMEO set, an expired receive timeout arrives as EAGAIN or EWOULDBLOCK and is
    // reported as kTimedOut.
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
    // This may send fewer than n bytes, and the caller sends the rest. MSG_NOSIGNAL turns a
    // vanished peer into EPIPE instead of SIGPIPE.
    ssize_t sent = ::send(fd, buffer, n, MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<size_t>(sent);
    if (errno == EINTR) continue;
    SetError((errno == EAGAIN || errno == EWOULDBLOCK) ? kTimedOut : errno);
    return 0;
  }
}

size_t PosixSocket::SendPieces(std::span<const std::span<const uint8_t>> pieces) {
  return SendPiecesWith(pieces, 0);
}

size_t PosixSocket::SendPiecesNoWait(std::span<const std::span<const uint8_t>> pieces) {
  return SendPiecesWith(pieces, MSG_DONTWAIT);
}

// Gathers the non-empty pieces into one sendmsg call and returns the bytes sent, which may end in
// the middle of any piece. With MSG_DONTWAIT, a full buffer returns 0 without setting an error, so
// the caller can try again. Without flags, the same condition is a send timeout.
size_t PosixSocket::SendPiecesWith(std::span<const std::span<const uint8_t>> pieces, int flags) {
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
    // With 70 non-empty pieces, only the first 64 go out in this call.
    if (count == kMaxPieces) break;
    if (piece.empty()) continue;
    iov[count].iov_base = const_cast<uint8_t*>(piece.data());
    iov[count].iov_len = piece.size();
    ++count;
  }
  // Pieces that are all empty, or no pieces at all, are reported as EINVAL rather than as a send
  // of zero bytes.
  if (count == 0) {
    SetError(EINVAL);
    return 0;
  }
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = count;
  for (;;) {
    ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL | flags);
    if (sent >= 0) return static_cast<size_t>(sent);
    if (errno == EINTR) continue;
    if ((flags & MSG_DONTWAIT) != 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    SetError((errno == EAGAIN || errno == EWOULDBLOCK) ? kTimedOut : errno);
    return 0;
  }
}

// fd_ is left in place, so the descriptor number stays owned and cannot be reused by another open
// while other threads still hold it.
void PosixSocket::Shutdown() {
  std::lock_guard lock(shutdownMutex_);
  int fd = fd_.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void PosixSocket::Close() {
  std::lock_guard lock(shutdownMutex_);
  // The exchange makes Close idempotent: only the first caller gets the descriptor, and later
  // calls, including the destructor's, see -1.
  int fd = fd_.exchange(-1);
  if (fd < 0) return;
  // The end goes after the data, and unread input is taken first: closing with bytes still
  // unread makes the kernel reset the connection, and the peer may then lose the last thing
  // we said (the logon failure and its reason).
  ::shutdown(fd, SHUT_WR);
  char scrap[4096];
  // Drains at most 16 × 4096 = 64 KiB of pending input without blocking, and stops early once
  // nothing is left.
  for (int i = 0; i < 16 && ::recv(fd, scrap, sizeof scrap, MSG_DONTWAIT) > 0; ++i) {
  }
  ::close(fd);
}

// This reflects only Close; after Shutdown the descriptor is still open, so it stays false.
bool PosixSocket::IsClosed() const { return fd_.load() < 0; }

bool PosixSocket::PeerClosed() const {
  std::lock_guard lock(shutdownMutex_);
  const int fd = fd_.load();
  if (fd < 0) return true;
  // A poll with zero timeout, so it never blocks. POLLRDHUP reports that the peer shut down its
  // sending side.
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}
int PosixSocket::LastError() const { return error_.load(); }
std::string PosixSocket::ErrorText() const { return SocketErrorText(error_.load()); }

std::string PosixSocket::RemoteAddress() const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  int fd = fd_.load();
  // Returns empty when the socket is closed or the peer's address cannot be read.
  if (fd < 0 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "";
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&address)->sin_addr, text, sizeof text);
  } else if (address.ss_family == AF_INET6) {
    const in6_addr& a6 = reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr;
    // An IPv4 peer of the dual-stack listener is shown as itself, as users and the address
    // rules (trusted ranges, per-address limits) know it.
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      ::inet_ntop(AF_INET, &a6.s6_addr[12], text, sizeof text);
    } else {
      ::inet_ntop(AF_INET6, &a6, text, sizeof text);
    }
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
  // If the current size cannot be read, the new size is set anyway.
  if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &current, &length) == 0 && current >= bytes) return;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

void PosixSocket::SetSendTimeout(int milliseconds) {
  int fd = fd_.load();
  if (fd < 0) return;
  // 1500 ms becomes {1 s, 500000 µs}; a value of 0 disables the timeout, so sends block without
  // limit.
  timeval tv{milliseconds / 1000, (milliseconds % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void PosixSocket::SetReceiveTimeout(int milliseconds) {
  int fd = fd_.load();
  if (fd < 0) return;
  timeval tv{milliseconds / 1000, (milliseconds % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Closes the listening descriptor and both ends of the wake pipe, and skips ends still at -1
// because Listen never made them.
PosixListenSocket::~PosixListenSocket() {
  int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
  for (int w : wakeFds_)
    if (w >= 0) ::close(w);
}

// Uses port 0 to let the kernel pick a port, which LocalPort reports. An empty address means every
// address. On failure, error_ holds the cause and no descriptor stays open.
bool PosixListenSocket::Listen(int port, const std::string& address) {
  if (port < 0 || port > 65535) {
    error_ = EINVAL;
    return false;
  }
  sockaddr_storage bound{};
  socklen_t boundLength = 0;
  if (address.empty()) {
    // Every address of both families: IPv6 with IPv4-mapped peers.
    auto& any6 = reinterpret_cast<sockaddr_in6&>(bound);
    any6.sin6_family = AF_INET6;
    any6.sin6_port = htons(static_cast<uint16_t>(port));
    any6.sin6_addr = in6addr_any;
    boundLength = sizeof any6;
  } else {
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 ||
        found == nullptr) {
      error_ = EADDRNOTAVAIL;
      return false;
    }
    // Only the first result is used.
    std::memcpy(&bound, found->ai_addr, found->ai_addrlen);
    boundLength = found->ai_addrlen;
    ::freeaddrinfo(found);
  }
  int fd = ::socket(bound.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The IPv4 fallback applies only to the wildcard case; if an explicit address fails here, that
  // is an error.
  if (fd < 0 && address.empty() && errno == EAFNOSUPPORT) {
    // A kernel without IPv6: every IPv4 address then.
    auto& any4 = reinterpret_cast<sockaddr_in&>(bound);
    bound = {};
    any4.sin_family = AF_INET;
    any4.sin_port = htons(static_cast<uint16_t>(port));
    any4.sin_addr.s_addr = htonl(INADDR_ANY);
    boundLength = sizeof any4;
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) {
    error_ = errno;
    return false;
  }
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bound.ss_family == AF_INET6 && address.empty()) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&bound), boundLength) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    error_ = errno;
    ::close(fd);
    return false;
  }
  // The pipe is non-blocking, so the write in Shutdown never blocks, however many wake bytes are
  // pending.
  if (::pipe2(wakeFds_, O_CLOEXEC | O_NONBLOCK) != 0) {
    error_ = errno;
    ::close(fd);
    return false;
  }
  // fd_ is set only on success, so after a failed Listen, WaitForConnection returns false and
  // Accept returns null.
  fd_ = fd;
  return true;
}

bool PosixListenSocket::WaitForConnection(int timeoutMilliseconds) {
  int fd = fd_.load();
  if (fd < 0) return false;
  pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
  int n = ::poll(fds, 2, timeoutMilliseconds);
  // 0 is a timeout and a negative value is a poll error, EINTR included; both report no
  // connection.
  if (n <= 0) return false;
  // A wake byte takes precedence over a pending connection. The byte is never read, so once
  // Shutdown has written it, every later wait returns false at once.
  if (fds[1].revents != 0) return false;
  return (fds[0].revents & POLLIN) != 0;
}

std::unique_ptr<Socket> PosixListenSocket::Accept() {
  int fd = fd_.load();
  if (fd < 0) return nullptr;
  // The listening socket is blocking, so this waits unless a connection is pending; call it after
  // WaitForConnection returns true.
  int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) {
    error_ = errno;
    return nullptr;
  }
  ConfigureConnection(client);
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
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  int fd = fd_.load();
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  // Returns 0 when not listening; after Listen(0), this is the port the kernel chose.
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
}

std::unique_ptr<ListenSocket> PosixNetwork::CreateListenSocket() {
  return std::make_unique<PosixListenSocket>();
}

// Tries each resolved address in order and keeps the first that connects. errorText gets the
// resolver's message, or else the text of the last socket or connect error.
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
    // connect blocks until it succeeds or fails; there is no timeout of its own here.
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      ::freeaddrinfo(result);
      ConfigureConnection(fd);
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
