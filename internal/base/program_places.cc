#include "internal/base/program_places.h"

#include <algorithm>
#include <string_view>

#include "internal/base/file.h"
#include "internal/base/launch.h"
#include "internal/base/path.h"
#include "internal/base/file_confined.h"
#include "internal/base/strings.h"

namespace molvek::base {

std::string InstallOf(const std::string& file, bool packages_only) {
  const std::string home = HomeDir().value_or("");
  auto fits = [&home](const std::string& f) {
    return f != "/" && !f.empty() && (home.empty() || !PathWithin(f, home));
  };
  constexpr std::string_view kModules = "/node_modules/";
  // npx runs a package from a folder of its own whose node_modules holds its dependencies
  // beside it: that whole folder.
  if (const std::size_t npx = file.find("/_npx/"); npx != std::string::npos) {
    const std::size_t end = file.find('/', npx + 6);
    if (end != std::string::npos && file.compare(end, kModules.size(), kModules) == 0 && fits(file.substr(0, end))) {
      return file.substr(0, end);
    }
  }
  if (const std::size_t nm = file.rfind(kModules); nm != std::string::npos) {
    std::string rest = file.substr(nm + kModules.size());
    std::string pkg = rest.substr(0, rest.find('/'));
    if (pkg.starts_with('@')) pkg = rest.substr(0, rest.find('/', pkg.size() + 1));
    const std::string folder = file.substr(0, nm) + std::string(kModules) + pkg;
    if (fits(folder)) return folder;
  }
  // For a server, a prefix that is a place of the home itself (~/.local of ~/.local/bin) holds
  // far more than the program: its bin folder alone. An agent's own install keeps its prefix,
  // where its program's files lie beside its bin folder.
  const std::string dir = Dir(file);
  if (Base(dir) == "bin" && fits(Dir(dir)) && (!packages_only || home.empty() || Dir(Dir(dir)) != Clean(home))) {
    return Dir(dir);
  }
  return fits(dir) && !packages_only ? dir : std::string();
}

std::vector<std::string> ProgramPlaces(const std::string& program, const std::vector<std::string>& env,
                                       bool packages_only) {
  std::vector<std::string> out;
  auto add = [&out, packages_only](const std::string& file) {
    for (const std::string& f : {file, RealPath(file).value_or(file)}) {
      std::string in = InstallOf(f, packages_only);
      if (!in.empty() && std::find(out.begin(), out.end(), in) == out.end()) out.push_back(std::move(in));
    }
  };
  add(program);
  // The interpreter of its first line (`#!/usr/bin/env node`: node on its PATH).
  Result<std::string> head = ReadFile(program, 256);
  if (!head) head = ReadFile(RealPath(program).value_or(program), 256);
  if (head && head->starts_with("#!")) {
    const std::size_t nl = head->find('\n');
    const std::string line = head->substr(2, nl == std::string::npos ? std::string::npos : nl - 2);
    std::vector<std::string> words;
    for (std::string_view w : Fields(line)) words.emplace_back(w);
    if (!words.empty()) {
      std::string interp = words[0];
      if (Base(interp) == "env") {
        interp.clear();
        for (std::size_t i = 1; i < words.size(); ++i) {
          if (words[i].starts_with('-') || words[i].find('=') != std::string::npos) continue;
          if (auto found = Program::Find(words[i], SearchPathOf(env))) interp = found->Path();
          break;
        }
      }
      if (!interp.empty() && IsAbs(interp)) add(interp);
    }
  }
  return out;
}

}  // namespace molvek::base
