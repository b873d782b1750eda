// The KEY=VALUE settings files (".env" and the configuration file).

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/env.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = drovanel::env::parseEnvFile(std::string(reinterpret_cast<const char*>(data), size));
  if (parsed) {
    for (const auto& [key, value] : *parsed) {
      if (key.empty()) __builtin_trap();
    }
  }
  return 0;
}
