/*
 * Turns a parsed request into a status, header lines and body, and writes the head sent before
 * that body. HandleHttpRequest tries, in order, the page for "/", an applet file named in
 * kAppletFiles and read from the applet folder, and a file under the viewer folder found by
 * ReadViewerFile; HttpResponseHead adds the fixed header lines, the body length and a Date from
 * HttpDate.
 */
#include "vncserver/http/HttpResponse.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string_view>

#include "vncserver/http/HttpPage.h"

namespace fernhold {
namespace {

// The applet's files, searched in this order. The applet is not part of the program: an
// administrator drops its files into the applet folder.
constexpr std::array<std::string_view, 13> kAppletFiles = {
    "VncViewer.jar",       "AuthPanel.class",      "ClipboardFrame.class",
    "DesCipher.class",     "OptionsFrame.class",   "RfbProto.class",
    "VncCanvas.class",     "VncViewer.class",      "ButtonPanel.class",
    "RecordingFrame.class", "SessionRecorder.class", "FTPFrame.class",
    "DH.class"};

// Case folding covers A-Z only; every other byte compares as it is.
bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The error-code overload keeps a missing file from throwing; a read error shows as bad(), while
// reaching the end of the file does not.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& bytes) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

std::string ContentTypeFor(const std::string& name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css"},                   {".json", "application/json"},
      {".png", "image/png"},                  {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},               {".mp3", "audio/mpeg"},
      {".oga", "audio/ogg"},                  {".ttf", "font/ttf"},
      {".woff", "font/woff"},                 {".woff2", "font/woff2"}};
  // Only the part from the last dot counts, compared without case: "LOGO.PNG" is image/png, while
  // "a.tar.gz" ends in ".gz" and gets the octet-stream fallback.
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos) {
    const std::string_view ending = std::string_view(name).substr(dot);
    for (const auto& [suffix, type] : kTypes) {
      if (EqualNoCase(ending, suffix)) return std::string(type);
    }
  }
  return "application/octet-stream";
}

}  // namespace

bool ReadViewerFile(const std::string& folder, const std::string& uri, std::vector<uint8_t>& body,
                    std::string& contentType) {
  namespace fs = std::filesystem;
  // The query string is cut first, so "/app.js?v=2" looks up "/app.js"; a bare "/" is too short
  // and is rejected.
  std::string path = uri.substr(0, uri.find('?'));
  if (path.size() < 2 || path[0] != '/' || path.find("..") != std::string::npos ||
      path.find('\\') != std::string::npos || path.find('\0') != std::string::npos) {
    return false;
  }
  std::error_code ec;
  // canonical resolves links and fails for a path that does not exist, so an absent file ends
  // here.
  const fs::path root = fs::canonical(folder, ec);
  if (ec) return false;
  const fs::path file = fs::canonical(root / path.substr(1), ec);
  if (ec) return false;
  // Links may point anywhere; what they lead to must still lie inside the folder.
  const auto [rootEnd, fileAt] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  if (rootEnd != root.end() || !fs::is_regular_file(file, ec)) return false;
  if (!ReadWholeFile(file.string(), body)) return false;
  // The type comes from the resolved file's name, so a link takes the type of what it points at.
  contentType = ContentTypeFor(file.filename().string());
  return true;
}

std::string AppletFileFor(const std::string& uri) {
  if (uri.empty() || uri[0] != '/') return {};
  const std::string_view name = std::string_view(uri).substr(1);
  for (auto file : kAppletFiles) {
    // The table's spelling is returned, so the file is opened under that name whatever case the
    // request used; a query string makes the path match nothing.
    if (EqualNoCase(name, file)) return std::string(file);
  }
  return {};
}

HttpResponse HandleHttpRequest(const HttpContent& content, const std::string& method,
                               const std::string& uri) {
  HttpResponse response;
  if (method != "GET") {
    response.status = 504;
    return response;
  }
  if (uri == "/") {
    response.headers.push_back("Content-type: Text/Html");
    response.body.assign(content.page.begin(), content.page.end());
    response.status = 200;
    return response;
  }
  // Applet names are tried before the viewer folder, so a viewer file with an applet's name is
  // never served; each applet file goes out with the same zip content type.
  if (const std::string file = AppletFileFor(uri);
      !file.empty() && !content.appletFolder.empty() &&
      ReadWholeFile(content.appletFolder + "/" + file, response.body)) {
    response.headers.push_back("Content-type: application/x-zip-compressed");
    response.status = 200;
    return response;
  }
  if (std::string type; !content.viewerFolder.empty() &&
                        ReadViewerFile(content.viewerFolder, uri, response.body, type)) {
    response.headers.push_back("Content-type: " + type);
    response.status = 200;
    return response;
  }
  const std::string_view notFound = kHttpNotFoundPage;
  response.body.assign(notFound.begin(), notFound.end());
  response.status = 404;
  return response;
}

std::string HttpDate(std::time_t now) {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // localtime fills one buffer for the whole process.
  static std::mutex localtimeMutex;
  std::tm local{};
  {
    std::lock_guard lock(localtimeMutex);
    // The shared result is copied out under the mutex before another call can overwrite it; a time
    // localtime cannot convert gives an empty string.
    const std::tm* t = std::localtime(&now);
    if (t == nullptr) return {};
    local = *t;
  }
  char zone[16] = {};
  if (std::strftime(zone, sizeof zone, "%z", &local) == 0) zone[0] = '\0';
  char text[64];
  // The modulo keeps both table lookups in range; %z gives an offset like +0100, and +0000 is
  // written when strftime produced nothing.
  std::snprintf(text, sizeof text, "%s, %d %s %04d %02d:%02d:%02d %s", kDays[local.tm_wday % 7],
                local.tm_mday, kMonths[local.tm_mon % 12], local.tm_year + 1900, local.tm_hour,
                local.tm_min, local.tm_sec, zone[0] != '\0' ? zone : "+0000");
  return text;
}

std::string HttpResponseHead(const HttpResponse& response, bool withHeaders, std::time_t now) {
  // The status line carries only the code, no reason phrase; a request without a protocol gets
  // just this line before the body.
  std::string head = "HTTP/1.0 " + std::to_string(response.status) + "\r\n";
  if (!withHeaders) return head;
  for (const auto& line : response.headers) head += line + "\r\n";
  head += "Content-size: " + std::to_string(response.body.size()) + "\r\n";
  head += "Connection: close\r\n";
  head += "Date: " + HttpDate(now) + "\r\n";
  head += "Server: Synapse HTTP server demo\r\n";
  head += "\r\n";
  return head;
}

}  // namespace fernhold
