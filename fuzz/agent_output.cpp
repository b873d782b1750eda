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

#include "agent_client/agent.hpp"
#include "contract/contract.hpp"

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
  (void)agent_client::ReadExitCode(out);

  contract::Command cmd;
  cmd.fn = in.ConsumeRandomLengthString(32);
  cmd.local = in.ConsumeBool();
  cmd.check = in.ConsumeBool();
  while (in.remaining_bytes() > 0) cmd.args.push_back(in.ConsumeRandomLengthString(256));
  const std::string text = contract::encode(cmd);
  // What the panel writes, the agent reads back with the same number of arguments and flags.
  auto parsed = contract::parseCommand(text);
  if (!parsed || parsed->args.size() != cmd.args.size() || parsed->local != cmd.local || parsed->check != cmd.check) {
    __builtin_trap();
  }
  if (text.find_first_of("<>&") != std::string::npos) __builtin_trap();
  return 0;
}
