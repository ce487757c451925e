#pragma once
// The RFB encoding numbers the server produces.
#include <cstdint>

namespace fernhold {

inline constexpr int32_t kEncodingRaw = 0;
inline constexpr int32_t kEncodingHextile = 5;
inline constexpr int32_t kEncodingZRLE = 16;

}  // namespace fernhold
