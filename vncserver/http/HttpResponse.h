#pragma once
// What the HTTP port answers: the page, the applet files and the fixed header lines.
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vncserver/platform/Socket.h"

namespace fernhold {

// What one start of the service serves; read-only while it runs.
struct HttpContent {
  // BuildHttpPage's text, served for "/".
  std::string page;
  // The folder that holds the applet files, named as the resource table spells them.
  std::string appletFolder;
  // The browser viewer's files (an HTML5 viewer app); empty: none served.
  std::string viewerFolder;
  // Takes a browser viewer's WebSocket as a session of the server; empty: none accepted.
  std::function<void(std::unique_ptr<platform::Socket>)> handOver;
};

// A file below folder for a request path: only regular files whose real place is inside the
// folder (no "..", no link out of it), with a content type from the name's ending. The query
// string is not part of the name here.
bool ReadViewerFile(const std::string& folder, const std::string& uri, std::vector<uint8_t>& body,
                    std::string& contentType);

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
