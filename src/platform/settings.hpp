#pragma once
// The panel's settings as a value. They are read once at start-up (the process environment, then
// ".env", then the configuration file; the first to name a key wins) into an immutable snapshot.
// The wizard's saves publish a new snapshot; nothing ever writes the process environment after
// start-up, so the libraries that read it (libcurl, c-ares, OpenSSL, Connector/C) never race a
// writer. Child processes get an environment built from a snapshot.

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace drovanel::env {

// One immutable set of settings. An empty value counts as unset for get(); it is still a value
// (it hides the same key of a later file, and it reaches child processes).
class Settings {
 public:
  using Map = std::map<std::string, std::string, std::less<>>;

  Settings() = default;
  explicit Settings(Map values) : values_(std::move(values)) {}
  Settings(std::initializer_list<Map::value_type> values) : values_(values) {}

  // The value of key, or def when it is unset or empty.
  std::string get(std::string_view key, std::string_view def = {}) const;
  // The raw value, or nothing when unset (an empty value is returned as empty).
  std::optional<std::string> lookup(std::string_view key) const;
  // The value is "true" in any letter case.
  bool isTrue(std::string_view key) const;

  // Copies with one key set or removed.
  Settings with(std::string_view key, std::string_view value) const;
  Settings without(std::string_view key) const;
  // A copy in which every key of more that is unset here takes its value from more.
  Settings withDefaults(const Map& more) const;

  // "NAME=value" for every setting: the whole environment of a child process.
  std::vector<std::string> environment() const;
  const Map& values() const { return values_; }

  // Settings the panel reads in more than one place, with their defaults.
  std::string agentPath() const { return get("AGENT_PATH", "./agent"); }
  std::string port() const { return get("PORT", "8080"); }
  bool insecureAllowed() const { return isTrue("ALLOW_INSECURE"); }
  bool registrationAllowed() const { return isTrue("ALLOW_REGISTRATION"); }
  // (SSL_CERT_FILE, SSL_KEY_FILE) as set.
  std::pair<std::string, std::string> sslCertFiles() const { return {get("SSL_CERT_FILE"), get("SSL_KEY_FILE")}; }
  // CA certificates for outgoing HTTPS; empty means the system's trust store.
  std::string caBundleFile() const { return get("CA_BUNDLE_FILE"); }

 private:
  Map values_;
};

using SettingsPtr = std::shared_ptr<const Settings>;

// The settings of one running panel. Readers take the current snapshot and keep it for as long
// as one request or one job needs it; a writer publishes a whole new snapshot. Safe to call from
// any thread: a reader holds the lock only to copy one pointer.
class SettingsStore {
 public:
  explicit SettingsStore(Settings initial = {}) : current_(std::make_shared<const Settings>(std::move(initial))) {}

  SettingsPtr current() const;
  // Replaces the snapshot with change(current), as one step with respect to other updates.
  void update(const std::function<Settings(const Settings&)>& change);
  void set(std::string_view key, std::string_view value);
  void unset(std::string_view key);

 private:
  mutable std::mutex readMu_;   // guards current_ (held only to copy or swap the pointer)
  std::mutex writeMu_;          // orders whole updates
  SettingsPtr current_;
};

// ---- start-up loading: the only code that reads the process environment -----------------------

// Every variable of this process's environment now.
Settings::Map processEnvironment();

// The settings of start-up: base (the process environment), then each file in order, each
// adding only keys not named yet. A file that is missing, unreadable or has a malformed line
// contributes nothing; onFailed, when given, hears of each one that exists but could not be
// used, with the reason.
using FileFailed = std::function<void(const std::string& file, const std::string& reason)>;
Settings loadSettings(Settings::Map base, const std::vector<std::string>& files, const FileFailed& onFailed = {});

}  // namespace drovanel::env
