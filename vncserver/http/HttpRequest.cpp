/*
 * Reads one HTTP request from a socket within the bounds of HttpLimits. ReadHttpRequest sets the
 * timeout, pulls the request line and header lines through a LineReader that buffers up to 4096
 * bytes per read, splits the request line with FetchWord, and skips the announced body with the
 * same reader, so bytes it has already buffered count toward the body.
 */
#include "vncserver/http/HttpRequest.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>

namespace fernhold {
namespace {

// Every byte up to space counts as blank, control characters included; the unsigned cast keeps
// bytes above 0x7F from counting.
bool Blank(char c) { return static_cast<unsigned char>(c) <= ' '; }

std::string Trim(const std::string& s) {
  size_t first = 0, last = s.size();
  while (first < last && Blank(s[first])) ++first;
  while (last > first && Blank(s[last - 1])) --last;
  return s.substr(first, last - first);
}

// Lines from the socket. Bytes past the request are never looked at: the connection closes
// after one answer.
class LineReader {
 public:
  LineReader(platform::Socket& socket, size_t maxLine) : socket_(socket), maxLine_(maxLine) {}

  // A line without its LF or CR LF; false on a read failure or a line over the bound.
  bool ReadLine(std::string& line) {
    line.clear();
    for (;;) {
      const uint8_t* begin = buffer_.data() + pos_;
      const uint8_t* end = buffer_.data() + length_;
      const uint8_t* lf = std::find(begin, end, uint8_t{'\n'});
      // The line grows across fills until an LF shows up; a CR just before it is dropped, so LF
      // and CR LF endings give the same text.
      line.append(begin, lf);
      pos_ = static_cast<size_t>(lf - buffer_.data());
      if (lf != end) {
        ++pos_;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line.size() <= maxLine_;
      }
      // One byte of slack for the CR of a line exactly at the bound.
      if (line.size() > maxLine_ + 1) return false;
      if (!Fill()) return false;
    }
  }

  // Uses what is left in the buffer before reading more; false when the connection ends first.
  bool Discard(int64_t n) {
    while (n > 0) {
      if (pos_ == length_ && !Fill()) return false;
      const size_t take = static_cast<size_t>(std::min<int64_t>(n, length_ - pos_));
      pos_ += take;
      n -= static_cast<int64_t>(take);
    }
    return true;
  }

 private:
  bool Fill() {
    pos_ = 0;
    length_ = socket_.Receive(buffer_.data(), buffer_.size());
    return length_ > 0;
  }

  platform::Socket& socket_;
  const size_t maxLine_;
  std::array<uint8_t, 4096> buffer_{};
  size_t pos_ = 0;
  size_t length_ = 0;
};

// The number after the first space of a Content-Length line; -1 when it is none.
int64_t ContentLength(const std::string& line) {
  // "Content-Length: 42" and "Content-Length: +42" both give 42; a line with no space is parsed
  // whole and gives -1. A negative count is returned as it is and later discards nothing.
  const size_t space = line.find(' ');
  const std::string text = Trim(space == std::string::npos ? line : line.substr(space + 1));
  int64_t value = -1;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (first != last && *first == '+') ++first;
  auto [end, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || end != last || first == last) return -1;
  return value;
}

bool StartsWithNoCase(const std::string& text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

// "GET  /a HTTP/1.1" gives "GET" and leaves "/a HTTP/1.1": trimming the rest swallows repeated
// spaces. Only a space splits words, so a tab stays inside one.
std::string FetchWord(std::string& line) {
  const size_t space = line.find(' ');
  std::string word;
  if (space == std::string::npos) {
    word = Trim(line);
    line.clear();
  } else {
    word = Trim(line.substr(0, space));
    line = Trim(line.substr(space + 1));
  }
  return word;
}

std::optional<HttpRequest> ReadHttpRequest(platform::Socket& socket, const HttpLimits& limits) {
  // The timeout is set before the first read so every wait on the peer is bounded; an empty
  // request line then ends the connection.
  socket.SetReceiveTimeout(limits.timeoutMs);
  LineReader reader(socket, limits.maxLine);
  std::string line;
  if (!reader.ReadLine(line) || line.empty()) return std::nullopt;
  HttpRequest request;
  request.method = FetchWord(line);
  if (request.method.empty() || line.empty()) return std::nullopt;
  request.uri = FetchWord(line);
  if (request.uri.empty()) return std::nullopt;
  request.protocol = FetchWord(line);
  // No protocol word means a simple request with no header lines to read; it is returned as it
  // stands.
  if (request.protocol.empty()) return request;
  if (request.protocol.compare(0, 5, "HTTP/") != 0) return std::nullopt;
  int64_t contentLength = -1;
  for (;;) {
    if (!reader.ReadLine(line)) return std::nullopt;
    if (line.empty()) break;
    // Checked before the push, so at most maxHeaders lines are kept and one more ends the
    // connection.
    if (request.headers.size() == limits.maxHeaders) return std::nullopt;
    if (StartsWithNoCase(line, "CONTENT-LENGTH:")) contentLength = ContentLength(line);
    request.headers.push_back(line);
  }
  if (contentLength > limits.maxBody) return std::nullopt;
  // The body is read and dropped so the whole request has left the socket before the answer goes
  // out.
  if (contentLength > 0 && !reader.Discard(contentLength)) return std::nullopt;
  return request;
}

}  // namespace fernhold
