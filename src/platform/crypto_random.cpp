/*
 * Draws n bytes from getrandom, looping until the kernel has supplied them all, then writes each
 * byte as two lowercase hex digits, high nibble first.
 */
#include "platform/crypto_random.hpp"

#include <sys/random.h>

#include <stdexcept>
#include <vector>

namespace drovanel::crypto {

std::string randomHex(std::size_t n) {
  std::vector<unsigned char> buf(n);
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked, so the loop asks again for the rest.
  while (got < n) {
    ssize_t r = ::getrandom(buf.data() + got, n - got, 0);
    if (r < 0) throw std::runtime_error("getrandom failed");
    got += static_cast<std::size_t>(r);
  }
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned char c : buf) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace drovanel::crypto
