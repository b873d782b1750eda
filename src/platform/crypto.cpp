/*
 * Cryptographic helpers: OS randomness, lowercase hex and SHA-256, base64, constant-time
 * comparison, bcrypt through libcrypt's crypt_rn, and sealing of secrets with AES-256-GCM under a
 * 32-byte key file in the config directory. The key file is read on every seal or open. Sealing
 * creates the file when it is missing, while opening only reads it. A sealed value is
 * kSecretPrefix followed by base64 of nonce, ciphertext and tag; openSecret returns unchanged any
 * value that lacks the prefix.
 */
#include "platform/crypto.hpp"

#include <crypt.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "platform/paths.hpp"
#include "platform/log.hpp"

namespace drovanel::crypto {

namespace {

// Sizes for AES-256-GCM: 32-byte key, 12-byte nonce, 16-byte tag.
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

std::string sysError(std::string_view what, const std::string& path, int err) {
  return fmt::format("{} {}: {}", what, path, std::strerror(err));
}

Status fsyncDir(const std::string& dir) {
  // Only a failed open is reported; the result of fsync itself is not checked.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error(sysError("open", dir, errno));
  ::fsync(fd);
  ::close(fd);
  return {};
}

// Reads the key; a missing file is NotFound, anything else that stops a read is an error.
Result<std::string> readKey(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return Error(sysError("read secret key", path, err), err == ENOENT ? ErrorKind::NotFound : ErrorKind::Other);
  }
  // The buffer is one byte longer than the key so that an oversized file shows up: reading stops
  // at 33 bytes and the size check refuses it.
  std::string key(kKeySize + 1, '\0');
  std::size_t got = 0;
  while (got < key.size()) {
    const ssize_t n = ::read(fd, key.data() + got, key.size() - got);
    // An interrupted read is retried; n == 0 means end of file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return Error(sysError("read secret key", path, err));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Example: a 31-byte file gives got = 31, and any file of 33 bytes or more gives got = 33. Both
  // are refused.
  if (got != kKeySize) {
    return Error(fmt::format("read secret key {}: the file must hold exactly {} bytes", path, kKeySize));
  }
  key.resize(kKeySize);
  return key;
}

// Writes a new key under a temporary name and links it into place, which fails if another
// writer got there first; the key in place is then the one to use.
Result<std::string> createKey(const std::string& path) {
  const std::filesystem::path p(path);
  const std::string dir = p.parent_path().string();
  std::error_code ec;
  // create_directories succeeds when the directory already exists.
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error(fmt::format("create {}: {}", dir, ec.message()));

  auto key = randomBytes(kKeySize);
  if (!key) return key.error();
  std::string tmp = dir + "/.secret.key.XXXXXX";
  // mkostemp fills in the XXXXXX of tmp in place and creates the file exclusively; the fchmod
  // below sets 0600 whatever the umask is.
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return Error(sysError("create", tmp, errno));
  // A short write counts as failure and is not retried. errno is captured before close can change
  // it.
  const bool written = ::write(fd, key->data(), key->size()) == static_cast<ssize_t>(key->size()) &&
                       ::fchmod(fd, 0600) == 0 && ::fsync(fd) == 0;
  const int writeErr = errno;
  ::close(fd);
  if (!written) {
    ::unlink(tmp.c_str());
    return Error(sysError("write", tmp, writeErr));
  }
  // Unlike rename, link fails with EEXIST when path already exists. So when two processes create a
  // key at once, one key wins, and the loser discards its own and reads the winner's. The
  // temporary name is unlinked either way.
  const int linked = ::link(tmp.c_str(), path.c_str());
  const int linkErr = errno;
  ::unlink(tmp.c_str());
  if (linked != 0) {
    if (linkErr == EEXIST) return readKey(path);
    return Error(sysError("create secret key", path, linkErr));
  }
  // The key file is complete and in place; an unsynced directory only risks its name in a crash.
  if (auto st = fsyncDir(dir); !st) logging::logf("secret key: {}", st.error().message());
  return key;
}

Result<std::string> loadOrCreateKey(const std::string& path) {
  auto key = readKey(path);
  // Only NotFound leads to creation. A wrong-sized or unreadable file is returned as the error, so
  // an existing key file is never replaced.
  if (key || !key.error().is(ErrorKind::NotFound)) return key;
  return createKey(path);
}

std::string keyFilePath() { return paths().inConfigDir("secret.key"); }

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Views of string data as unsigned bytes, for the OpenSSL calls.
const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace

namespace {
// The default RandomSource, which forwards to randomBytes.
class SystemRandom final : public RandomSource {
 public:
  Result<std::string> bytes(std::size_t n) override { return randomBytes(n); }
};
}  // namespace

RandomSource& systemRandom() {
  static SystemRandom source;
  return source;
}

Result<std::string> randomBytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    // getrandom may return fewer bytes than asked, so the loop resumes from got until n bytes are
    // filled.
    const ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error(fmt::format("read random bytes: {}", std::strerror(errno)));
    }
    got += static_cast<std::size_t>(r);
  }
  return out;
}

std::string hex(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    // Each byte gives two digits, high nibble first: 0xA5 becomes "a5".
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  // For SHA-256, len is 32, which gives 64 hex characters.
  return hex(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::string base64Encode(std::string_view data) {
  // EVP_EncodeBlock writes 4 characters per 3 input bytes, with padding, plus a trailing NUL;
  // hence the +1 and the resize to the returned count. Example: 5 bytes give 8 characters.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(bytes(out), bytes(data), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Result<std::string> base64Decode(std::string_view text) {
  const auto bad = [] { return Error("illegal base64 data"); };
  // Only padded input whose length is a multiple of 4 is accepted. Whitespace and line breaks map
  // to -1 in the table and are refused.
  if (text.size() % 4 != 0) return bad();
  static const auto table = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
    return t;
  }();
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = text[i + static_cast<std::size_t>(j)];
      // '=' is taken as padding only in the last group and only in positions 2 and 3. Anywhere
      // else it falls through to the table lookup and fails.
      if (c == '=' && last && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      // Any non-padding character after an '=' in the group is refused.
      if (pad > 0) return bad();  // data after padding
      v[j] = table[static_cast<unsigned char>(c)];
      if (v[j] < 0) return bad();
    }
    // Four 6-bit values form 24 bits; pad 1 drops the last byte and pad 2 the last two. Example:
    // values 16, 32, 0, 0 with pad 2 give n = 0x420000 and the single byte 0x42.
    const unsigned n = (static_cast<unsigned>(v[0]) << 18) | (static_cast<unsigned>(v[1]) << 12) |
                       (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
    out.push_back(static_cast<char>((n >> 16) & 0xff));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  // Strings of different length return at once, so only the length can show in the timing.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // OR-ing every XOR avoids an early exit, so the time does not depend on where the first
  // difference lies.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

Result<std::string> bcryptHash(std::string_view password, int cost) {
  // bcrypt reads at most 72 bytes and the C interface stops at a NUL, so both cases are refused
  // rather than silently truncated.
  if (password.size() > kBcryptMaxPassword) return Error("bcrypt: password length exceeds 72 bytes");
  if (password.find('\0') != std::string_view::npos) return Error("bcrypt: password contains a NUL byte");
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // "$2a$" selects bcrypt, and cost is its work factor.
  if (crypt_gensalt_rn("$2a$", static_cast<unsigned long>(cost), nullptr, 0, setting, sizeof setting) == nullptr) {
    return Error(fmt::format("bcrypt: make salt: {}", std::strerror(errno)));
  }
  // crypt_rn writes into the caller's crypt_data, so concurrent calls share no static buffer. It
  // is heap-allocated to keep it off the stack.
  auto data = std::make_unique<crypt_data>();
  const std::string phrase(password);
  const char* hash = crypt_rn(phrase.c_str(), setting, data.get(), sizeof(crypt_data));
  // libcrypt signals failure with a null pointer or with a string starting with '*'.
  if (hash == nullptr || hash[0] == '*') return Error("bcrypt: hashing failed");
  return std::string(hash);
}

Result<bool> bcryptCompare(std::string_view hash, std::string_view password) {
  // A bcrypt hash is 60 characters beginning "$2". Anything else is an error rather than a
  // mismatch.
  if (hash.size() != 60 || hash.substr(0, 2) != "$2" || hash.find('\0') != std::string_view::npos) {
    return Error("bcrypt: malformed hash");
  }
  if (password.size() > kBcryptMaxPassword) return Error("bcrypt: password length exceeds 72 bytes");
  // bcryptHash refuses passwords containing NUL, so such a password cannot match any stored hash
  // and simply gives false.
  if (password.find('\0') != std::string_view::npos) return false;
  auto data = std::make_unique<crypt_data>();
  const std::string phrase(password);
  const std::string setting(hash);
  const char* computed = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  if (computed == nullptr || computed[0] == '*') return Error("bcrypt: malformed hash");
  // Passing the stored hash as the setting reuses its salt and cost, so an equal result means the
  // password matches.
  return constantTimeEquals(computed, hash);
}

Result<std::string> sealSecret(std::string_view plain) { return sealSecret(plain, keyFilePath()); }
Result<std::string> openSecret(std::string_view stored) { return openSecret(stored, keyFilePath()); }

Result<std::string> sealSecret(std::string_view plain, const std::string& keyFile) {
  // An empty secret is stored as an empty string with no prefix, which openSecret returns
  // unchanged.
  if (plain.empty()) return std::string();
  auto key = loadOrCreateKey(keyFile);
  if (!key) return key.error();
  auto nonce = randomBytes(kNonceSize);
  if (!nonce) return nonce.error();

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // The box holds nonce, then ciphertext of the same length as plain, then tag. Example: a 20-byte
  // secret gives a 48-byte box and 64 base64 characters after the prefix.
  std::string box = *nonce;
  box.resize(kNonceSize + plain.size() + kTagSize);
  int len = 0;
  int total = 0;
  // Each call draws a fresh random nonce, so the same plaintext seals to a different value each
  // time.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(*key), bytes(*nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), bytes(box) + kNonceSize, &len, bytes(plain), static_cast<int>(plain.size())) != 1) {
    return Error("encrypt secret: cipher failed");
  }
  total = len;
  // In GCM the final step writes no further bytes, so the tag is placed right after the
  // plain.size() bytes of ciphertext.
  if (EVP_EncryptFinal_ex(ctx.get(), bytes(box) + kNonceSize + total, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, bytes(box) + kNonceSize + plain.size()) != 1) {
    return Error("encrypt secret: cipher failed");
  }
  return std::string(kSecretPrefix) + base64Encode(box);
}

Result<std::string> openSecret(std::string_view stored, const std::string& keyFile) {
  // A value without the prefix is taken as plaintext and returned as stored.
  if (stored.substr(0, kSecretPrefix.size()) != kSecretPrefix) return std::string(stored);
  auto box = base64Decode(stored.substr(kSecretPrefix.size()));
  // The box must hold at least a nonce and a tag; an empty ciphertext is allowed.
  if (!box || box->size() < kNonceSize + kTagSize) return Error("decrypt secret: malformed value");
  // This uses readKey, not loadOrCreateKey: a missing key file is an error here, and no new key is
  // created that could not open the value.
  auto key = readKey(keyFile);
  if (!key) return key.error();

  const std::size_t n = box->size() - kNonceSize - kTagSize;
  std::string plain(n, '\0');
  std::string tag = box->substr(kNonceSize + n);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The first 12 bytes of the box, the nonce, are passed directly as the IV.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(*key), bytes(*box)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), bytes(plain), &len, bytes(*box) + kNonceSize, static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, bytes(tag)) != 1) {
    return Error("decrypt secret: cipher failed");
  }
  int fin = 0;
  // The tag is checked only at the final step. A wrong key or an altered value fails here, and no
  // plaintext is returned.
  if (EVP_DecryptFinal_ex(ctx.get(), bytes(plain) + len, &fin) != 1) {
    return Error("decrypt secret: the value does not authenticate with the key in " + keyFile);
  }
  return plain;
}

}  // namespace drovanel::crypto
