// Duration settings ("24h", "1h30m"): parsing, and printing what was parsed back to the same value.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/duration.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using drovanel::platform::formatDuration;
  using drovanel::platform::parseDuration;
  auto d = parseDuration(std::string_view(reinterpret_cast<const char*>(data), size));
  if (d) {
    auto again = parseDuration(formatDuration(*d));
    if (!again || *again != *d) __builtin_trap();
  }
  return 0;
}
