#include "internal/base/shared_library.h"

#include <crypt.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/testutil/temp_dir.h"

extern char** environ;

namespace molvek::base {
namespace {

// A library that is absent, or a name that is not a bare SONAME, fails in one form; a path is
// never handed to the loader.
TEST(SharedLibraryTest, OpenFailsInOneFormAndTakesNoPaths) {
  struct Case {
    const char* name;
    const char* want;  // after "<name> could not be loaded: "
  } cases[] = {
      {"libmolvek-absent.so.1", "libmolvek-absent.so.1: cannot open shared object file"},
      {"/lib/x86_64-linux-gnu/libc.so.6", "not a library name"},
      {"./libc.so.6", "not a library name"},
      {"", "not a library name"},
  };
  for (const auto& c : cases) {
    auto so = SharedLibrary::Open(c.name);
    ASSERT_FALSE(so) << c.name;
    EXPECT_NE(so.error().Message().find(" could not be loaded: "), std::string::npos) << so.error().Message();
    EXPECT_NE(so.error().Message().find(c.want), std::string::npos) << so.error().Message();
  }
}

TEST(SharedLibraryTest, BindsWhatTheLibraryHasAndNamesWhatItLacks) {
  auto so = SharedLibrary::Open("libc.so.6");
  ASSERT_TRUE(so) << so.error().Message();
  decltype(&::strlen) len = nullptr;
  ASSERT_TRUE(so->Bind(len, "strlen"));
  EXPECT_EQ(len("molvek"), 6u);
  auto st = so->Bind(len, "molvek_absent_symbol");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("libc.so.6 could not be loaded: ", 0), 0u) << st.error().Message();
  EXPECT_NE(st.error().Message().find("molvek_absent_symbol"), std::string::npos) << st.error().Message();
}

// The relocation tables the loader applied are given back, and what runs after still works: a
// library opened later (its tables given back in turn), calls bound as they are first made, an
// exception thrown and caught.
TEST(SharedLibraryTest, AppliedRelocationTablesAreGivenBackAndTheProcessRunsOn) {
  EXPECT_GT(ReleaseAppliedRelocations(), 0u);
  auto so = SharedLibrary::Open("libm.so.6");
  ASSERT_TRUE(so) << so.error().Message();
  decltype(&::ceil) ceiling = nullptr;
  ASSERT_TRUE(so->Bind(ceiling, "ceil"));
  EXPECT_EQ(ceiling(2.5), 3.0);
  EXPECT_GT(ReleaseAppliedRelocations(), 0u);
  EXPECT_EQ(std::string(std::strerror(ENOENT)), "No such file or directory");
  try {
    throw std::runtime_error("after");
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "after");
  }
}

// Whether the page holding `address` is mapped into the process now.
bool Resident(const void* address) {
  const int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  std::uint64_t entry = 0;
  const auto at = static_cast<off_t>(reinterpret_cast<std::uintptr_t>(address) / page * sizeof(entry));
  const bool read = ::pread(fd, &entry, sizeof(entry), at) == static_cast<ssize_t>(sizeof(entry));
  ::close(fd);
  return read && (entry >> 63) != 0;
}

#define CRYPT_FUNCTIONS(X) X(crypt, crypt)
MOLVEK_LIBRARY_TABLE(CryptApi, CRYPT_FUNCTIONS);

// A library no test loads otherwise (the system's password hashing), whose code runs only when
// called.
LazyLibrary<CryptApi>& Crypt() {
  static LazyLibrary<CryptApi> lib("libcrypt.so.1");
  return lib;
}

std::string Hash(const CryptApi& api) {
  const char* h = api.crypt("molvek", "$5$salt");
  return h != nullptr ? h : "";
}

// The code a library ran once goes back, and runs again when called: its pages map anew from the
// file.
TEST(SharedLibraryTest, CodeThatRanGoesBackAndRunsAgain) {
  LazyLibrary<CryptApi> absent("libmolvek-absent.so.1");
  EXPECT_EQ(absent.ReleaseCode(), 0u) << "a library not loaded has nothing to give back";
  auto api = Crypt().Get();
  ASSERT_TRUE(api) << api.error().Message();
  const void* code = reinterpret_cast<const void*>((*api)->crypt);
  const std::string hash = Hash(**api);
  EXPECT_EQ(hash.rfind("$5$salt$", 0), 0u) << hash;
  ASSERT_TRUE(Resident(code));
  EXPECT_GT(Crypt().ReleaseCode(), 0u);
  EXPECT_FALSE(Resident(code));
  EXPECT_EQ(Hash(**api), hash);
  EXPECT_TRUE(Resident(code));

  // A library the program was linked with, by an address inside it; an address in no library
  // gives nothing back.
  EXPECT_GT(ReleaseLibraryCode(reinterpret_cast<const void*>(static_cast<double (*)(double)>(&::ceil))), 0u);
  volatile double x = 2.5;
  EXPECT_EQ(std::ceil(x), 3.0);
  int on_stack = 0;
  EXPECT_EQ(ReleaseLibraryCode(&on_stack), 0u);
  EXPECT_EQ(ReleaseLibraryCode(nullptr), 0u);
}

// A page the process holds a copy of its own, as a debugger's breakpoint written into a
// library's mapping is, differs from the file: it stays as written.
TEST(SharedLibraryTest, APageWrittenInPlaceIsKept) {
  auto api = Crypt().Get();
  ASSERT_TRUE(api) << api.error().Message();
  Dl_info info{};
  ASSERT_NE(::dladdr(reinterpret_cast<const void*>((*api)->crypt), &info), 0);
  // The padding of the library's ELF identification, which nothing reads.
  auto* pad = static_cast<const unsigned char*>(info.dli_fbase) + 15;
  const unsigned char was = *pad;
  const unsigned char mark = static_cast<unsigned char>(was ^ 0x5a);
  const int mem = ::open("/proc/self/mem", O_RDWR | O_CLOEXEC);
  ASSERT_GE(mem, 0);
  const auto at = static_cast<off_t>(reinterpret_cast<std::uintptr_t>(pad));
  const bool wrote = ::pwrite(mem, &mark, 1, at) == 1;
  if (!wrote) {
    ::close(mem);
    GTEST_SKIP() << "this kernel does not let a process write its own read-only mappings";
  }
  EXPECT_GT(Crypt().ReleaseCode(), 0u);
  EXPECT_EQ(*pad, mark);
  EXPECT_EQ(Hash(**api).rfind("$5$salt$", 0), 0u);
  EXPECT_EQ(::pwrite(mem, &was, 1, at), 1);
  ::close(mem);
}

// KiB now resident of the read-only mappings (code and constants) of the file at `object`'s path,
// the program's own without one.
long ReadOnlyResidentKiB(std::string object = {}) {
  if (object.empty()) {
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return -1;
    object.assign(exe, static_cast<std::size_t>(n));
  }
  const std::string self = object;
  std::ifstream smaps("/proc/self/smaps");
  long kib = 0;
  bool counted = false;
  for (std::string line; std::getline(smaps, line);) {
    std::istringstream in(line);
    std::string range, perms, offset, dev, inode, path;
    if (line.find('-') != std::string::npos && (in >> range >> perms >> offset >> dev >> inode)) {
      if (!(in >> path)) path.clear();
      if (range.find_first_not_of("0123456789abcdef-") == std::string::npos) {
        counted = path == self && perms.find('w') == std::string::npos;
        continue;
      }
    }
    if (counted && line.rfind("Rss:", 0) == 0) kib += std::stol(line.substr(4));
  }
  return kib;
}

constexpr int kSquares[] = {0, 1, 4, 9, 16, 25, 36, 49, 64, 81};

// The program's code and constants leave its resident memory, and what runs after (here and on
// a thread that ran through the release) reads them again from the file, intact.
TEST(SharedLibraryTest, ProgramCodeAndConstantsAreGivenBackAndReadAgain) {
  std::atomic<bool> stop{false};
  std::atomic<long> sum{0};
  std::thread reader([&] {
    while (!stop.load()) {
      long s = 0;
      for (int v : kSquares) s += v;
      sum.store(s);
    }
  });
  const long before = ReadOnlyResidentKiB();
  ASSERT_GT(before, 0);
  EXPECT_GT(ReleaseProgramReadOnlyPages(), 0u);
  const long after = ReadOnlyResidentKiB();
  stop.store(true);
  reader.join();
  EXPECT_LT(after, before);
  EXPECT_EQ(sum.load(), 285);
  EXPECT_EQ(std::string(std::strerror(ENOENT)), "No such file or directory");
  try {
    throw std::runtime_error("after the release");
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "after the release");
  }
}

// The path the C library was loaded from, as the process maps it.
std::string LibcPath() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&::strerror), &info) == 0 || info.dli_fname == nullptr) return {};
  char real[4096];
  return ::realpath(info.dli_fname, real) != nullptr ? std::string(real) : std::string();
}

// Every library's code and constants leave resident memory as well, and what runs after, here
// and on a thread that ran through the release, reads them again intact.
TEST(SharedLibraryTest, LibrariesCodeAndConstantsAreGivenBackAndReadAgain) {
  const std::string libc = LibcPath();
  ASSERT_FALSE(libc.empty());
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> len{0};
  std::thread reader([&] {
    while (!stop.load()) {
      char text[32];
      std::snprintf(text, sizeof text, "%d-%s", 42, "pages");
      len.store(std::strlen(text));
    }
  });
  const long before = ReadOnlyResidentKiB(libc);
  const long program_before = ReadOnlyResidentKiB();
  ASSERT_GT(before, 0);
  EXPECT_GT(ReleaseAllReadOnlyPages(), 0u);
  const long after = ReadOnlyResidentKiB(libc);
  const long program_after = ReadOnlyResidentKiB();
  stop.store(true);
  reader.join();
  EXPECT_LT(after, before);
  EXPECT_LT(program_after, program_before);
  EXPECT_EQ(len.load(), 8u);
  EXPECT_EQ(std::string(std::strerror(ENOENT)), "No such file or directory");
  std::vector<int> sorted = {3, 1, 2};
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<int>{1, 2, 3}));
  try {
    throw std::runtime_error("after the release");
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "after the release");
  }
}

#define LEN_FUNCTIONS(X) X(len, strlen)
MOLVEK_LIBRARY_TABLE(LenApi, LEN_FUNCTIONS);

std::atomic<int> binds{0};

Status BindLen(const SharedLibrary& so, LenApi& api) {
  ++binds;
  return LenApi::Bind(so, api);
}

Status BindMissing(const SharedLibrary& so, LenApi& api) {
  ++binds;
  MOLVEK_RETURN_IF_ERROR(so.Bind(api.len, "molvek_absent_symbol"));
  return OkStatus();
}

std::atomic<int> failures_left{0};

// Fails while failures_left lasts, as a load does in a process out of descriptors.
Status BindAfterFailures(const SharedLibrary& so, LenApi& api) {
  ++binds;
  if (failures_left.fetch_sub(1) > 0) return Unexpected("libc.so.6 could not be loaded: too many open files");
  return LenApi::Bind(so, api);
}

// Threads that ask at once bind a library that loads once and all see the one table; one that
// fails fails each of them, and is tried again by the next Get, which loads it once it can.
TEST(SharedLibraryTest, LazyLibraryLoadsOnceAndTriesAgainAfterAFailure) {
  struct Case {
    const char* soname;
    LazyLibrary<LenApi>::Binder bind;
    int failures;       // of BindAfterFailures before it binds
    const char* error;  // empty when the threads' Gets load it
  } cases[] = {
      {"libc.so.6", BindLen, 0, ""},
      {"libc.so.6", BindMissing, 0, "libc.so.6 could not be loaded: "},
      {"libmolvek-absent.so.1", BindLen, 0, "libmolvek-absent.so.1 could not be loaded: "},
      {"libc.so.6", BindAfterFailures, 1000, "libc.so.6 could not be loaded: too many open files"},
  };
  for (const auto& c : cases) {
    binds = 0;
    failures_left = c.failures;
    LazyLibrary<LenApi> lib(c.soname, c.bind);
    std::vector<Result<const LenApi*>> got(8, Unexpected("not run"));
    std::vector<std::thread> threads;
    for (auto& g : got) threads.emplace_back([&lib, &g] { g = lib.Get(); });
    for (auto& t : threads) t.join();
    for (const auto& g : got) {
      if (*c.error == '\0') {
        ASSERT_TRUE(g) << g.error().Message();
        EXPECT_EQ(*g, got[0].value());
        EXPECT_EQ((*g)->len("four"), 4u);
      } else {
        ASSERT_FALSE(g);
        EXPECT_EQ(g.error().Message().rfind(c.error, 0), 0u) << g.error().Message();
      }
    }
    if (*c.error == '\0') {
      EXPECT_EQ(binds.load(), 1) << c.soname;
      EXPECT_EQ(lib.Loaded().len("xy"), 2u);
      continue;
    }
    EXPECT_EQ(binds.load(), c.soname == std::string("libmolvek-absent.so.1") ? 0 : 8) << "each failed Get tries again";
    if (c.bind != BindAfterFailures) continue;
    failures_left = 0;
    auto again = lib.Get();
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ((*again)->len("four"), 4u);
    auto later = lib.Get();
    ASSERT_TRUE(later);
    EXPECT_EQ(*later, *again);
    EXPECT_EQ(binds.load(), 9) << "a loaded library is not bound again";
  }
}

#define TWO_FUNCTIONS(X) X(len, strlen) X(cmp, strcmp)
MOLVEK_LIBRARY_TABLE(TwoApi, TWO_FUNCTIONS);

// The table's own Bind binds each function its list names, and a function another binder forgot
// fails the load by its name, never a later call.
TEST(SharedLibraryTest, ATableFieldLeftUnboundFailsTheLoadByName) {
  LazyLibrary<TwoApi> own("libc.so.6");
  auto bound = own.Get();
  ASSERT_TRUE(bound) << bound.error().Message();
  EXPECT_EQ((*bound)->cmp("a", "a"), 0);
  LazyLibrary<TwoApi> lib("libc.so.6", [](const SharedLibrary& so, TwoApi& api) -> Status {
    return so.Bind(api.len, "strlen");
  });
  auto got = lib.Get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "libc.so.6 could not be loaded: function strcmp of its table was not bound");
}

// The child's half of the test below, in a process whose loader searches the folder the parent
// filled first: the chain's top library opens with what it needs, or fails as the loader's own
// opening of it fails.
void OpenTheChain(std::string_view which) {
  auto so = SharedLibrary::Open("libmolvek_chain_top.so");
  if (which == "whole") {
    ASSERT_TRUE(so) << so.error().Message();
    int (*top)() = nullptr;
    ASSERT_TRUE(so->Bind(top, "molvek_chain_top"));
    EXPECT_EQ(top(), 12);
    return;
  }
  ASSERT_FALSE(so);
  ASSERT_EQ(::dlopen("libmolvek_chain_top.so", RTLD_NOW | RTLD_LOCAL), nullptr);
  EXPECT_EQ(so.error().Message(), std::string("libmolvek_chain_top.so could not be loaded: ") + ::dlerror());
}

// The libraries a library needs are opened before it, set up as the loader sets them up. One the
// loader refuses fails the opening in the loader's own words, and none that comes after it is
// opened (a broken file on the search path must not be passed over to open, and so run, the next).
TEST(SharedLibraryTest, ALibrarysDependenciesOpenFirstAndOneTheLoaderRefusesEndsTheOpening) {
  if (const char* which = std::getenv("MOLVEK_LOADER_CHAIN_CASE")) return OpenTheChain(which);
  struct Case {
    const char* which;
    bool first_broken;  // the first library the top one needs is no library at all
  } cases[] = {{"whole", false}, {"refused", true}};
  for (const Case& c : cases) {
    testutil::TempDir dir;
    for (const char* part : {"first", "second", "top"}) {
      const std::string name = std::string("libmolvek_chain_") + part + ".so";
      std::filesystem::copy_file(std::string(MOLVEK_LOADER_CHAIN_DIR) + "/" + name, dir.Join(name));
    }
    if (c.first_broken) {
      std::filesystem::remove(dir.Join("libmolvek_chain_first.so"));
      dir.WriteFile("libmolvek_chain_first.so", std::string(4096, 'x'));
    }
    const std::string mark = dir.Join("second-was-set-up");
    std::vector<std::string> env = {"LD_LIBRARY_PATH=" + dir.Path(), std::string("MOLVEK_LOADER_CHAIN_CASE=") + c.which,
                                    "MOLVEK_LOADER_CHAIN_MARK=" + mark};
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "LD_LIBRARY_PATH=", 16) != 0) env.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=SharedLibraryTest.ALibrarysDependenciesOpenFirstAndOneTheLoaderRefusesEndsTheOpening";
    char exe[] = "/proc/self/exe";
    char* argv[] = {exe, filter.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, exe, nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.which << ": the child's test failed";
    EXPECT_EQ(std::filesystem::exists(mark), !c.first_broken) << c.which;
  }
}

}  // namespace
}  // namespace molvek::base
