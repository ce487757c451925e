// The HTTP port of a running server, through real sockets: every answer byte for byte, the
// bounds on what a browser may send, the bound on connections and the graceful close.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <poll.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <atomic>
#include <thread>

#include "vncserver/http/HttpDaemon.h"
#include "vncserver/server/tests/ServerFixture.h"

namespace fernhold::test {
namespace {

using namespace std::chrono_literals;

// A plain TCP client: what a browser sends, and everything that comes back until the close.
class RawClient {
 public:
  // An address containing a colon is taken as IPv6, any other as IPv4. A failed connect leaves fd_
  // at -1, which Connected reports and the destructor skips.
  explicit RawClient(int port, const char* address = "127.0.0.1") {
    sockaddr_storage a{};
    socklen_t length = 0;
    if (std::string(address).find(':') == std::string::npos) {
      auto& a4 = reinterpret_cast<sockaddr_in&>(a);
      a4.sin_family = AF_INET;
      a4.sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, address, &a4.sin_addr);
      length = sizeof a4;
    } else {
      auto& a6 = reinterpret_cast<sockaddr_in6&>(a);
      a6.sin6_family = AF_INET6;
      a6.sin6_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET6, address, &a6.sin6_addr);
      length = sizeof a6;
    }
    fd_ = ::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), length) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Connected() const { return fd_ >= 0; }
  // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE. The
  // result is true only when the whole string went out in this one call.
  bool Send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Half-closes the connection: the server sees the end of input while this side can still read
  // the answer.
  void ShutdownSend() { ::shutdown(fd_, SHUT_WR); }
  int Fd() const { return fd_; }
  // Everything until the server closes; closedCleanly tells an orderly end from a reset.
  std::string ReadToEnd(bool* closedCleanly = nullptr, int timeoutMs = 10000) {
    std::string all;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[65536];
    // Each poll waits only for what is left of the single deadline, so many slow reads cannot
    // stretch the total beyond timeoutMs; a timeout or poll error counts as not closed cleanly.
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        if (closedCleanly) *closedCleanly = false;
        return all;
      }
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      // recv returns 0 on the server's orderly close (FIN) and a negative value on a reset or
      // error; only the first counts as clean.
      if (n <= 0) {
        if (closedCleanly) *closedCleanly = n == 0;
        return all;
      }
      all.append(buffer, static_cast<size_t>(n));
    }
  }
  // True when the server has closed the connection within timeoutMs.
  bool ClosedByServer(int timeoutMs) {
    // A byte that arrives instead of the close makes this false and is consumed; a timeoutMs of 0
    // only looks at the present state.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, MSG_DONTWAIT) <= 0;
  }

 private:
  int fd_ = -1;
};

// The test viewer's bytes through a browser's WebSocket: it connects here in plain TCP, and its
// bytes travel to the HTTP port's "/websockify" in masked frames, the answers back unframed.
class WebSocketRelay {
 public:
  explicit WebSocketRelay(int httpPort) : httpPort_(httpPort) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding loopback port 0 lets the system choose a free port, which getsockname then reads
    // back for Port.
    socklen_t length = sizeof a;
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), length);
    ::listen(listenFd_, 1);
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    // The thread serves exactly one viewer connection and then ends.
    thread_ = std::thread([this] { Run(); });
  }
  ~WebSocketRelay() {
    // Pump polls in 100 ms steps and checks stop_ between them, so the join waits about that long
    // once a connection is open; while Run still waits for a viewer, the join can take up to 5 s.
    stop_ = true;
    thread_.join();
    ::close(listenFd_);
  }
  int Port() const { return port_; }
  // The server's answer to the upgrade, once it came.
  std::string Answer() {
    std::lock_guard lock(mutex_);
    return answer_;
  }

 private:
  void Run() {
    pollfd p{listenFd_, POLLIN, 0};
    // If no viewer arrives within 5 seconds, the relay does nothing and Answer stays empty.
    if (::poll(&p, 1, 5000) <= 0) return;
    const int viewer = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    RawClient server(httpPort_);
    // The upgrade request offers only the binary subprotocol; if it cannot be sent, the viewer's
    // connection is closed without any bytes.
    if (server.Send("GET /websockify HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                    "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                    "Sec-WebSocket-Protocol: binary\r\nSec-WebSocket-Version: 13\r\n\r\n")) {
      Pump(viewer, server.Fd());
    }
    ::close(viewer);
  }
  void Pump(int viewer, int server) {
    std::string fromServer;
    bool upgraded = false;
    uint32_t maskSeed = 0x1234567;
    while (!stop_) {
      pollfd p[2] = {{viewer, POLLIN, 0}, {server, POLLIN, 0}};
      // A timeout or error just loops back to check stop_.
      if (::poll(p, 2, 100) <= 0) continue;
      char buffer[65536];
      if (p[0].revents != 0) {
        const ssize_t n = ::recv(viewer, buffer, sizeof buffer, 0);
        // The viewer closing its side, or a read error, ends the relay, and both connections are
        // then closed.
        if (n <= 0) return;
        // A frame per read, each with its own mask, as a browser sends them.
        maskSeed = maskSeed * 1103515245 + 12345;
        const uint8_t mask[4] = {uint8_t(maskSeed >> 24), uint8_t(maskSeed >> 16),
                                 uint8_t(maskSeed >> 8), uint8_t(maskSeed)};
        // 0x82 is a final frame with the binary opcode. In the second byte, 0x80 sets the mask bit
        // and is ORed with any length under 126; 0xFE (0x80 | 126) announces a two-byte big-endian
        // length, so 300 bytes go out as FE 01 2C.
        std::string frame = "\x82";
        if (n < 126) {
          frame += static_cast<char>(0x80 | n);
        } else {
          frame += static_cast<char>(0xFE);
          frame += static_cast<char>(n >> 8);
          frame += static_cast<char>(n & 0xFF);
        }
        frame.append(reinterpret_cast<const char*>(mask), 4);
        // Payload byte i is XORed with mask byte i % 4, which the server must undo.
        for (ssize_t i = 0; i < n; ++i) frame += static_cast<char>(buffer[i] ^ mask[i % 4]);
        if (::send(server, frame.data(), frame.size(), MSG_NOSIGNAL) != ssize_t(frame.size())) return;
      }
      if (p[1].revents != 0) {
        const ssize_t n = ::recv(server, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        fromServer.append(buffer, static_cast<size_t>(n));
        // Nothing is treated as frames until the blank line ending the upgrade answer has arrived.
        // The answer is kept for Answer, and whatever followed it is parsed as frame bytes.
        if (!upgraded) {
          const size_t end = fromServer.find("\r\n\r\n");
          if (end == std::string::npos) continue;
          {
            std::lock_guard lock(mutex_);
            answer_ = fromServer.substr(0, end + 4);
          }
          fromServer.erase(0, end + 4);
          upgraded = true;
        }
        // Whole frames only: the server never masks, and sends binary frames and a close.
        for (;;) {
          if (fromServer.size() < 2) break;
          const auto* b = reinterpret_cast<const uint8_t*>(fromServer.data());
          size_t header = 2;
          uint64_t length = b[1] & 0x7F;
          // Length 126 means a 16-bit length in bytes 2–3 (a header of 4); 127 means a 64-bit
          // length in bytes 2–9 (a header of 10); both are big-endian.
          if (length >= 126) {
            header = length == 126 ? 4 : 10;
            if (fromServer.size() < header) break;
            length = 0;
            for (size_t i = 2; i < header; ++i) length = length << 8 | b[i];
          }
          // A frame that is not yet whole waits in fromServer for the next read.
          if (fromServer.size() < header + length) break;
          // A close frame ends the relay; its payload is not passed on.
          if ((b[0] & 0x0F) == 0x8) return;
          const std::string payload = fromServer.substr(header, length);
          fromServer.erase(0, header + length);
          // Only the payload goes to the viewer, so it reads the plain RFB stream.
          if (::send(viewer, payload.data(), payload.size(), MSG_NOSIGNAL) != ssize_t(payload.size()))
            return;
        }
      }
    }
  }

  const int httpPort_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  // Guards answer_, which the relay thread writes and Answer reads from the test thread.
  std::mutex mutex_;
  std::string answer_;
  std::thread thread_;
};

// EXPECT rather than ASSERT: a failed connect or send is recorded, and whatever arrives is still
// returned.
std::string Exchange(int port, const std::string& request, bool* closedCleanly = nullptr) {
  RawClient client(port);
  EXPECT_TRUE(client.Connected());
  EXPECT_TRUE(client.Send(request));
  return client.ReadToEnd(closedCleanly);
}

// The page for a 1280 x 1024 screen at ServerScale 2, as a browser receives it.
std::string ExpectedPage(int port) {
  const std::string p = std::to_string(port);
  // The page is compared byte for byte, so any change to what the server builds must be made here
  // too. The port appears twice: once as a PARAM and once in the EMBED lines.
  return "<HTML>\r\n"
         "  <HEAD><TITLE> office-pc </TITLE></HEAD>\r\n"
         "  <BODY>\r\n"
         "  <SPAN style=\"position: absolute; top:0px;left:0px\">\r\n"
         "<OBJECT \r\n"
         "    ID=\"VncViewer\"\r\n"
         "    classid = \"clsid:8AD9C840-044E-11D1-B3E9-00805F499D93\"\r\n"
         "    codebase = \"https://en.wikipedia.org/wiki/Java_applet#Version=1,4,0,0\"\r\n"
         "    WIDTH = 640 HEIGHT = 544 >\r\n"
         "    <PARAM NAME = CODE VALUE = VncViewer.class >\r\n"
         "    <PARAM NAME = ARCHIVE VALUE = VncViewer.jar >\r\n"
         "    <PARAM NAME = \"type\" VALUE = \"application/x-java-applet;version=1.4\">\r\n"
         "    <PARAM NAME = \"scriptable\" VALUE = \"false\">\r\n"
         "    <PARAM NAME = PORT VALUE=" + p + ">\r\n"
         "    <PARAM NAME = ENCODING VALUE=Tight>\r\n"
         "    <PARAM NAME = \"Open New Window\" VALUE=\"Yes\">\r\n"
         "    <COMMENT>\r\n"
         "\t<EMBED \r\n"
         "            type = \"application/x-java-applet;version=1.4\" \\\r\n"
         "            CODE = VncViewer.class \\\r\n"
         "            ARCHIVE = VncViewer.jar \\\r\n"
         "            WIDTH = 640 \\\r\n"
         "            HEIGHT = 544 \\\r\n"
         "            PORT =" + p + " \\\r\n"
         "            ENCODING =Tight \\\r\n"
         "\t    scriptable = false \\\r\n"
         "\t    pluginspage =\"https://en.wikipedia.org/wiki/Java_applet#download\">\r\n"
         "\t    <NOEMBED>\r\n"
         "            </NOEMBED>\r\n"
         "\t</EMBED>\r\n"
         "    </COMMENT>\r\n"
         "</OBJECT>\r\n"
         "  </SPAN>\r\n"
         "  </BODY>\r\n"
         "</HTML>\r\n";
}

// This is the 404 body; its Content-size is sizeof minus 1, which leaves out the terminating NUL.
constexpr char kNotFound[] = "<html>\r\n<head></head>\r\n<body>\r\nNot Found!\r\n</body>\r\n</html>\r\n";

std::string RandomBytes(size_t n, unsigned seed) {
  // A seeded mt19937 makes the same bytes on every run; each 32-bit output is cut to its low byte.
  std::mt19937 generator(seed);
  std::string bytes(n, '\0');
  for (auto& b : bytes) b = static_cast<char>(generator());
  return bytes;
}

class HttpServiceTest : public ServerTest {
 protected:
  // mkdtemp replaces the Xs in place, so each test gets a folder of its own. The browser viewer's
  // folder lies inside it, so one remove_all in the destructor removes both.
  HttpServiceTest() : ServerTest(1280, 1024, 32) {
    char folder[] = "/tmp/fernhold-applet-XXXXXX";
    appletFolder_ = ::mkdtemp(folder);
    viewerFolder_ = appletFolder_ + "/viewer";
    std::filesystem::create_directories(viewerFolder_ + "/app");
    std::ofstream(viewerFolder_ + "/vnc.html") << "<html>viewer</html>";
    auto service = std::make_unique<HttpService>(appletFolder_, viewerFolder_);
    // The server owns the service once it is moved in; the raw pointer is kept for the tests to
    // query it.
    service_ = service.get();
    server_->SetHttpService(std::move(service));
    server_->EnableHttpConnect = true;
    // Port 0 lets the system pick a free port, which is read back after Start with BoundPort.
    server_->HttpPort = 0;
    // Viewers see the screen halved, which the page sizes and the 640 x 512 ServerInit depend on.
    server_->ServerScale = 2;
  }
  ~HttpServiceTest() override {
    server_->StopServer();
    std::filesystem::remove_all(appletFolder_);
  }
  void StartHttp() {
    Start();
    // A port of 0 here means the HTTP port did not open, and the notifier's messages show why.
    // ASSERT in this helper only returns from the helper, so the calling test goes on.
    httpPort_ = service_->BoundPort();
    ASSERT_NE(httpPort_, 0) << Joined(notifier_.Messages());
  }
  void WriteApplet(const std::string& name, const std::string& bytes) {
    std::ofstream(appletFolder_ + "/" + name, std::ios::binary) << bytes;
  }
  // The Date line's value, checked against the clock and replaced by "DATE".
  static std::string WithoutDate(std::string answer) {
    const std::string key = "\r\nDate: ";
    const size_t at = answer.find(key);
    // Answers without a Date line, such as the empty ones, are returned unchanged.
    if (at == std::string::npos) return answer;
    const size_t end = answer.find("\r\n", at + key.size());
    const std::string value = answer.substr(at + key.size(), end - at - key.size());
    std::tm tm{};
    // The whole value must parse as weekday, day, month name, year, time and numeric zone, with
    // nothing left over.
    const char* rest = ::strptime(value.c_str(), "%a, %d %b %Y %H:%M:%S %z", &tm);
    EXPECT_TRUE(rest != nullptr && *rest == '\0') << value;
    // timegm reads the fields as UTC, and subtracting the parsed offset gives the moment the
    // answer was sent; it must lie within 2 seconds of now.
    const std::time_t sent = ::timegm(&tm) - tm.tm_gmtoff;
    EXPECT_LE(std::abs(static_cast<long>(sent - std::time(nullptr))), 2) << value;
    // Replacing the value lets a whole answer be compared with a fixed expectation.
    return answer.replace(at + key.size(), value.size(), "DATE");
  }
  static std::string Headers(const std::string& contentType, size_t size) {
    // contentType is either empty or a whole line with its CRLF. The block ends with the blank
    // line, and the body follows it.
    return contentType + "Content-size: " + std::to_string(size) +
           "\r\nConnection: close\r\nDate: DATE\r\nServer: Synapse HTTP server demo\r\n\r\n";
  }

  std::string appletFolder_;
  std::string viewerFolder_;
  HttpService* service_ = nullptr;
  int httpPort_ = 0;
};

TEST_F(HttpServiceTest, AnswersEveryKindOfRequestByteForByte) {
  // Random bytes make any alteration of the file on its way through the server show in the
  // comparison.
  const std::string jar = RandomBytes(62130, 1);
  WriteApplet("VncViewer.jar", jar);
  StartHttp();
  const std::string page = ExpectedPage(port_);
  struct Case {
    const char* what;
    std::string request;
    std::string answer;
  };
  // Every case expects an HTTP/1.0 status, whatever protocol the request names. The applet file
  // matches in any case, but a query string is kept as part of the name. Methods other than GET,
  // checked case-sensitively, get 504 with no body, and a request line without a protocol gets the
  // page without headers. The last four cases get nothing but the close.
  const Case cases[] = {
      {"the page", "GET / HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200\r\n" + Headers("Content-type: Text/Html\r\n", page.size()) + page},
      {"an applet file, its name in any case", "GET /vncviewer.JAR HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.0 200\r\n" +
           Headers("Content-type: application/x-zip-compressed\r\n", jar.size()) + jar},
      {"an applet file that is not in the folder", "GET /DH.class HTTP/1.0\r\n\r\n",
       "HTTP/1.0 404\r\n" + Headers("", sizeof kNotFound - 1) + kNotFound},
      {"anything else", "GET /index.html HTTP/1.0\r\n\r\n",
       "HTTP/1.0 404\r\n" + Headers("", sizeof kNotFound - 1) + kNotFound},
      {"a query string is part of the name", "GET /VncViewer.jar?x=1 HTTP/1.0\r\n\r\n",
       "HTTP/1.0 404\r\n" + Headers("", sizeof kNotFound - 1) + kNotFound},
      {"another method, its body read", "POST / HTTP/1.0\r\nContent-Length: 5\r\n\r\na=b&c",
       "HTTP/1.0 504\r\n" + Headers("", 0)},
      {"the method is case-sensitive", "get / HTTP/1.0\r\n\r\n", "HTTP/1.0 504\r\n" + Headers("", 0)},
      {"no protocol: no header lines", "GET /\r\n", "HTTP/1.0 200\r\n" + page},
      {"line ends without CR", "GET / HTTP/1.0\nAccept: */*\n\n",
       "HTTP/1.0 200\r\n" + Headers("Content-type: Text/Html\r\n", page.size()) + page},
      {"not HTTP", "GET / FTP/1.0\r\n\r\n", ""},
      {"no address", "GET\r\n", ""},
      {"an empty line", "\r\n", ""},
      {"a body shorter than announced", "POST / HTTP/1.0\r\nContent-Length: 10\r\n\r\nabc", ""},
  };
  for (const auto& c : cases) {
    RawClient client(httpPort_);
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.Send(c.request));
    client.ShutdownSend();  // the peer says nothing more (the short body never comes whole)
    bool clean = false;
    EXPECT_EQ(WithoutDate(client.ReadToEnd(&clean)), c.answer) << c.what;
    // Even the unanswered cases end with an orderly close, never a reset.
    EXPECT_TRUE(clean) << c.what;
  }
}

TEST_F(HttpServiceTest, TheBrowserViewerIsServedFromItsFolderOnly) {
  // secret.txt lies outside the viewer's folder; out.js links to it from inside, while in.html
  // links to a file inside the folder.
  std::ofstream(viewerFolder_ + "/app/ui.js") << "export {};";
  std::ofstream(appletFolder_ + "/secret.txt") << "not for browsers";
  std::filesystem::create_symlink(appletFolder_ + "/secret.txt", viewerFolder_ + "/out.js");
  std::filesystem::create_symlink(viewerFolder_ + "/vnc.html", viewerFolder_ + "/in.html");
  StartHttp();
  const std::pair<std::string, std::string> found[] = {
      {"/vnc.html?autoconnect=1&password=x", "Content-type: text/html; charset=utf-8"},
      {"/app/ui.js", "Content-type: text/javascript; charset=utf-8"},
      {"/in.html", "Content-type: text/html; charset=utf-8"},
  };
  // The status line is 14 bytes, and the Content-type line must come right after it. Here the
  // query string on vnc.html is not part of the file name.
  for (const auto& [uri, type] : found) {
    const std::string answer = Exchange(httpPort_, "GET " + uri + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(answer.substr(0, 14), "HTTP/1.0 200\r\n") << uri;
    EXPECT_EQ(answer.substr(14, type.size()), type) << uri;
  }
  // A link leading out of the folder, paths climbing out with "..", a folder itself and a missing
  // file all get 404, and the secret's text appears in none of these answers.
  for (const char* uri : {"/out.js", "/../secret.txt", "/app/../../secret.txt", "/app", "/nothing"}) {
    const std::string answer = Exchange(httpPort_, std::string("GET ") + uri + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(answer.substr(0, 14), "HTTP/1.0 404\r\n") << uri;
    EXPECT_EQ(answer.find("not for browsers"), std::string::npos) << uri;
  }
  // The page at "/" stays the applet page.
  EXPECT_NE(Exchange(httpPort_, "GET / HTTP/1.0\r\n\r\n").find("VncViewer.class"), std::string::npos);
}

TEST_F(HttpServiceTest, AMissingBrowserViewerIsNotFoundAndTheHostIsTold) {
  std::filesystem::remove(viewerFolder_ + "/vnc.html");
  StartHttp();
  EXPECT_EQ(Exchange(httpPort_, "GET /vnc.html HTTP/1.0\r\n\r\n").substr(0, 14),
            "HTTP/1.0 404\r\n");
  EXPECT_NE(Joined(notifier_.Messages()).find("install the package novnc"), std::string::npos)
      << Joined(notifier_.Messages());
}

TEST_F(HttpServiceTest, AWebSocketAtTheViewersPathBecomesASession) {
  StartHttp();
  RawClient browser(httpPort_);
  // The expected answer carries the Accept value for this key. Of the two subprotocols offered,
  // only binary is chosen.
  ASSERT_TRUE(browser.Send("GET /websockify HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                           "Sec-WebSocket-Protocol: binary, base64\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n"));
  const std::string expected =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nSec-WebSocket-Protocol: binary\r\n\r\n";
  // The answer, then the server's version in a binary frame.
  const std::string version = std::string("\x82\x0c") + "RFB 003.006\n";
  std::string got;
  // At most 100 reads are made, stopping once enough bytes have come or when the connection ends.
  for (int i = 0; i < 100 && got.size() < expected.size() + version.size(); ++i) {
    char buffer[512];
    const ssize_t n = ::recv(browser.Fd(), buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, expected + version);
  // A session of the server like any other, with the browser's address; the HTTP connection's
  // thread is gone.
  EXPECT_TRUE(Eventually([&] { return ClientCount() == 1; }));
  // Connections counts the HTTP connections the service still holds; it must reach 0 once the
  // socket belongs to the session.
  EXPECT_TRUE(Eventually([&] { return service_->Connections() == 0; }));
  {
    auto listener = server_->Listener();
    // ClientList is read under its lock, the same one the server's list is guarded by.
    std::lock_guard lock(listener->ClientListLock());
    EXPECT_EQ(listener->ClientList().front()->PeerAddress, "127.0.0.1");
  }
}

TEST_F(HttpServiceTest, AViewerLogsOnAndIsServedThroughTheWebSocket) {
  StartHttp();
  // The whole screen is one colour, so every pixel the viewer receives must carry it.
  screens_.front()->Fill({0, 0, 1280, 1024}, 0x336699);
  WebSocketRelay relay(httpPort_);
  TestViewer viewer;
  // The viewer speaks plain RFB to the relay, which frames it for the HTTP port.
  ASSERT_TRUE(viewer.Connect("127.0.0.1", relay.Port())) << viewer.LastError();
  // Version, security type, the password's challenge and result, ClientInit and ServerInit.
  ASSERT_TRUE(viewer.Handshake(kPassword)) << viewer.LastError();
  EXPECT_EQ(relay.Answer().substr(0, 34), "HTTP/1.1 101 Switching Protocols\r\n");
  // 1280 x 1024 at ServerScale 2 gives 640 x 512.
  EXPECT_EQ(viewer.ServerInit().width, 640);
  EXPECT_EQ(viewer.ServerInit().height, 512);
  ASSERT_TRUE(viewer.WaitForUpdateCovering({0, 0, 640, 512})) << viewer.LastError();
  EXPECT_TRUE(std::all_of(viewer.Framebuffer().begin(), viewer.Framebuffer().end(),
                          [](uint32_t rgb) { return rgb == 0x336699; }));
  EXPECT_TRUE(Eventually([&] { return events_.Connected() == 1; }));
  // A wrong password through the same path is refused like on the RFB port.
  WebSocketRelay second(httpPort_);
  TestViewer guesser;
  ASSERT_TRUE(guesser.Connect("127.0.0.1", second.Port())) << guesser.LastError();
  // With version 3.3 the server picks the security type; 2 is VNC authentication.
  ASSERT_TRUE(guesser.ReadServerVersion() && guesser.SendClientVersion("RFB 003.003\n"));
  ASSERT_EQ(guesser.ReadSecurityType(), 2);
  // Result 1 is a failure, after which the server closes the connection, and the count of
  // logged-on viewers stays at one.
  EXPECT_EQ(guesser.AuthenticateVnc("wrong"), 1u);
  EXPECT_TRUE(guesser.WaitForPeerClose());
  EXPECT_EQ(events_.Connected(), 1u);
}

TEST_F(HttpServiceTest, IdleConnectionsGiveWayToRequestsAndViewers) {
  StartHttp();
  // A few hundred connections that never send a request, as a port scan or a flood leaves them.
  std::vector<std::unique_ptr<RawClient>> idle;
  // 300 is far above the connection bound, so the oldest must be closed for newer ones to be
  // served.
  for (int i = 0; i < 300; ++i) {
    idle.push_back(std::make_unique<RawClient>(httpPort_));
    ASSERT_TRUE(idle.back()->Connected()) << i;
  }
  // A browser and a viewer at the same time: both are served.
  std::string page;
  // The page request runs on its own thread while the main thread connects a viewer to the RFB
  // port, so both are in progress together.
  std::thread browser([&] { page = Exchange(httpPort_, "GET / HTTP/1.0\r\n\r\n"); });
  auto viewer = Connect();
  browser.join();
  EXPECT_EQ(page.substr(0, 14), "HTTP/1.0 200\r\n");
  EXPECT_EQ(page.substr(page.size() - 9), "</HTML>\r\n");
  EXPECT_TRUE(Eventually([&] { return events_.Connected() == 1; }));
  // No more than the bound are held open; the oldest idle ones were closed.
  auto* daemon = service_;
  // At most 64 HTTP connections remain. The first idle connection is closed within 5 seconds,
  // while the last one opened is still open at this moment (a 0 ms poll).
  EXPECT_TRUE(Eventually([&] { return daemon->Connections() <= 64; }));
  EXPECT_TRUE(idle.front()->ClosedByServer(5000));
  EXPECT_FALSE(idle.back()->ClosedByServer(0));
}

TEST_F(HttpServiceTest, AtTheBoundTheLongestWaitingConnectionMakesRoom) {
  // With room for two connections, a third forces one out.
  server_->MaxHttpConnections = 2;
  StartHttp();
  RawClient first(httpPort_), second(httpPort_);
  // The service holds both connections before either sends anything.
  ASSERT_TRUE(Eventually([&] { return service_->Connections() == 2; }));
  // The first has begun a request but not finished it: it still counts as waiting.
  ASSERT_TRUE(first.Send("GET / HT"));
  const std::string answer = Exchange(httpPort_, "GET /index.html HTTP/1.0\r\n\r\n");
  EXPECT_EQ(answer.substr(0, 14), "HTTP/1.0 404\r\n");
  EXPECT_TRUE(first.ClosedByServer(5000));
  // second is still open 200 ms later.
  EXPECT_FALSE(second.ClosedByServer(200));
  // Stopping ends the rest at once and frees the port.
  server_->StopServer();
  EXPECT_TRUE(second.ClosedByServer(1000));
  // With the listener closed, a new connection to the port is refused.
  EXPECT_FALSE(RawClient(httpPort_).Connected());
}

TEST_F(HttpServiceTest, AnAnswerStillOnItsWayArrivesWholeBeforeTheClose) {
  // 8 MiB (8 << 20 bytes) of random bytes.
  const std::string jar = RandomBytes(8 << 20, 2);  // far more than the socket buffers hold
  WriteApplet("VncViewer.jar", jar);
  StartHttp();
  RawClient client(httpPort_);
  ASSERT_TRUE(client.Send("GET /VncViewer.jar HTTP/1.0\r\n\r\n"));
  std::this_thread::sleep_for(300ms);  // a slow link: the server has long finished writing
  bool clean = false;
  const std::string answer = client.ReadToEnd(&clean);
  // clean means the server's end came as a FIN after the data, not as a reset.
  EXPECT_TRUE(clean) << "the connection was reset";
  ASSERT_GE(answer.size(), jar.size());
  // The answer's last bytes must be the whole file, after the status line and headers.
  EXPECT_TRUE(answer.compare(answer.size() - jar.size(), jar.size(), jar) == 0);
}

TEST_F(HttpServiceTest, APortInUseIsReportedAndTheViewersPortRunsOn) {
  platform::PosixNetwork network;
  // A listener of this test holds a loopback port, so the server's HTTP port on the same address
  // and port cannot be bound.
  auto taken = network.CreateListenSocket();
  ASSERT_TRUE(taken->Listen(0, "127.0.0.1"));
  server_->HttpPort = taken->LocalPort();
  server_->ListenAddress = "127.0.0.1";
  Start();
  EXPECT_EQ(service_->BoundPort(), 0);
  const std::string expected = "VNC: HTTP port " + std::to_string(taken->LocalPort()) +
                               ": Address already in use\n";
  // Exactly this one message is reported, naming the port and the system's error text.
  EXPECT_EQ(Joined(notifier_.Messages()), expected);
  // The RFB port opens regardless, and a viewer logs on.
  auto viewer = Connect();
  EXPECT_TRUE(Eventually([&] { return events_.Connected() == 1; }));
}

TEST_F(HttpServiceTest, ListensOnTheViewersAddressOnly) {
  // Only the IPv4 loopback address is listened on, so a connection over IPv6 loopback is refused.
  server_->ListenAddress = "127.0.0.1";
  StartHttp();
  EXPECT_TRUE(RawClient(httpPort_, "127.0.0.1").Connected());
  RawClient v6(httpPort_, "::1");
  EXPECT_FALSE(v6.Connected());
}

}  // namespace
}  // namespace fernhold::test
