#include "vncserver/server/AddressRange.h"

#include <algorithm>

namespace fernhold {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view Trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// Four decimal parts of 0..255. A leading zero is refused: some parsers read "010" as octal,
// and a range must mean the same to whoever wrote it.
std::optional<std::array<uint8_t, 4>> ParseIPv4(std::string_view t) {
  std::array<uint8_t, 4> out{};
  size_t i = 0;
  for (size_t part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= t.size() || t[i] != '.') return std::nullopt;
      ++i;
    }
    const size_t start = i;
    int value = 0;
    while (i < t.size() && IsDigit(t[i]) && i - start < 3) value = value * 10 + (t[i++] - '0');
    if (i == start || value > 255 || (i - start > 1 && t[start] == '0')) return std::nullopt;
    out[part] = static_cast<uint8_t>(value);
  }
  if (i != t.size()) return std::nullopt;
  return out;
}

// Groups of up to four hex digits, at most one "::", optionally ending in a dotted IPv4 part.
std::optional<IPAddress> ParseIPv6(std::string_view t) {
  std::vector<uint16_t> head, tail;
  std::vector<uint16_t>* groups = &head;
  bool gap = false;
  size_t i = 0;
  if (t.starts_with("::")) {
    gap = true;
    groups = &tail;
    i = 2;
  } else if (t.starts_with(":")) {
    return std::nullopt;
  }
  while (i < t.size()) {
    const size_t end = t.find(':', i);
    const std::string_view piece =
        t.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    if (end == std::string_view::npos && piece.find('.') != std::string_view::npos) {
      const auto v4 = ParseIPv4(piece);
      if (!v4) return std::nullopt;
      groups->push_back(static_cast<uint16_t>((*v4)[0] << 8 | (*v4)[1]));
      groups->push_back(static_cast<uint16_t>((*v4)[2] << 8 | (*v4)[3]));
      break;
    }
    if (piece.empty() || piece.size() > 4) return std::nullopt;
    int value = 0;
    for (char c : piece) {
      const int digit = HexValue(c);
      if (digit < 0) return std::nullopt;
      value = value * 16 + digit;
    }
    groups->push_back(static_cast<uint16_t>(value));
    if (end == std::string_view::npos) break;
    i = end + 1;
    if (i < t.size() && t[i] == ':') {
      if (gap) return std::nullopt;
      gap = true;
      groups = &tail;
      ++i;
    } else if (i == t.size()) {
      return std::nullopt;  // a single trailing colon
    }
  }
  const size_t count = head.size() + tail.size();
  if (gap ? count > 7 : count != 8) return std::nullopt;
  IPAddress out{};
  auto put = [&](size_t index, uint16_t group) {
    out[2 * index] = static_cast<uint8_t>(group >> 8);
    out[2 * index + 1] = static_cast<uint8_t>(group);
  };
  for (size_t g = 0; g < head.size(); ++g) put(g, head[g]);
  for (size_t g = 0; g < tail.size(); ++g) put(8 - tail.size() + g, tail[g]);
  return out;
}

// The bits of byte index that a prefix of prefixBits covers.
uint8_t PrefixMask(int prefixBits, size_t index) {
  const int bits = std::clamp(prefixBits - static_cast<int>(index) * 8, 0, 8);
  return static_cast<uint8_t>(0xFF00 >> bits);
}

}  // namespace

std::optional<IPAddress> ParseIPAddress(std::string_view text) {
  if (text.find(':') != std::string_view::npos) return ParseIPv6(text);
  const auto v4 = ParseIPv4(text);
  if (!v4) return std::nullopt;
  IPAddress mapped{};
  mapped[10] = mapped[11] = 0xFF;
  std::copy(v4->begin(), v4->end(), mapped.begin() + 12);
  return mapped;
}

bool AddressRange::Contains(const IPAddress& address) const {
  for (size_t i = 0; i < address.size(); ++i)
    if ((address[i] ^ network[i]) & PrefixMask(prefixBits, i)) return false;
  return true;
}

bool ParseAddressRanges(std::string_view list, std::vector<AddressRange>& ranges,
                        std::string& error) {
  std::vector<AddressRange> parsed;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view entry = Trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (entry.empty()) continue;
    const size_t slash = entry.find('/');
    const std::string_view addressText = entry.substr(0, slash);
    const auto address = ParseIPAddress(addressText);
    const bool v6 = addressText.find(':') != std::string_view::npos;
    const int maxPrefix = v6 ? 128 : 32;
    int prefix = maxPrefix;
    bool ok = address.has_value();
    if (ok && slash != std::string_view::npos) {
      const std::string_view digits = entry.substr(slash + 1);
      ok = !digits.empty() && digits.size() <= 3 &&
           std::all_of(digits.begin(), digits.end(), IsDigit);
      prefix = 0;
      for (char c : digits) prefix = prefix * 10 + (c - '0');
      ok = ok && prefix <= maxPrefix;
    }
    if (!ok) {
      error = "\"" + std::string(entry) +
              "\" is not an address range (a.b.c.d/bits or an IPv6 address/bits)";
      return false;
    }
    AddressRange range;
    range.prefixBits = v6 ? prefix : 96 + prefix;
    // Host bits in the entry are dropped: 127.0.0.1/8 means 127.0.0.0/8.
    for (size_t i = 0; i < range.network.size(); ++i)
      range.network[i] = static_cast<uint8_t>((*address)[i] & PrefixMask(range.prefixBits, i));
    parsed.push_back(range);
  }
  ranges = std::move(parsed);
  return true;
}

bool AddressInRanges(std::string_view address, const std::vector<AddressRange>& ranges) {
  const auto parsed = ParseIPAddress(address);
  return parsed && std::any_of(ranges.begin(), ranges.end(),
                               [&](const AddressRange& r) { return r.Contains(*parsed); });
}

}  // namespace fernhold
