#pragma once
// Random bytes from the operating system's CSPRNG.

#include <string>

namespace drovanel::crypto {

// n random bytes as 2n lowercase hex characters. Throws only if the kernel refuses randomness.
std::string randomHex(std::size_t n);

}  // namespace drovanel::crypto
