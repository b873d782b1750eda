/*
 * Makes and checks mailbox password hashes with the system crypt library. Hashing draws a fresh
 * SHA512-CRYPT salt and puts the {SHA512-CRYPT} scheme in front of the result; verifying strips
 * that prefix and runs crypt again with the stored string as its setting.
 */
#include "password.hpp"

#include <crypt.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/crypto.hpp"

namespace drovanel::agent {

namespace {
constexpr std::string_view kScheme = "{SHA512-CRYPT}";
}

Result<std::string> hashMailboxPassword(std::string_view password) {
  // crypt reads a C string, so a NUL would cut the password short; such a password is refused
  // instead.
  if (password.find('\0') != std::string_view::npos) return Error("password holds a NUL byte");
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // Rounds 0: the library's default for SHA512-CRYPT (5000), the same cost Dovecot uses itself.
  if (crypt_gensalt_rn("$6$", 0, nullptr, 0, setting, sizeof setting) == nullptr) {
    return Error(std::string("make salt: ") + std::strerror(errno));
  }
  auto data = std::make_unique<crypt_data>();
  std::string phrase(password);
  const char* hash = crypt_rn(phrase.c_str(), setting, data.get(), sizeof(crypt_data));
  if (hash == nullptr || hash[0] == '*') return Error("hash password failed");
  return std::string(kScheme) + hash;
}

bool verifyMailboxPassword(std::string_view hash, std::string_view password) {
  if (hash.substr(0, kScheme.size()) != kScheme) return false;
  std::string setting(hash.substr(kScheme.size()));
  auto data = std::make_unique<crypt_data>();
  std::string phrase(password);
  const char* out = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  // crypt takes the salt from the stored string, so a right password reproduces that string
  // exactly; a leading * marks failure.
  return out != nullptr && out[0] != '*' && crypto::constantTimeEquals(out, setting);
}

}  // namespace drovanel::agent
