// libcurl, opened at its first use instead of at start.
//
// libcurl brings a dozen libraries of its own (TLS, SSH, LDAP, Kerberos, RTMP)
// whose loading and set-up the program would otherwise pay before `main`,
// ahead of its window, although nothing talks to the network then. The
// program is therefore not linked against libcurl: these definitions stand in
// for the few curl functions it calls, and the first call opens the library
// and forwards every call from then on. A machine without the library gets a
// failure from the call (a null handle, CURLE_FAILED_INIT), never a crash.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <mutex>

#include "util/log.hpp"

namespace {

// The versioned name is the one an installed runtime library carries; the plain "libcurl.so" link
// usually comes only with development files.
constexpr const char* kLibrary = "libcurl.so.4";
// Serves both as the log text and as the answer of the two strerror wrappers, so those return a
// readable string even without the library.
constexpr const char* kMissing = "libcurl could not be loaded";

// The real libcurl functions, one pointer per wrapper below. The variadic ones keep their "..."
// because a call through a fixed-argument type would be undefined and can pass arguments
// differently on some platforms. A new curl call needs three things together: a field here, a
// find() in curl() and a wrapper in the extern "C" block.
struct Curl {
    CURLcode (*global_init)(long);
    CURL* (*easy_init)();
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
    void (*easy_cleanup)(CURL*);
    char* (*easy_escape)(CURL*, const char*, int);
    const char* (*easy_strerror)(CURLcode);
    void (*free)(void*);
    curl_slist* (*slist_append)(curl_slist*, const char*);
    void (*slist_free_all)(curl_slist*);
    curl_mime* (*mime_init)(CURL*);
    void (*mime_free)(curl_mime*);
    curl_mimepart* (*mime_addpart)(curl_mime*);
    CURLcode (*mime_name)(curl_mimepart*, const char*);
    CURLcode (*mime_filename)(curl_mimepart*, const char*);
    CURLcode (*mime_type)(curl_mimepart*, const char*);
    CURLcode (*mime_data)(curl_mimepart*, const char*, size_t);
    CURLcode (*mime_filedata)(curl_mimepart*, const char*);
    CURLM* (*multi_init)();
    CURLMcode (*multi_add_handle)(CURLM*, CURL*);
    CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
    CURLMcode (*multi_poll)(CURLM*, curl_waitfd*, unsigned int, int, int*);
    CURLMcode (*multi_perform)(CURLM*, int*);
    CURLMcode (*multi_cleanup)(CURLM*);
    CURLMsg* (*multi_info_read)(CURLM*, int*);
    const char* (*multi_strerror)(CURLMcode);
    CURLSH* (*share_init)();
    CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...);
    CURLU* (*url)();
    void (*url_cleanup)(CURLU*);
    CURLUcode (*url_get)(CURLU*, CURLUPart, char**, unsigned int);
    CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
};

// Looks one function up and stores it in a table field. The field's own type decides the cast, and
// dlsym knows nothing of signatures, so a field declared with the wrong type would compile and
// load without complaint.
template <class F>
bool find(void* lib, const char* name, F& out) {
    out = reinterpret_cast<F>(dlsym(lib, name));
    return out != nullptr;
}

// Null when the library or one of its functions is missing.
const Curl* curl() {
    // Written only inside the call_once below and read-only afterwards, so callers on any thread
    // use the table without a lock.
    static Curl c;
    static bool loaded = false;
    static std::once_flag once;
    // Threads that arrive during the first load wait here until it is finished. A failed load also
    // counts as done: it is logged once, and later calls fail at once without trying again.
    std::call_once(once, [] {
        // RTLD_NOW makes unresolved symbols fail here, where it can be reported, rather than in
        // the middle of a later call. RTLD_LOCAL keeps the library's names out of the lookup of
        // libraries loaded afterwards. The handle is not closed, as the table's pointers must stay
        // valid until the process ends.
        void* lib = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) {
            // dlerror clears its message when read and may return null, so it is read once and
            // checked before use.
            const char* why = dlerror();
            clipwren::log::error("util::curl", "{}: {}", kMissing, why ? why : "unknown reason");
            return;
        }
        // All or nothing: the chain stops at the first missing name and leaves `loaded` false, so
        // a partly filled table is not handed out. The lookup goes through the library's handle,
        // which searches libcurl and its dependencies, not this program; the wrappers of the same
        // names below are therefore not found in their place.
        loaded = find(lib, "curl_global_init", c.global_init) && find(lib, "curl_easy_init", c.easy_init) &&
                 find(lib, "curl_easy_setopt", c.easy_setopt) && find(lib, "curl_easy_getinfo", c.easy_getinfo) &&
                 find(lib, "curl_easy_cleanup", c.easy_cleanup) && find(lib, "curl_easy_escape", c.easy_escape) &&
                 find(lib, "curl_easy_strerror", c.easy_strerror) && find(lib, "curl_free", c.free) &&
                 find(lib, "curl_slist_append", c.slist_append) &&
                 find(lib, "curl_slist_free_all", c.slist_free_all) && find(lib, "curl_mime_init", c.mime_init) &&
                 find(lib, "curl_mime_free", c.mime_free) && find(lib, "curl_mime_addpart", c.mime_addpart) &&
                 find(lib, "curl_mime_name", c.mime_name) && find(lib, "curl_mime_filename", c.mime_filename) &&
                 find(lib, "curl_mime_type", c.mime_type) && find(lib, "curl_mime_data", c.mime_data) &&
                 find(lib, "curl_mime_filedata", c.mime_filedata) && find(lib, "curl_multi_init", c.multi_init) &&
                 find(lib, "curl_multi_add_handle", c.multi_add_handle) &&
                 find(lib, "curl_multi_remove_handle", c.multi_remove_handle) &&
                 find(lib, "curl_multi_poll", c.multi_poll) && find(lib, "curl_multi_perform", c.multi_perform) &&
                 find(lib, "curl_multi_cleanup", c.multi_cleanup) &&
                 find(lib, "curl_multi_info_read", c.multi_info_read) &&
                 find(lib, "curl_multi_strerror", c.multi_strerror) && find(lib, "curl_share_init", c.share_init) &&
                 find(lib, "curl_share_setopt", c.share_setopt) && find(lib, "curl_url", c.url) &&
                 find(lib, "curl_url_cleanup", c.url_cleanup) && find(lib, "curl_url_get", c.url_get) &&
                 find(lib, "curl_url_set", c.url_set);
        if (!loaded) clipwren::log::error("util::curl", "{}: {} lacks a function this program calls", kMissing, kLibrary);
    });
    return loaded ? &c : nullptr;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
    const Curl* c = curl();
    // The pattern of the wrappers: get the table, forward the arguments unchanged, or return the
    // failure value of the function's own type.
    return c ? c->global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
    const Curl* c = curl();
    return c ? c->easy_init() : nullptr;
}

// The option's number tells the type of its value.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
    // A "..." list cannot be passed on as it is, so the single value is read with its exact type
    // and handed over again.
    const Curl* c = curl();
    if (c == nullptr) return CURLE_FAILED_INIT;
    va_list ap;
    va_start(ap, option);
    CURLcode rc;
    // curl numbers its options in blocks of 10000 by value type, and the tests rise through them:
    // CURLOPT_TIMEOUT (13) is a long, CURLOPT_URL (10002) a pointer, CURLOPT_WRITEFUNCTION (20011)
    // a function. Callers must pass a real long for the first block, such as 1L, because a plain
    // int would be read with the wrong type.
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        rc = c->easy_setopt(handle, option, va_arg(ap, long));
    } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
        rc = c->easy_setopt(handle, option, va_arg(ap, void*));
    } else if (option < CURLOPTTYPE_OFF_T) {
        rc = c->easy_setopt(handle, option, va_arg(ap, void (*)()));
    } else if (option < CURLOPTTYPE_BLOB) {
        // Kept apart from long because curl_off_t is 64 bits wide even where long has 32.
        rc = c->easy_setopt(handle, option, va_arg(ap, curl_off_t));
    } else {
        rc = c->easy_setopt(handle, option, va_arg(ap, void*));
    }
    va_end(ap);
    return rc;
}

// Every piece of information is written through a pointer.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
    const Curl* c = curl();
    // Leaves the caller's variable unwritten, so the return code has to be checked before the
    // value is used.
    if (c == nullptr) return CURLE_FAILED_INIT;
    va_list ap;
    va_start(ap, info);
    CURLcode rc = c->easy_getinfo(handle, info, va_arg(ap, void*));
    va_end(ap);
    return rc;
}

void curl_easy_cleanup(CURL* handle) {
    // Without the library curl_easy_init gave out no handle, so there is nothing to release.
    if (const Curl* c = curl()) c->easy_cleanup(handle);
}

char* curl_easy_escape(CURL* handle, const char* text, int length) {
    const Curl* c = curl();
    // The returned text belongs to libcurl and goes back through curl_free.
    return c ? c->easy_escape(handle, text, length) : nullptr;
}

const char* curl_easy_strerror(CURLcode code) {
    const Curl* c = curl();
    return c ? c->easy_strerror(code) : kMissing;
}

void curl_free(void* p) {
    // Memory that libcurl allocated must return to libcurl's own allocator, which need not be the
    // program's free().
    if (const Curl* c = curl()) c->free(p);
}

curl_slist* curl_slist_append(curl_slist* list, const char* data) {
    const Curl* c = curl();
    // Null means failure, and libcurl then leaves the old list alone; a caller that overwrites its
    // only pointer with the result loses that list.
    return c ? c->slist_append(list, data) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
    if (const Curl* c = curl()) c->slist_free_all(list);
}

curl_mime* curl_mime_init(CURL* handle) {
    const Curl* c = curl();
    return c ? c->mime_init(handle) : nullptr;
}

void curl_mime_free(curl_mime* mime) {
    if (const Curl* c = curl()) c->mime_free(mime);
}

curl_mimepart* curl_mime_addpart(curl_mime* mime) {
    const Curl* c = curl();
    return c ? c->mime_addpart(mime) : nullptr;
}

CURLcode curl_mime_name(curl_mimepart* part, const char* name) {
    const Curl* c = curl();
    return c ? c->mime_name(part, name) : CURLE_FAILED_INIT;
}

CURLcode curl_mime_filename(curl_mimepart* part, const char* name) {
    const Curl* c = curl();
    return c ? c->mime_filename(part, name) : CURLE_FAILED_INIT;
}

CURLcode curl_mime_type(curl_mimepart* part, const char* type) {
    const Curl* c = curl();
    return c ? c->mime_type(part, type) : CURLE_FAILED_INIT;
}

CURLcode curl_mime_data(curl_mimepart* part, const char* data, size_t size) {
    const Curl* c = curl();
    // libcurl copies the bytes, so the caller's buffer may go away after the call.
    return c ? c->mime_data(part, data, size) : CURLE_FAILED_INIT;
}

CURLcode curl_mime_filedata(curl_mimepart* part, const char* path) {
    const Curl* c = curl();
    // Only the path is handed over here; the content is read during the transfer, so the file has
    // to stay in place until then.
    return c ? c->mime_filedata(part, path) : CURLE_FAILED_INIT;
}

CURLM* curl_multi_init() {
    const Curl* c = curl();
    return c ? c->multi_init() : nullptr;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle) {
    const Curl* c = curl();
    // The multi interface has no code for a failed set-up, so its general internal error stands in
    // for it.
    return c ? c->multi_add_handle(multi, handle) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle) {
    const Curl* c = curl();
    return c ? c->multi_remove_handle(multi, handle) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra_fds[], unsigned int extra_nfds, int timeout_ms, int* ret) {
    const Curl* c = curl();
    // Without the library this returns at once instead of waiting for `timeout_ms`, so a loop that
    // ignores the code would spin.
    return c ? c->multi_poll(multi, extra_fds, extra_nfds, timeout_ms, ret) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
    const Curl* c = curl();
    // `running` stays unwritten on this failure; a loop that counts on it must look at the code
    // first.
    return c ? c->multi_perform(multi, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
    const Curl* c = curl();
    return c ? c->multi_cleanup(multi) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
    const Curl* c = curl();
    // Null is also the normal answer when no message is queued, so callers need no extra case, but
    // `left` is not set.
    return c ? c->multi_info_read(multi, left) : nullptr;
}

const char* curl_multi_strerror(CURLMcode code) {
    const Curl* c = curl();
    return c ? c->multi_strerror(code) : kMissing;
}

CURLSH* curl_share_init() {
    const Curl* c = curl();
    return c ? c->share_init() : nullptr;
}

// What to share is a number; the lock functions are functions; the rest a pointer.
CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
    const Curl* c = curl();
    if (c == nullptr) return CURLSHE_NOT_BUILT_IN;
    va_list ap;
    va_start(ap, option);
    CURLSHcode rc;
    // These two take a curl_lock_data enumerator, which arrives through "..." as an int, unlike
    // the long of the easy options.
    if (option == CURLSHOPT_SHARE || option == CURLSHOPT_UNSHARE) {
        rc = c->share_setopt(share, option, va_arg(ap, int));
    } else if (option == CURLSHOPT_LOCKFUNC || option == CURLSHOPT_UNLOCKFUNC) {
        // Function pointers are read as such, since C++ does not promise that they fit a void*.
        rc = c->share_setopt(share, option, va_arg(ap, void (*)()));
    } else {
        rc = c->share_setopt(share, option, va_arg(ap, void*));
    }
    va_end(ap);
    return rc;
}

CURLU* curl_url() {
    const Curl* c = curl();
    return c ? c->url() : nullptr;
}

void curl_url_cleanup(CURLU* handle) {
    if (const Curl* c = curl()) c->url_cleanup(handle);
}

CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
    const Curl* c = curl();
    // The same code a failed allocation gives, so callers that handle that case cover this one;
    // `*part` is not written. On success the text is released with curl_free.
    return c ? c->url_get(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
    const Curl* c = curl();
    return c ? c->url_set(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

}  // extern "C"
