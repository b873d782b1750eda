/*
 * Checks the crypto helpers: random bytes, hex and SHA-256 digests, strict Base64, bcrypt with its
 * input limits, and sealing of stored secrets under a key file created on first need. Each
 * SecretBox test has its own temporary directory, so it starts without a key file.
 */
#include "platform/crypto.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <thread>

#include "fixtures/tempdir.hpp"

namespace drovanel::crypto {
namespace {

TEST(Crypto, RandomHexAndDigest) {
  auto a = randomBytes(32);
  auto b = randomBytes(32);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  // Each byte becomes two lowercase hex digits, high nibble first: 0x0f gives 0f and 0xf0 gives
  // f0, and the leading zero byte is kept.
  EXPECT_EQ(hex(std::string("\x00\x0f\xf0\xff", 4)), "000ff0ff");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Crypto, Base64) {
  struct Case {
    std::string plain, encoded;
  };
  // Encoding pads to a multiple of four characters: one input byte gives two characters and ==,
  // two give three and =, three give four with no padding; the last case holds a NUL byte to show
  // binary input round-trips.
  for (const Case& c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                        Case{std::string("\xff\xfe\x00", 3), "//4A"}}) {
    EXPECT_EQ(base64Encode(c.plain), c.encoded);
    auto d = base64Decode(c.encoded);
    ASSERT_TRUE(d.ok()) << c.encoded;
    EXPECT_EQ(*d, c.plain);
  }
  // Decoding is strict: missing or short padding, a trailing newline, padding inside the data, the
  // URL-safe minus sign and any data after padding are all refused.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v\n", "Zm=v", "Zm-v", "Zg==Zg=="}) {
    EXPECT_FALSE(base64Decode(bad).ok()) << bad;
  }
}

TEST(Crypto, BcryptHashesAndCompares) {
  auto h = bcryptHash("correct horse");
  ASSERT_TRUE(h.ok()) << h.error().message();
  EXPECT_EQ(h->size(), 60u);
  EXPECT_EQ(h->substr(0, 7), "$2a$10$");
  EXPECT_NE(*bcryptHash("correct horse"), *h);  // salted

  EXPECT_TRUE(*bcryptCompare(*h, "correct horse"));
  EXPECT_FALSE(*bcryptCompare(*h, "correct horsf"));
  EXPECT_FALSE(*bcryptCompare(*h, ""));
}

TEST(Crypto, BcryptRefusesWhatItCannotHashFaithfully) {
  const std::string max(72, 'p');
  ASSERT_TRUE(bcryptHash(max, 4).ok());
  // A 73-byte password is refused rather than shortened, and so is a password with an embedded NUL
  // byte.
  EXPECT_FALSE(bcryptHash(max + "q", 4).ok());  // would otherwise match the 72-byte prefix
  EXPECT_FALSE(bcryptHash(std::string("a\0b", 3), 4).ok());

  auto h = bcryptHash("x", 4);
  ASSERT_TRUE(h.ok());
  // Comparing against an over-long password is an error, not a false result, and so is comparing
  // against any stored value that is not a well-formed bcrypt hash.
  EXPECT_FALSE(bcryptCompare(*h, max + "q").ok());
  for (const char* bad : {"", "plain-text", "$2a$10$short", "$1$abcdefgh$abcdefghijklmnopqrstuv"}) {
    EXPECT_FALSE(bcryptCompare(bad, "x").ok()) << bad;
  }
}

class SecretBoxTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  // Built from dir_, which is declared first and so is already constructed; the key sits in
  // subdirectories that the fresh temporary directory does not yet have.
  std::string key_ = dir_.path() + "/etc/drovanel-email/secret.key";
};

TEST_F(SecretBoxTest, SealsWithAKeyCreatedOnFirstNeed) {
  auto sealed = sealSecret("cf-token-123", key_);
  ASSERT_TRUE(sealed.ok()) << sealed.error().message();
  EXPECT_EQ(sealed->rfind("enc:v1:", 0), 0u);
  EXPECT_EQ(sealed->find("cf-token-123"), std::string::npos);
  EXPECT_NE(*sealSecret("cf-token-123", key_), *sealed);  // fresh nonce each time

  struct stat st {};
  ASSERT_EQ(::stat(key_.c_str(), &st), 0);
  // The key file is readable and writable by its owner only and holds exactly 32 bytes.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);

  auto opened = openSecret(*sealed, key_);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(*opened, "cf-token-123");
}

TEST_F(SecretBoxTest, PlainValuesAndTheEmptySecretReadAsTheyStand) {
  EXPECT_EQ(*openSecret("legacy-plain-token", key_), "legacy-plain-token");
  EXPECT_EQ(*sealSecret("", key_), "");
  EXPECT_EQ(*openSecret("", key_), "");
  EXPECT_FALSE(testing::fileExists(key_));  // nothing needed a key yet
}

TEST_F(SecretBoxTest, NeverReturnsAWrongSecret) {
  auto sealed = sealSecret("relay-password", key_);
  ASSERT_TRUE(sealed.ok());

  // A flipped bit in the stored value.
  std::string tampered = *sealed;
  // Replaces the fifth-last character with A, or with B when it already is A, so the value always
  // changes.
  tampered[tampered.size() - 5] = tampered[tampered.size() - 5] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(openSecret(tampered, key_).ok());
  EXPECT_FALSE(openSecret("enc:v1:not base64!", key_).ok());
  EXPECT_FALSE(openSecret("enc:v1:AAAA", key_).ok());

  // Another key.
  const std::string other = dir_.path() + "/other.key";
  ASSERT_TRUE(sealSecret("x", other).ok());
  EXPECT_FALSE(openSecret(*sealed, other).ok());

  // A key file that is there but cannot be read: an error, and no new key replaces it.
  std::filesystem::remove(key_);
  // A directory at the key path stands for a key file that exists but cannot be read as one.
  std::filesystem::create_directory(key_);
  EXPECT_FALSE(openSecret(*sealed, key_).ok());
  EXPECT_FALSE(sealSecret("y", key_).ok());
  std::filesystem::remove(key_);
  dir_.write("etc/drovanel-email/secret.key", "short", 0600);
  EXPECT_FALSE(sealSecret("y", key_).ok());

  // A missing key cannot open a sealed value either.
  std::filesystem::remove(key_);
  EXPECT_FALSE(openSecret(*sealed, key_).ok());
}

TEST_F(SecretBoxTest, ConcurrentFirstUsesAgreeOnOneKey) {
  std::vector<std::string> sealed(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Eight threads seal at once with no key present yet; every result must open with the single
    // key file left afterwards.
    threads.emplace_back([&, i] { sealed[static_cast<std::size_t>(i)] = sealSecret("s", key_).value(); });
  }
  for (auto& t : threads) t.join();
  for (const auto& s : sealed) EXPECT_EQ(*openSecret(s, key_), "s");
}

}  // namespace
}  // namespace drovanel::crypto
