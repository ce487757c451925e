#pragma once
// Lists on the command lines of the viewer benchmarks: "--viewers 1,10,50",
// "--encodings zrle,hextile".
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fernhold::bench {

// Positive whole numbers separated by commas; nullopt on anything else.
std::optional<std::vector<int>> ParseCounts(const std::string& list);
// Encoding names (raw, hextile, zrle; any case) separated by commas, as RFB encoding numbers.
std::optional<std::vector<int32_t>> ParseEncodings(const std::string& list);
const char* EncodingName(int32_t encoding);

}  // namespace fernhold::bench
