#include "vncserver/platform/win32/Win32Socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "vncserver/platform/win32/Win32Errors.h"

namespace fernhold::platform {

static_assert(sizeof(SocketHandle) == sizeof(SOCKET));

std::string SocketErrorText(int error) {
  if (error == 0) return "No error";
  if (error == kConnectionReset) return "Connection reset by peer";
  if (error == kTimedOut) return "Connection timed out";
  return SystemErrorText(static_cast<unsigned long>(error));
}

namespace {

// Every viewer connection: updates leave at once, and a viewer that vanished without a word
// (cable pulled, laptop closed) is noticed within about a minute, so it leaves the list and
// frees what it held.
void ConfigureConnection(SOCKET s) {
  BOOL one = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  tcp_keepalive keepalive{};
  keepalive.onoff = 1;
  keepalive.keepalivetime = 30000;
  keepalive.keepaliveinterval = 10000;  // Windows sends ten probes before it gives up
  DWORD returned = 0;
  ::WSAIoctl(s, SIO_KEEPALIVE_VALS, &keepalive, sizeof keepalive, nullptr, 0, &returned, nullptr,
             nullptr);
}

// Overlapped: the system's blocking calls honour SO_RCVTIMEO and SO_SNDTIMEO only on such
// sockets, and only their waits can be cancelled from another thread (Shutdown). Not inherited
// by programs we start.
constexpr DWORD kSocketFlags = WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT;

// SO_RCVTIMEO and SO_SNDTIMEO take milliseconds as a DWORD here; 0 waits forever.
void SetTimeout(SOCKET s, int option, int milliseconds) {
  const DWORD value = milliseconds > 0 ? static_cast<DWORD>(milliseconds) : 0;
  ::setsockopt(s, SOL_SOCKET, option, reinterpret_cast<const char*>(&value), sizeof value);
}

// The calls' counts are ints; a larger request is sent or received in parts.
int Clamp(size_t n) { return static_cast<int>(std::min<size_t>(n, INT_MAX)); }

}  // namespace

Win32Socket::Win32Socket(SocketHandle handle) : handle_(handle) {}
Win32Socket::~Win32Socket() { Close(); }

void Win32Socket::SetError(int error) {
  int expected = 0;
  error_.compare_exchange_strong(expected, error);
}

size_t Win32Socket::Receive(uint8_t* buffer, size_t n) {
  const SOCKET s = handle_.load();
  if (s == INVALID_SOCKET) {
    SetError(WSAENOTSOCK);
    return 0;
  }
  const int got = ::recv(s, reinterpret_cast<char*>(buffer), Clamp(n), 0);
  if (got > 0) return static_cast<size_t>(got);
  if (got == 0) {
    SetError(kConnectionReset);
    return 0;
  }
  const int error = ::WSAGetLastError();
  // A receive timeout reports WSAETIMEDOUT, which is kTimedOut. A receive ended by Shutdown
  // (cancelled, or begun after it) reads as the end of the connection, as it does where
  // shutting a socket down wakes its reader.
  const bool ended = error == WSAESHUTDOWN || error == WSA_OPERATION_ABORTED || error == WSAEINTR;
  SetError(ended ? kConnectionReset : error);
  return 0;
}

size_t Win32Socket::Send(const uint8_t* buffer, size_t n) {
  const SOCKET s = handle_.load();
  if (s == INVALID_SOCKET) {
    SetError(WSAENOTSOCK);
    return 0;
  }
  const int sent = ::send(s, reinterpret_cast<const char*>(buffer), Clamp(n), 0);
  if (sent >= 0) return static_cast<size_t>(sent);
  SetError(::WSAGetLastError());
  return 0;
}

size_t Win32Socket::SendPieces(std::span<const std::span<const uint8_t>> pieces) {
  const SOCKET s = handle_.load();
  if (s == INVALID_SOCKET) {
    SetError(WSAENOTSOCK);
    return 0;
  }
  // A bounded batch per call keeps the array on the stack; the caller sends the rest.
  constexpr size_t kMaxPieces = 64;
  WSABUF buffers[kMaxPieces];
  DWORD count = 0;
  size_t total = 0;
  for (const auto& piece : pieces) {
    if (count == kMaxPieces) break;
    if (piece.empty()) continue;
    // WSABUF lengths are ULONGs and the result a DWORD: stop before the sum could overflow.
    const size_t room = ULONG_MAX - total;
    if (room == 0) break;
    buffers[count].buf = reinterpret_cast<char*>(const_cast<uint8_t*>(piece.data()));
    buffers[count].len = static_cast<ULONG>(std::min(piece.size(), room));
    total += buffers[count].len;
    ++count;
  }
  if (count == 0) {
    SetError(WSAEINVAL);
    return 0;
  }
  DWORD sent = 0;
  if (::WSASend(s, buffers, count, &sent, 0, nullptr, nullptr) == 0) return sent;
  SetError(::WSAGetLastError());
  return 0;
}

void Win32Socket::Shutdown() {
  std::lock_guard lock(shutdownMutex_);
  const SOCKET s = handle_.load();
  if (s == INVALID_SOCKET) return;
  // shutdown makes every later call fail at once, but does not reliably end a call that is
  // already waiting (Wine's never does); cancelling the socket's pending I/O ends those.
  ::shutdown(s, SD_BOTH);
  ::CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr);
}

void Win32Socket::Close() {
  std::lock_guard lock(shutdownMutex_);
  const SOCKET s = handle_.exchange(INVALID_SOCKET);
  if (s == INVALID_SOCKET) return;
  // The end goes after the data, and unread input is taken first: closing with bytes still
  // unread makes the system reset the connection, and the peer may then lose the last thing
  // we said (the logon failure and its reason). Only what has arrived is read, so this never
  // waits on the peer.
  ::shutdown(s, SD_SEND);
  char scrap[4096];
  for (int i = 0; i < 16; ++i) {
    u_long pending = 0;
    if (::ioctlsocket(s, FIONREAD, &pending) != 0 || pending == 0) break;
    if (::recv(s, scrap, static_cast<int>(std::min<u_long>(pending, sizeof scrap)), 0) <= 0) break;
  }
  ::closesocket(s);
}

bool Win32Socket::IsClosed() const { return handle_.load() == INVALID_SOCKET; }

bool Win32Socket::PeerClosed() const {
  std::lock_guard lock(shutdownMutex_);
  const SOCKET s = handle_.load();
  if (s == INVALID_SOCKET) return true;
  WSAPOLLFD p{};
  p.fd = s;
  p.events = POLLRDNORM;
  if (::WSAPoll(&p, 1, 0) <= 0) return false;
  if ((p.revents & (POLLHUP | POLLERR)) != 0) return true;
  if ((p.revents & POLLRDNORM) == 0) return false;
  // Readable with nothing to read is the end. Data still waiting hides an end behind it: that
  // case reads as "not closed" until the session takes the data.
  char byte;
  return ::recv(s, &byte, 1, MSG_PEEK) <= 0;
}

int Win32Socket::LastError() const { return error_.load(); }
std::string Win32Socket::ErrorText() const { return SocketErrorText(error_.load()); }

std::string Win32Socket::RemoteAddress() const {
  sockaddr_storage address{};
  int length = sizeof address;
  const SOCKET s = handle_.load();
  if (s == INVALID_SOCKET ||
      ::getpeername(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return "";
  }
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

void Win32Socket::SetSendBufferSize(int) {
  // Left to the system: since Windows 7 it sizes each connection's send backlog itself (from
  // 64 KiB up, more than the server asks) and stops once SO_SNDBUF is set. SO_SNDBUF may also
  // read as the size the socket was made with rather than what it has grown to (Wine's does),
  // so raising it "to at least" the asked size pinned a 32 KiB buffer, and a full-screen update
  // crawled at about 1.5 MB/s on loopback.
}

void Win32Socket::SetSendTimeout(int milliseconds) {
  const SOCKET s = handle_.load();
  if (s != INVALID_SOCKET) SetTimeout(s, SO_SNDTIMEO, milliseconds);
}

void Win32Socket::SetReceiveTimeout(int milliseconds) {
  const SOCKET s = handle_.load();
  if (s != INVALID_SOCKET) SetTimeout(s, SO_RCVTIMEO, milliseconds);
}

Win32ListenSocket::Win32ListenSocket()
    : handle_(INVALID_SOCKET),
      connectionEvent_(::WSACreateEvent()),
      wakeEvent_(::CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}

Win32ListenSocket::~Win32ListenSocket() {
  const SOCKET s = handle_.exchange(INVALID_SOCKET);
  if (s != INVALID_SOCKET) ::closesocket(s);
  if (connectionEvent_ != nullptr) ::WSACloseEvent(connectionEvent_);
  if (wakeEvent_ != nullptr) ::CloseHandle(wakeEvent_);
}

bool Win32ListenSocket::Listen(int port, const std::string& address) {
  if (port < 0 || port > 65535) {
    error_ = WSAEINVAL;
    return false;
  }
  if (connectionEvent_ == WSA_INVALID_EVENT || wakeEvent_ == nullptr) {
    error_ = static_cast<int>(::GetLastError());
    return false;
  }
  sockaddr_storage bound{};
  int boundLength = 0;
  if (address.empty()) {
    // Every address of both families: IPv6 with IPv4-mapped peers.
    auto& any6 = reinterpret_cast<sockaddr_in6&>(bound);
    any6.sin6_family = AF_INET6;
    any6.sin6_port = htons(static_cast<u_short>(port));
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
      error_ = WSAEADDRNOTAVAIL;
      return false;
    }
    std::memcpy(&bound, found->ai_addr, found->ai_addrlen);
    boundLength = static_cast<int>(found->ai_addrlen);
    ::freeaddrinfo(found);
  }
  SOCKET s = ::WSASocketW(bound.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          kSocketFlags);
  if (s == INVALID_SOCKET && address.empty() && ::WSAGetLastError() == WSAEAFNOSUPPORT) {
    // A system without IPv6: every IPv4 address then.
    auto& any4 = reinterpret_cast<sockaddr_in&>(bound);
    bound = {};
    any4.sin_family = AF_INET;
    any4.sin_port = htons(static_cast<u_short>(port));
    any4.sin_addr.s_addr = htonl(INADDR_ANY);
    boundLength = sizeof any4;
    s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, kSocketFlags);
  }
  if (s == INVALID_SOCKET) {
    error_ = ::WSAGetLastError();
    return false;
  }
  // Not SO_REUSEADDR: on Windows it lets another program bind the same port and take our
  // connections. Exclusive use keeps the port ours; a restart binds again at once anyway,
  // since the system does not hold a listening port's address after it closes.
  BOOL one = TRUE, zero = FALSE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one),
               sizeof one);
  if (bound.ss_family == AF_INET6 && address.empty()) {
    ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&zero), sizeof zero);
  }
  if (::bind(s, reinterpret_cast<sockaddr*>(&bound), boundLength) != 0 ||
      ::listen(s, SOMAXCONN) != 0 ||
      ::WSAEventSelect(s, static_cast<WSAEVENT>(connectionEvent_), FD_ACCEPT) != 0) {
    error_ = ::WSAGetLastError();
    ::closesocket(s);
    return false;
  }
  handle_ = s;
  return true;
}

bool Win32ListenSocket::WaitForConnection(int timeoutMilliseconds) {
  const SOCKET s = handle_.load();
  if (s == INVALID_SOCKET) return false;
  HANDLE events[2] = {wakeEvent_, connectionEvent_};
  const DWORD timeout = timeoutMilliseconds < 0 ? INFINITE : static_cast<DWORD>(timeoutMilliseconds);
  // The wake event comes first: a stop wins over a connection that arrived at the same time.
  const DWORD which = ::WaitForMultipleObjects(2, events, FALSE, timeout);
  if (which != WAIT_OBJECT_0 + 1) return false;
  WSANETWORKEVENTS happened{};
  if (::WSAEnumNetworkEvents(s, static_cast<WSAEVENT>(connectionEvent_), &happened) != 0) {
    return false;
  }
  return (happened.lNetworkEvents & FD_ACCEPT) != 0;
}

std::unique_ptr<Socket> Win32ListenSocket::Accept() {
  const SOCKET s = handle_.load();
  if (s == INVALID_SOCKET) return nullptr;
  SOCKET client = ::accept(s, nullptr, nullptr);
  if (client == INVALID_SOCKET) {
    error_ = ::WSAGetLastError();
    return nullptr;
  }
  // An accepted socket inherits the listener's event selection and with it non-blocking mode;
  // sessions use blocking calls, so both are taken off again.
  u_long blocking = 0;
  if (::WSAEventSelect(client, nullptr, 0) != 0 ||
      ::ioctlsocket(client, FIONBIO, &blocking) != 0) {
    error_ = ::WSAGetLastError();
    ::closesocket(client);
    return nullptr;
  }
  ::SetHandleInformation(reinterpret_cast<HANDLE>(client), HANDLE_FLAG_INHERIT, 0);
  ConfigureConnection(client);
  return std::make_unique<Win32Socket>(client);
}

void Win32ListenSocket::Shutdown() {
  if (wakeEvent_ != nullptr) ::SetEvent(wakeEvent_);
}

std::string Win32ListenSocket::ErrorText() const { return SocketErrorText(error_.load()); }

int Win32ListenSocket::LocalPort() const {
  sockaddr_storage address{};
  int length = sizeof address;
  const SOCKET s = handle_.load();
  if (s == INVALID_SOCKET ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 0;
  }
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
}

Win32Network::Win32Network() {
  WSADATA data{};
  started_ = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

Win32Network::~Win32Network() {
  if (started_) ::WSACleanup();
}

std::unique_ptr<ListenSocket> Win32Network::CreateListenSocket() {
  return std::make_unique<Win32ListenSocket>();
}

std::unique_ptr<Socket> Win32Network::Connect(const std::string& host, int port,
                                              std::string& errorText) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &result) != 0) {
    errorText = SocketErrorText(::WSAGetLastError());
    return nullptr;
  }
  int lastError = WSAECONNREFUSED;
  for (addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
    const SOCKET s = ::WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0,
                                  kSocketFlags);
    if (s == INVALID_SOCKET) {
      lastError = ::WSAGetLastError();
      continue;
    }
    if (::connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0) {
      ::freeaddrinfo(result);
      ConfigureConnection(s);
      return std::make_unique<Win32Socket>(s);
    }
    lastError = ::WSAGetLastError();
    ::closesocket(s);
  }
  ::freeaddrinfo(result);
  errorText = SocketErrorText(lastError);
  return nullptr;
}

}  // namespace fernhold::platform
