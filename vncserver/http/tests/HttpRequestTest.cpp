// The request reader on bytes without a wire: how the request line splits, which lines end a
// connection without an answer, and the page's name and size rules.
#include <gtest/gtest.h>

#include <string>

#include "fuzz/MemorySocket.h"
#include "vncserver/http/HttpPage.h"
#include "vncserver/http/HttpRequest.h"

namespace fernhold {
namespace {

// The peer sends bytes, then ends its side.
std::optional<HttpRequest> Read(const std::string& bytes) {
  fuzz::MemorySocket socket(std::vector<uint8_t>(bytes.begin(), bytes.end()), nullptr);
  return ReadHttpRequest(socket);
}

TEST(HttpRequestReader, SplitsTheRequestLineAtSpacesAndTrims) {
  struct Case {
    std::string line;
    std::string method, uri, protocol;
  };
  // Each case feeds FetchWord three times on one copy of the line. Runs of spaces and tabs between
  // words are skipped, a word ends at the next blank, and a call past the last word yields an
  // empty string, as the tab case shows.
  const Case cases[] = {
      {"GET / HTTP/1.0", "GET", "/", "HTTP/1.0"},
      {"GET   /a b  HTTP/1.1", "GET", "/a", "b"},  // the third word is the protocol...
      {"GET /\t", "GET", "/", ""},
      {"POST /x HTTP/1.1 trailing words", "POST", "/x", "HTTP/1.1"},
  };
  for (const auto& c : cases) {
    // FetchWord consumes from the string it is given, so each case works on its own copy.
    std::string line = c.line;
    EXPECT_EQ(FetchWord(line), c.method) << c.line;
    EXPECT_EQ(FetchWord(line), c.uri) << c.line;
    EXPECT_EQ(FetchWord(line), c.protocol) << c.line;
  }
  // ...so such a request ends without an answer.
  EXPECT_FALSE(Read("GET   /a b  HTTP/1.1\r\n\r\n"));
  // Words after the protocol do not stop the request: the header after the request line is still
  // read, and the terminating blank line is not kept among the headers.
  const auto request = Read("POST /x HTTP/1.1 trailing words\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->headers, std::vector<std::string>{"Host: a"});
}

TEST(HttpRequestReader, BodiesAreReadAsAnnouncedAndWithinBounds) {
  // Nothing follows the body: a reader that waits for more than was announced gets no request.
  struct Case {
    std::string what;
    std::string header;
    std::string body;
    bool answered;
  };
  // Exactly 1 MiB (1 << 20 bytes) is the largest body accepted; the last case sends all 1048577
  // announced bytes and is still refused.
  const std::string mib(1 << 20, 'b');
  const Case cases[] = {
      {"announced body", "Content-Length: 4", "abcd", true},
      {"header name in any case, blanks after the space", "content-LENGTH:   4", "abcd", true},
      {"cut short", "Content-Length: 5", "abcd", false},
      {"no number: no body", "Content-Length: four", "", true},
      {"no space: no number", "Content-Length:4", "", true},
      {"negative: no body", "Content-Length: -4", "", true},
      {"too large for any number: no body", "Content-Length: 99999999999999999999999", "", true},
      {"1 MiB", "Content-Length: 1048576", mib, true},
      {"over 1 MiB", "Content-Length: 1048577", mib + "b", false},
  };
  for (const auto& c : cases) {
    // Each request has one header and the blank line, then the body. A Content-Length that cannot
    // be read as a number, or is negative, means no body is awaited, so that request is answered.
    EXPECT_EQ(Read("POST / HTTP/1.0\r\n" + c.header + "\r\n\r\n" + c.body).has_value(),
              c.answered)
        << c.what;
  }
}

TEST(HttpRequestReader, LinesAndHeadersWithinBounds) {
  // "GET /" (5 bytes) and " HTTP/1.0" (9 bytes) take 14, so 8178 letters make the line exactly
  // 8192 bytes, the longest accepted; the header cases likewise use "X: " plus 8189 letters for
  // 8192.
  const std::string longest = "GET /" + std::string(8192 - 14, 'a') + " HTTP/1.0";
  ASSERT_EQ(longest.size(), 8192u);
  struct Case {
    std::string what;
    std::string request;
    bool answered;
  };
  std::string hundred, hundredAndOne;
  // Each line is "X-<i>: y"; 100 of them is the most accepted, and one more line makes the request
  // fail.
  for (int i = 0; i < 100; ++i) hundred += "X-" + std::to_string(i) + ": y\r\n";
  hundredAndOne = hundred + "X-last: y\r\n";
  const Case cases[] = {
      {"request line of 8192 bytes", longest + "\r\n\r\n", true},
      {"request line of 8193 bytes", longest + "0\r\n\r\n", false},
      {"request line of 8192 bytes, LF only", longest + "\n\n", true},
      {"header of 8192 bytes", "GET / HTTP/1.0\r\nX: " + std::string(8189, 'h') + "\r\n\r\n",
       true},
      {"header of 8193 bytes", "GET / HTTP/1.0\r\nX: " + std::string(8190, 'h') + "\r\n\r\n",
       false},
      {"a line that never ends", "GET / HTTP/1.0\r\nX: " + std::string(100000, 'h'), false},
      {"100 headers", "GET / HTTP/1.0\r\n" + hundred + "\r\n", true},
      {"101 headers", "GET / HTTP/1.0\r\n" + hundredAndOne + "\r\n", false},
      {"headers never end", "GET / HTTP/1.0\r\nA: b\r\n", false},
      {"protocol in lower case", "GET / http/1.0\r\n\r\n", false},
      {"no protocol: no headers read", "GET /\r\n", true},
      {"a request line that never ends", "GET / HTTP/1.0", false},
  };
  for (const auto& c : cases) {
    const auto request = Read(c.request);
    EXPECT_EQ(request.has_value(), c.answered) << c.what;
    if (request) {
      // An answered request never keeps more than 100 header lines.
      EXPECT_LE(request->headers.size(), 100u) << c.what;
    }
  }
}

TEST(HttpPage, SizeAndPortFromTheScreenAndTheNameRule) {
  // The expected width is the screen width over the scale, and the height is the screen height
  // over the scale plus 32: 1280 / 2 = 640 and 1024 / 2 + 32 = 544. In the scale-3 case below,
  // integer division gives 1279 / 3 = 426 and 1023 / 3 + 32 = 373.
  const std::string page = BuildHttpPage(1280, 1024, 2, 5900, "OFFICE-PC");
  EXPECT_NE(page.find("    WIDTH = 640 HEIGHT = 544 >\r\n"), std::string::npos);
  EXPECT_NE(page.find("            WIDTH = 640 \\\r\n            HEIGHT = 544 \\\r\n"
                      "            PORT =5900 \\\r\n"),
            std::string::npos);
  EXPECT_NE(page.find("<PARAM NAME = PORT VALUE=5900>\r\n"), std::string::npos);
  EXPECT_NE(page.find("<TITLE> office-pc </TITLE>"), std::string::npos);
  EXPECT_EQ(page.find('%'), std::string::npos);
  // The page ends with its closing tag and CRLF, with nothing after it.
  EXPECT_EQ(page.substr(page.size() - 9), "</HTML>\r\n");
  EXPECT_EQ(BuildHttpPage(1279, 1023, 3, 1, "x").find("WIDTH = 426 HEIGHT = 373 >") !=
                std::string::npos,
            true);

  // Names are trimmed of blanks, stripped of control characters and lower-cased. An empty name, or
  // one of 32 characters, gives the default name instead, while 31 characters are kept.
  const std::pair<std::string, std::string> names[] = {
      {"OFFICE-PC", "office-pc"},
      {" \tWork Station\x01 ", "work station"},
      {"", "RozARA"},
      {std::string(31, 'A'), std::string(31, 'a')},
      {std::string(32, 'A'), "RozARA"},
  };
  for (const auto& [raw, shown] : names) EXPECT_EQ(HttpPageName(raw), shown) << raw;
}

}  // namespace
}  // namespace fernhold
