#pragma once
// The browser page that embeds the viewer applet, and the page for everything not found.
#include <string>

namespace fernhold {

// The page for a screen of width x height shown at 1/scale, pointing the applet at the RFB
// port; name is the computer's name as the platform gives it (empty when it cannot be read).
// Lines end in CR LF, the last one too.
std::string BuildHttpPage(int width, int height, int scale, int port, const std::string& name);

// The name as the page shows it: lower case, without blanks and control characters at either
// end; the fallback name when it cannot be read or does not fit the system's 32-byte buffer.
std::string HttpPageName(const std::string& computerName);

// The body of every 404 answer.
extern const char kHttpNotFoundPage[];

}  // namespace fernhold
