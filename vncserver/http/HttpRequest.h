#pragma once
// Reading one browser request from a connection, within bounds that keep a peer from holding
// memory or a connection for nothing.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vncserver/platform/Socket.h"

namespace fernhold {

struct HttpLimits {
  // A request line or header line longer than this (without its line end) ends the connection.
  size_t maxLine = 8192;
  size_t maxHeaders = 100;
  // A body announced larger than this ends the connection.
  int64_t maxBody = int64_t{1} << 20;
  // Each wait for the peer.
  int timeoutMs = 120000;
};

struct HttpRequest {
  std::string method;
  std::string uri;
  // Empty for a request line without one (then the answer carries no header lines).
  std::string protocol;
  // As received, without their line ends; the body was read and discarded.
  std::vector<std::string> headers;
};

// Reads the request line, the header lines up to the empty line and the body the request
// announces. Nothing when the connection is to end without an answer: a read failed or timed
// out, the request line is malformed, the protocol is not HTTP, or a bound was passed.
std::optional<HttpRequest> ReadHttpRequest(platform::Socket& socket, const HttpLimits& limits = {});

// The first word of line and what follows it, each without surrounding blanks and control
// characters; the rest is empty when line holds no space.
std::string FetchWord(std::string& line);

}  // namespace fernhold
