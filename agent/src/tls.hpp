#pragma once
// Keys and certificates through OpenSSL: DKIM keys, the self-signed certificate the mail
// services use until a real one exists, and what the reports show about a certificate.

#include <ctime>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace drovanel::agent {

struct KeyPair {
  std::string privatePem;  // PKCS#8 PEM
  std::string publicDerBase64;  // SubjectPublicKeyInfo, DER, base64: DKIM's p= value
};

// A new RSA key of the given size.
Result<KeyPair> generateRsaKey(int bits);
// The public half of a PEM private key, as DKIM's p= value.
Result<std::string> dkimPublicKeyFromPem(const std::string& privatePem);

struct CertificateAndKey {
  std::string certPem;
  std::string keyPem;
};
// A self-signed certificate for hostName (RSA 2048, SHA-256, valid for days).
Result<CertificateAndKey> makeSelfSigned(const std::string& hostName, int days);

struct CertificateInfo {
  std::string subject;            // the subject's common name
  std::vector<std::string> names; // DNS names of the subject alternative names (or the CN)
  std::string issuer;             // the issuer's common name (or whole name)
  std::time_t notBefore = 0;
  std::time_t notAfter = 0;
  bool selfSigned = false;
};
// The first certificate of a PEM file.
Result<CertificateInfo> readCertificate(const std::string& pem);

// Whole days from now until t (negative once past).
long daysUntil(std::time_t t, std::time_t now);
// "2026-12-15T06:57:00Z"
std::string rfc3339(std::time_t t);

}  // namespace drovanel::agent
