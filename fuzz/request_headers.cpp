// Header values a client sends: cookies (the session token), repeated headers, query strings.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "http/request.hpp"

using namespace drovanel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  http::Request req;
  // Between zero and eight headers are added, about half of them named Cookie, so repeated Cookie
  // values reach the cookie lookup.
  const int headers = in.ConsumeIntegralInRange(0, 8);
  for (int i = 0; i < headers; ++i) {
    std::string name = in.ConsumeBool() ? "Cookie" : in.ConsumeRandomLengthString(32);
    req.headers.emplace(std::move(name), in.ConsumeRandomLengthString(512));
  }
  req.rawQuery = in.ConsumeRandomLengthString(512);
  // One fuzzed name is looked up as a cookie, a header and a query parameter. Fixed names are
  // looked up too, including lower-case "cookie" against the stored "Cookie".
  const std::string asked = in.ConsumeRandomLengthString(32);
  (void)req.cookie("session_token");
  (void)req.cookie(asked);
  (void)req.header("cookie");
  (void)req.header(asked);
  (void)req.queryParam(asked);
  (void)req.queryParam("name");
  // Only a crash or a sanitizer report counts as a finding.
  return 0;
}
