// drovanel-agent: run as root through sudo by the panel. It reads one command as JSON on standard
// input ({"fn":"addUser","args":[...]}), does the work on the mail stack, writes its result to
// standard output and diagnostics to standard error. With "check":true it prints the changes
// it would make as JSON and changes nothing. Exit status: 0 done, 1 failed, 2 the
// command itself was wrong (nothing was changed).

#include <iostream>
#include <iterator>
#include <string>

#include "command.hpp"
#include "functions.hpp"
#include "host.hpp"
#include "layout.hpp"

namespace {
constexpr std::size_t kMaxCommandBytes = 4 * 1024 * 1024;
}

int main() {
  using namespace drovanel::agent;
  std::string input;
  char buf[65536];
  while (std::cin.read(buf, sizeof buf) || std::cin.gcount() > 0) {
    input.append(buf, static_cast<std::size_t>(std::cin.gcount()));
    if (input.size() > kMaxCommandBytes) {
      std::cerr << "drovanel-agent: command is larger than 4 MiB" << std::endl;
      return 2;
    }
  }
  auto parsed = parseCommand(input);
  if (auto* e = std::get_if<UsageError>(&parsed)) {
    std::cerr << "drovanel-agent: " << e->message << std::endl;
    return 2;
  }
  auto prepared = prepare(std::get<Command>(parsed));
  if (auto* e = std::get_if<UsageError>(&prepared)) {
    std::cerr << "drovanel-agent: " << e->message << std::endl;
    return 2;
  }
  const Invocation& inv = std::get<Invocation>(prepared);
  const Layout& layout = hostLayout();
  // Functions that only read (reports, lists, logs) need no lock: every file is replaced
  // atomically, so they never see half a change, and they never wait behind a long setup.
  // A check changes nothing either, but it reads what a running change may be half-way through.
  if (!inv.function->readOnly) {
    if (auto lock = acquireAgentLock(layout.lockFile); !lock) {
      std::cerr << "drovanel-agent: " << lock.error().message() << std::endl;
      return 1;
    }
  }
  auto status = invoke(Context{layout, inv.check}, inv);
  std::cout.flush();
  if (!status) {
    std::cerr << "drovanel-agent: " << inv.function->name << ": " << status.error().message() << std::endl;
    return 1;
  }
  return 0;
}
