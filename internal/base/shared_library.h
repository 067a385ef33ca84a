// A shared library opened with its first use rather than by the loader at exec, so that a
// process that never needs it (an idle server) keeps none of its pages, nor those of the
// libraries it brings along.
//
//   struct CurlApi {
//     decltype(&::curl_easy_init) easy_init;   // the library's own header gives the types
//   };
//   LazyLibrary<CurlApi> curl("libcurl.so.4", [](const SharedLibrary& so, CurlApi& api) -> Status {
//     MOLVEK_BIND_SYMBOL(so, api.easy_init, curl_easy_init);
//     return OkStatus();
//   });
//   MOLVEK_ASSIGN_OR_RETURN(const CurlApi* c, curl.Get());   // "... could not be loaded: ..."
//   CURL* e = c->easy_init();
//
// Only a bare SONAME is opened, from the loader's own search path; a library stays loaded for
// the life of the process.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "internal/base/error.h"

namespace molvek::base {

class SharedLibrary {
 public:
  // Opens `soname` (a name without '/') and resolves its symbols at once; the error says
  // "<soname> could not be loaded: <the loader's reason>".
  static Result<SharedLibrary> Open(const char* soname);

  // Points `fn` at the library's function `symbol`; fails in the same words as Open when the
  // library lacks it.
  template <class F>
  Status Bind(F*& fn, const char* symbol) const {
    MOLVEK_ASSIGN_OR_RETURN(void* address, Find(symbol));
    fn = reinterpret_cast<F*>(address);
    return OkStatus();
  }

  const std::string& Soname() const { return soname_; }

 private:
  SharedLibrary(std::string soname, void* handle) : soname_(std::move(soname)), handle_(handle) {}
  Result<void*> Find(const char* symbol) const;

  std::string soname_;
  void* handle_;
};

// A library and the table of its functions, loaded and bound by the first Get from any thread;
// every later Get gives the same table or the same error.
template <class Table>
class LazyLibrary {
 public:
  using Binder = Status (*)(const SharedLibrary&, Table&);
  LazyLibrary(const char* soname, Binder bind) : soname_(soname), bind_(bind) {}
  LazyLibrary(const LazyLibrary&) = delete;
  LazyLibrary& operator=(const LazyLibrary&) = delete;

  Result<const Table*> Get() {
    std::call_once(once_, [this] {
      auto so = SharedLibrary::Open(soname_);
      if (!so) {
        error_ = so.error();
        return;
      }
      Table table{};
      if (auto st = bind_(*so, table); !st) {
        error_ = st.error();
        return;
      }
      table_ = table;
    });
    if (error_) return Unexpected(*error_);
    return &table_;
  }

  // The table of a library that Get has already loaded: for code that only runs on what a
  // successful Get made (a handle of the library).
  const Table& Loaded() const { return table_; }

 private:
  const char* soname_;
  Binder bind_;
  std::once_flag once_;
  Table table_{};
  std::optional<Error> error_;
};

}  // namespace molvek::base

// In a Binder: points `field` at the library's function `symbol`, whose type the library's
// own header declares (a field of another type does not compile), or returns the failure.
#define MOLVEK_BIND_SYMBOL(library, field, symbol) \
  MOLVEK_RETURN_IF_ERROR((library).Bind<std::remove_pointer_t<decltype(&::symbol)>>(field, #symbol))
