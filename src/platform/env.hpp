#pragma once
// The KEY=VALUE environment-file format of ".env" and the configuration file.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace drovanel::env {

// Where $NAME finds a value that no earlier pair of the same file gives.
using LookupFn = std::function<std::optional<std::string>(std::string_view)>;

// The KEY=VALUE pairs of an environment file's text ($NAME expanded from earlier pairs, then
// from outside), or the first malformed statement's error.
Result<std::map<std::string, std::string>> parseEnvFile(std::string text, const LookupFn& outside = {});

// The pairs of the file at path: an error when it is missing, unreadable or malformed.
Result<std::map<std::string, std::string>> readEnvFile(const std::string& path, const LookupFn& outside = {});

}  // namespace drovanel::env
