// Entry point of molvek. The full command line arrives with the engine; until then the
// program answers `version`.
#include <cstdio>
#include <string_view>

namespace {
constexpr std::string_view kVersion = "1.52.2";
}

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "version") {
    std::fwrite(kVersion.data(), 1, kVersion.size(), stdout);
    std::fputc('\n', stdout);
    return 0;
  }
  std::fputs("usage: molvek version\n", stderr);
  return 2;
}
