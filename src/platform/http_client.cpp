/*
 * Sends HTTP(S) requests through libcurl. send borrows an easy handle from a small pool, perform
 * configures it from the HttpRequest and runs the blocking transfer, with onHeader and onBody
 * filling the answer, and release resets the handle and returns it to the pool. A Transfer ties
 * the request, the handle and the response together; it is handed to both callbacks as user data
 * and lives only for one perform call. The pool is guarded by a mutex so several threads can call
 * send at once, and defaultHttpClient hands out one instance for the whole process.
 */
#include "platform/http_client.hpp"

#include <curl/curl.h>

#include <cctype>
#include <mutex>

#include <fmt/format.h>


namespace drovanel::platform {

namespace {

// Handles released while this many are already idle are destroyed instead of kept.
constexpr size_t kMaxIdleHandles = 8;

struct Transfer {
  const HttpRequest* req = nullptr;
  CURL* curl = nullptr;
  HttpResponse res;
};

bool startsWithHttpStatusLine(std::string_view line) {
  return line.size() >= 5 && line.substr(0, 5) == "HTTP/";
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Keeps the headers of the last answer only: every status line starts a new answer (interim
// 100 Continue, each redirect).
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  // The body is cleared too unless it is streamed, so a redirect's body never ends up in front of
  // the final one.
  if (startsWithHttpStatusLine(line)) {
    t->res.headers.clear();
    if (!t->req->bodySink) t->res.body.clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    // Lines without a colon, such as the blank line ending a header block, are ignored; trimming
    // also strips the trailing CRLF.
    t->res.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  // Returning anything other than the full size makes libcurl abort the transfer.
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view chunk(data, size * n);
  if (t->req->bodySink) {
    long status = 0;
    // The status is read for every chunk, so the sink always sees the code of the answer the chunk
    // belongs to. Returning 0 stops libcurl with a write error, which perform turns into an Error.
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    return t->req->bodySink(status, chunk) ? chunk.size() : 0;
  }
  t->res.body.append(chunk);
  return chunk.size();
}

// libcurl's built-in CA bundle (the system's trust store), or Debian's when it has none.
std::string systemCaFile() {
  // Worked out once per process; the static's initialisation runs only once even with several
  // threads.
  static const std::string file = [] {
    std::string f = "/etc/ssl/certs/ca-certificates.crt";
    if (CURL* c = curl_easy_init()) {
      char* builtIn = nullptr;
      if (curl_easy_getinfo(c, CURLINFO_CAINFO, &builtIn) == CURLE_OK && builtIn != nullptr && *builtIn != '\0') {
        f = builtIn;
      }
      curl_easy_cleanup(c);
    }
    return f;
  }();
  return file;
}

class CurlHttpClient final : public HttpClient {
 public:
  CurlHttpClient() = default;

  ~CurlHttpClient() override {
    for (CURL* c : idle_) curl_easy_cleanup(c);
  }

  Result<HttpResponse> send(const HttpRequest& req) override {
    // The library is loaded and initialised by the first request, not when the client is made.
    std::call_once(globalInit_, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* curl = acquire();
    if (curl == nullptr) return Error("curl: cannot create a handle");
    // The handle goes back to the pool whether perform succeeded or not.
    auto result = perform(curl, req);
    release(curl);
    return result;
  }

 private:
  Result<HttpResponse> perform(CURL* curl, const HttpRequest& req) {
    Transfer t;
    t.req = &req;
    t.curl = curl;
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
    // Keeps libcurl from using signals for its time-outs, which matters in a threaded process.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    // The same list applies to the first URL and to every redirect target.
    const char* protocols = req.httpsOnly ? "https" : "http,https";
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    if (req.maxRedirects > 0) {
      curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(curl, CURLOPT_MAXREDIRS, req.maxRedirects);
    }
    // A timeout of 0 sets no overall limit, but the connect timeout and the stall limit below are
    // always set.
    if (req.timeout.count() > 0) {
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
    }
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connectTimeout.count()));
    // With the defaults, fewer than 1 byte per second for 30 seconds ends the transfer with an
    // error.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytes);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(req.stallTime.count()));
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // Always an explicit CA file: without one, OpenSSL's default lookup would honour
    // SSL_CERT_FILE, which here names the panel's own certificate.
    std::string caFile = req.caFile;
    if (caFile.empty()) caFile = systemCaFile();
    curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());

    if (req.method == "HEAD") {
      curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (req.method != "GET") {
      // POST, PUT and PATCH always get a body, even an empty one, so a length of 0 is sent; other
      // methods get one only when it is not empty. libcurl does not copy the data, which stays
      // valid because req outlives the perform call.
      if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body.data());
      }
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }

    curl_slist* headers = nullptr;
    for (const auto& [name, value] : req.headers) {
      headers = curl_slist_append(headers, fmt::format("{}: {}", name, value).c_str());
    }
    // Bodies go out at once; no waiting for a 100 Continue.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

    CURLcode rc = curl_easy_perform(curl);
    // The list is detached from the handle before it is freed, so the handle never points at freed
    // memory.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);

    if (rc != CURLE_OK) {
      // The error buffer's text is preferred because it is usually more specific than the generic
      // text for the code.
      std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
      while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
      // The CURLcode is kept as the error's code.
      return Error(fmt::format("{} \"{}\": {}", req.method, req.url, detail), ErrorKind::Other, static_cast<int>(rc));
    }
    // After redirects this is the status of the last answer.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &t.res.status);
    return std::move(t.res);
  }

  // Handles are reused so that connections to the same host stay open between requests.
  CURL* acquire() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        CURL* c = idle_.back();
        idle_.pop_back();
        return c;
      }
    }
    // Created outside the lock; a null handle makes send fail with an error.
    return curl_easy_init();
  }

  void release(CURL* c) {
    // Reset drops every option, including the callbacks and the pointer to perform's error buffer
    // on the stack, before anyone else can take the handle.
    curl_easy_reset(c);
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdleHandles) {
      idle_.push_back(c);
      return;
    }
    curl_easy_cleanup(c);
  }

  std::mutex mu_;
  std::once_flag globalInit_;
  std::vector<CURL*> idle_;
};

}  // namespace

// Every caller shares the same client and therefore the same handle pool.
std::shared_ptr<HttpClient> defaultHttpClient() {
  static const std::shared_ptr<HttpClient> client = std::make_shared<CurlHttpClient>();
  return client;
}

}  // namespace drovanel::platform
