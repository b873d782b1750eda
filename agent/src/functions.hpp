#pragma once
// The agent's functions. Each one takes a command already checked by validateCommand, does its
// work and returns what it prints; a failure is an error whose text goes to standard error.

#include "command.hpp"
#include "platform/error.hpp"

namespace drovanel::agent {

// Runs the command's function. Progress lines go to standard output as they happen.
Status runFunction(const Command& cmd);

}  // namespace drovanel::agent
