#pragma once
// Address ranges as a user writes them in the settings: "127.0.0.0/8,::1". IPv4 addresses are
// kept in their IPv4-mapped IPv6 form (::ffff:a.b.c.d), so one comparison serves both families
// and a peer reported as ::ffff:127.0.0.1 is the same peer as 127.0.0.1.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fernhold {

using IPAddress = std::array<uint8_t, 16>;

// A numeric IPv4 (a.b.c.d, no leading zeros) or IPv6 address; nullopt for anything else
// (names included: they are not looked up).
std::optional<IPAddress> ParseIPAddress(std::string_view text);

struct AddressRange {
  IPAddress network{};   // host bits cleared
  int prefixBits = 128;  // of the 128-bit form
  bool Contains(const IPAddress& address) const;
};

// Comma-separated entries, each an address with an optional /prefix (at most 32 for IPv4,
// 128 for IPv6; a bare address is that one address). Blanks around entries and empty entries
// are ignored, so an empty list holds no address. False, with error naming the first bad
// entry, when an entry is not a range; ranges is then unchanged.
bool ParseAddressRanges(std::string_view list, std::vector<AddressRange>& ranges,
                        std::string& error);

// True when address (as a socket reports it) parses and lies in one of ranges.
bool AddressInRanges(std::string_view address, const std::vector<AddressRange>& ranges);

}  // namespace fernhold
