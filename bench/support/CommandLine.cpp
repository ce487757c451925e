/*
 * Turns comma-separated command-line lists into counts or RFB encoding numbers, and encoding
 * numbers back into names, through one table. Each parser rejects the whole list at its first bad
 * item, so a caller gets every value or nullopt.
 */
#include "bench/support/CommandLine.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "tests/support/TestViewer.h"

namespace fernhold::bench {
namespace {

struct Named {
  const char* name;
  int32_t encoding;
};
// EncodingName returns the spelling given here, and "?" for any number not listed.
constexpr Named kEncodings[] = {{"Raw", test::rfb::kEncodingRaw},
                                {"Hextile", test::rfb::kEncodingHextile},
                                {"ZRLE", test::rfb::kEncodingZrle}};

// Empty fields are kept ("1,,2" gives "1", "", "2"), while a trailing comma or an empty list adds
// no item.
std::vector<std::string> Split(const std::string& list) {
  std::vector<std::string> items;
  std::istringstream in(list);
  for (std::string item; std::getline(in, item, ',');) items.push_back(item);
  return items;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

std::optional<std::vector<int>> ParseCounts(const std::string& list) {
  std::vector<int> counts;
  for (const std::string& item : Split(list)) {
    // Six digits at most keep stoi far below int overflow; "000" passes here but is refused as
    // zero below.
    if (item.empty() || item.size() > 6 ||
        !std::all_of(item.begin(), item.end(), [](unsigned char c) { return std::isdigit(c); }))
      return std::nullopt;
    const int n = std::stoi(item);
    if (n <= 0) return std::nullopt;
    counts.push_back(n);
  }
  if (counts.empty()) return std::nullopt;
  return counts;
}

std::optional<std::vector<int32_t>> ParseEncodings(const std::string& list) {
  std::vector<int32_t> encodings;
  for (const std::string& item : Split(list)) {
    const auto named = std::find_if(std::begin(kEncodings), std::end(kEncodings),
                                    [&](const Named& n) { return Lower(n.name) == Lower(item); });
    if (named == std::end(kEncodings)) return std::nullopt;
    encodings.push_back(named->encoding);
  }
  if (encodings.empty()) return std::nullopt;
  return encodings;
}

const char* EncodingName(int32_t encoding) {
  for (const Named& n : kEncodings)
    if (n.encoding == encoding) return n.name;
  return "?";
}

}  // namespace fernhold::bench
