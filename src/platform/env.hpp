#pragma once
// Settings live in the process environment; an empty value counts as unset.

#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace drovanel::env {

// The value of key, or def when the variable is unset or empty.
std::string getEnv(std::string_view key, std::string_view def = {});
// The raw value, or nothing when unset (an empty value is returned as empty).
std::optional<std::string> lookup(std::string_view key);
void setEnv(std::string_view key, std::string_view value);
void unsetEnv(std::string_view key);

// The environment is the settings store and handlers change it while others read it; the C
// library's setenv may move the variable array under a reader. Every access here goes through
// one read/write lock; code that hands `environ` to a child holds this while it does.
std::shared_lock<std::shared_mutex> lockForReading();

// Loads a KEY=VALUE environment file. Keys already present in the environment are kept.
// A file that is missing, unreadable or has any malformed line sets nothing.
Status loadEnvFile(const std::string& path);

// Where $NAME finds a value that no earlier pair of the same file gives.
using LookupFn = std::function<std::optional<std::string>(std::string_view)>;

// The KEY=VALUE pairs of an environment file's text ($NAME expanded from earlier pairs, then
// from outside), or the first malformed statement's error.
Result<std::map<std::string, std::string>> parseEnvFile(std::string text, const LookupFn& outside = {});

// The pairs of the file at path: an error when it is missing, unreadable or malformed.
Result<std::map<std::string, std::string>> readEnvFile(const std::string& path, const LookupFn& outside = {});

}  // namespace drovanel::env
