#pragma once
// What the HTTP port answers: the page, the applet files and the fixed header lines.
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace fernhold {

// What one start of the service serves; read-only while it runs.
struct HttpContent {
  // BuildHttpPage's text, served for "/".
  std::string page;
  // The folder that holds the applet files, named as the resource table spells them.
  std::string appletFolder;
};

struct HttpResponse {
  int status = 0;
  // Header lines of the answer's own (a content type), without line ends.
  std::vector<std::string> headers;
  std::vector<uint8_t> body;
};

// Answers a request: 504 for any method but GET, the page for "/", an applet file for a path
// of the resource table (compared without regard to case), else 404 with the not-found page.
HttpResponse HandleHttpRequest(const HttpContent& content, const std::string& method,
                               const std::string& uri);

// The applet file a path names ("VncViewer.jar" for "/vncviewer.JAR"); empty when none does.
std::string AppletFileFor(const std::string& uri);

// "Tue, 5 Mar 2024 14:03:09 +0100": the local time of now, as the Date header gives it.
std::string HttpDate(std::time_t now);

// The status line and, when withHeaders, the header lines in their fixed order and the empty
// line that ends them.
std::string HttpResponseHead(const HttpResponse& response, bool withHeaders, std::time_t now);

}  // namespace fernhold
