// Request bodies: decoding into every kind of field, then writing the result back out.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <nlohmann/json.hpp>

#include "http/json.hpp"

using namespace drovanel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  std::string s;
  bool b = false;
  int i = 0;
  std::int64_t i64 = 0;
  std::uint64_t u64 = 0;
  std::vector<std::string> list;
  Json any;
  auto st = http::decodeJSON(body, {{"email", &s}, {"flag", &b}, {"ttl", &i}, {"priority", &i64},
                                    {"id", &u64}, {"args", &list}, {"record", &any}});
  if (st) {
    // What was read can always be written: strings with invalid UTF-8 included.
    Json out{{"email", s}, {"flag", b}, {"ttl", i}, {"priority", i64}, {"id", u64}, {"args", list}, {"record", any}};
    const std::string text = http::encodeJSON(out);
    if (!nlohmann::json::accept(text)) __builtin_trap();
  }
  return 0;
}
