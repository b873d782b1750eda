/*
 * Wraps OpenSSL to make RSA keys, derive the base64 DER public key from a PEM private key, build a
 * self-signed certificate and read fields from a PEM certificate, and adds two time helpers.
 * OpenSSL objects are held in unique_ptr aliases whose Deleter calls the matching free function,
 * so every early error return releases them. Each OpenSSL failure becomes an Error through
 * sslError, which takes the earliest queued OpenSSL error and clears the queue. privatePem and
 * publicDerBase64 are shared by key generation, DKIM key reading and certificate creation.
 */
#include "tls.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include <fmt/format.h>

#include "platform/crypto.hpp"

namespace drovanel::agent {

namespace {

// The free function is a template argument, so the unique_ptr carries no extra state besides the
// pointer.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;

Error sslError(std::string_view what) {
  // ERR_get_error returns the earliest queued error. When none is queued (0), the message stays
  // "unknown error".
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  // Clearing the queue stops leftover errors from being blamed on a later, unrelated failure.
  ERR_clear_error();
  return Error(fmt::format("{}: {}", what, buf));
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  // Memory BIO contents are not NUL-terminated, so the string is built from the returned length.
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

Result<std::string> publicDerBase64(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the output buffer itself, and that buffer is freed once it
  // has been base64-encoded.
  int n = i2d_PUBKEY(key, &der);
  if (n <= 0) return sslError("encode public key");
  std::string out = crypto::base64Encode(std::string_view(reinterpret_cast<char*>(der), static_cast<std::size_t>(n)));
  OPENSSL_free(der);
  return out;
}

Result<std::string> privatePem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // No cipher or password is given, so the key is written unencrypted.
  if (!PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)) return sslError("write key");
  return bioText(bio.get());
}

std::string nameEntry(X509_NAME* name, int nid) {
  // The search starts at -1, so it finds the first entry with this nid; a missing entry gives an
  // empty string.
  int idx = X509_NAME_get_index_by_NID(name, nid, -1);
  if (idx < 0) return {};
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, s);
  // A value that cannot be converted to UTF-8 is treated like a missing entry.
  if (n < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

std::time_t asnTime(const ASN1_TIME* t) {
  std::tm tm{};
  // The broken-down time is UTC, so timegm rather than mktime converts it back. A failed
  // conversion yields 0.
  if (ASN1_TIME_to_tm(t, &tm) != 1) return 0;
  return timegm(&tm);
}

}  // namespace

Result<KeyPair> generateRsaKey(int bits) {
  Pkey key(EVP_RSA_gen(static_cast<unsigned>(bits)));
  if (!key) return sslError("generate RSA key");
  auto pem = privatePem(key.get());
  if (!pem) return pem.error();
  auto pub = publicDerBase64(key.get());
  if (!pub) return pub.error();
  return KeyPair{*pem, *pub};
}

Result<std::string> dkimPublicKeyFromPem(const std::string& pem) {
  // The memory BIO reads pem's buffer in place, and only the first private key in it is read.
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return sslError("read DKIM key");
  return publicDerBase64(key.get());
}

Result<CertificateAndKey> makeSelfSigned(const std::string& hostName, int days) {
  Pkey key(EVP_RSA_gen(2048));
  if (!key) return sslError("generate RSA key");
  X509Ptr cert(X509_new());
  // Version numbers are zero-based, so 2 means X.509 v3, the version that allows the subject
  // alternative name extension added below.
  X509_set_version(cert.get(), 2);
  auto serial = crypto::randomBytes(16);
  if (!serial) return serial.error();
  // The 16 random bytes are read as a big-endian integer. Clearing bit 127 keeps the value within
  // 127 bits, so its DER encoding needs no leading zero octet.
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(serial->data()), 16, nullptr);
  BN_clear_bit(bn, 127);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  // The validity window starts now and ends days*86400 seconds later, e.g. 365 days is 31,536,000
  // seconds. The cast to long keeps the product from overflowing int.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(days) * 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(hostName.c_str()), -1, -1, 0);
  // Using the subject name as the issuer is what makes the certificate self-signed.
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is both issuer and subject in the extension context, and there is no config
  // database, so extensions are built from the string alone.
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  std::string san = "DNS:" + hostName;
  // The extension value takes the form "DNS:<hostName>", e.g. "DNS:mail.example.com".
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
  if (ext == nullptr) return sslError("subject alternative name");
  X509_add_ext(cert.get(), ext, -1);
  // X509_add_ext stores a copy of the extension, so the local one is freed here.
  X509_EXTENSION_free(ext);
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return sslError("sign certificate");
  Bio bio(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_X509(bio.get(), cert.get())) return sslError("write certificate");
  auto keyPem = privatePem(key.get());
  if (!keyPem) return keyPem.error();
  return CertificateAndKey{bioText(bio.get()), *keyPem};
}

Result<CertificateInfo> readCertificate(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return sslError("read certificate");
  CertificateInfo info;
  info.subject = nameEntry(X509_get_subject_name(cert.get()), NID_commonName);
  info.issuer = nameEntry(X509_get_issuer_name(cert.get()), NID_commonName);
  // When the issuer has no common name, the issuer's organization name is used instead; both can
  // be empty.
  if (info.issuer.empty()) info.issuer = nameEntry(X509_get_issuer_name(cert.get()), NID_organizationName);
  info.notBefore = asnTime(X509_get0_notBefore(cert.get()));
  info.notAfter = asnTime(X509_get0_notAfter(cert.get()));
  // selfSigned only compares the subject and issuer names; the signature is not checked.
  info.selfSigned = X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())) == 0;
  // X509_get_ext_d2i returns null when the certificate has no subject alternative name extension.
  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
  if (sans != nullptr) {
    for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
      const GENERAL_NAME* gn = sk_GENERAL_NAME_value(sans, i);
      // Only DNS entries are kept; IP addresses and other name types are skipped.
      if (gn->type != GEN_DNS) continue;
      const ASN1_STRING* s = gn->d.dNSName;
      info.names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<std::size_t>(ASN1_STRING_length(s)));
    }
    GENERAL_NAMES_free(sans);
  }
  // Without any DNS names, the common name becomes the only name, if there is one.
  if (info.names.empty() && !info.subject.empty()) info.names.push_back(info.subject);
  return info;
}

long daysUntil(std::time_t t, std::time_t now) {
  double seconds = std::difftime(t, now);
  long days = static_cast<long>(seconds / 86400);
  // The division truncates toward zero, so negative values are stepped down to a floor. A -1 s
  // difference gives -1 day rather than 0, an exact -86400 s stays -1, and 172800 s gives 2.
  if (seconds < 0 && static_cast<double>(days) * 86400 != seconds) --days;
  return days;
}

std::string rfc3339(std::time_t t) {
  std::tm tm{};
  // The time is broken down in UTC. The 20-character result plus its terminator fits in the
  // 32-byte buffer.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace drovanel::agent
