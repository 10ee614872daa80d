// libcurl is loaded the first time the program uses it, not when it starts.
// Linked as usual, the dynamic loader would bring it in before main with all
// it links (GnuTLS, p11-kit, LDAP, SASL, SSH, RTMP, ...) and run their
// initialisers: some 12 ms and 3 MiB on every start, for requests that most
// starts make late or never.
//
// The functions below are the part of curl's API the program calls, with
// curl's own names and declarations, so the code using it includes
// <curl/curl.h> and calls curl as ever. Each one finds its namesake in the
// library when first called. Without the library, setting up, making a
// handle or a URL fails as curl reports a failure, and curl_easy_strerror
// tells why.

// The declarations are taken plain: curl's type-checking macros would
// otherwise stand in for two of the names defined here.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <string>

namespace {

#ifdef __APPLE__
constexpr const char* kLibraryNames[] = {"libcurl.4.dylib", "/usr/lib/libcurl.4.dylib"};
#else
constexpr const char* kLibraryNames[] = {"libcurl.so.4"};
#endif

struct Library {
  void* handle = nullptr;
  std::string failure;  // why it could not be loaded
};

const Library& library() {
  static const Library loaded = [] {
    Library out;
    for (const char* name : kLibraryNames) {
      out.handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (out.handle != nullptr) return out;
      const char* why = ::dlerror();
      if (out.failure.empty()) out.failure = why != nullptr ? why : name;
    }
    out.failure = "the HTTP library (libcurl) could not be loaded: " + out.failure;
    return out;
  }();
  return loaded;
}

template <typename Function>
Function find(const char* name) {
  void* handle = library().handle;
  return handle != nullptr ? reinterpret_cast<Function>(::dlsym(handle, name)) : nullptr;
}

// The first parameter's type of a function: curl_url_get takes its URL as
// const from curl 8 on, and is defined here as the header declares it.
template <typename>
struct FirstParameter;
template <typename Result, typename First, typename... Rest>
struct FirstParameter<Result (*)(First, Rest...)> {
  using type = First;
};

// The library's function of the name, looked up once.
#define QUELLMAR_CURL_REAL(name) static const auto real = find<decltype(&name)>(#name)

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  QUELLMAR_CURL_REAL(curl_global_init);
  return real != nullptr ? real(flags) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode code) {
  QUELLMAR_CURL_REAL(curl_easy_strerror);
  if (real != nullptr) return real(code);
  return library().handle == nullptr ? library().failure.c_str() : "the HTTP library lacks curl_easy_strerror";
}

CURL* curl_easy_init() {
  QUELLMAR_CURL_REAL(curl_easy_init);
  return real != nullptr ? real() : nullptr;
}

void curl_easy_cleanup(CURL* curl) {
  QUELLMAR_CURL_REAL(curl_easy_cleanup);
  if (real != nullptr) real(curl);
}

CURLcode curl_easy_perform(CURL* curl) {
  QUELLMAR_CURL_REAL(curl_easy_perform);
  return real != nullptr ? real(curl) : CURLE_FAILED_INIT;
}

// These keep curl's own signatures, whose last named parameter is an enum:
// va_start after it is what curl itself does, and sound where enums are
// passed as int (every platform the program builds for). clang warns of it
// all the same.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif

// An option's value is a long, a pointer (to data, or to a function, passed
// as the pointer it is) or a curl_off_t, as its number's range says; curl
// reads it by that same rule.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  QUELLMAR_CURL_REAL(curl_easy_setopt);
  if (real == nullptr) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode code;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    code = real(curl, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    code = real(curl, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    code = real(curl, option, va_arg(args, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    code = real(curl, option, va_arg(args, curl_off_t));
  } else {
    code = real(curl, option, va_arg(args, void*));
  }
  va_end(args);
  return code;
}

// Every piece of information is written through a pointer.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  QUELLMAR_CURL_REAL(curl_easy_getinfo);
  if (real == nullptr) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  const CURLcode code = real(curl, info, va_arg(args, void*));
  va_end(args);
  return code;
}

#if defined(__clang__)
#pragma clang diagnostic pop
#endif

void curl_free(void* pointer) {
  QUELLMAR_CURL_REAL(curl_free);
  if (real != nullptr) real(pointer);
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  QUELLMAR_CURL_REAL(curl_slist_append);
  return real != nullptr ? real(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  QUELLMAR_CURL_REAL(curl_slist_free_all);
  if (real != nullptr) real(list);
}

curl_mime* curl_mime_init(CURL* curl) {
  QUELLMAR_CURL_REAL(curl_mime_init);
  return real != nullptr ? real(curl) : nullptr;
}

void curl_mime_free(curl_mime* mime) {
  QUELLMAR_CURL_REAL(curl_mime_free);
  if (real != nullptr) real(mime);
}

curl_mimepart* curl_mime_addpart(curl_mime* mime) {
  QUELLMAR_CURL_REAL(curl_mime_addpart);
  return real != nullptr ? real(mime) : nullptr;
}

CURLcode curl_mime_name(curl_mimepart* part, const char* name) {
  QUELLMAR_CURL_REAL(curl_mime_name);
  return real != nullptr ? real(part, name) : CURLE_FAILED_INIT;
}

CURLcode curl_mime_filename(curl_mimepart* part, const char* name) {
  QUELLMAR_CURL_REAL(curl_mime_filename);
  return real != nullptr ? real(part, name) : CURLE_FAILED_INIT;
}

CURLcode curl_mime_type(curl_mimepart* part, const char* type) {
  QUELLMAR_CURL_REAL(curl_mime_type);
  return real != nullptr ? real(part, type) : CURLE_FAILED_INIT;
}

CURLcode curl_mime_data(curl_mimepart* part, const char* data, size_t size) {
  QUELLMAR_CURL_REAL(curl_mime_data);
  return real != nullptr ? real(part, data, size) : CURLE_FAILED_INIT;
}

CURLU* curl_url() {
  QUELLMAR_CURL_REAL(curl_url);
  return real != nullptr ? real() : nullptr;
}

void curl_url_cleanup(CURLU* url) {
  QUELLMAR_CURL_REAL(curl_url_cleanup);
  if (real != nullptr) real(url);
}

CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* text, unsigned int flags) {
  QUELLMAR_CURL_REAL(curl_url_set);
  return real != nullptr ? real(url, part, text, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(FirstParameter<decltype(&curl_url_get)>::type url, CURLUPart part, char** text,
                       unsigned int flags) {
  QUELLMAR_CURL_REAL(curl_url_get);
  return real != nullptr ? real(url, part, text, flags) : CURLUE_OUT_OF_MEMORY;
}

}  // extern "C"
