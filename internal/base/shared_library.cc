#include "internal/base/shared_library.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/format.h"

// The ELF header of the object this is linked into, which the linker places at its start.
extern "C" const ElfW(Ehdr) __ehdr_start __attribute__((visibility("hidden")));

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

int CollectBase(dl_phdr_info* info, std::size_t, void* bases) {
  static_cast<std::vector<std::uintptr_t>*>(bases)->push_back(info->dlpi_addr);
  return 0;
}

std::vector<std::uintptr_t> LoadedObjects() {
  std::vector<std::uintptr_t> bases;
  ::dl_iterate_phdr(CollectBase, &bases);
  std::sort(bases.begin(), bases.end());
  return bases;
}

// Gives back the pages of [lo, hi), a read-only file mapping, but for any the process holds a
// copy of its own (a debugger's breakpoint, a probe written into the code), which differs from
// the file and would be lost.
std::size_t ReleaseFilePages(int pagemap, std::uintptr_t lo, std::uintptr_t hi, std::uintptr_t page) {
  std::size_t total = 0;
  std::uintptr_t run = lo;  // the first page of the run that may go
  const auto give_back = [&](std::uintptr_t end) {
    if (end > run && ::madvise(reinterpret_cast<void*>(run), end - run, MADV_DONTNEED) == 0) total += end - run;
  };
  std::uint64_t entries[512];
  std::uintptr_t at = lo;
  while (at < hi) {
    const std::size_t want = std::min<std::size_t>(std::size(entries), (hi - at) / page);
    const ssize_t got = ::pread(pagemap, entries, want * sizeof(entries[0]),
                                static_cast<off_t>(at / page * sizeof(entries[0])));
    if (got <= 0 || got % static_cast<ssize_t>(sizeof(entries[0])) != 0) break;
    for (std::size_t i = 0; i < static_cast<std::size_t>(got) / sizeof(entries[0]); ++i, at += page) {
      const bool present = (entries[i] >> 63) & 1, swapped = (entries[i] >> 62) & 1, file = (entries[i] >> 61) & 1;
      if (swapped || (present && !file)) {
        give_back(at);
        run = at + page;
      }
    }
  }
  give_back(at);
  return total;
}

// Which objects' read-only pages go back: the program's, those of `whole` (load addresses,
// sorted) and, with loader_tables, of every other object the segment only the loader reads.
struct CodeRelease {
  bool program = false;
  const std::vector<std::uintptr_t>* whole = nullptr;
  bool loader_tables = false;
  // Found before any page goes back, so that the program headers read to find them are not
  // mapped again by the search itself.
  std::vector<Span> spans;
};

int FindObjectCode(dl_phdr_info* info, std::size_t, void* arg) {
  auto& r = *static_cast<CodeRelease*>(arg);
  const bool is_program = info->dlpi_name != nullptr && info->dlpi_name[0] == '\0';
  const bool whole = (r.program && is_program) ||
                     (r.whole != nullptr && std::binary_search(r.whole->begin(), r.whole->end(), info->dlpi_addr));
  if (!whole && !r.loader_tables) return 0;
  if (HasTextRelocations(*info)) return 0;  // its code holds what the loader wrote
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0) continue;
    // The segment that starts with the object's headers and holds no code: its symbol, hash,
    // version and relocation tables, which the loader reads to bind libraries to it.
    const bool loader_segment = ph.p_offset == 0 && (ph.p_flags & PF_X) == 0;
    if (!whole && !loader_segment) continue;
    const Span s{info->dlpi_addr + ph.p_vaddr, info->dlpi_addr + ph.p_vaddr + ph.p_memsz};
    if (!InReadOnlySegment(*info, s)) continue;
    // Only the pages wholly inside the segment.
    const std::uintptr_t lo = (s.begin + page - 1) & ~(page - 1);
    const std::uintptr_t hi = s.end & ~(page - 1);
    if (hi > lo) r.spans.push_back({lo, hi});
  }
  return 0;
}

std::size_t GiveBackCode(CodeRelease r) {
  // Without the page map to tell a page of the process's own from the file's, nothing goes.
  const int pagemap = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (pagemap < 0) return 0;
  ::dl_iterate_phdr(FindObjectCode, &r);
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  std::size_t total = 0;
  for (const Span& s : r.spans) total += ReleaseFilePages(pagemap, s.begin, s.end, page);
  ::close(pagemap);
  return total;
}

std::size_t ReleaseCodeOf(const std::vector<std::uintptr_t>& bases, bool loader_tables) {
  if (bases.empty() && !loader_tables) return 0;
  return GiveBackCode({.whole = &bases, .loader_tables = loader_tables});
}

// The directories the loader searches for a bare name: LD_LIBRARY_PATH's, the program's run
// path, the system's.
std::vector<std::string> SearchDirectories() {
  std::vector<std::string> dirs;
  void* self = ::dlopen(nullptr, RTLD_LAZY);
  if (self == nullptr) return dirs;
  Dl_serinfo size{};
  if (::dlinfo(self, RTLD_DI_SERINFOSIZE, &size) == 0 && size.dls_size >= sizeof(Dl_serinfo)) {
    std::vector<std::max_align_t> buf(size.dls_size / sizeof(std::max_align_t) + 1);
    auto* info = reinterpret_cast<Dl_serinfo*>(buf.data());
    *info = size;
    if (::dlinfo(self, RTLD_DI_SERINFO, info) == 0) {
      for (unsigned i = 0; i < info->dls_cnt; ++i) dirs.emplace_back(info->dls_serpath[i].dls_name);
    }
  }
  ::dlclose(self);
  return dirs;
}

// The names an object of this process's own kind in the file at `path` needs (its DT_NEEDED
// entries), or nullopt when the file is not one. Only read: the loader alone maps libraries.
std::optional<std::vector<std::string>> NeededNames(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const auto read_at = [fd](void* to, std::size_t n, std::uint64_t at) {
    return at <= static_cast<std::uint64_t>(INT64_MAX) &&
           ::pread(fd, to, n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
  };
  std::optional<std::vector<std::string>> out;
  ElfW(Ehdr) eh{};
  std::vector<ElfW(Phdr)> ph;
  if (read_at(&eh, sizeof eh, 0) && std::memcmp(eh.e_ident, __ehdr_start.e_ident, EI_VERSION) == 0 &&
      eh.e_machine == __ehdr_start.e_machine && eh.e_phentsize == sizeof(ElfW(Phdr)) && eh.e_phnum <= 64) {
    ph.resize(eh.e_phnum);
    if (!read_at(ph.data(), ph.size() * sizeof(ElfW(Phdr)), eh.e_phoff)) ph.clear();
  }
  // A table's address in the file, through the load segment that holds it.
  const auto file_offset = [&ph](std::uint64_t vaddr) -> std::optional<std::uint64_t> {
    for (const ElfW(Phdr)& p : ph) {
      if (p.p_type == PT_LOAD && vaddr >= p.p_vaddr && vaddr - p.p_vaddr < p.p_filesz) return vaddr - p.p_vaddr + p.p_offset;
    }
    return std::nullopt;
  };
  for (const ElfW(Phdr)& p : ph) {
    if (p.p_type != PT_DYNAMIC || p.p_filesz > (std::size_t{64} << 10)) continue;
    std::vector<ElfW(Dyn)> dyn(p.p_filesz / sizeof(ElfW(Dyn)));
    if (!read_at(dyn.data(), dyn.size() * sizeof(ElfW(Dyn)), p.p_offset)) break;
    std::uint64_t strtab = 0, strsz = 0;
    std::vector<std::uint64_t> needed;
    for (const ElfW(Dyn)& d : dyn) {
      if (d.d_tag == DT_NULL) break;
      if (d.d_tag == DT_STRTAB) strtab = d.d_un.d_ptr;
      if (d.d_tag == DT_STRSZ) strsz = d.d_un.d_val;
      if (d.d_tag == DT_NEEDED) needed.push_back(d.d_un.d_val);
    }
    const std::optional<std::uint64_t> at = file_offset(strtab);
    if (!at || strsz == 0 || strsz > (std::size_t{1} << 20)) break;
    std::string strings(strsz, '\0');
    if (!read_at(strings.data(), strings.size(), *at)) break;
    out.emplace();
    for (std::uint64_t n : needed) {
      if (n < strings.size()) out->emplace_back(strings.c_str() + n);
    }
    break;
  }
  ::close(fd);
  return out;
}

// Whether an object of that name is loaded already.
bool IsLoaded(const std::string& soname) {
  void* handle = ::dlopen(soname.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) {
    ::dlerror();
    return false;
  }
  ::dlclose(handle);
  return true;
}

// Appends to `order` `soname` and the libraries it brings that are not loaded yet, each after
// those it needs itself, as the files of `dirs` name them. A name found in none of them comes
// without what it needs before it: the loader finds those as it opens it.
void DependenciesFirst(const std::string& soname, const std::vector<std::string>& dirs, std::vector<std::string>& seen,
                       std::vector<std::string>& order) {
  if (seen.size() >= 256 || std::find(seen.begin(), seen.end(), soname) != seen.end()) return;
  seen.push_back(soname);
  if (soname.empty() || soname.find('/') != std::string::npos || IsLoaded(soname)) return;
  for (const std::string& dir : dirs) {
    const std::optional<std::vector<std::string>> needed = NeededNames(dir + "/" + soname);
    if (!needed) continue;
    for (const std::string& n : *needed) DependenciesFirst(n, dirs, seen, order);
    break;
  }
  order.push_back(soname);
}

// Gives back what loading the objects new since `before` touched: the objects are bound in full,
// and their constructors have run. Their code and constants have done their part (their own
// relocation tables among them), and with `every_objects_tables` so have the tables the loader
// read to bind them in every object they bound to and every object's applied relocations: what
// runs later maps its pages again. Returns the new objects' load addresses, sorted.
std::vector<std::uintptr_t> ReleaseLoadedSince(const std::vector<std::uintptr_t>& before, bool every_objects_tables) {
  std::vector<std::uintptr_t> brought;
  const std::vector<std::uintptr_t> after = LoadedObjects();
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(brought));
  if (every_objects_tables) ReleaseAppliedRelocations();
  if (!brought.empty()) ReleaseCodeOf(brought, every_objects_tables);
  return brought;
}

// Loads the libraries `soname` brings, those it needs before each, one at a time, giving back
// after each what its loading touched. Loaded at once, every object's tables, relocations and
// constructors' code were resident together; one at a time, only one object's are. They are
// opened by name from the loader's own search, each as the loader would open it for the
// library. Returns their handles, which the caller closes once the library itself is open.
std::vector<void*> LoadDependenciesOneByOne(const char* soname) {
  std::vector<std::string> seen, order;
  DependenciesFirst(soname, SearchDirectories(), seen, order);
  if (!order.empty()) order.pop_back();  // the library itself
  std::vector<void*> handles;
  for (const std::string& name : order) {
    const std::vector<std::uintptr_t> before = LoadedObjects();
    void* h = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
      // The library's own opening fails on it as well, and tells why, having mapped nothing
      // beyond it: nor does this go on to the next.
      ::dlerror();
      break;
    }
    // The tables of the objects bound to, which the next library reads again, go after the
    // first and with the library's own opening.
    ReleaseLoadedSince(before, handles.empty());
    handles.push_back(h);
  }
  return handles;
}

}  // namespace

std::size_t ReleaseProgramReadOnlyPages() { return GiveBackCode({.program = true}); }

std::size_t ReleaseAllReadOnlyPages() {
  // The objects mapped from a file: the kernel's own (the vDSO) has none to read its pages from.
  std::vector<std::uintptr_t> files;
  ::dl_iterate_phdr(
      [](dl_phdr_info* o, std::size_t, void* arg) {
        if (o->dlpi_name != nullptr && o->dlpi_name[0] == '/') {
          static_cast<std::vector<std::uintptr_t>*>(arg)->push_back(o->dlpi_addr);
        }
        return 0;
      },
      &files);
  std::sort(files.begin(), files.end());
  return GiveBackCode({.program = true, .whole = &files});
}

std::size_t ReleaseLibraryCode(const void* address) {
  struct Find {
    std::uintptr_t address;
    std::optional<std::uintptr_t> base;
  } find{reinterpret_cast<std::uintptr_t>(address), std::nullopt};
  ::dl_iterate_phdr(
      [](dl_phdr_info* o, std::size_t, void* arg) {
        auto& f = *static_cast<Find*>(arg);
        for (ElfW(Half) i = 0; i < o->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = o->dlpi_phdr[i];
          const std::uintptr_t lo = o->dlpi_addr + ph.p_vaddr;
          if (ph.p_type == PT_LOAD && f.address >= lo && f.address < lo + ph.p_memsz) {
            f.base = o->dlpi_addr;
            return 1;
          }
        }
        return 0;
      },
      &find);
  if (!find.base) return 0;
  return ReleaseCodeOf(std::vector<std::uintptr_t>{*find.base}, false);
}

std::size_t SharedLibrary::ReleaseCode() const { return ReleaseCodeOf(brought_, false); }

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
  const std::vector<std::uintptr_t> before = LoadedObjects();
  std::vector<void*> staged = LoadDependenciesOneByOne(soname);
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  const std::string why = handle == nullptr ? LoaderReason() : "";
  // The library holds what it needs now; what failed to load takes back what it brought.
  for (void* h : staged) ::dlclose(h);
  if (handle == nullptr) return Unexpected(Sprintf("%s could not be loaded: %s", soname, why));
  const std::vector<std::uintptr_t> brought = ReleaseLoadedSince(before, true);
  return SharedLibrary(soname, handle, brought);
}

Result<void*> SharedLibrary::Find(const char* symbol) const {
  ::dlerror();
  void* address = ::dlsym(handle_, symbol);
  if (address == nullptr) return Unexpected(Sprintf("%s could not be loaded: %s", soname_, LoaderReason()));
  return address;
}

}  // namespace molvek::base
