#pragma once
// The shared outgoing HTTP(S) client over libcurl. Blocking: call from handler threads only.
// Its trust store is the request's caFile (the CA_BUNDLE_FILE setting) when set, else the
// system's; SSL_CERT_FILE (the panel's own certificate) is never read as a CA file.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace drovanel::platform {

inline constexpr std::chrono::seconds kStallTime{30};
inline constexpr long kLowSpeedBytes = 1;
inline constexpr std::chrono::milliseconds kConnectTimeout{15'000};

struct HttpRequest {
  std::string method = "GET";
  std::string url{};
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  std::chrono::milliseconds timeout{0};  // whole transfer; 0 = none
  // A transfer that moves fewer than kLowSpeedBytes per second for this long is abandoned: a
  // peer that stops sending (or reading) can never hold the calling thread for good.
  std::chrono::seconds stallTime{kStallTime};
  std::chrono::milliseconds connectTimeout{kConnectTimeout};  // TCP and TLS set-up
  long maxRedirects = 10;                // redirects followed; 0 = none
  bool httpsOnly = false;                // refuse plain http, also on redirects
  std::string caFile{};                  // CA certificates to trust; empty: the system's store
  // When set, the answer's body is handed to it piece by piece, each with the status of the
  // answer it belongs to, instead of being kept in HttpResponse::body. Returning false aborts
  // the transfer with an error.
  std::function<bool(long status, std::string_view chunk)> bodySink{};
};

struct HttpResponse {
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // An error for transport failures only (no answer, TLS failure, time-out); any HTTP status
  // is a response.
  virtual Result<HttpResponse> send(const HttpRequest& req) = 0;
};

// The libcurl client, shared by the whole process.
std::shared_ptr<HttpClient> defaultHttpClient();

}  // namespace drovanel::platform
