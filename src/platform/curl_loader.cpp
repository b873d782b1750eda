// libcurl is loaded when the first outgoing request is made, not at start-up: it brings some
// thirty libraries with it (TLS, Kerberos, LDAP, IDN, ...) that would otherwise add about 6 MB
// to the resident size of an idle panel. These definitions stand in for the few libcurl
// functions the project calls and forward to the library once it is loaded.

#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <mutex>

namespace {

struct CurlApi {
  CURLcode (*global_init)(long) = nullptr;
  CURL* (*easy_init)() = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  void (*easy_reset)(CURL*) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;
  bool loaded = false;
};

template <class F>
void bind(void* lib, const char* name, F& fn, bool& ok) {
  fn = reinterpret_cast<F>(::dlsym(lib, name));
  ok = ok && fn != nullptr;
}

const CurlApi& api() {
  static CurlApi a;
  static std::once_flag once;
  std::call_once(once, [] {
    void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return;
    bool ok = true;
    bind(lib, "curl_global_init", a.global_init, ok);
    bind(lib, "curl_easy_init", a.easy_init, ok);
    bind(lib, "curl_easy_cleanup", a.easy_cleanup, ok);
    bind(lib, "curl_easy_reset", a.easy_reset, ok);
    bind(lib, "curl_easy_perform", a.easy_perform, ok);
    bind(lib, "curl_easy_setopt", a.easy_setopt, ok);
    bind(lib, "curl_easy_getinfo", a.easy_getinfo, ok);
    bind(lib, "curl_easy_strerror", a.easy_strerror, ok);
    bind(lib, "curl_slist_append", a.slist_append, ok);
    bind(lib, "curl_slist_free_all", a.slist_free_all, ok);
    a.loaded = ok;
  });
  return a;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  return api().loaded ? api().global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() { return api().loaded ? api().easy_init() : nullptr; }

void curl_easy_cleanup(CURL* curl) {
  if (api().loaded) api().easy_cleanup(curl);
}

void curl_easy_reset(CURL* curl) {
  if (api().loaded) api().easy_reset(curl);
}

CURLcode curl_easy_perform(CURL* curl) { return api().loaded ? api().easy_perform(curl) : CURLE_FAILED_INIT; }

// libcurl's own prototypes end their fixed parameters with an enum, which clang warns about at
// va_start; these enums are int-sized and are passed unchanged, so the warning does not apply.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif

// The one argument after the option has the type its option number says, as in libcurl itself.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  if (!api().loaded) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode r;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    r = api().easy_setopt(curl, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    r = api().easy_setopt(curl, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    r = api().easy_setopt(curl, option, va_arg(ap, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    r = api().easy_setopt(curl, option, va_arg(ap, curl_off_t));
  } else {
    r = api().easy_setopt(curl, option, va_arg(ap, void*));
  }
  va_end(ap);
  return r;
}

// Every CURLINFO takes a pointer to where the value goes.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  if (!api().loaded) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  void* out = va_arg(ap, void*);
  va_end(ap);
  return api().easy_getinfo(curl, info, out);
}

#if defined(__clang__)
#pragma clang diagnostic pop
#endif

const char* curl_easy_strerror(CURLcode code) {
  return api().loaded ? api().easy_strerror(code) : "libcurl could not be loaded";
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  return api().loaded ? api().slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (api().loaded) api().slist_free_all(list);
}

}  // extern "C"
