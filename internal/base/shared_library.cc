#include "internal/base/shared_library.h"

#include <dlfcn.h>

#include <cstring>

#include "internal/base/format.h"

namespace molvek::base {

namespace {

std::string LoaderReason() {
  const char* why = ::dlerror();
  return why != nullptr ? why : "unknown error";
}

}  // namespace

Result<SharedLibrary> SharedLibrary::Open(const char* soname) {
  // A path would bypass the search path the loader trusts; the names are the build's own.
  if (soname == nullptr || *soname == '\0' || std::strchr(soname, '/') != nullptr) {
    return Unexpected(Sprintf("%q could not be loaded: not a library name", soname != nullptr ? soname : ""));
  }
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return Unexpected(Sprintf("%s could not be loaded: %s", soname, LoaderReason()));
  return SharedLibrary(soname, handle);
}

Result<void*> SharedLibrary::Find(const char* symbol) const {
  ::dlerror();
  void* address = ::dlsym(handle_, symbol);
  if (address == nullptr) return Unexpected(Sprintf("%s could not be loaded: %s", soname_, LoaderReason()));
  return address;
}

}  // namespace molvek::base
