/*
 * Builds the HTML page that embeds the viewer applet, the name shown in its title, and the fixed
 * not-found body. TemplateText joins a fixed list of lines, and BuildHttpPage fills the %WIDTH%,
 * %HEIGHT%, %PORT% and %NAME% placeholders in that text through ReplaceAll, passing the name
 * through HttpPageName first.
 */
#include "vncserver/http/HttpPage.h"

#include <array>
#include <string_view>

namespace fernhold {
namespace {

// Where a browser without the Java plug-in is sent (for the installer and for the download
// page): no current browser runs the plug-in any more, so both lead to a neutral page that
// says so.
constexpr std::string_view kPluginCabinet = "https://en.wikipedia.org/wiki/Java_applet";
constexpr std::string_view kPluginPage = "https://en.wikipedia.org/wiki/Java_applet";

// Every line, the last one included, ends in CR LF; the two plug-in lines are assembled first
// because they splice in the constants above.
std::string TemplateText() {
  const std::string codebase = "    codebase = \"" + std::string(kPluginCabinet) + "#Version=1,4,0,0\"";
  const std::string pluginspage =
      "\t    pluginspage =\"" + std::string(kPluginPage) + "#download\">";
  const std::array<std::string, 35> lines = {
      "<HTML>",
      "  <HEAD><TITLE> %NAME% </TITLE></HEAD>",
      "  <BODY>",
      "  <SPAN style=\"position: absolute; top:0px;left:0px\">",
      "<OBJECT ",
      "    ID=\"VncViewer\"",
      "    classid = \"clsid:8AD9C840-044E-11D1-B3E9-00805F499D93\"",
      codebase,
      "    WIDTH = %WIDTH% HEIGHT = %HEIGHT% >",
      "    <PARAM NAME = CODE VALUE = VncViewer.class >",
      "    <PARAM NAME = ARCHIVE VALUE = VncViewer.jar >",
      "    <PARAM NAME = \"type\" VALUE = \"application/x-java-applet;version=1.4\">",
      "    <PARAM NAME = \"scriptable\" VALUE = \"false\">",
      "    <PARAM NAME = PORT VALUE=%PORT%>",
      "    <PARAM NAME = ENCODING VALUE=Tight>",
      "    <PARAM NAME = \"Open New Window\" VALUE=\"Yes\">",
      "    <COMMENT>",
      "\t<EMBED ",
      "            type = \"application/x-java-applet;version=1.4\" \\",
      "            CODE = VncViewer.class \\",
      "            ARCHIVE = VncViewer.jar \\",
      "            WIDTH = %WIDTH% \\",
      "            HEIGHT = %HEIGHT% \\",
      "            PORT =%PORT% \\",
      "            ENCODING =Tight \\",
      "\t    scriptable = false \\",
      pluginspage,
      "\t    <NOEMBED>",
      "            </NOEMBED>",
      "\t</EMBED>",
      "    </COMMENT>",
      "</OBJECT>",
      "  </SPAN>",
      "  </BODY>",
      "</HTML>",
  };
  std::string text;
  for (const auto& line : lines) text += line + "\r\n";
  return text;
}

// Searching again from just past the inserted value means a value that itself contains the
// placeholder is not expanded again, so the loop always ends.
void ReplaceAll(std::string& text, std::string_view placeholder, const std::string& value) {
  for (size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
}

}  // namespace

const char kHttpNotFoundPage[] =
    "<html>\r\n<head></head>\r\n<body>\r\nNot Found!\r\n</body>\r\n</html>\r\n";

std::string HttpPageName(const std::string& computerName) {
  // The name is read into a zeroed 32-byte buffer: one that does not fit is not read at all.
  if (computerName.empty() || computerName.size() > 31) return "RozARA";
  // Trims any byte up to space, control characters included, from both ends, then lower-cases
  // ASCII letters only: "  Desk-PC\n" becomes "desk-pc". A name made only of blanks comes back
  // empty, not as the fallback.
  size_t first = 0, last = computerName.size();
  auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
  while (first < last && blank(computerName[first])) ++first;
  while (last > first && blank(computerName[last - 1])) --last;
  std::string name = computerName.substr(first, last - first);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

std::string BuildHttpPage(int width, int height, int scale, int port, const std::string& name) {
  // A scale below 1 is taken as 1, so the divisions below never divide by zero. For 1024 x 768 at
  // scale 2 the page asks for 512 x 416: integer division, then 32 added to the height.
  if (scale < 1) scale = 1;
  std::string page = TemplateText();
  ReplaceAll(page, "%WIDTH%", std::to_string(width / scale));
  ReplaceAll(page, "%HEIGHT%", std::to_string(height / scale + 32));
  ReplaceAll(page, "%PORT%", std::to_string(port));
  // The name goes in last, so placeholder text inside a computer name is never itself replaced.
  ReplaceAll(page, "%NAME%", HttpPageName(name));
  return page;
}

}  // namespace fernhold
