// The libcurl functions tessary calls, loading libcurl when the first of
// them is called. libcurl brings some forty libraries (TLS, LDAP, Kerberos,
// SSH, …) whose loading and relocation took most of every run's start-up,
// while many runs never make a request. Each function forwards to the real
// one; without the library, functions that can fail say so and the error
// texts name the reason.

#include <curl/curl.h>

#include <cstdarg>

#include "platform/shared_library.h"

#undef curl_easy_setopt
#undef curl_easy_getinfo

namespace {

// The object is made on the first call, once even with several threads, and every function below
// shares it.
tessary::SharedLibrary& libcurl() {
  static tessary::SharedLibrary lib("libcurl.so.4");
  return lib;
}

}  // namespace

extern "C" {

// The value after the function's name is what the caller gets when the library cannot be loaded.
CURLcode curl_global_init(long flags) { TESSARY_FORWARD(libcurl, curl_global_init, CURLE_FAILED_INIT, flags); }

// Null is also how libcurl reports its own failure, so a caller's usual check covers a missing
// library.
CURL* curl_easy_init() { TESSARY_FORWARD(libcurl, curl_easy_init, nullptr); }

void curl_easy_cleanup(CURL* curl) {
  // Looked up once and kept for later calls. Without the library there is nothing to do, since no
  // handle can have been created.
  static auto* const fn = tessary::FindFunction<decltype(::curl_easy_cleanup)>(libcurl(), "curl_easy_cleanup");
  if (fn) fn(curl);
}

void curl_easy_reset(CURL* curl) {
  static auto* const fn = tessary::FindFunction<decltype(::curl_easy_reset)>(libcurl(), "curl_easy_reset");
  if (fn) fn(curl);
}

// The option's number tells the type of its one argument.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  // A variable argument list cannot be handed on as it is, so the one argument is read with its
  // exact type and passed again.
  static auto* const fn = tessary::FindFunction<decltype(::curl_easy_setopt)>(libcurl(), "curl_easy_setopt");
  if (!fn) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode rc;
  // Option numbers are grouped by type in steps of 10000: CURLOPT_TIMEOUT_MS (155) takes a long,
  // CURLOPT_URL (10002) a pointer, CURLOPT_MAXFILESIZE_LARGE (30117) a curl_off_t.
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    // Callers must really pass a long, for instance 1L; reading another type through va_arg is
    // undefined.
    long value = va_arg(args, long);
    rc = fn(curl, option, value);
  } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    curl_off_t value = va_arg(args, curl_off_t);
    rc = fn(curl, option, value);
  } else {
    // Data, callback and blob pointers are passed alike.
    void* value = va_arg(args, void*);
    rc = fn(curl, option, value);
  }
  va_end(args);
  return rc;
}

// Every kind of information is written through a pointer.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  static auto* const fn = tessary::FindFunction<decltype(::curl_easy_getinfo)>(libcurl(), "curl_easy_getinfo");
  if (!fn) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  // One pointer type is enough here: the real function knows from `info` what to write behind it.
  void* out = va_arg(args, void*);
  va_end(args);
  return fn(curl, info, out);
}

CURLcode curl_easy_perform(CURL* curl) { TESSARY_FORWARD(libcurl, curl_easy_perform, CURLE_FAILED_INIT, curl); }

CURLcode curl_easy_pause(CURL* curl, int bitmask) {
  TESSARY_FORWARD(libcurl, curl_easy_pause, CURLE_FAILED_INIT, curl, bitmask);
}

// Without the library the code cannot be put into words, so the text is the load error whatever
// `code` is.
const char* curl_easy_strerror(CURLcode code) {
  TESSARY_FORWARD(libcurl, curl_easy_strerror, libcurl().loadError().c_str(), code);
}

// Memory handed out by libcurl must come back through here and not through free(), as it may use
// another allocator.
void curl_free(void* p) {
  static auto* const fn = tessary::FindFunction<decltype(::curl_free)>(libcurl(), "curl_free");
  if (fn) fn(p);
}

// Null means failure, and the old list still belongs to the caller. Keep the old pointer until the
// result is checked, or the list is lost.
curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  TESSARY_FORWARD(libcurl, curl_slist_append, nullptr, list, text);
}

void curl_slist_free_all(curl_slist* list) {
  static auto* const fn = tessary::FindFunction<decltype(::curl_slist_free_all)>(libcurl(), "curl_slist_free_all");
  if (fn) fn(list);
}

CURLM* curl_multi_init() { TESSARY_FORWARD(libcurl, curl_multi_init, nullptr); }

// CURLM_INTERNAL_ERROR stands for the missing library in the multi functions that return a code.
CURLMcode curl_multi_cleanup(CURLM* multi) {
  TESSARY_FORWARD(libcurl, curl_multi_cleanup, CURLM_INTERNAL_ERROR, multi);
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* curl) {
  TESSARY_FORWARD(libcurl, curl_multi_add_handle, CURLM_INTERNAL_ERROR, multi, curl);
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* curl) {
  TESSARY_FORWARD(libcurl, curl_multi_remove_handle, CURLM_INTERNAL_ERROR, multi, curl);
}

// Check the returned code before reading `running`; the fallback does not set it.
CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  TESSARY_FORWARD(libcurl, curl_multi_perform, CURLM_INTERNAL_ERROR, multi, running);
}

CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extra[], unsigned int extraCount, int timeoutMs,
                          int* ready) {
  TESSARY_FORWARD(libcurl, curl_multi_poll, CURLM_INTERNAL_ERROR, multi, extra, extraCount, timeoutMs, ready);
}

CURLMcode curl_multi_wakeup(CURLM* multi) { TESSARY_FORWARD(libcurl, curl_multi_wakeup, CURLM_INTERNAL_ERROR, multi); }

// Null is the normal sign that no message is waiting, so a loop that drains messages simply ends.
// The fallback leaves `queued` unset.
CURLMsg* curl_multi_info_read(CURLM* multi, int* queued) {
  TESSARY_FORWARD(libcurl, curl_multi_info_read, nullptr, multi, queued);
}

const char* curl_multi_strerror(CURLMcode code) {
  TESSARY_FORWARD(libcurl, curl_multi_strerror, libcurl().loadError().c_str(), code);
}

// ResolveLocation in http_url.cpp sees this null as "out of memory", since a null handle carries
// no reason.
CURLU* curl_url() { TESSARY_FORWARD(libcurl, curl_url, nullptr); }

void curl_url_cleanup(CURLU* url) {
  static auto* const fn = tessary::FindFunction<decltype(::curl_url_cleanup)>(libcurl(), "curl_url_cleanup");
  if (fn) fn(url);
}

CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* content, unsigned int flags) {
  TESSARY_FORWARD(libcurl, curl_url_set, CURLUE_OUT_OF_MEMORY, url, part, content, flags);
}

// On success the caller owns the text in `content` and releases it with curl_free; on the fallback
// nothing is stored there.
CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** content, unsigned int flags) {
  TESSARY_FORWARD(libcurl, curl_url_get, CURLUE_OUT_OF_MEMORY, url, part, content, flags);
}

const char* curl_url_strerror(CURLUcode code) {
  TESSARY_FORWARD(libcurl, curl_url_strerror, libcurl().loadError().c_str(), code);
}

}  // extern "C"
