// A shared library opened with its first use rather than by the loader at exec, so that a
// process that never needs it (an idle server) keeps none of its pages, nor those of the
// libraries it brings along.
//
//   #define CURL_FUNCTIONS(X) X(easy_init, curl_easy_init) X(easy_cleanup, curl_easy_cleanup)
//   MOLVEK_LIBRARY_TABLE(CurlApi, CURL_FUNCTIONS);   // each function named once: field, symbol
//   LazyLibrary<CurlApi> curl("libcurl.so.4");
//   MOLVEK_ASSIGN_OR_RETURN(const CurlApi* c, curl.Get());   // "... could not be loaded: ..."
//   CURL* e = c->easy_init();
//
// Only a bare SONAME is opened, from the loader's own search path; a library stays loaded for
// the life of the process.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace molvek::base {

class SharedLibrary {
 public:
  // Opens `soname` (a name without '/') and resolves its symbols at once; the error says
  // "<soname> could not be loaded: <the loader's reason>". Once loaded, the pages that loading
  // alone touched go back (see ReleaseCode), with the loader's tables of the objects bound to.
  // The libraries it brings are opened first, one at a time, those each needs before it, and
  // what each one's loading touched goes back before the next: the loading of all of them is
  // never resident at once.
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

  // Gives back the resident pages of the code and constants of the library and of the libraries
  // its opening brought along, which a set-up that runs once leaves mapped (a library's own
  // initialisation; Open already gives back what their constructors and the loader's binding
  // touched). The pages are those of read-only file mappings, so what runs later maps them again
  // from the file; a page the process holds a copy of its own (a debugger's breakpoint) is kept.
  // Returns the bytes given back.
  std::size_t ReleaseCode() const;

 private:
  SharedLibrary(std::string soname, void* handle, std::vector<std::uintptr_t> brought)
      : soname_(std::move(soname)), handle_(handle), brought_(std::move(brought)) {}
  Result<void*> Find(const char* symbol) const;

  std::string soname_;
  void* handle_;
  std::vector<std::uintptr_t> brought_;  // the load addresses of the objects Open loaded, sorted
};

// As SharedLibrary::ReleaseCode, for the one object (the program or a library) that holds
// `address`, such as a library the program was linked with whose set-up has run.
std::size_t ReleaseLibraryCode(const void* address);

// Gives back the pages of the relocation tables that the loader has applied to every object of
// the process (the program and each library loaded so far), which nothing reads again; a library
// whose calls are bound as they are first made keeps the table those bindings read. The pages
// lie in read-only file mappings, so a later read, were there one, maps them again from the
// file. Returns the bytes given back.
std::size_t ReleaseAppliedRelocations();

// Gives back the resident pages of the program's own code and read-only data: a server calls it
// once its start is done, so that the code and constants only the start used leave its resident
// memory while what later requests run is mapped again, from the file, as they first read it.
// Those segments are never written, so nothing they hold is lost. Returns the bytes given back.
std::size_t ReleaseProgramReadOnlyPages();

// As ReleaseProgramReadOnlyPages, for the program and every library loaded so far: their code and
// constants are read again from the files, as the server first runs them.
std::size_t ReleaseAllReadOnlyPages();

// A library and the table of its functions (function pointers only), loaded and bound by the
// first Get that succeeds, from any thread; every later Get gives the same table. A failed load
// (a process out of descriptors, a library installed meanwhile) fails only that Get: the next
// one tries again. The table is made by MOLVEK_LIBRARY_TABLE, whose Bind binds every function it
// names; a field another binder left unbound is refused at load by its function's name, never
// met by a later call.
template <class Table>
class LazyLibrary {
 public:
  using Binder = Status (*)(const SharedLibrary&, Table&);
  explicit LazyLibrary(const char* soname, Binder bind = &Table::Bind) : soname_(soname), bind_(bind) {}
  LazyLibrary(const LazyLibrary&) = delete;
  LazyLibrary& operator=(const LazyLibrary&) = delete;

  Result<const Table*> Get() {
    if (loaded_.load(std::memory_order_acquire)) return &table_;
    std::lock_guard lock(mu_);
    if (loaded_.load(std::memory_order_relaxed)) return &table_;
    MOLVEK_ASSIGN_OR_RETURN(SharedLibrary so, SharedLibrary::Open(soname_));
    Table table{};
    MOLVEK_RETURN_IF_ERROR(bind_(so, table));
    MOLVEK_RETURN_IF_ERROR(everyFieldBound(table));
    table_ = table;
    library_.emplace(std::move(so));
    loaded_.store(true, std::memory_order_release);
    return &table_;
  }

  // SharedLibrary::ReleaseCode of the library, once a Get has loaded it (else nothing).
  std::size_t ReleaseCode() const {
    return loaded_.load(std::memory_order_acquire) ? library_->ReleaseCode() : 0;
  }

  // The table of a library that Get has already loaded: for code that only runs on what a
  // successful Get made (a handle of the library).
  const Table& Loaded() const { return table_; }

 private:
  using Slot = void (*)();
  static_assert(std::is_trivially_copyable_v<Table> && sizeof(Table) == sizeof(Table::kSymbols) / sizeof(char*) * sizeof(Slot),
                "a library's table holds function pointers only, one for each symbol it names");

  Status everyFieldBound(const Table& table) const {
    Slot slots[sizeof(Table) / sizeof(Slot)];
    std::memcpy(slots, &table, sizeof(Table));
    for (std::size_t i = 0; i < std::size(slots); ++i) {
      if (slots[i] == nullptr) {
        return Unexpected(Error(std::string(soname_) + " could not be loaded: function " + Table::kSymbols[i] +
                                " of its table was not bound"));
      }
    }
    return OkStatus();
  }

  const char* soname_;
  Binder bind_;
  std::mutex mu_;
  std::atomic<bool> loaded_{false};
  Table table_{};
  std::optional<SharedLibrary> library_;
};

}  // namespace molvek::base

// A library's table from one list of (field, symbol) pairs: a field of the type the library's own
// header declares for each symbol, the symbols' names in field order, and the Bind that points
// each field at its symbol or returns the failure naming it.
#define MOLVEK_LIBRARY_TABLE(Name, LIST)                                                    \
  struct Name {                                                                             \
    LIST(MOLVEK_LIBRARY_FIELD_)                                                             \
    static constexpr const char* kSymbols[] = {LIST(MOLVEK_LIBRARY_SYMBOL_)};               \
    static ::molvek::base::Status Bind(const ::molvek::base::SharedLibrary& so, Name& t) {  \
      LIST(MOLVEK_LIBRARY_BIND_)                                                            \
      return ::molvek::base::OkStatus();                                                    \
    }                                                                                       \
  }
#define MOLVEK_LIBRARY_FIELD_(field, symbol) decltype(&::symbol) field;
#define MOLVEK_LIBRARY_SYMBOL_(field, symbol) #symbol,
#define MOLVEK_LIBRARY_BIND_(field, symbol) MOLVEK_RETURN_IF_ERROR(so.Bind(t.field, #symbol));
