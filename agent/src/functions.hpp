#pragma once
// The agent's functions, in one table: name, argument counts, typed argument parser, whether it
// only reads, and the implementation. A command is checked against the table once, at the door;
// an implementation receives its arguments typed.

#include <string_view>
#include <vector>

#include "command.hpp"
#include "layout.hpp"
#include "platform/error.hpp"

namespace drovanel::agent {

struct Context {
  const Layout& layout;
  // Check mode: print the planned changes as JSON and change nothing.
  bool check = false;
};

struct Observed;
// Plans the command on what the host holds now and applies it; in check mode prints the planned
// changes instead. True when the changes were applied (the caller prints its own lines then).
Result<bool> planAndApply(const Context& ctx, std::string_view fn, const Args& args, Observed host);

struct Function {
  std::string_view name;
  std::size_t minArgs;
  std::size_t maxArgs;  // more than minArgs: the last ones are optional
  bool readOnly;  // changes nothing on the host: runs without the agent's lock
  std::variant<Args, UsageError> (*parse)(const std::vector<std::string>& args);
  // Does the work and prints what the function prints; a failure is an error whose text goes to
  // standard error. Progress lines go to standard output as they happen.
  Status (*run)(const Context& ctx, std::string_view fn, const Args& args);
};

const std::vector<Function>& functions();

// A command checked against the table: its function and its typed arguments.
struct Invocation {
  const Function* function = nullptr;
  Args args;
  bool check = false;
};
// The unknown function, the wrong argument count or the first invalid argument is the error.
std::variant<Invocation, UsageError> prepare(const Command& cmd);

Status invoke(const Context& ctx, const Invocation& inv);

}  // namespace drovanel::agent
