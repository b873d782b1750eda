// Answers of the Cloudflare API, through every operation of the client, from a peer that says
// anything at all.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <nlohmann/json.hpp>

#include "cloudflare/client.hpp"
#include "platform/http_client.hpp"

using namespace drovanel;

namespace {

class CannedAnswer final : public platform::HttpClient {
 public:
  std::string body;
  Result<platform::HttpResponse> send(const platform::HttpRequest&) override {
    platform::HttpResponse r;
    r.status = 200;
    r.body = body;
    return r;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto http = std::make_shared<CannedAnswer>();
  static const cloudflare::Client client(http, "https://api.invalid/client/v4");
  http->body.assign(reinterpret_cast<const char*>(data), size);
  (void)client.GetZones("token", "example.com");
  auto records = client.GetDNSRecords("token", "zone");
  if (records && *records) {
    // A record read from an answer is written back and read again unchanged.
    for (const auto& r : **records) {
      auto again = cloudflare::recordFromJson(cloudflare::toJson(r));
      if (!again || again->type != r.type || again->name != r.name || again->content != r.content ||
          again->proxied != r.proxied || again->priority != r.priority) {
        __builtin_trap();
      }
    }
  }
  cloudflare::DNSRecord rec;
  rec.type = "MX";
  (void)client.CreateDNSRecord("token", "zone", rec);
  (void)client.VerifyToken("token");
  return 0;
}
