// Front-end files: Range, If-Range and conditional headers against one file. An answer is never
// larger than the file by more than the framing of a few parts.

#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "http/static_files.hpp"

using namespace drovanel;

namespace {

constexpr std::size_t kFileSize = 1000;

std::string makeFile() {
  char dir[] = "/tmp/drovanel-fuzz-XXXXXX";
  if (::mkdtemp(dir) == nullptr) std::abort();
  const std::string path = std::string(dir) + "/app.js";
  std::ofstream(path) << std::string(kFileSize, 'a');
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string file = makeFile();
  FuzzedDataProvider in(data, size);
  http::Request req;
  req.method = in.ConsumeBool() ? "GET" : "HEAD";
  req.path = "/app.js";
  req.target = req.path;
  const char* const names[] = {"Range", "If-Range", "If-Modified-Since", "If-None-Match", "If-Match",
                               "If-Unmodified-Since", "Accept-Encoding"};
  while (in.remaining_bytes() > 0) {
    const char* name = names[in.ConsumeIntegralInRange<std::size_t>(0, std::size(names) - 1)];
    req.headers.emplace(name, in.ConsumeRandomLengthString(4096));
  }
  http::Response res;
  http::serveFile(req, res, file);
  // Anything far beyond the file is the same bytes sent again and again.
  if (res.body.size() > kFileSize + 16 * 1024) __builtin_trap();
  return 0;
}
