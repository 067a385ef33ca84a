#include "internal/base/shared_library.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "internal/base/format.h"

namespace molvek::base {

namespace {

std::string LoaderReason() {
  const char* why = ::dlerror();
  return why != nullptr ? why : "unknown error";
}

struct Span {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
};

// Whether [begin, end) lies in a segment of the object that is never written: no writable load
// segment, no part made read-only after relocation.
bool InReadOnlySegment(const dl_phdr_info& info, Span s) {
  bool in_load = false;
  for (ElfW(Half) i = 0; i < info.dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info.dlpi_phdr[i];
    if (ph.p_type != PT_LOAD && ph.p_type != PT_GNU_RELRO) continue;
    const std::uintptr_t lo = info.dlpi_addr + ph.p_vaddr;
    const std::uintptr_t hi = lo + ph.p_memsz;
    const bool overlaps = s.begin < hi && lo < s.end;
    if (!overlaps) continue;
    if (ph.p_type == PT_GNU_RELRO || (ph.p_flags & PF_W) != 0) return false;
    if (s.begin >= lo && s.end <= hi) in_load = true;
  }
  return in_load;
}

int ReleaseObject(dl_phdr_info* info, std::size_t, void* total) {
  const ElfW(Dyn)* dyn = nullptr;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    if (info->dlpi_phdr[i].p_type == PT_DYNAMIC) {
      dyn = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
    }
  }
  if (dyn == nullptr) return 0;
  std::uintptr_t rela = 0, rela_size = 0, jmprel = 0, jmprel_size = 0;
  bool bound_at_load = false;
  for (; dyn->d_tag != DT_NULL; ++dyn) {
    switch (dyn->d_tag) {
      case DT_RELA: rela = dyn->d_un.d_ptr; break;
      case DT_RELASZ: rela_size = dyn->d_un.d_val; break;
      case DT_JMPREL: jmprel = dyn->d_un.d_ptr; break;
      case DT_PLTRELSZ: jmprel_size = dyn->d_un.d_val; break;
      case DT_BIND_NOW: bound_at_load = true; break;
      case DT_FLAGS: bound_at_load |= (dyn->d_un.d_val & DF_BIND_NOW) != 0; break;
      case DT_FLAGS_1: bound_at_load |= (dyn->d_un.d_val & DF_1_NOW) != 0; break;
      case DT_TEXTREL: return 0;  // relocations written into its code: leave the object alone
      default: break;
    }
  }
  // The loader may have turned the table addresses into absolute ones in place.
  const auto absolute = [&](std::uintptr_t a) { return a >= info->dlpi_addr ? a : a + info->dlpi_addr; };
  Span s;
  if (rela != 0 && rela_size != 0) s = {absolute(rela), absolute(rela) + rela_size};
  // The bindings of the calls, when all were made at load and the table follows the other.
  if (bound_at_load && jmprel != 0 && jmprel_size != 0) {
    const Span plt{absolute(jmprel), absolute(jmprel) + jmprel_size};
    if (s.begin == 0) {
      s = plt;
    } else if (plt.begin == s.end) {
      s.end = plt.end;
    }
  }
  if (s.begin == 0 || !InReadOnlySegment(*info, s)) return 0;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // Only the pages wholly inside the tables: their neighbours hold data still in use.
  const std::uintptr_t lo = (s.begin + page - 1) & ~(page - 1);
  const std::uintptr_t hi = s.end & ~(page - 1);
  if (hi <= lo) return 0;
  if (::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED) == 0) {
    *static_cast<std::size_t*>(total) += hi - lo;
  }
  return 0;
}

// Whether the loader wrote relocations into the object's read-only segments.
bool HasTextRelocations(const dl_phdr_info& info) {
  for (ElfW(Half) i = 0; i < info.dlpi_phnum; ++i) {
    if (info.dlpi_phdr[i].p_type != PT_DYNAMIC) continue;
    const auto* dyn = reinterpret_cast<const ElfW(Dyn)*>(info.dlpi_addr + info.dlpi_phdr[i].p_vaddr);
    for (; dyn->d_tag != DT_NULL; ++dyn) {
      if (dyn->d_tag == DT_TEXTREL) return true;
      if (dyn->d_tag == DT_FLAGS && (dyn->d_un.d_val & DF_TEXTREL) != 0) return true;
    }
  }
  return false;
}

// The spans of the program's read-only segments, found first and given back only after, so that
// the program headers the search reads are not read again from the file once given back.
struct ProgramSpans {
  Span spans[8];
  std::size_t count = 0;
};

// The program is the object the loader names with an empty string.
int FindProgramReadOnly(dl_phdr_info* info, std::size_t, void* out) {
  if (info->dlpi_name == nullptr || info->dlpi_name[0] != '\0') return 0;
  if (HasTextRelocations(*info)) return 1;
  auto& found = *static_cast<ProgramSpans*>(out);
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  for (ElfW(Half) i = 0; i < info->dlpi_phnum && found.count < std::size(found.spans); ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0 || ph.p_memsz == 0) continue;
    // The whole pages the segment is mapped in, less any it shares with a part that is written.
    std::uintptr_t lo = (info->dlpi_addr + ph.p_vaddr) & ~(page - 1);
    std::uintptr_t hi = (info->dlpi_addr + ph.p_vaddr + ph.p_memsz + page - 1) & ~(page - 1);
    if (!InReadOnlySegment(*info, {lo, lo + page})) lo += page;
    if (hi > lo && !InReadOnlySegment(*info, {hi - page, hi})) hi -= page;
    if (hi <= lo || !InReadOnlySegment(*info, {lo, hi})) continue;
    found.spans[found.count++] = {lo, hi};
  }
  return 1;
}

}  // namespace

std::size_t ReleaseProgramReadOnlyPages() {
  ProgramSpans found;
  ::dl_iterate_phdr(FindProgramReadOnly, &found);
  std::size_t total = 0;
  for (std::size_t i = 0; i < found.count; ++i) {
    const Span& s = found.spans[i];
    if (::madvise(reinterpret_cast<void*>(s.begin), s.end - s.begin, MADV_DONTNEED) == 0) total += s.end - s.begin;
  }
  return total;
}

std::size_t ReleaseAppliedRelocations() {
  std::size_t total = 0;
  ::dl_iterate_phdr(ReleaseObject, &total);
  return total;
}

Result<SharedLibrary> SharedLibrary::Open(const char* soname) {
  // A path would bypass the search path the loader trusts; the names are the build's own.
  if (soname == nullptr || *soname == '\0' || std::strchr(soname, '/') != nullptr) {
    return Unexpected(Sprintf("%q could not be loaded: not a library name", soname != nullptr ? soname : ""));
  }
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return Unexpected(Sprintf("%s could not be loaded: %s", soname, LoaderReason()));
  // The library and those it brought are bound in full now.
  ReleaseAppliedRelocations();
  return SharedLibrary(soname, handle);
}

Result<void*> SharedLibrary::Find(const char* symbol) const {
  ::dlerror();
  void* address = ::dlsym(handle_, symbol);
  if (address == nullptr) return Unexpected(Sprintf("%s could not be loaded: %s", soname_, LoaderReason()));
  return address;
}

}  // namespace molvek::base
