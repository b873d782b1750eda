/*
 * Settings is an immutable map that each change copies, and SettingsStore publishes whole
 * snapshots of it. loadSettings builds the first snapshot from the environment, then the files in
 * order. Every source adds keys with emplace, so the earliest source to name a key wins.
 */
#include "platform/settings.hpp"


#include "platform/env.hpp"
#include "platform/text.hpp"

extern char** environ;

namespace drovanel::env {

std::string Settings::get(std::string_view key, std::string_view def) const {
  auto it = values_.find(key);
  // An empty stored value falls back to def just like a missing key; lookup is the way to tell
  // them apart.
  if (it == values_.end() || it->second.empty()) return std::string(def);
  return it->second;
}

std::optional<std::string> Settings::lookup(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

bool Settings::isTrue(std::string_view key) const {
  return isTrueText(get(key));
}

Settings Settings::with(std::string_view key, std::string_view value) const {
  Map next = values_;
  // insert_or_assign replaces an existing value, whereas withDefaults uses emplace and keeps it.
  next.insert_or_assign(std::string(key), std::string(value));
  return Settings(std::move(next));
}

Settings Settings::without(std::string_view key) const {
  Map next = values_;
  if (auto it = next.find(key); it != next.end()) next.erase(it);
  return Settings(std::move(next));
}

Settings Settings::withDefaults(const Map& more) const {
  Map next = values_;
  for (const auto& [k, v] : more) next.emplace(k, v);
  return Settings(std::move(next));
}

std::vector<std::string> Settings::environment() const {
  std::vector<std::string> out;
  out.reserve(values_.size());
  for (const auto& [k, v] : values_) out.push_back(k + "=" + v);
  return out;
}

SettingsPtr SettingsStore::current() const {
  std::lock_guard lock(readMu_);
  return current_;
}

void SettingsStore::update(const std::function<Settings(const Settings&)>& change) {
  std::lock_guard writing(writeMu_);
  // Holding writeMu_ across reading and replacing the snapshot stops two concurrent set calls from
  // both starting from the same snapshot and losing one change. readMu_ is taken only for the
  // swap, so readers never wait while change runs.
  auto next = std::make_shared<const Settings>(change(*current()));
  std::lock_guard lock(readMu_);
  current_ = std::move(next);
}

void SettingsStore::set(std::string_view key, std::string_view value) {
  update([&](const Settings& s) { return s.with(key, value); });
}

void SettingsStore::unset(std::string_view key) {
  update([&](const Settings& s) { return s.without(key); });
}

Settings::Map processEnvironment() {
  Settings::Map out;
  for (char** p = environ; p != nullptr && *p != nullptr; ++p) {
    const std::string_view entry(*p);
    const auto eq = entry.find('=');
    // Entries without "=" or with an empty name are skipped.
    if (eq == std::string_view::npos || eq == 0) continue;
    out.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

Settings loadSettings(Settings::Map base, const std::vector<std::string>& files, const FileFailed& onFailed) {
  for (const auto& file : files) {
    // $NAME in a file sees what is already known: the environment and the earlier files.
    auto parsed = readEnvFile(file, [&base](std::string_view k) -> std::optional<std::string> {
      auto it = base.find(k);
      if (it == base.end()) return std::nullopt;
      return it->second;
    });
    if (!parsed) {
      // A missing file is skipped silently; any other failure is reported, and that file adds
      // nothing.
      if (onFailed && !parsed.error().is(ErrorKind::NotFound)) onFailed(file, parsed.error().message());
      continue;
    }
    // Because emplace keeps the earlier value, PORT=9000 in the environment beats PORT=8080 in a
    // file.
    for (auto& [k, v] : *parsed) base.emplace(k, std::move(v));
  }
  return Settings(std::move(base));
}

}  // namespace drovanel::env
