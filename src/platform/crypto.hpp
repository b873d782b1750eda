#pragma once
// Cryptographic helpers over the system libraries: random bytes (getrandom), hex, SHA-256 and
// AES-256-GCM (OpenSSL EVP), base64, bcrypt (libxcrypt), and the secret box that keeps stored
// secrets (API tokens, relay passwords) encrypted at rest.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace drovanel::crypto {

// n bytes from the operating system's CSPRNG.
Result<std::string> randomBytes(std::size_t n);

// A source of random bytes, behind an interface so that what is drawn from them can be tested
// with chosen bytes. Safe to call from any thread.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual Result<std::string> bytes(std::size_t n) = 0;
};

// randomBytes.
RandomSource& systemRandom();

// Two lowercase hex digits per byte, high nibble first.
std::string hex(std::string_view bytes);

// The SHA-256 digest of data as 64 lowercase hex characters.
std::string sha256Hex(std::string_view data);

// Standard base64 with padding.
std::string base64Encode(std::string_view bytes);
// Strict: only the standard alphabet, correct padding, no blanks.
Result<std::string> base64Decode(std::string_view text);

// Constant-time comparison (the time depends on the lengths only).
bool constantTimeEquals(std::string_view a, std::string_view b);

// bcrypt reads at most 72 bytes of a password; longer ones are refused instead of cut.
inline constexpr std::size_t kBcryptMaxPassword = 72;
inline constexpr int kBcryptCost = 10;

// A "$2a$" bcrypt hash (60 characters) of the password. Refuses a password longer than 72
// bytes or containing a NUL byte (which the C library would silently cut at).
Result<std::string> bcryptHash(std::string_view password, int cost = kBcryptCost);
// True when the password matches the hash, false when it does not; an error for an empty or
// malformed hash or a password that could never have been hashed.
Result<bool> bcryptCompare(std::string_view hash, std::string_view password);

// Stored secrets: "enc:v1:" + base64(nonce ‖ ciphertext ‖ tag), AES-256-GCM, key from the file
// "secret.key" in the configuration directory (32 random bytes, mode 0600, created on first
// need). A stored value without the prefix is plain text from before encryption and is read
// as it stands. The empty secret is stored as the empty text.
inline constexpr std::string_view kSecretPrefix = "enc:v1:";

Result<std::string> sealSecret(std::string_view plain);
// Fails when the key file exists but cannot be read, or the value does not authenticate:
// never a silently wrong secret.
Result<std::string> openSecret(std::string_view stored);

// The same with an explicit key file.
Result<std::string> sealSecret(std::string_view plain, const std::string& keyFile);
Result<std::string> openSecret(std::string_view stored, const std::string& keyFile);

}  // namespace drovanel::crypto
