// The HTTP port's request reader and its answer, with the browser's bytes from the fuzz input.
//
// Input: one byte that sets how many bytes each receive hands over (1 to 256, so that lines and
// bodies split across reads everywhere), then what the browser sends, then the browser's close.
//
// Checked besides the sanitizers: a request that is read has a method and an address without
// blanks at their ends, a protocol that is missing or HTTP, at most 100 header lines of at most
// 8 KiB, and was ended by a line end; the answer's status is 504 exactly for methods other than
// GET, and its head is the status line, followed by header lines ending in an empty one exactly
// when the request named a protocol.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include "fuzz/ChunkSocket.h"
#include "fuzz/FuzzSupport.h"
#include "vncserver/http/HttpRequest.h"
#include "vncserver/http/HttpResponse.h"

namespace fernhold::fuzz {
namespace {

bool Trimmed(const std::string& text) {
  return !text.empty() && static_cast<uint8_t>(text.front()) > 0x20 &&
         static_cast<uint8_t>(text.back()) > 0x20;
}

}  // namespace
}  // namespace fernhold::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fernhold;
  using namespace fernhold::fuzz;
  if (size == 0) return 0;
  ChunkSocket socket(data + 1, size - 1, size_t{data[0]} + 1);
  const HttpLimits limits;
  const auto request = ReadHttpRequest(socket, limits);
  if (!request) return 0;

  if (!Trimmed(request->method) || !Trimmed(request->uri)) Violated("an untrimmed request word");
  if (!request->protocol.empty() && request->protocol.compare(0, 5, "HTTP/") != 0)
    Violated("a protocol other than HTTP was accepted");
  if (request->headers.size() > limits.maxHeaders) Violated("more header lines than allowed");
  for (const auto& header : request->headers) {
    if (header.empty() || header.size() > limits.maxLine) Violated("a header line out of bounds");
  }
  const uint8_t* read = data + 1;
  if (std::find(read, read + socket.Consumed(), uint8_t{'\n'}) == read + socket.Consumed())
    Violated("a request without a line end");

  HttpContent content;
  content.page = "<HTML>\r\n</HTML>\r\n";
  const HttpResponse response = HandleHttpRequest(content, request->method, request->uri);
  if ((response.status == 504) != (request->method != "GET")) Violated("504 for the wrong method");
  if (response.status != 200 && response.status != 404 && response.status != 504)
    Violated("an unknown status");
  const bool withHeaders = !request->protocol.empty();
  const std::string head = HttpResponseHead(response, withHeaders, std::time_t{0});
  const std::string statusLine = "HTTP/1.0 " + std::to_string(response.status) + "\r\n";
  if (head.compare(0, statusLine.size(), statusLine) != 0) Violated("a malformed status line");
  const bool endsWithEmptyLine =
      head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0;
  if (withHeaders != endsWithEmptyLine || (!withHeaders && head != statusLine))
    Violated("header lines where there must be none, or none where they belong");
  return 0;
}
