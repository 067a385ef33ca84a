#include "internal/skills/skill_pack.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <boost/json.hpp>

#include "internal/base/file.h"
#include "internal/base/file_confined.h"
#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/skills/frontmatter.h"

namespace molvek::skills {
namespace {

namespace json = boost::json;

constexpr std::size_t kMaxManifestBytes = 1 << 20;

bool isSlug(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (i > 0 && c == '-');
    if (!ok) return false;
  }
  return true;
}

// The value of a key matched without regard to letter case; the last match wins, as a
// case-insensitive decoder overwrites.
const json::value* findKey(const json::object& o, std::string_view key) {
  const json::value* found = nullptr;
  for (const auto& [k, v] : o) {
    if (k.size() != key.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < k.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(k[i])) == std::tolower(static_cast<unsigned char>(key[i]));
    }
    if (same) found = &v;
  }
  return found;
}

bool isRegularNoFollow(const std::string& path, off_t* size) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (size) *size = st.st_size;
  return true;
}

}  // namespace

base::Result<SkillPackInfo> ReadSkillPackInfo(std::string_view pack_dir) {
  std::string manifest_path = base::Join(pack_dir, "skill-pack.json");
  if (!isRegularNoFollow(manifest_path, nullptr)) return base::Unexpected("skill pack: missing skill-pack.json");
  auto data = base::ReadFile(manifest_path, kMaxManifestBytes);
  if (!data) return base::Unexpected("skill pack: missing skill-pack.json");
  boost::system::error_code ec;
  json::value v = json::parse(*data, ec);
  if (ec || !v.is_object()) {
    return base::Unexpected(
        base::Errorf("skill pack: invalid skill-pack.json: %s", ec ? ec.message() : std::string("not a JSON object")));
  }
  std::string fields[4];
  const char* names[4] = {"name", "kind", "content_version", "legacy_agent_key"};
  for (int i = 0; i < 4; ++i) {
    const json::value* f = findKey(v.as_object(), names[i]);
    if (!f || f->is_null()) continue;
    if (!f->is_string()) {
      return base::Unexpected(base::Errorf("skill pack: invalid skill-pack.json: %s is not a string", names[i]));
    }
    fields[i] = std::string(f->as_string());
  }
  SkillPackInfo info{.Slug = std::string(base::TrimSpace(fields[0])), .Version = "", .LegacyAgentKey = fields[3]};
  if (fields[1] != "skill-pack" || !isSlug(info.Slug)) {
    return base::Unexpected("skill pack: invalid kind or name in skill-pack.json");
  }
  off_t size = 0;
  if (!isRegularNoFollow(base::Join(pack_dir, "SKILL.md"), &size) || size < 1) {
    return base::Unexpected("skill pack: missing or empty SKILL.md");
  }
  auto read_prefix = [&]() -> base::Result<std::string> {
    MOLVEK_ASSIGN_OR_RETURN(auto root, base::ConfinedDir::Open(pack_dir));
    MOLVEK_ASSIGN_OR_RETURN(auto file, openSkillFile(root, "SKILL.md"));
    return readFrontmatterPrefix(file);
  };
  auto prefix = read_prefix();
  if (!prefix) return base::Unexpected(base::Errorf("skill pack: read SKILL.md: %w", prefix.error()));
  parsedFrontmatter fm = parseFrontmatter(*prefix);
  if (auto name = fm.Get("name"); name && name->kind == fmValue::Kind::kString && !base::TrimSpace(name->str).empty()) {
    std::string trimmed(base::TrimSpace(name->str));
    if (trimmed != info.Slug) {
      return base::Unexpected(base::Errorf("skill pack: entry name %q does not match %q", trimmed, info.Slug));
    }
  }
  if (auto version = fm.Get("version"); version && version->kind == fmValue::Kind::kString) {
    info.Version = std::string(base::TrimSpace(version->str));
  }
  if (info.Version.empty()) info.Version = std::string(base::TrimSpace(fields[2]));
  if (info.Version.empty()) return base::Unexpected("skill pack: missing version");
  return info;
}

std::map<std::string, std::vector<std::string>> LegacyReplacementSkills(std::string_view builtin_dir) {
  std::map<std::string, std::vector<std::string>> out;
  auto entries = base::ReadDir(builtin_dir);
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (!e.IsDir() || e.name.starts_with(".")) continue;
    std::string dir = base::Join(builtin_dir, e.name);
    auto info = ReadSkillPackInfo(dir);
    if (!info || info->Slug != e.name || info->LegacyAgentKey.empty()) continue;
    out[info->LegacyAgentKey].push_back(base::Join(dir, "SKILL.md"));
  }
  return out;
}

}  // namespace molvek::skills
