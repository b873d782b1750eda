// DNS answers as they come over the wire, read as MX and TXT records.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/dns.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<unsigned char> answer(data, data + size);
  auto mx = drovanel::platform::parseMXAnswer("example.com", answer);
  if (mx) {
    for (std::size_t i = 1; i < mx->size(); ++i) {
      if ((*mx)[i - 1].preference > (*mx)[i].preference) __builtin_trap();
    }
  }
  (void)drovanel::platform::parseTXTAnswer("example.com", answer);
  return 0;
}
