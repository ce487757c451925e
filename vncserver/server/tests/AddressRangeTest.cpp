/*
 * Tests how a comma-separated address list is parsed into AddressRange values and how a peer
 * address string is matched against them. The first test requires every list to parse and then
 * checks one peer per case. The second test puts a bad entry after a good one and expects three
 * things: the parse fails, the error quotes the entry, and the output vector keeps its size.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vncserver/server/AddressRange.h"

namespace fernhold {
namespace {

// Each case is one list and one peer. Entries match by prefix only, and an IPv4-mapped IPv6 peer
// still matches an IPv4 range. Blanks and empty entries between commas are skipped. A /0 IPv4
// range does not take IPv6 peers, and hex digits match in either case. An empty list, a host name
// or an empty peer matches nothing.
TEST(AddressRangeTest, WhichPeersAListHolds) {
  struct Case {
    const char* list;
    const char* peer;
    bool in;
  } cases[] = {
      {"127.0.0.0/8,::1", "127.0.0.1", true},
      {"127.0.0.0/8,::1", "127.255.1.2", true},
      {"127.0.0.0/8,::1", "128.0.0.1", false},
      {"127.0.0.0/8,::1", "::1", true},
      {"127.0.0.0/8,::1", "::2", false},
      {"127.0.0.0/8,::1", "::ffff:127.0.0.1", true},  // an IPv4 peer on an IPv6 socket
      {"127.0.0.1/32", "127.0.0.2", false},
      {"127.0.0.1", "127.0.0.1", true},    // a bare address is itself
      {"10.1.2.3/8", "10.200.0.1", true},  // host bits of the entry do not matter
      {" 192.168.1.0/24 ,, ::1 ", "192.168.1.77", true},
      {"192.168.1.0/24", "192.168.2.1", false},
      {"172.16.0.0/12", "172.31.255.255", true},
      {"172.16.0.0/12", "172.32.0.0", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"fe80::/10", "fe80::1", true},
      {"fe80::/10", "febf:ffff::1", true},
      {"fe80::/10", "fec0::1", false},
      {"2001:db8::/32", "2001:DB8:ffff::1", true},
      {"2001:db8:0:0:0:0:0:1/128", "2001:db8::1", true},
      {"::ffff:10.0.0.0/104", "10.9.9.9", true},
      {"", "127.0.0.1", false},
      {"127.0.0.0/8", "localhost", false},  // names are not looked up
      {"127.0.0.0/8", "", false},
  };
  for (const Case& c : cases) {
    // Puts list and peer into every failure message, so a failing row of the table can be found.
    SCOPED_TRACE(std::string(c.list) + " / " + c.peer);
    std::vector<AddressRange> ranges;
    std::string error;
    // ASSERT rather than EXPECT: a list that fails to parse ends the test and shows its error,
    // instead of matching against empty ranges.
    ASSERT_TRUE(ParseAddressRanges(c.list, ranges, error)) << error;
    EXPECT_EQ(AddressInRanges(c.peer, ranges), c.in);
  }
}

TEST(AddressRangeTest, EntriesThatAreNoRangeAreNamed) {
  // Each entry is rejected for one reason: a prefix wider than its family, an octet over 255, too
  // few or too many octets, a leading zero, or an empty, non-numeric or negative prefix. The rest
  // are too many groups, two "::", a lone leading or trailing colon, a group over four hex digits,
  // a non-hex digit, a name or a wildcard.
  for (const char* bad : {"127.0.0.0/33", "::1/129", "256.0.0.1", "1.2.3", "1.2.3.4.5", "01.2.3.4",
                          "1.2.3.4/", "1.2.3.4/x", "1.2.3.4/-1", "1:2:3:4:5:6:7:8:9", "1::2::3",
                          ":1", "1:", "12345::", "::g", "localhost", "*"}) {
    SCOPED_TRACE(bad);
    // Starts with one element, so a failed parse that clears or appends to the vector shows as a
    // changed size.
    std::vector<AddressRange> ranges(1);
    std::string error;
    // The good "::1" entry and the space before the bad one show that the failure comes from the
    // bad entry alone.
    EXPECT_FALSE(ParseAddressRanges(std::string("::1, ") + bad, ranges, error));
    EXPECT_NE(error.find(std::string("\"") + bad + "\""), std::string::npos) << error;
    EXPECT_EQ(ranges.size(), 1u) << "left as it was";
  }
}

}  // namespace
}  // namespace fernhold
