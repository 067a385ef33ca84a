// The packages under internal/ form no include cycle: each depends only on packages below it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace molvek::cli {
namespace {

namespace fs = std::filesystem;

bool IsLibrarySource(const fs::path& p) {
  const std::string name = p.filename().string();
  if (p.extension() != ".h" && p.extension() != ".cc") return false;
  // Tests and their helpers may reach any package.
  return !name.ends_with("_test.cc") && !name.ends_with("_fuzz.cc") && !name.ends_with("_test_util.h");
}

// The package of a folder: the nearest folder at or above it with a CMakeLists.txt, since a
// library may gather the sources of its sub-folders (e.g. internal/tools/web).
std::string PackageOf(const fs::path& root, fs::path folder) {
  while (!folder.empty() && !fs::exists(root / folder / "CMakeLists.txt")) folder = folder.parent_path();
  return folder.string();
}

// Package (a library's folder below the root, e.g. "internal/kernel") -> packages its sources include.
std::map<std::string, std::set<std::string>> IncludeGraph(const fs::path& root) {
  std::map<std::string, std::set<std::string>> graph;
  for (const auto& entry : fs::recursive_directory_iterator(root / "internal")) {
    if (!entry.is_regular_file() || !IsLibrarySource(entry.path())) continue;
    const fs::path folder = fs::relative(entry.path().parent_path(), root);
    if (folder.string().find("testdata") != std::string::npos) continue;
    const std::string from = PackageOf(root, folder);
    auto& deps = graph[from];
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      constexpr std::string_view kPrefix = "#include \"internal/";
      if (!line.starts_with(kPrefix)) continue;
      const std::size_t end = line.find('"', kPrefix.size());
      if (end == std::string::npos) continue;
      const std::string to = PackageOf(root, fs::path(line.substr(10, end - 10)).parent_path());
      if (to != from) deps.insert(to);
    }
  }
  return graph;
}

// One cycle as "a -> b -> a", or "" when there is none.
std::string FindCycle(const std::map<std::string, std::set<std::string>>& graph) {
  std::map<std::string, int> state;  // 1 on the stack, 2 done
  std::vector<std::string> stack;
  std::string found;
  auto visit = [&](auto& self, const std::string& node) -> void {
    state[node] = 1;
    stack.push_back(node);
    if (auto it = graph.find(node); it != graph.end()) {
      for (const auto& next : it->second) {
        if (!found.empty()) break;
        if (state[next] == 1) {
          for (auto s = std::find(stack.begin(), stack.end(), next); s != stack.end(); ++s) found += *s + " -> ";
          found += next;
        } else if (state[next] == 0) {
          self(self, next);
        }
      }
    }
    stack.pop_back();
    state[node] = 2;
  };
  for (const auto& [node, deps] : graph) {
    if (state[node] == 0 && found.empty()) visit(visit, node);
  }
  return found;
}

TEST(LayeringTest, PackagesIncludeEachOtherWithoutACycle) {
  const auto graph = IncludeGraph(MOLVEK_SOURCE_DIR);
  ASSERT_TRUE(graph.contains("internal/kernel"));
  EXPECT_EQ(FindCycle(graph), "");
}

TEST(LayeringTest, ACycleIsFound) {
  const std::map<std::string, std::set<std::string>> graph = {
      {"a", {"b"}}, {"b", {"c"}}, {"c", {"a"}}, {"d", {"a"}}};
  EXPECT_EQ(FindCycle(graph), "a -> b -> c -> a");
  EXPECT_EQ(FindCycle({{"a", {"b"}}, {"b", {}}}), "");
}

}  // namespace
}  // namespace molvek::cli
