#include "internal/permission/hidden_files.h"

#include <fnmatch.h>

#include <algorithm>
#include <cctype>

#include <re2/re2.h>

#include <cstdlib>

#include "internal/base/launch.h"
#include "internal/base/path.h"
#include "internal/commandline/reader.h"
#include "internal/permission/path_match.h"
#include "internal/tools/files/home_places.h"

namespace molvek::permission {
namespace {

// The word with the expansions the gate can tell replaced ($PWD, ${PWD}, a leading ~); nullopt
// when another expansion is left, which no reading before the run can follow (the sandbox still
// hides what it would name).
std::optional<std::string> Expanded(std::string_view word, std::string_view cwd) {
  std::string out;
  for (std::size_t i = 0; i < word.size();) {
    if (word.substr(i).starts_with("${PWD}")) {
      out += cwd;
      i += 6;
    } else if (word.substr(i).starts_with("$PWD") &&
               (i + 4 == word.size() || !(std::isalnum(static_cast<unsigned char>(word[i + 4])) || word[i + 4] == '_'))) {
      out += cwd;
      i += 4;
    } else if (word[i] == '$' || word[i] == '`') {
      return std::nullopt;
    } else {
      out += word[i++];
    }
  }
  return expandTilde(out);
}

bool IsGlob(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

// The paths a word may name: the word itself, what follows an option's "=", what follows a
// revision's or a host's ":" (git show HEAD:.env), and an option's value written onto a short
// option (-f.env).
std::vector<std::string_view> Candidates(std::string_view word) {
  std::vector<std::string_view> out{word};
  for (const char mark : {'=', ':'}) {
    if (const std::size_t at = word.find(mark); at != std::string_view::npos && at + 1 < word.size()) {
      out.push_back(word.substr(at + 1));
    }
  }
  if (word.size() > 2 && word[0] == '-' && word[1] != '-') out.push_back(word.substr(2));
  return out;
}

}  // namespace

std::shared_ptr<const tools::askedFiles> hiddenCommandFiles(const std::vector<std::string>& roots,
                                                            const placeRule& rule) {
  auto out = std::make_shared<tools::askedFiles>();
  std::vector<std::string> seen;
  for (const std::string& root : roots) {
    if (root.empty() || !root.starts_with('/')) continue;
    const std::string real = canonicalPath(root, "/");
    // A folder inside another root is walked with it.
    if (std::any_of(seen.begin(), seen.end(), [&](const std::string& s) { return pathIsInsideBoundary(real, s); })) {
      continue;
    }
    seen.push_back(real);
    // This program's own folders are absent from every sandbox already: their files are neither
    // hidden again nor named to the model in a command's note.
    tools::askedFiles found = tools::AskedFilesBeneath(real, [&](const std::string& path, const struct stat& st) {
      return !rule.holds(path) && rule.judge(path, -1, &st).has_value();
    });
    out->files.insert(out->files.end(), found.files.begin(), found.files.end());
    out->folders.insert(out->folders.end(), found.folders.begin(), found.folders.end());
    if (!found.whole && out->whole) {
      out->whole = false;
      out->stopped = std::move(found.stopped);
    }
  }
  for (std::vector<std::string>* list : {&out->files, &out->folders}) {
    std::sort(list->begin(), list->end());
    list->erase(std::unique(list->begin(), list->end()), list->end());
  }
  return out;
}

std::vector<std::string> namedHiddenFiles(std::string_view line, std::string_view shell, std::string_view cwd,
                                          const tools::askedFiles& hidden) {
  std::vector<std::string> named;
  if (hidden.files.empty() && hidden.folders.empty()) return named;
  auto consider_in = [&](std::string_view word, const std::string& dir) {
    const std::optional<std::string> expanded = Expanded(word, dir);
    if (!expanded || expanded->empty()) return;
    const std::string abs = base::Clean(expanded->starts_with('/') ? *expanded : base::Join(dir, *expanded));
    if (IsGlob(abs)) {
      // The shell's own expansion: "*" and "?" match no "/" and no leading dot.
      for (const std::string& f : hidden.files) {
        if (::fnmatch(abs.c_str(), f.c_str(), FNM_PATHNAME | FNM_PERIOD) == 0) named.push_back(f);
      }
      return;
    }
    const std::string real = canonicalPath(abs, "/");
    for (const std::string& f : hidden.files) {
      if (f == abs || f == real) named.push_back(f);
    }
    // A path in a folder the walk left unmet names that folder.
    for (const std::string& f : hidden.folders) {
      if (pathIsInsideBoundary(abs, f) || pathIsInsideBoundary(real, f)) named.push_back(f);
    }
  };
  const std::string start(cwd);
  // Where a "cd" of the line has gone: a word is read against both folders.
  std::string moved = start;
  auto consider = [&](std::string_view word) {
    for (std::string_view c : Candidates(word)) {
      consider_in(c, start);
      if (moved != start) consider_in(c, moved);
    }
  };
  commandline::VisitCommands(line, shell, [&](const commandline::commandVisit& v) {
    for (const std::string& w : v.command.words) consider(w);
    for (const commandline::redirection& r : v.command.redirs) consider(r.target);
    if (v.program == "cd" && v.at + 1 < v.command.words.size()) {
      if (const std::optional<std::string> to = Expanded(v.command.words[v.at + 1], moved)) {
        moved = base::Clean(to->starts_with('/') ? *to : base::Join(moved, *to));
      }
    }
  });
  std::sort(named.begin(), named.end());
  named.erase(std::unique(named.begin(), named.end()), named.end());
  return named;
}

std::vector<std::string> namedSecretVariables(std::string_view line) {
  static const RE2 expansion(R"(\$\{?([A-Za-z_][A-Za-z0-9_]*))");
  std::vector<std::string> out;
  re2::StringPiece in(line.data(), line.size());
  std::string name;
  while (RE2::FindAndConsume(&in, expansion, &name)) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr || base::IsHostSetting(name)) continue;
    if (tools::SecretVariableName(name) || tools::HasCredentialShape(value)) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace molvek::permission
