#pragma once
// Diagnostic sink: silent unless verbose output was asked for (the host's --verbose).
#include <string_view>

namespace fernhold {

// Thread-safe.
void TraceMessage(std::string_view text);
// Thread-safe; the host calls it once at start.
void SetTraceVerbose(bool verbose);
bool TraceVerbose();

}  // namespace fernhold
