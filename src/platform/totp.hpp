#pragma once
// Time-based one-time passwords (RFC 6238 over RFC 4226's HOTP): HMAC-SHA-1, six digits, a
// 30-second step, and the RFC 4648 base32 text that authenticator apps read keys in.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace drovanel::totp {

inline constexpr int kDigits = 6;
inline constexpr std::int64_t kStepSeconds = 30;
// Codes of this many steps before or after the current one are still taken (clock drift).
inline constexpr std::int64_t kWindowSteps = 1;
// 160 bits: the key size RFC 4226 recommends for HMAC-SHA-1.
inline constexpr std::size_t kSecretBytes = 20;

// Upper-case base32 without padding.
std::string base32Encode(std::string_view bytes);
// Accepts upper or lower case, blanks and '=' padding anywhere (as users copy keys); nothing
// else.
std::optional<std::string> base32Decode(std::string_view text);

// The time step of a Unix time.
std::int64_t stepAt(std::int64_t unixSeconds);

// The HOTP value of the counter with `digits` decimal digits, zero-padded.
std::string hotp(std::string_view key, std::uint64_t counter, int digits = kDigits);

// The step within the window around `unixSeconds` whose code is `code`, or nothing. The code
// must be exactly kDigits decimal digits (blanks are removed first). Every step of the window
// is compared, so the time taken does not tell which one matched.
std::optional<std::int64_t> verify(std::string_view key, std::string_view code, std::int64_t unixSeconds);

}  // namespace drovanel::totp
