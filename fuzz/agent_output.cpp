// What comes back from agent jobs: the exit-code file a background job leaves, and the command
// text sent to the agent for any arguments (always one valid JSON object).

#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/agent.hpp"

using namespace drovanel;

namespace {

std::string jobFile() {
  char dir[] = "/tmp/drovanel-fuzz-XXXXXX";
  if (::mkdtemp(dir) == nullptr) std::abort();
  return std::string(dir) + "/job.out";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string out = jobFile();
  FuzzedDataProvider in(data, size);
  {
    std::ofstream(out + ".exit", std::ios::binary) << in.ConsumeRandomLengthString(64);
  }
  (void)agent::ReadExitCode(out);

  agent::Command cmd;
  cmd.Fn = in.ConsumeRandomLengthString(32);
  cmd.Local = in.ConsumeBool();
  while (in.remaining_bytes() > 0) cmd.Args.push_back(in.ConsumeRandomLengthString(256));
  const std::string text = agent::Encode(cmd);
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object() || parsed["args"].size() != cmd.Args.size()) __builtin_trap();
  if (text.find_first_of("<>&") != std::string::npos) __builtin_trap();
  return 0;
}
