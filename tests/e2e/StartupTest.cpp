// End to end: what the fernhold program refuses to start with, and what it warns about.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/e2e/ServerProcess.h"
#include "tests/support/TestViewer.h"
#include "tests/support/Xvfb.h"

namespace fernhold::test {
namespace {

bool Says(const std::string& output, const std::string& text) {
  return output.find(text) != std::string::npos;
}

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(served_.Running()); }
  Xvfb served_{320, 240, 24};
  int port_ = FreeTcpPort();
};

TEST_F(StartupTest, NoPasswordRefusesToStartUnlessChosenOnPurpose) {
  {
    ServerProcess server;
    EXPECT_FALSE(server.Start(served_.Display(), port_, ""));
    EXPECT_EQ(server.WaitForExit(10000), 2);
    // The message says how to set one.
    const std::string out = server.Output();
    for (const char* hint :
         {"Password=", "FERNHOLD_PASSWORD", "--generate-password", "--no-password"}) {
      EXPECT_TRUE(Says(out, hint)) << hint << " missing from:\n" << out;
    }
  }
  ServerProcess server;
  ASSERT_TRUE(server.Start(served_.Display(), port_, "", {}, {"--no-password"})) << server.Output();
  TestViewer v;
  ASSERT_TRUE(v.Connect("127.0.0.1", port_));
  EXPECT_TRUE(v.Handshake("")) << v.LastError();
  EXPECT_EQ(server.Stop(SIGINT), 0);
  EXPECT_TRUE(Says(server.Output(), "warning: --no-password")) << server.Output();
}

TEST_F(StartupTest, LogonSettingsAreCheckedAndWarnedAbout) {
  {
    ServerProcess server;
    EXPECT_FALSE(server.Start(served_.Display(), port_, "pw",
                              {{"MSLogonTrustedAddresses", "127.0.0.0/8,10.0.0.0/33"}}));
    EXPECT_EQ(server.WaitForExit(10000), 2);
    EXPECT_TRUE(Says(server.Output(), "MSLogonTrustedAddresses")) << server.Output();
    EXPECT_TRUE(Says(server.Output(), "\"10.0.0.0/33\"")) << server.Output();
  }
  // Account logon needs no VNC password; a setting that opens it to every address is warned
  // about, and numbers that are no numbers fall back to the defaults with a warning each.
  ServerProcess server;
  ASSERT_TRUE(server.Start(served_.Display(), port_, "",
                           {{"RequireMSLogon", "1"},
                            {"AllowPlainMSLogon", "1"},
                            {"AuthFailureLimit", "lots"},
                            {"MaxHandshakes", "0"}}))
      << server.Output();
  TestViewer v;
  ASSERT_TRUE(v.Connect("127.0.0.1", port_));
  ASSERT_TRUE(v.ReadServerVersion());
  ASSERT_TRUE(v.SendClientVersion());
  EXPECT_EQ(v.ReadSecurityType(), -6);
  EXPECT_EQ(server.Stop(SIGINT), 0);
  const std::string out = server.Output();
  EXPECT_TRUE(Says(out, "warning: AllowPlainMSLogon=1")) << out;
  EXPECT_TRUE(Says(out, "AuthFailureLimit \"lots\" is not a whole number of at least 0; using 5"))
      << out;
  EXPECT_TRUE(Says(out, "MaxHandshakes \"0\" is not a whole number of at least 1; using 32"))
      << out;
}

// The browser port: served beside the viewers' port on the same address, and a port that is
// taken is told about while viewers are still served.
TEST_F(StartupTest, BrowserPortIsServedOrItsFailureReported) {
  const int httpPort = FreeTcpPort();
  {
    ServerProcess server;
    ASSERT_TRUE(server.Start(served_.Display(), port_, "pw",
                             {{"EnableHttpConnect", "1"}, {"ListenAddress", "127.0.0.1"}},
                             {"--http-port", std::to_string(httpPort)}))
        << server.Output();
    // The browser port opens a moment after the viewers' port, which Start waits for.
    TestViewer browser;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!browser.Connect("127.0.0.1", httpPort) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(browser.Connected()) << server.Output();
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    ASSERT_TRUE(browser.SendBytes(request.data(), request.size()));
    const auto status = browser.ReadExactly(14);
    ASSERT_TRUE(status);
    EXPECT_EQ(std::string(status->begin(), status->end()), "HTTP/1.0 200\r\n");
    EXPECT_EQ(server.Stop(SIGINT), 0);
  }
  // Something else holds the browser port.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;  // the first server's connection may still linger on the port
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(httpPort));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ServerProcess server;
  ASSERT_TRUE(server.Start(served_.Display(), port_, "pw",
                           {{"EnableHttpConnect", "1"}, {"HttpPort", std::to_string(httpPort)}}))
      << server.Output();
  TestViewer v;
  ASSERT_TRUE(v.Connect("127.0.0.1", port_));
  EXPECT_TRUE(v.Handshake("pw")) << v.LastError();
  EXPECT_EQ(server.Stop(SIGINT), 0);
  ::close(fd);
  EXPECT_TRUE(Says(server.Output(), "HTTP port " + std::to_string(httpPort) +
                                        ": Address already in use"))
      << server.Output();
}

TEST(HelpTest, ListsEveryAdmissionAndLogonSetting) {
  ServerProcess help;
  EXPECT_FALSE(help.Start(":0", FreeTcpPort(), "", {}, {"--help"}));
  EXPECT_EQ(help.WaitForExit(10000), 0);
  const std::string out = help.Output();
  for (const char* key : {"MaxHandshakes=", "MaxHandshakesPerAddress=", "AuthFailureLimit=",
                          "AuthFailureDelay=", "AuthFailureMaxDelay=", "MSLogonTrustedAddresses=",
                          "AllowPlainMSLogon=", "--no-password", "EnableHttpConnect=",
                          "MaxHttpConnections=", "AppletFolder=", "--http-port", "--no-http"}) {
    EXPECT_TRUE(Says(out, key)) << key;
  }
}

}  // namespace
}  // namespace fernhold::test
