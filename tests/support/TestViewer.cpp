/*
 * A scripted RFB viewer for tests that drives a real TCP connection: it connects with a deadline,
 * performs the handshake, sends client messages, and reads server messages into a shadow
 * framebuffer of wire pixel values, 0xRRGGBB colours and painted flags. Received bytes go from the
 * socket into rx_ (FillBuffer), then out through ReadRaw. With a DSM plugin, ReadUnit restores
 * them unit by unit into plain_, and ReadExactly serves reads from there. SocketSource hands those
 * reads to the decoders and keeps the current message in message_. ReadServerInit must run before
 * any update is read, because it sizes the framebuffer arrays. Each multi-step call shares one
 * deadline across all its waits.
 */
#include "tests/support/TestViewer.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
// <windows.h> makes SendMessage a macro; the viewer has a method of that name.
#undef SendMessage
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "tests/support/SystemBackend.h"
#include "tests/support/VncPassword.h"
#include "vncserver/base/ByteOrder.h"
#include "vncserver/dsm/DSMPlugin.h"
#ifdef _WIN32
#include "vncserver/platform/win32/Win32Errors.h"
#endif

namespace fernhold::test {
namespace {

// The few socket calls that differ between Winsock and POSIX, so the viewer reads the same on
// both: handles, error numbers and their texts, blocking mode, and waiting for one event.
#ifdef _WIN32
using Native = SOCKET;
// OR'ed into the socket type in Connect; on POSIX this is SOCK_CLOEXEC, so the socket is not
// inherited across exec.
constexpr int kSocketFlags = 0;
// A non-blocking connect on Winsock reports WSAEWOULDBLOCK where POSIX reports EINPROGRESS;
// Connect treats either as "wait for the result".
constexpr int kInProgress = WSAEWOULDBLOCK;
constexpr int kInterrupted = WSAEINTR;
constexpr int kTimedOut = WSAETIMEDOUT;
// Set by BindTo when the source address does not parse, so the caller's ErrorText shows a
// meaningful reason.
constexpr int kAddressUnavailable = WSAEADDRNOTAVAIL;
int SocketError() { return ::WSAGetLastError(); }
void SetSocketError(int error) { ::WSASetLastError(error); }
std::string ErrorText(int error) { return platform::SystemErrorText(static_cast<unsigned long>(error)); }
void CloseSocket(Native s) { ::closesocket(s); }
void SetNonBlocking(Native s, bool on) {
  u_long mode = on ? 1 : 0;
  ::ioctlsocket(s, FIONBIO, &mode);
}
// 1 when s is readable (or, with forConnect, its connect has finished either way), 0 on timeout.
// select, not WSAPoll: the latter does not report a refused connect on every Windows.
int WaitFor(Native s, bool forConnect, int timeoutMs) {
  // For a connect, a writable socket means success and the exception set means failure (a refused
  // connect). Either way the caller reads SO_ERROR to tell which.
  fd_set ready, failed;
  FD_ZERO(&ready);
  FD_ZERO(&failed);
  FD_SET(s, &ready);
  FD_SET(s, &failed);
  // Splits milliseconds into seconds and microseconds, e.g. 1500 ms becomes {1, 500000}.
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  const int rc = forConnect ? ::select(0, nullptr, &ready, &failed, &tv)
                            : ::select(0, &ready, nullptr, nullptr, &tv);
  // Collapses any positive ready count to 1, keeps 0 for timeout and a negative value for error,
  // matching the POSIX poll result.
  return rc > 0 ? 1 : rc;
}
long SendSome(Native s, const uint8_t* p, size_t n) {
  // send and recv take an int length here, so the request is capped at INT_MAX; SendBytes loops
  // over partial sends.
  return ::send(s, reinterpret_cast<const char*>(p), static_cast<int>(std::min<size_t>(n, INT_MAX)), 0);
}
long ReceiveSome(Native s, uint8_t* p, size_t n) {
  return ::recv(s, reinterpret_cast<char*>(p), static_cast<int>(std::min<size_t>(n, INT_MAX)), 0);
}
// Winsock counts its users; the viewer is one for as long as it lives.
void StartSockets() {
  // Asks for Winsock 2.2; paired with StopSockets in the destructor so each viewer holds one
  // reference.
  WSADATA data;
  ::WSAStartup(MAKEWORD(2, 2), &data);
}
void StopSockets() { ::WSACleanup(); }
#else
using Native = int;
constexpr int kSocketFlags = SOCK_CLOEXEC;
constexpr int kInProgress = EINPROGRESS;
constexpr int kInterrupted = EINTR;
constexpr int kTimedOut = ETIMEDOUT;
constexpr int kAddressUnavailable = EADDRNOTAVAIL;
int SocketError() { return errno; }
void SetSocketError(int error) { errno = error; }
std::string ErrorText(int error) { return std::strerror(error); }
void CloseSocket(Native s) { ::close(s); }
void SetNonBlocking(Native s, bool on) {
  const int flags = ::fcntl(s, F_GETFL);
  ::fcntl(s, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}
int WaitFor(Native s, bool forConnect, int timeoutMs) {
  // POLLOUT signals that the connect has finished; a failed connect also wakes poll, and Connect
  // checks SO_ERROR afterwards.
  pollfd p{s, static_cast<short>(forConnect ? POLLOUT : POLLIN), 0};
  return ::poll(&p, 1, timeoutMs);
}
// MSG_NOSIGNAL makes a send to a closed peer fail with an error rather than raise SIGPIPE and end
// the test process.
long SendSome(Native s, const uint8_t* p, size_t n) { return ::send(s, p, n, MSG_NOSIGNAL); }
long ReceiveSome(Native s, uint8_t* p, size_t n) { return ::recv(s, p, n, 0); }
void StartSockets() {}
void StopSockets() {}
#endif

// fd_ is kept as intptr_t with -1 for "none"; casting -1 gives INVALID_SOCKET on Winsock and -1 on
// POSIX, so the same comparison works on both.
Native ToNative(std::intptr_t handle) { return static_cast<Native>(handle); }

using Clock = std::chrono::steady_clock;

Clock::time_point Deadline(int timeoutMs) { return Clock::now() + std::chrono::milliseconds(timeoutMs); }

// Time left until deadline, clamped at 0 so later waits poll once without blocking instead of
// receiving a negative timeout.
int MsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Binds fd (of family) to a numeric local address, any port; false with the socket error set.
bool BindTo(Native fd, int family, const std::string& address) {
  // Zero-initialised storage leaves the port at 0, so the system picks any free local port.
  sockaddr_storage local{};
  socklen_t length = 0;
  int parsed = 0;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&local);
    in->sin_family = AF_INET;
    length = sizeof *in;
    parsed = ::inet_pton(AF_INET, address.c_str(), &in->sin_addr);
  } else if (family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&local);
    in6->sin6_family = AF_INET6;
    length = sizeof *in6;
    parsed = ::inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr);
  }
  // inet_pton returns 1 only on success; a family other than IPv4 or IPv6 leaves parsed at 0 and
  // fails here too.
  if (parsed != 1) {
    SetSocketError(kAddressUnavailable);
    return false;
  }
  return ::bind(fd, reinterpret_cast<sockaddr*>(&local), length) == 0;
}

}  // namespace

// Feeds the decoders from the socket and keeps every byte in the current message.
class SocketSource : public ByteSource {
 public:
  // One deadline covers every Take of the message being decoded, so a slow rectangle uses up the
  // budget of the ones after it.
  SocketSource(TestViewer& viewer, Clock::time_point deadline) : viewer_(viewer), deadline_(deadline) {}
  const uint8_t* Take(size_t n) override {
    // Bytes are appended to message_, which may reallocate; the returned pointer is therefore
    // valid only until the next Take, as ByteSource requires.
    size_t at = viewer_.message_.size();
    viewer_.message_.resize(at + n);
    if (!viewer_.ReadExactly(viewer_.message_.data() + at, n, MsLeft(deadline_))) {
      // On failure message_ shrinks back, so it never holds bytes that were not actually read.
      viewer_.message_.resize(at);
      return nullptr;
    }
    return viewer_.message_.data() + at;
  }
  // The decoders report this text when Take returns null.
  std::string Error() const override { return viewer_.error_; }

 private:
  TestViewer& viewer_;
  Clock::time_point deadline_;
};

TestViewer::TestViewer() { StartSockets(); }

TestViewer::~TestViewer() {
  Close();
  StopSockets();
}

// The loader is kept as a member alongside the plugin it loaded. A Configure result of zero or
// below counts as a refusal and drops the plugin.
bool TestViewer::UsePlugin(const std::string& dsmFile, const std::string& password) {
  loader_ = std::make_unique<SystemModuleLoader>();
  std::string error;
  plugin_ = TDSMPlugin::LoadPrivateInstance(*loader_, dsmFile, error);
  if (!plugin_) return Fail("cannot load the plugin: " + error);
  pluginPassword_ = password;
  if (plugin_->Configure(password, "viewer-app") <= 0) {
    plugin_.reset();
    return Fail("the plugin refused its configuration");
  }
  return true;
}

// Without a plugin the pieces are joined and sent as one buffer. With a plugin each SendBytes call
// becomes one transformed unit: the type byte alone, then the whole fixed part with the type byte
// again, then one unit per tail. PrefetchMessage reads the server's messages in the same shape.
bool TestViewer::SendMessage(std::span<const uint8_t> fixed,
                             std::vector<std::span<const uint8_t>> tails) {
  if (!plugin_) {
    std::vector<uint8_t> all(fixed.begin(), fixed.end());
    for (const auto& t : tails) all.insert(all.end(), t.begin(), t.end());
    return SendBytes(all);
  }
  if (fixed.empty() || !SendBytes(fixed.data(), 1) || !SendBytes(fixed.data(), fixed.size()))
    return false;
  for (const auto& t : tails)
    if (!SendBytes(t.data(), t.size())) return false;
  return true;
}

// The plugin says how many wire bytes carry an n-byte plain unit; exactly that many raw bytes are
// read and restored into out. This requires plugin_ to be set.
bool TestViewer::ReadUnit(uint8_t* out, size_t n, int timeoutMs) {
  size_t wireLength = 0;
  if (!plugin_->RestoreLength(n, wireLength)) return Fail("the plugin gave no wire length");
  std::vector<uint8_t> wire(wireLength);
  if (!ReadRaw(wire.data(), wire.size(), timeoutMs)) return false;
  if (!plugin_->Restore(wire, out, n))
    return Fail("the plugin refused a unit of " + std::to_string(n) + " bytes");
  return true;
}

// Appends n restored bytes to the end of to, e.g. onto plain_ while a message is being gathered.
bool TestViewer::ReadUnitInto(std::vector<uint8_t>& to, size_t n, int timeoutMs) {
  const size_t at = to.size();
  to.resize(at + n);
  return ReadUnit(to.data() + at, n, timeoutMs);
}

// With a plugin, reads may not span units, so the whole next server message is gathered into
// plain_ first and later ReadExactly calls are served from it.
bool TestViewer::PrefetchMessage(int timeoutMs) {
  const auto deadline = Deadline(timeoutMs);
  uint8_t type = 0;
  if (!ReadUnit(&type, 1, timeoutMs)) return false;
  // The whole fixed part follows, type byte included.
  size_t fixed = 1;
  // Fixed parts in bytes: FramebufferUpdate is type, padding and a 16-bit count;
  // SetColourMapEntries is type, padding, first and count; ServerCutText is type, three padding
  // bytes and a 32-bit length. Bell and unknown types are just the type byte.
  switch (type) {
    case rfb::kFramebufferUpdate: fixed = 4; break;
    case rfb::kSetColourMapEntries: fixed = 6; break;
    case rfb::kServerCutText: fixed = 8; break;
    case 7: fixed = 12; break;   // file transfer; its data items are read as units later
    case 11: fixed = 8; break;   // chat; its text likewise
    default: break;
  }
  // plain_ is reset only once fully consumed, so restored bytes not yet read keep their place
  // ahead of the new message.
  if (plainPos_ == plain_.size()) {
    plain_.clear();
    plainPos_ = 0;
  }
  const size_t start = plain_.size();
  if (fixed == 1) {
    plain_.push_back(type);
  } else if (!ReadUnitInto(plain_, fixed, MsLeft(deadline))) {
    return false;
  }
  // The fixed part repeats the type byte, which must match the separate type unit read first.
  if (plain_[start] != type) return Fail("the message's type unit and its message disagree");
  if (type == rfb::kFramebufferUpdate) {
    // Each rectangle arrives as three units: its 12-byte header, a 4-byte length that is used here
    // and not kept, and its data of that length. plain_ therefore holds header then data, as the
    // decoders expect; two rectangles mean six unit reads.
    const int count = ReadBE16(&plain_[start + 2]);
    for (int i = 0; i < count; ++i) {
      uint8_t length[4];
      if (!ReadUnitInto(plain_, 12, MsLeft(deadline)) || !ReadUnit(length, 4, MsLeft(deadline)) ||
          !ReadUnitInto(plain_, ReadBE32(length), MsLeft(deadline))) {
        return false;
      }
    }
  } else if (type == rfb::kSetColourMapEntries) {
    const size_t count = ReadBE16(&plain_[start + 4]);
    // Each colour map entry is three 16-bit channels, 6 bytes; a count of 0 sends no data unit.
    if (count > 0 && !ReadUnitInto(plain_, count * 6, MsLeft(deadline))) return false;
  } else if (type == rfb::kServerCutText) {
    const size_t length = ReadBE32(&plain_[start + 4]);
    if (length > 0 && !ReadUnitInto(plain_, length, MsLeft(deadline))) return false;
  }
  return true;
}

// Always returns false, so callers can write return Fail(...); the comma form elsewhere turns it
// into nullopt or -1.
bool TestViewer::Fail(const std::string& why) {
  error_ = why;
  return false;
}

// ---- Connection and raw bytes -------------------------------------------------------------------

bool TestViewer::Connect(const std::string& host, int port, int timeoutMs) {
  // Closing first lets a viewer reconnect; addresses are tried in resolver order until one
  // connects, with why keeping the last failure.
  Close();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0)
    return Fail("cannot resolve " + host + ": " + gai_strerror(rc));
  const auto deadline = Deadline(timeoutMs);
  std::string why = "no address";
  for (addrinfo* a = found; a && fd_ < 0; a = a->ai_next) {
    Native fd = ::socket(a->ai_family, a->ai_socktype | kSocketFlags, a->ai_protocol);
    // A socket that cannot be created is skipped without changing why.
    if (fd == ToNative(-1)) continue;
    // source_, when set, pins the local address; a parse or bind failure moves on to the next
    // resolved address.
    if (!source_.empty() && !BindTo(fd, a->ai_family, source_)) {
      why = "cannot bind " + source_ + ": " + ErrorText(SocketError());
      CloseSocket(fd);
      continue;
    }
    // Non-blocking connect so that the timeout applies; blocking again afterwards.
    SetNonBlocking(fd, true);
    // Non-blocking connect returns 0 at once or reports "in progress". In the latter case the wait
    // decides, and SO_ERROR gives the real outcome, such as a refused connection; a timeout
    // records kTimedOut.
    int rc = ::connect(fd, a->ai_addr, static_cast<socklen_t>(a->ai_addrlen));
    int err = rc == 0 ? 0 : SocketError();
    if (rc != 0 && err == kInProgress) {
      if (WaitFor(fd, true, MsLeft(deadline)) == 1) {
        err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
        rc = err == 0 ? 0 : -1;
      } else {
        err = kTimedOut;
      }
    }
    if (rc == 0) {
      // Blocking again: SendBytes relies on blocking sends, and FillBuffer waits with WaitFor
      // before each recv.
      SetNonBlocking(fd, false);
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
      fd_ = static_cast<std::intptr_t>(fd);
    } else {
      why = ErrorText(err);
      CloseSocket(fd);
    }
  }
  ::freeaddrinfo(found);
  if (fd_ < 0) return Fail("cannot connect to " + host + ":" + std::to_string(port) + ": " + why);
  // All per-connection buffers and flags start empty, and the plugin is reset so its state begins
  // fresh with the new stream.
  rx_.clear();
  rxPos_ = 0;
  plain_.clear();
  plainPos_ = 0;
  peerClosed_ = false;
  error_.clear();
  if (plugin_) plugin_->Reset();
  return true;
}

void TestViewer::Close() {
  // Safe to call repeatedly; buffered bytes stay until the next Connect, but further reads fail
  // because fd_ is -1.
  if (fd_ >= 0) CloseSocket(ToNative(fd_));
  fd_ = -1;
}

// With a plugin, the n bytes form exactly one unit, and the transformed wire form may differ in
// length. The loop then sends until every byte is out, retrying after EINTR.
bool TestViewer::SendBytes(const void* data, size_t n) {
  if (fd_ < 0) return Fail("send on a closed viewer");
  const auto* p = static_cast<const uint8_t*>(data);
  std::vector<uint8_t> wire;
  if (plugin_) {
    if (!plugin_->Transform(std::span(p, n), wire)) return Fail("the plugin refused a unit");
    p = wire.data();
    n = wire.size();
  }
  while (n > 0) {
    const long sent = SendSome(ToNative(fd_), p, n);
    if (sent < 0 && SocketError() == kInterrupted) continue;
    // A send of 0 bytes is treated as a failure rather than retried forever.
    if (sent <= 0) return Fail("send failed: " + ErrorText(SocketError()));
    p += sent;
    n -= static_cast<size_t>(sent);
  }
  return true;
}

// Waits for and appends more received bytes; false on timeout, close or error.
bool TestViewer::FillBuffer(int timeoutMs) {
  if (fd_ < 0) return Fail("read on a closed viewer");
  if (peerClosed_) return Fail("the server closed the connection");
  // When everything has been read, the buffer is simply cleared. Otherwise, once the read position
  // passes 1 MiB (e.g. 1,200,000 bytes consumed), the consumed prefix is erased and rxPos_ returns
  // to 0.
  if (rxPos_ == rx_.size()) {
    rx_.clear();
    rxPos_ = 0;
  } else if (rxPos_ >= (1u << 20)) {
    // Drop what was read, so a long transfer does not keep every byte it ever received.
    rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(rxPos_));
    rxPos_ = 0;
  }
  int rc;
  do {
    rc = WaitFor(ToNative(fd_), false, timeoutMs);
  } while (rc < 0 && SocketError() == kInterrupted);
  // A timeout is reported without marking the peer closed, so a later read can still succeed.
  if (rc == 0) return Fail("timed out after " + std::to_string(timeoutMs) + " ms waiting for data");
  if (rc < 0) return Fail("poll failed: " + ErrorText(SocketError()));
  // Takes at most 64 KiB per wakeup; ReadRaw calls again until it has enough.
  uint8_t chunk[65536];
  long got;
  do {
    got = ReceiveSome(ToNative(fd_), chunk, sizeof chunk);
  } while (got < 0 && SocketError() == kInterrupted);
  // End of stream and receive errors both set peerClosed_, which is sticky: every later FillBuffer
  // fails without touching the socket.
  if (got == 0) {
    peerClosed_ = true;
    return Fail("the server closed the connection");
  }
  if (got < 0) {
    peerClosed_ = true;
    return Fail("receive failed: " + ErrorText(SocketError()));
  }
  rx_.insert(rx_.end(), chunk, chunk + got);
  return true;
}

bool TestViewer::ReadExactly(uint8_t* out, size_t n, int timeoutMs) {
  if (!plugin_) return ReadRaw(out, n, timeoutMs);
  // Restored bytes are used first. When none wait, the read must be exactly one unit of n bytes;
  // e.g. 3 restored bytes waiting and a read of 4 fails instead of mixing units.
  const size_t have = plain_.size() - plainPos_;
  if (have == 0) return ReadUnit(out, n, timeoutMs);
  if (have < n) {
    return Fail("a read of " + std::to_string(n) + " bytes spans units (" + std::to_string(have) +
                " restored bytes wait)");
  }
  std::memcpy(out, plain_.data() + plainPos_, n);
  plainPos_ += n;
  return true;
}

bool TestViewer::ReadRaw(uint8_t* out, size_t n, int timeoutMs) {
  const auto deadline = Deadline(timeoutMs);
  // Fills until n bytes are buffered, all under one deadline; the failure text is extended with
  // the wanted and buffered counts.
  while (RawPending() < n) {
    if (!FillBuffer(MsLeft(deadline))) {
      error_ += " (wanted " + std::to_string(n) + " bytes, had " + std::to_string(RawPending()) + ")";
      return false;
    }
  }
  std::memcpy(out, rx_.data() + rxPos_, n);
  rxPos_ += n;
  return true;
}

std::optional<std::vector<uint8_t>> TestViewer::ReadExactly(size_t n, int timeoutMs) {
  std::vector<uint8_t> bytes(n);
  if (!ReadExactly(bytes.data(), n, timeoutMs)) return std::nullopt;
  return bytes;
}

// Each pass discards whatever is unread, raw and restored, adding it to the count. It ends when
// the peer has closed, or when a fill fails for another reason such as the deadline, which counts
// as not closed.
bool TestViewer::WaitForPeerClose(int timeoutMs, size_t* discarded) {
  const auto deadline = Deadline(timeoutMs);
  size_t dropped = 0;
  bool closed = false;
  for (;;) {
    dropped += Pending();
    rxPos_ = rx_.size();
    plainPos_ = plain_.size();
    if (peerClosed_) {
      closed = true;
      break;
    }
    if (!FillBuffer(MsLeft(deadline))) {
      closed = peerClosed_;
      break;
    }
  }
  if (discarded) *discarded = dropped;
  if (!closed) return Fail("the server did not close the connection: " + error_);
  return true;
}

bool TestViewer::IsClosedByPeer(int waitMs) {
  // Unread data means the connection is not yet known to be closed, even if the peer has since
  // gone away.
  if (Pending() > 0) return false;
  if (peerClosed_) return true;
  // Data arriving means still open; a timeout leaves peerClosed_ false, so only a real close
  // yields true.
  if (FillBuffer(waitMs)) return false;
  return peerClosed_;
}

// True only when the whole wait ends in a timeout with no data and no close.
bool TestViewer::NothingArrives(int ms) {
  if (Pending() > 0) return Fail(std::to_string(Pending()) + " unread bytes already arrived");
  if (FillBuffer(ms)) return Fail(std::to_string(Pending()) + " bytes arrived");
  if (peerClosed_) return Fail("the server closed the connection");
  return true;
}

// ---- Handshake ----------------------------------------------------------------------------------

std::optional<std::string> TestViewer::ReadServerVersion(int timeoutMs) {
  // The protocol version message is always 12 bytes, "RFB xxx.yyy" plus a newline.
  auto bytes = ReadExactly(12, timeoutMs);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

bool TestViewer::SendClientVersion(const std::string& version) {
  return SendBytes(version.data(), version.size());
}

// The server chooses a single 4-byte security type here: 0 means refusal and a reason string
// follows.
std::optional<int32_t> TestViewer::ReadSecurityType(int timeoutMs) {
  auto bytes = ReadExactly(4, timeoutMs);
  if (!bytes) return std::nullopt;
  return static_cast<int32_t>(ReadBE32(bytes->data()));
}

std::optional<std::string> TestViewer::ReadFailureReason(int timeoutMs) {
  const auto deadline = Deadline(timeoutMs);
  auto length = ReadExactly(4, timeoutMs);
  if (!length) return std::nullopt;
  uint32_t n = ReadBE32(length->data());
  // A length above 1 MiB is rejected before any allocation of that size.
  if (n > (1u << 20)) return Fail("reason length " + std::to_string(n) + " is absurd"), std::nullopt;
  auto text = ReadExactly(n, MsLeft(deadline));
  if (!text) return std::nullopt;
  return std::string(text->begin(), text->end());
}

std::optional<uint32_t> TestViewer::AuthenticateVnc(const std::string& password, int timeoutMs) {
  const auto deadline = Deadline(timeoutMs);
  // The 16-byte challenge is kept in challenge_; the 4-byte result that follows is 0 on success.
  if (!ReadExactly(challenge_.data(), 16, timeoutMs)) return std::nullopt;
  auto response = VncChallengeResponse(challenge_, password);
  if (!SendBytes(response.data(), response.size())) return std::nullopt;
  auto result = ReadExactly(4, MsLeft(deadline));
  if (!result) return std::nullopt;
  return ReadBE32(result->data());
}

bool TestViewer::SendClientInit(bool shared) {
  uint8_t flag = shared ? 1 : 0;
  return SendBytes(&flag, 1);
}

// ServerInit is width, height, the 16-byte pixel format and a 32-bit name length (24 bytes), then
// the name. bytes keeps the whole message as received.
std::optional<ServerInitMessage> TestViewer::ReadServerInit(int timeoutMs) {
  const auto deadline = Deadline(timeoutMs);
  auto head = ReadExactly(24, timeoutMs);
  if (!head) return std::nullopt;
  ServerInitMessage init;
  init.width = ReadBE16(head->data());
  init.height = ReadBE16(head->data() + 2);
  init.format = WireFormat::FromWire(head->data() + 4);
  uint32_t nameLength = ReadBE32(head->data() + 20);
  if (nameLength > (1u << 20))
    return Fail("desktop name length " + std::to_string(nameLength) + " is absurd"), std::nullopt;
  auto name = ReadExactly(nameLength, MsLeft(deadline));
  if (!name) return std::nullopt;
  init.name.assign(name->begin(), name->end());
  init.bytes = *head;
  init.bytes.insert(init.bytes.end(), name->begin(), name->end());
  serverInit_ = init;
  width_ = init.width;
  height_ = init.height;
  // Resets format_ to the server's format, replacing any earlier SendSetPixelFormat on this
  // viewer.
  format_ = init.format;
  // E.g. 1024x768 gives 786432 entries in each of rgb_, values_ and painted_, all zeroed;
  // ApplyRect indexes them by this size.
  const size_t area = static_cast<size_t>(width_) * height_;
  rgb_.assign(area, 0);
  values_.assign(area, 0);
  painted_.assign(area, 0);
  return init;
}

// Handles security types 1 (None) and 2 (VNC authentication) only; one deadline spans every step
// from version to ServerInit.
bool TestViewer::Handshake(const std::string& password, bool shared, const std::string& version,
                           int timeoutMs) {
  const auto deadline = Deadline(timeoutMs);
  auto serverVersion = ReadServerVersion(timeoutMs);
  if (!serverVersion) return false;
  if (serverVersion->rfind("RFB ", 0) != 0) return Fail("not an RFB server: " + *serverVersion);
  if (!SendClientVersion(version)) return false;
  auto security = ReadSecurityType(MsLeft(deadline));
  if (!security) return false;
  if (*security == 0) {
    auto reason = ReadFailureReason(MsLeft(deadline));
    // If the reason itself could not be read, the read error is reported in its place.
    return Fail("server refused the connection: " + reason.value_or("(no reason: " + error_ + ")"));
  }
  if (*security == 2) {
    auto result = AuthenticateVnc(password, MsLeft(deadline));
    if (!result) return false;
    if (*result != 0) return Fail("authentication failed, result " + std::to_string(*result));
  } else if (*security != 1) {
    return Fail("security type " + std::to_string(*security) + " is not handled by Handshake");
  }
  if (!SendClientInit(shared)) return false;
  return ReadServerInit(MsLeft(deadline)).has_value();
}

// ---- Client messages ----------------------------------------------------------------------------

bool TestViewer::SendSetPixelFormat(const WireFormat& fmt) {
  // SetPixelFormat is the type byte 0, three padding bytes and the 16-byte format at offset 4.
  // format_ changes only after a successful send, so later rectangles decode in the new format.
  uint8_t msg[20] = {0};
  fmt.ToWire(msg + 4);
  if (!SendMessage(msg)) return false;
  format_ = fmt;
  return true;
}

bool TestViewer::SendSetEncodings(const std::vector<int32_t>& encodings) {
  // E.g. three encodings make 4 + 12 bytes; the first four (type 2, padding, 16-bit count) form
  // the fixed part, and with a plugin each encoding is its own unit.
  std::vector<uint8_t> msg(4 + 4 * encodings.size());
  msg[0] = 2;
  WriteBE16(msg.data() + 2, static_cast<uint16_t>(encodings.size()));
  for (size_t i = 0; i < encodings.size(); ++i)
    WriteBE32(msg.data() + 4 + 4 * i, static_cast<uint32_t>(encodings[i]));
  std::vector<std::span<const uint8_t>> tails;
  for (size_t i = 0; i < encodings.size(); ++i) tails.emplace_back(msg.data() + 4 + 4 * i, 4);
  return SendMessage(std::span(msg.data(), 4), tails);
}

bool TestViewer::SendUpdateRequest(bool incremental, int x, int y, int w, int h) {
  // Coordinates and sizes are cast to 16 bits, so values outside 0..65535 wrap rather than fail.
  uint8_t msg[10] = {3, static_cast<uint8_t>(incremental ? 1 : 0)};
  WriteBE16(msg + 2, static_cast<uint16_t>(x));
  WriteBE16(msg + 4, static_cast<uint16_t>(y));
  WriteBE16(msg + 6, static_cast<uint16_t>(w));
  WriteBE16(msg + 8, static_cast<uint16_t>(h));
  return SendMessage(msg);
}

bool TestViewer::SendUpdateRequest(bool incremental) {
  // Covers the whole framebuffer as sized by ServerInit.
  return SendUpdateRequest(incremental, 0, 0, width_, height_);
}

bool TestViewer::SendKeyEvent(bool down, uint32_t keysym) {
  // Type 4, the down flag, two padding bytes, then the 32-bit keysym at offset 4.
  uint8_t msg[8] = {4, static_cast<uint8_t>(down ? 1 : 0)};
  WriteBE32(msg + 4, keysym);
  return SendMessage(msg);
}

bool TestViewer::SendPointerEvent(uint8_t buttonMask, int x, int y) {
  // Type 5, the button mask, then 16-bit x and y.
  uint8_t msg[6] = {5, buttonMask};
  WriteBE16(msg + 2, static_cast<uint16_t>(x));
  WriteBE16(msg + 4, static_cast<uint16_t>(y));
  return SendMessage(msg);
}

bool TestViewer::SendClientCutText(const std::string& text) {
  std::vector<uint8_t> msg(8 + text.size());
  msg[0] = 6;
  WriteBE32(msg.data() + 4, static_cast<uint32_t>(text.size()));
  std::memcpy(msg.data() + 8, text.data(), text.size());
  std::vector<std::span<const uint8_t>> tails;
  // Empty text sends no tail, so with a plugin no zero-length unit goes out.
  if (!text.empty()) tails.emplace_back(msg.data() + 8, text.size());
  return SendMessage(std::span(msg.data(), 8), tails);
}

// ---- Server messages ----------------------------------------------------------------------------

int TestViewer::ReadMessage(int timeoutMs) {
  const auto deadline = Deadline(timeoutMs);
  // message_ is cleared so it holds exactly this message's bytes once reading ends. With a plugin,
  // the next message is gathered only when the restored bytes are used up.
  message_.clear();
  if (plugin_ && plain_.size() == plainPos_ && !PrefetchMessage(timeoutMs)) return -1;
  SocketSource in(*this, deadline);
  const uint8_t* type = in.Take(1);
  if (!type) return -1;
  // Returns the message type, or -1 on failure. An unknown type is returned with only its type
  // byte consumed, and its body is left unread.
  switch (*type) {
    case rfb::kFramebufferUpdate:
      return ReadFramebufferUpdate(MsLeft(deadline)) ? rfb::kFramebufferUpdate : -1;
    case rfb::kSetColourMapEntries: {
      const uint8_t* head = in.Take(5);
      if (!head) return -1;
      const int first = ReadBE16(head + 1), count = ReadBE16(head + 3);
      const uint8_t* entries = in.Take(static_cast<size_t>(count) * 6);
      if (!entries) return -1;
      // The map grows to cover first + count; entries not yet set stay 0.
      if (colourMap_.size() < static_cast<size_t>(first + count)) colourMap_.resize(first + count);
      for (int i = 0; i < count; ++i) {
        const uint8_t* e = entries + 6 * i;
        // Each channel is 16 bits and only its high byte is kept, e.g. red 0xFF00, green 0x8000,
        // blue 0 gives 0xFF8000.
        colourMap_[first + i] = (uint32_t{e[0]} << 16) | (uint32_t{e[2]} << 8) | e[4];
      }
      return rfb::kSetColourMapEntries;
    }
    case rfb::kBell:
      ++bells_;
      return rfb::kBell;
    case rfb::kServerCutText: {
      const uint8_t* head = in.Take(7);
      if (!head) return -1;
      const uint32_t length = ReadBE32(head + 3);
      // Lengths above 64 MiB are refused before reading; for a zero length Take may yield null,
      // which is accepted.
      if (length > (64u << 20)) return Fail("cut text length " + std::to_string(length)), -1;
      const uint8_t* text = in.Take(length);
      if (!text && length) return -1;
      cutText_.assign(reinterpret_cast<const char*>(text), length);
      return rfb::kServerCutText;
    }
    default:
      return *type;
  }
}

bool TestViewer::ReadFramebufferUpdate(int timeoutMs) {
  const auto deadline = Deadline(timeoutMs);
  SocketSource in(*this, deadline);
  // ReadMessage has already taken the type byte, leaving the padding byte and the 16-bit rectangle
  // count.
  const uint8_t* head = in.Take(3);
  if (!head) return false;
  const int count = ReadBE16(head + 1);
  lastRects_.clear();
  std::vector<uint32_t> pixels;
  for (int i = 0; i < count; ++i) {
    const uint8_t* h = in.Take(12);
    if (!h) return false;
    UpdateRect r;
    r.rect = {ReadBE16(h), ReadBE16(h + 2), ReadBE16(h + 4), ReadBE16(h + 6)};
    r.encoding = static_cast<int32_t>(ReadBE32(h + 8));
    // The rectangle's data starts right after its 12-byte header, so dataOffset and dataLength
    // locate the encoded bytes inside message_ for tests to inspect.
    r.dataOffset = message_.size();
    const std::string where = "rectangle " + std::to_string(i) + " of " + std::to_string(count) +
                              " (" + std::to_string(r.rect.x) + "," + std::to_string(r.rect.y) +
                              " " + std::to_string(r.rect.w) + "x" + std::to_string(r.rect.h) +
                              ", encoding " + std::to_string(r.encoding) + ")";
    // A rectangle must lie inside the ServerInit size before decoding, since ApplyRect writes
    // without bounds checks.
    if (r.rect.x + r.rect.w > width_ || r.rect.y + r.rect.h > height_)
      return Fail(where + " lies outside the " + std::to_string(width_) + "x" +
                  std::to_string(height_) + " framebuffer");
    std::string why;
    bool ok;
    switch (r.encoding) {
      case rfb::kEncodingRaw:
        ok = DecodeRaw(in, r.rect.w, r.rect.h, format_, pixels, &why);
        break;
      case rfb::kEncodingHextile:
        ok = DecodeHextile(in, r.rect.w, r.rect.h, format_, pixels, &why);
        break;
      case rfb::kEncodingZrle:
        // zrle_ is one decoder for the whole connection, because ZRLE keeps a single zlib stream
        // across rectangles.
        ok = zrle_.Decode(in, r.rect.w, r.rect.h, format_, pixels, &why);
        break;
      default:
        return Fail(where + ": encoding not supported by the test viewer");
    }
    if (!ok) return Fail(where + ": " + why);
    r.dataLength = message_.size() - r.dataOffset;
    lastRects_.push_back(r);
    if (!ApplyRect(r.rect, pixels)) return false;
  }
  // Counted only when every rectangle of the update decoded and was painted.
  ++updates_;
  return true;
}

// True-colour values are scaled to 0xRRGGBB; colour-map indices are looked up, and an index never
// sent by the server maps to 0.
uint32_t TestViewer::ValueToRgb(uint32_t value) const {
  if (format_.trueColour) return ToRgb(value, format_);
  return value < colourMap_.size() ? colourMap_[value] : 0;
}

bool TestViewer::ApplyRect(const PixelRect& r, const std::vector<uint32_t>& pixels) {
  for (int row = 0; row < r.h; ++row) {
    for (int col = 0; col < r.w; ++col) {
      // pixels is row-major w*h for the rectangle; at is the same pixel's index in the
      // framebuffer.
      const size_t at = static_cast<size_t>(r.y + row) * width_ + r.x + col;
      const uint32_t v = pixels[static_cast<size_t>(row) * r.w + col];
      values_[at] = v;
      // The colour is resolved when painted, so a later colour map change does not recolour pixels
      // already drawn.
      rgb_[at] = ValueToRgb(v);
      painted_[at] = 1;
    }
  }
  return true;
}

// Colour map, bell and cut text messages are absorbed along the way, with their side effects. Any
// type above ServerCutText is a failure, as is any read error or the deadline.
bool TestViewer::ReadUpdate(int timeoutMs) {
  const auto deadline = Deadline(timeoutMs);
  for (;;) {
    int type = ReadMessage(MsLeft(deadline));
    if (type == rfb::kFramebufferUpdate) return true;
    if (type < 0) return false;
    if (type > rfb::kServerCutText)
      return Fail("message type " + std::to_string(type) + " arrived while waiting for an update");
  }
}

bool TestViewer::WaitForUpdateCovering(PixelRect rect, int timeoutMs, bool incremental) {
  const auto deadline = Deadline(timeoutMs);
  // Only pixels painted after this call count toward coverage.
  std::fill(painted_.begin(), painted_.end(), 0);
  // Clipped to the framebuffer, e.g. a 600-wide rectangle at x 500 on a 1024-wide screen becomes
  // 524 wide.
  rect.w = std::min(rect.w, width_ - rect.x);
  rect.h = std::min(rect.h, height_ - rect.y);
  auto covered = [&] {
    for (int y = rect.y; y < rect.y + rect.h; ++y)
      for (int x = rect.x; x < rect.x + rect.w; ++x)
        if (!painted_[static_cast<size_t>(y) * width_ + x]) return false;
    return true;
  };
  bool first = true;
  while (!covered()) {
    // Only the first request uses the caller's incremental flag; follow-ups are incremental,
    // asking only for what changed.
    if (!SendUpdateRequest(first ? incremental : true)) return false;
    first = false;
    if (!ReadUpdate(MsLeft(deadline))) return Fail("waiting for an update covering the rectangle: " + error_);
  }
  return true;
}

bool TestViewer::WaitUntil(const std::function<bool(const TestViewer&)>& done, int timeoutMs) {
  const auto deadline = Deadline(timeoutMs);
  // The predicate is checked first, so when it already holds no request is sent.
  while (!done(*this)) {
    if (!SendUpdateRequest(true)) return false;
    if (!ReadUpdate(MsLeft(deadline))) return Fail("condition not met: " + error_);
  }
  return true;
}

// Returns colours row by row, top to bottom, left to right within each row.
std::vector<uint32_t> TestViewer::RgbRegion(PixelRect r) const {
  std::vector<uint32_t> out;
  out.reserve(static_cast<size_t>(r.w) * r.h);
  for (int y = r.y; y < r.y + r.h; ++y)
    for (int x = r.x; x < r.x + r.w; ++x) out.push_back(Rgb(x, y));
  return out;
}

}  // namespace fernhold::test
