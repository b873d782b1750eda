/*
 * Installs the agent executable only after its Ed25519 signature checks out. fetchLocked loads the
 * PEM public key first, then streams the HTTPS body into a hidden temporary file beside the agent
 * path, syncs it and sets mode 0755. It then fetches url + ".sig", rereads the whole file,
 * verifies it, and renames it over the agent path. The public entry points take the wizard's
 * agentFetch mutex before calling fetchLocked, and on any failure the temporary file's destructor
 * removes the partial download.
 */
#include "setup/agent_install.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "platform/http_client.hpp"
#include "platform/log.hpp"

namespace drovanel::setup {

namespace {

namespace fs = std::filesystem;

constexpr long kMaxRedirects = 10;
constexpr size_t kEd25519SignatureSize = 64;
constexpr size_t kMaxSignatureBody = 4096;

// Fetches in this process run one at a time, so two can never race for the agent path.

std::string errnoText(int err) { return std::system_category().message(err); }

// ENOENT is reported as NotFound and every other errno as Other, with the errno kept in the error.
Error osError(std::string_view what, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", what, path, errnoText(err)),
               err == ENOENT ? ErrorKind::NotFound : ErrorKind::Other, err);
}

using PKeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Takes the oldest queued OpenSSL error and clears the rest of the queue, so later messages do not
// pick up stale entries.
std::string opensslError() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

Result<PKeyPtr> loadSigningKey(const std::string& file) {
  FILE* f = std::fopen(file.c_str(), "r");
  if (f == nullptr) return osError("open signing key", file, errno);
  EVP_PKEY* key = PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (key == nullptr) return Error(fmt::format("read signing key {}: {}", file, opensslError()));
  PKeyPtr owned(key, EVP_PKEY_free);
  // The key is owned before the type test, so a key of another type read from the file is freed on
  // this early return.
  if (EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
    return Error(fmt::format("signing key {} is not an Ed25519 public key", file));
  }
  return owned;
}

// The 64 signature bytes, sent raw or in base64 (white space around or inside ignored).
Result<std::string> parseSignature(const std::string& body) {
  if (body.size() == kEd25519SignatureSize) return body;
  std::string text;
  for (char c : body) {
    if (!std::isspace(static_cast<unsigned char>(c))) text += c;
  }
  // EVP_DecodeBlock works on whole 4-character groups, so other lengths are refused here.
  if (text.empty() || text.size() % 4 != 0) return Error("signature is neither 64 bytes nor base64");
  std::string raw(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return Error("signature is neither 64 bytes nor base64");
  // EVP_DecodeBlock counts padding as zero bytes: 88 base64 characters ending in "==" decode to 66
  // bytes, of which 64 are the signature.
  size_t len = static_cast<size_t>(n);
  if (text.ends_with("==")) {
    len -= 2;
  } else if (text.ends_with("=")) {
    len -= 1;
  }
  raw.resize(len);
  if (raw.size() != kEd25519SignatureSize) {
    return Error(fmt::format("signature is {} bytes, want {}", raw.size(), kEd25519SignatureSize));
  }
  return raw;
}

Result<std::string> fetchSignature(platform::HttpClient& client, const std::string& url, const std::string& caFile) {
  std::string body;
  bool tooLarge = false;
  platform::HttpRequest req;
  req.url = url;
  req.httpsOnly = true;
  req.caFile = caFile;
  req.maxRedirects = kMaxRedirects;
  // Bodies of non-200 answers are read but not kept. A 200 body over 4096 bytes aborts the
  // transfer, and the flag is tested before the send result because the aborted send reports its
  // own error.
  req.bodySink = [&](long status, std::string_view chunk) {
    if (status != 200) return true;
    if (body.size() + chunk.size() > kMaxSignatureBody) {
      tooLarge = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  auto r = client.send(req);
  if (tooLarge) return Error("signature is neither 64 bytes nor base64");
  if (!r) return Error::wrap("fetch signature", r.error());
  if (r->status != 200) return Error(fmt::format("fetch signature: HTTP {}", r->status));
  return parseSignature(body);
}

Result<std::string> readWhole(int fd) {
  std::string data;
  char buf[65536];
  // The descriptor has just been written, so its offset is at the end; rewinding lets the whole
  // file be read from its start.
  if (::lseek(fd, 0, SEEK_SET) < 0) return Error("seek: " + errnoText(errno));
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return data;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error("read: " + errnoText(errno));
    }
    data.append(buf, static_cast<size_t>(n));
  }
}

Status verify(EVP_PKEY* key, const std::string& signature, const std::string& data) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // No digest is named because Ed25519 signs the message itself, so EVP_DigestVerify gets the
  // whole file in one call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1) {
    return Error("verify: " + opensslError());
  }
  const int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                  signature.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size());
  // A mismatch leaves entries on the OpenSSL error queue; clearing them keeps them out of later
  // opensslError messages.
  ERR_clear_error();
  if (ok != 1) return Error("signature does not match the agent");
  return {};
}

// The download in progress: a hidden file beside the agent path, removed unless it was moved
// into place.
class TempAgentFile {
 public:
  explicit TempAgentFile(std::string target) : target_(std::move(target)) {}
  ~TempAgentFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!name_.empty()) ::unlink(name_.c_str());
  }

  bool isOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  Status open() {
    const fs::path t(target_);
    std::string name = t.filename().string();
    name.insert(name.begin(), '.');  // by character: GCC 12 misreads "." + name as overlapping copies
    // mkostemp replaces the X's and creates the file exclusively: target /opt/agent gives
    // /opt/.agent.download-XXXXXX, in the same directory so the later rename stays within one file
    // system.
    name += ".download-XXXXXX";
    std::string tmpl = (t.parent_path() / name).string();
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return osError("open", target_, errno);
    fd_ = fd;
    name_ = tmpl;
    return {};
  }

  Status write(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return osError("write", target_, errno);
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  Status sync() {
    // The data reaches the disk before the rename, so a crash cannot leave the agent path naming a
    // file with missing content.
    if (::fsync(fd_) != 0) return osError("write", target_, errno);
    return {};
  }

  Status makeExecutable() {
    if (::fchmod(fd_, 0755) != 0) return osError("chmod", target_, errno);
    return {};
  }

  // Replaces the agent path in one step: a reader sees the old agent or the new one, whole.
  Status moveIntoPlace() {
    ::close(fd_);
    fd_ = -1;
    if (::rename(name_.c_str(), target_.c_str()) != 0) return osError("rename to", target_, errno);
    // Cleared so the destructor no longer unlinks, since the name now belongs to the installed
    // agent.
    name_.clear();
    const std::string dir = fs::path(target_).parent_path().string();
    // Syncing the directory makes the rename itself durable; a failure to open or sync it is not
    // reported.
    const int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
    return {};
  }

 private:
  std::string target_;
  std::string name_;
  int fd_ = -1;
};

Status fetchLocked(const env::Settings& settings) {
  const std::string path = agentPath(settings);
  const std::string url = settings.get("AGENT_DOWNLOAD_URL", kDefaultAgentDownloadURL);
  const std::string keyFile = settings.get("AGENT_SIGNING_KEY", kDefaultAgentSigningKey);

  // Without a key nothing could be installed: fail before downloading.
  auto key = loadSigningKey(keyFile);
  if (!key) return Error::wrap("failed to verify agent", key.error());

  auto client = platform::defaultHttpClient();
  TempAgentFile file(path);
  std::optional<long> refusedStatus;
  std::optional<Error> saveErr, writeErr;

  // The status is tested before the file is touched: only a 200 answer's body reaches it.
  platform::HttpRequest req;
  req.url = url;
  req.httpsOnly = true;
  req.caFile = settings.caBundleFile();
  req.maxRedirects = kMaxRedirects;
  // Called for each body chunk with that response's status; returning false aborts the transfer.
  // The temporary file is created only at the first chunk of a 200 answer.
  req.bodySink = [&](long status, std::string_view chunk) {
    if (status / 100 == 3) return true;  // the body of a redirect that is being followed
    if (status != 200) {
      refusedStatus = status;
      return false;
    }
    if (!file.isOpen()) {
      if (auto st = file.open(); !st) {
        saveErr = st.error();
        return false;
      }
    }
    if (auto st = file.write(chunk); !st) {
      writeErr = st.error();
      return false;
    }
    return true;
  };
  auto res = client->send(req);

  // The sink's own errors are checked before the send result, because aborting from the sink makes
  // send fail as well.
  if (saveErr) return Error::wrap("failed to save agent binary", *saveErr);
  if (writeErr) return Error::wrap("failed to write agent binary", *writeErr);
  if (refusedStatus) return Error(fmt::format("failed to download agent: HTTP {}", *refusedStatus));
  if (!res) {
    // Once the body has begun, a broken transfer is a failed copy into the file.
    if (file.isOpen()) return Error::wrap("failed to write agent binary", res.error());
    return Error::wrap("failed to download agent", res.error());
  }
  if (res->status != 200) return Error(fmt::format("failed to download agent: HTTP {}", res->status));
  // A 200 answer with an empty body never reached the sink, so the file is created here and the
  // empty agent still goes on to verification.
  if (!file.isOpen()) {
    if (auto st = file.open(); !st) return Error::wrap("failed to save agent binary", st.error());
  }
  if (auto st = file.sync(); !st) return Error::wrap("failed to write agent binary", st.error());
  if (auto st = file.makeExecutable(); !st) return Error::wrap("failed to make agent executable", st.error());

  // The signature is fetched only after the agent is on disk, under the same HTTPS and redirect
  // rules but with a 4096-byte limit.
  auto signature = fetchSignature(*client, url + ".sig", settings.caBundleFile());
  if (!signature) return Error::wrap("failed to verify agent", signature.error());
  auto data = readWhole(file.fd());
  if (!data) return Error::wrap("failed to verify agent", data.error());
  if (auto st = verify(key->get(), *signature, *data); !st) return Error::wrap("failed to verify agent", st.error());

  // Only this step touches the agent path; any earlier return leaves the old agent in place and
  // lets the destructor unlink the download.
  if (auto st = file.moveIntoPlace(); !st) return Error::wrap("failed to save agent binary", st.error());
  return {};
}

}  // namespace

std::string agentPath(const env::Settings& settings) { return settings.get("AGENT_PATH", kDefaultAgentPath); }

Status FetchAgent(WizardState& wizard) {
  // The lock makes every fetch in the process wait for the one before, so two can never race on
  // the agent path.
  std::lock_guard lock(wizard.agentFetch);
  return fetchLocked(*wizard.settings()->current());
}

Status EnsureAgent(WizardState& wizard) {
  std::lock_guard lock(wizard.agentFetch);
  const auto settings = wizard.settings()->current();
  const std::string path = agentPath(*settings);
  struct stat st {};
  // Any existing non-directory counts as installed, even an empty or outdated file, and nothing is
  // fetched.
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return {};
    std::error_code ec;
    fs::remove_all(path, ec);  // a failure shows up as the fetch's own error
  }
  return fetchLocked(*settings);
}

Status RedownloadAgent(WizardState& wizard) { return FetchAgent(wizard); }

// Returns exit status 1 on any fetch failure and 0 on success.
int runDownloadAgent(WizardState& wizard) {
  logging::logf("Downloading agent...");
  if (auto st = FetchAgent(wizard); !st) {
    logging::logf("Failed to download agent: {}", st.error().message());
    return 1;
  }
  logging::logf("Agent downloaded successfully.");
  return 0;
}

}  // namespace drovanel::setup
