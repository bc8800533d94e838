/*
 * Defines curl functions that pass each call to the real library, opened with dlopen on first
 * need. Every forwarder asks api() for the table of resolved pointers; the first such call runs
 * load() and later ones reuse its outcome. With no table, a forwarder returns an error value or
 * does nothing, and curl_library() gives the reason as text. Variadic calls need extra work, since
 * their argument must be read with its exact type before it can be passed on.
 */
#include "client/curl_loader.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <mutex>
#include <string>

// The program does not link libcurl: loading it (and its TLS, HTTP/2, Kerberos and LDAP libraries)
// before main tripled the start of quick commands. The functions below stand in for libcurl's, under
// its names, and resolve the real ones on the first call; the call sites stay plain curl.

namespace olva::client {
namespace {

// One list produces both the fields of Api and the lookups in load(), so the two can't drift
// apart. A new forwarder needs its name here, or Api has no member for it to call.
#define OLVA_CURL_FUNCTIONS(X)                                                                             \
  X(curl_global_init)                                                                                      \
  X(curl_free)                                                                                             \
  X(curl_easy_init)                                                                                        \
  X(curl_easy_setopt)                                                                                      \
  X(curl_easy_getinfo)                                                                                     \
  X(curl_easy_perform)                                                                                     \
  X(curl_easy_cleanup)                                                                                     \
  X(curl_easy_strerror)                                                                                    \
  X(curl_slist_append)                                                                                     \
  X(curl_slist_free_all)                                                                                   \
  X(curl_share_init)                                                                                       \
  X(curl_share_setopt)                                                                                     \
  X(curl_share_cleanup)                                                                                    \
  X(curl_multi_init)                                                                                       \
  X(curl_multi_setopt)                                                                                     \
  X(curl_multi_add_handle)                                                                                 \
  X(curl_multi_remove_handle)                                                                              \
  X(curl_multi_perform)                                                                                    \
  X(curl_multi_poll)                                                                                       \
  X(curl_multi_info_read)                                                                                  \
  X(curl_multi_cleanup)                                                                                    \
  X(curl_url)                                                                                              \
  X(curl_url_set)                                                                                          \
  X(curl_url_get)                                                                                          \
  X(curl_url_cleanup)

struct Api {
// decltype takes the pointer's type from curl's own header without using the function, so a
// signature can't differ from the declaration.
#define OLVA_CURL_POINTER(name) decltype(&::name) name = nullptr;
  OLVA_CURL_FUNCTIONS(OLVA_CURL_POINTER)
#undef OLVA_CURL_POINTER
};

Api g_api;
// Set after the last lookup succeeds, so a partly filled g_api is not handed out.
bool g_loaded = false;
std::string g_failure;  // why loading failed; set once, read after the once flag

void load() {
  // RTLD_NOW makes unresolved symbols fail here, where the reason can be recorded, and not in the
  // middle of a transfer. RTLD_LOCAL keeps the library's names out of the global scope, where the
  // forwarders bear the same ones.
  void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);  // kept open for the process's life
  if (!lib) {
    // dlerror() clears its message when read, so it is called once and kept.
    const char* why = dlerror();
    g_failure = std::string("libcurl could not be loaded: ") + (why ? why : "unknown reason");
    return;
  }
// The lookup goes through the library's handle, so it finds the real function and not the
// forwarder of that name. The first missing one ends loading: without curl_multi_poll, the failure
// reads "it has no curl_multi_poll".
#define OLVA_CURL_RESOLVE(name)                                                                           \
  g_api.name = reinterpret_cast<decltype(&::name)>(dlsym(lib, #name));                                    \
  if (!g_api.name) {                                                                                       \
    g_failure = "libcurl could not be loaded: it has no " #name;                                          \
    return;                                                                                                \
  }
  OLVA_CURL_FUNCTIONS(OLVA_CURL_RESOLVE)
#undef OLVA_CURL_RESOLVE
  g_loaded = true;
}

// The resolved functions, or null when libcurl is missing (each forwarder then answers as libcurl
// does when it cannot start: an error code, a null handle, nothing done).
const Api* api() {
  // Threads arriving during the load wait for it, and then see its writes without a lock. A failed
  // load returns normally, so it is final for the process and isn't retried.
  static std::once_flag once;
  std::call_once(once, load);
  return g_loaded ? &g_api : nullptr;
}

using AnyFunction = void (*)();

// A variadic option's argument, read as the type its number says (curl groups options by type).
template <class Fn, class Handle, class Option>
auto forward_option(Fn fn, Handle* handle, Option option, va_list args) {
  // Option numbers start at 0 for long, 10000 for object pointers, 20000 for functions, 30000 for
  // curl_off_t and 40000 for blobs, so the tests must run in ascending order. CURLOPT_URL is
  // 10002: it fails the first test, passes the second and is read as void*. Reading a type the
  // caller didn't pass is undefined behaviour.
  int n = static_cast<int>(option);
  if (n < CURLOPTTYPE_OBJECTPOINT) return fn(handle, option, va_arg(args, long));
  if (n < CURLOPTTYPE_FUNCTIONPOINT) return fn(handle, option, va_arg(args, void*));
  if (n < CURLOPTTYPE_OFF_T) return fn(handle, option, va_arg(args, AnyFunction));
  if (n < CURLOPTTYPE_BLOB) return fn(handle, option, va_arg(args, curl_off_t));
  return fn(handle, option, va_arg(args, void*));  // a struct curl_blob*
}

}  // namespace

base::Result<void> curl_library() {
  if (api()) return {};
  // g_failure is read after api() has returned, hence after load() finished writing it.
  return std::unexpected(base::Error(g_failure));
}

}  // namespace olva::client

using olva::client::api;

// curl's declarations end the named parameters with an option enum; va_start on it is how libcurl
// itself reads them, and on this ABI it only marks where the variable arguments begin.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"

extern "C" {

// load() only resolves pointers; libcurl's global set-up still depends on this call or on
// libcurl's own first curl_easy_init().
CURLcode curl_global_init(long flags) {
  const auto* a = api();
  return a ? a->curl_global_init(flags) : CURLE_FAILED_INIT;
}

void curl_free(void* p) {
  // Without the library there is no memory of its making to release, so doing nothing leaks
  // nothing.
  if (const auto* a = api()) a->curl_free(p);
}

CURL* curl_easy_init() {
  const auto* a = api();
  return a ? a->curl_easy_init() : nullptr;
}

CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  const auto* a = api();
  if (!a) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  // A va_list can't be handed to another variadic function, so the helper extracts the single
  // argument and passes it afresh. Afterwards args may only be ended.
  CURLcode rc = olva::client::forward_option(a->curl_easy_setopt, h, option, args);
  va_end(args);
  return rc;
}

CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  const auto* a = api();
  if (!a) return CURLE_FAILED_INIT;
  // Every kind of answer (CURLINFO_TYPEMASK: string, long, double, list, socket, off_t) is written
  // through a pointer.
  va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);
  va_end(args);
  return a->curl_easy_getinfo(h, info, out);
}

CURLcode curl_easy_perform(CURL* h) {
  const auto* a = api();
  return a ? a->curl_easy_perform(h) : CURLE_FAILED_INIT;
}

void curl_easy_cleanup(CURL* h) {
  if (const auto* a = api()) a->curl_easy_cleanup(h);
}

const char* curl_easy_strerror(CURLcode rc) {
  const auto* a = api();
  // The literal is returned whatever rc is, and like libcurl's own texts must not be freed.
  return a ? a->curl_easy_strerror(rc) : "libcurl could not be loaded";
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  const auto* a = api();
  // As with libcurl's own failure, null leaves the caller's list as it was, so assigning the
  // result straight over the only pointer would lose it.
  return a ? a->curl_slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (const auto* a = api()) a->curl_slist_free_all(list);
}

CURLSH* curl_share_init() {
  const auto* a = api();
  return a ? a->curl_share_init() : nullptr;
}

CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  const auto* a = api();
  if (!a) return CURLSHE_NOT_BUILT_IN;
  va_list args;
  va_start(args, option);
  CURLSHcode rc = CURLSHE_BAD_OPTION;
  // Share options are numbered plainly, without a type range, so forward_option() would read them
  // all as long. The type is chosen by option instead.
  switch (option) {
    case CURLSHOPT_SHARE:
    // The argument is a curl_lock_data enum, which arrives as int after promotion.
    case CURLSHOPT_UNSHARE: rc = a->curl_share_setopt(share, option, va_arg(args, int)); break;
    case CURLSHOPT_LOCKFUNC: rc = a->curl_share_setopt(share, option, va_arg(args, curl_lock_function)); break;
    case CURLSHOPT_UNLOCKFUNC:
      rc = a->curl_share_setopt(share, option, va_arg(args, curl_unlock_function));
      break;
    // Covers CURLSHOPT_USERDATA, whose argument is a plain pointer.
    default: rc = a->curl_share_setopt(share, option, va_arg(args, void*)); break;
  }
  va_end(args);
  return rc;
}

CURLSHcode curl_share_cleanup(CURLSH* share) {
  const auto* a = api();
  return a ? a->curl_share_cleanup(share) : CURLSHE_INVALID;
}

CURLM* curl_multi_init() {
  const auto* a = api();
  return a ? a->curl_multi_init() : nullptr;
}

CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
  const auto* a = api();
  if (!a) return CURLM_INTERNAL_ERROR;
  va_list args;
  va_start(args, option);
  // Multi options follow the same numbering by type as easy options, so the helper serves both.
  CURLMcode rc = olva::client::forward_option(a->curl_multi_setopt, multi, option, args);
  va_end(args);
  return rc;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* h) {
  const auto* a = api();
  return a ? a->curl_multi_add_handle(multi, h) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* h) {
  const auto* a = api();
  return a ? a->curl_multi_remove_handle(multi, h) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  const auto* a = api();
  // On the error path *running is not written; callers must check the code before reading it.
  return a ? a->curl_multi_perform(multi, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra[], unsigned int extra_count, int timeout_ms, int* ret) {
  const auto* a = api();
  return a ? a->curl_multi_poll(multi, extra, extra_count, timeout_ms, ret) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
  const auto* a = api();
  // Null also means that no messages remain, so a loop draining the queue simply ends; *left is
  // untouched.
  return a ? a->curl_multi_info_read(multi, left) : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  const auto* a = api();
  return a ? a->curl_multi_cleanup(multi) : CURLM_INTERNAL_ERROR;
}

CURLU* curl_url() {
  const auto* a = api();
  return a ? a->curl_url() : nullptr;
}

CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* text, unsigned int flags) {
  const auto* a = api();
  return a ? a->curl_url_set(url, part, text, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** out, unsigned int flags) {
  const auto* a = api();
  // On success the caller owns *out and releases it with curl_free(), which reaches the same
  // library. Without the library *out is not set.
  return a ? a->curl_url_get(url, part, out, flags) : CURLUE_OUT_OF_MEMORY;
}

void curl_url_cleanup(CURLU* url) {
  if (const auto* a = api()) a->curl_url_cleanup(url);
}

}  // extern "C"

#pragma clang diagnostic pop
