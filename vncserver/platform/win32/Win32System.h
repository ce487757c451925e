#pragma once
// The computer's identity.
#include <string>

namespace fernhold::platform {

// GetComputerNameA (the NetBIOS name, at most 15 characters); empty when it cannot be read.
// Thread-safe.
std::string ComputerName();

}  // namespace fernhold::platform
