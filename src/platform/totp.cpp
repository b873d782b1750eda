/*
 * Computes and checks time-based one-time codes. base32 converts keys between text and bytes, and
 * stepAt turns a Unix time into a 30-second counter. hotp derives a zero-padded decimal code from
 * a key and counter by HMAC-SHA-1 and dynamic truncation, and verify compares a typed code with
 * the hotp of each step around now.
 */
#include "platform/totp.hpp"

#include <array>
#include <cctype>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "platform/crypto.hpp"

namespace drovanel::totp {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

int base32Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

}  // namespace

std::string base32Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(buffer >> (bits - 5)) & 0x1f];
      bits -= 5;
    }
  }
  // The last 1 to 4 bits are padded with zeros on the right to form one more character, so a
  // single byte gives two characters.
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 0x1f];
  return out;
}

std::optional<std::string> base32Decode(std::string_view text) {
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    if (c == ' ' || c == '=' || c == '-') continue;
    const int v = base32Value(c);
    if (v < 0) return std::nullopt;
    buffer = (buffer << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    // Leftover bits under 8 at the end are dropped: two characters carry 10 bits and give one
    // byte.
    if (bits >= 8) {
      out += static_cast<char>((buffer >> (bits - 8)) & 0xff);
      bits -= 8;
    }
  }
  return out;
}

// With 30-second steps, 59 gives step 1, -1 and -30 give -1, and -31 gives -2.
std::int64_t stepAt(std::int64_t unixSeconds) {
  // Floor division: times before 1970 belong to negative steps.
  return unixSeconds >= 0 ? unixSeconds / kStepSeconds : -((-unixSeconds + kStepSeconds - 1) / kStepSeconds);
}

std::string hotp(std::string_view key, std::uint64_t counter, int digits) {
  std::array<unsigned char, 8> message{};
  for (int i = 7; i >= 0; --i) {
    message[static_cast<std::size_t>(i)] = static_cast<unsigned char>(counter & 0xff);
    counter >>= 8;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), message.data(), message.size(), mac, &macLen);
  // RFC 4226's dynamic truncation.
  const unsigned offset = mac[macLen - 1] & 0x0f;
  // The offset is at most 15 and SHA-1 gives 20 bytes, so offset + 3 stays inside the MAC;
  // clearing the top bit keeps the value within 31 bits.
  const std::uint32_t binary = (static_cast<std::uint32_t>(mac[offset] & 0x7f) << 24) |
                               (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
                               (static_cast<std::uint32_t>(mac[offset + 2]) << 8) | mac[offset + 3];
  std::uint32_t modulus = 1;
  for (int i = 0; i < digits; ++i) modulus *= 10;
  std::string code = std::to_string(binary % modulus);
  // Zero-padded to the fixed width: a remainder of 4321 becomes "004321".
  if (code.size() < static_cast<std::size_t>(digits)) code.insert(0, static_cast<std::size_t>(digits) - code.size(), '0');
  return code;
}

std::optional<std::int64_t> verify(std::string_view key, std::string_view code, std::int64_t unixSeconds) {
  std::string digits;
  for (char c : code) {
    if (c == ' ') continue;
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    digits += c;
  }
  if (digits.size() != static_cast<std::size_t>(kDigits) || key.empty()) return std::nullopt;
  const std::int64_t now = stepAt(unixSeconds);
  std::optional<std::int64_t> matched;
  // The loop does not stop at a match and keeps the earliest matching step; steps below zero are
  // skipped because the counter is unsigned.
  for (std::int64_t step = now - kWindowSteps; step <= now + kWindowSteps; ++step) {
    if (step < 0) continue;
    if (crypto::constantTimeEquals(hotp(key, static_cast<std::uint64_t>(step)), digits) && !matched) matched = step;
  }
  return matched;
}

}  // namespace drovanel::totp
