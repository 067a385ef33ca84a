#include "internal/skills/builtin.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

#include <boost/json.hpp>

#include "internal/base/file.h"
#include "internal/base/file_confined.h"
#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/capabilityversion/version.h"
#include "internal/skills/frontmatter.h"
#include "internal/skills/skill_files.h"
#include "internal/skills/skill_pack.h"
#include "internal/skills/store_metadata.h"

namespace molvek::skills {
namespace {

namespace json = boost::json;

constexpr std::size_t kChunk = 64 * 1024;

constexpr std::array<std::string_view, 5> kHashRootFiles = {"SKILL.md", "pyproject.toml", ".gitignore", "README.md",
                                                            "skill-pack.json"};
constexpr std::array<std::string_view, 6> kHashRootDirs = {"assets", "references", "scripts",
                                                           "templates", "skills", "_locales"};
constexpr std::array<std::string_view, 18> kHashSourceExts = {".css", ".csv", ".html", ".jpeg", ".jpg", ".js",
                                                              ".json", ".jsonl", ".md", ".mjs", ".png", ".py",
                                                              ".svg", ".toml", ".ts", ".txt", ".yaml", ".yml"};

template <std::size_t N>
bool oneOf(const std::array<std::string_view, N>& set, std::string_view s) {
  for (auto x : set) {
    if (x == s) return true;
  }
  return false;
}

struct Digest {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  Digest() { EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr); }
  void Add(std::string_view b) { EVP_DigestUpdate(ctx.get(), b.data(), b.size()); }
  std::string HexBytes() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    return std::string(reinterpret_cast<const char*>(md), len);
  }
};

base::Status hashWalk(Digest& d, const std::string& dir, const std::string& rel, std::vector<char>& buf) {
  MOLVEK_ASSIGN_OR_RETURN(auto entries, listSkillFolder(dir));
  for (const auto& e : entries) {
    bool top = rel.empty();
    if (top && !oneOf(kHashRootFiles, e.name) && !(e.IsDir() && oneOf(kHashRootDirs, e.name))) continue;
    std::string path = base::Join(dir, e.name);
    std::string child = top ? e.name : rel + "/" + e.name;
    if (e.IsDir()) {
      MOLVEK_RETURN_IF_ERROR(hashWalk(d, path, child, buf));
      continue;
    }
    if (!shouldHashBuiltinSkillFile(child)) continue;
    if (S_ISLNK(e.type)) {
      MOLVEK_ASSIGN_OR_RETURN(std::string target, readSkillLink(path));
      d.Add("link:");
      d.Add(child);
      d.Add(std::string_view("\0", 1));
      d.Add(target);
      d.Add(std::string_view("\0", 1));
    } else if (S_ISREG(e.type)) {
      MOLVEK_ASSIGN_OR_RETURN(auto f, openSkillRegular(path));
      d.Add("file:");
      d.Add(child);
      d.Add(std::string_view("\0", 1));
      for (;;) {
        MOLVEK_ASSIGN_OR_RETURN(std::size_t n, f.Read(buf));
        if (n == 0) break;
        d.Add(std::string_view(buf.data(), n));
      }
      d.Add(std::string_view("\0", 1));
    }
  }
  return base::OkStatus();
}

base::Status copyFile(const std::string& from, const std::string& to, mode_t perm) {
  MOLVEK_ASSIGN_OR_RETURN(auto in, openSkillRegular(from));
  // Made private and judged ours first; the source's mode is given once it is.
  MOLVEK_ASSIGN_OR_RETURN(auto out, base::OpenOwnFile(to, O_WRONLY | O_CREAT | O_TRUNC, 0600));
  if (::fchmod(out.Fd(), perm) != 0) return base::Unexpected(base::PathError("chmod", to, errno));
  std::vector<char> buf(kChunk);
  for (;;) {
    MOLVEK_ASSIGN_OR_RETURN(std::size_t n, in.Read(buf));
    if (n == 0) break;
    MOLVEK_RETURN_IF_ERROR(out.WriteAll(std::string_view(buf.data(), n)));
  }
  return base::OkStatus();
}

base::Status copyWalk(const std::string& from, const std::string& to) {
  // The destination folder must be a real folder of ours: a link planted there is not written
  // through, nor another user's folder written in.
  MOLVEK_RETURN_IF_ERROR(base::OpenOwnDir(to, /*create=*/true, 0700));
  MOLVEK_ASSIGN_OR_RETURN(auto entries, listSkillFolder(from));
  for (const auto& e : entries) {
    std::string src = base::Join(from, e.name), dst = base::Join(to, e.name);
    if (e.IsDir()) {
      MOLVEK_RETURN_IF_ERROR(copyWalk(src, dst));
    } else if (S_ISREG(e.type)) {
      MOLVEK_ASSIGN_OR_RETURN(auto info, lstatSkillEntry(src));
      MOLVEK_RETURN_IF_ERROR(copyFile(src, dst, info.Perm()));
    }
  }
  return base::OkStatus();
}

void fill(json::object& o, std::string_view id, std::string_view version, std::string_view content_hash,
          std::string_view installation_id) {
  o["contentHash"] = content_hash;
  o["id"] = id;
  o["installationId"] = installation_id;
  o["skillDefinitionId"] = BuiltinSkillDefinitionID(id);
  o["source"] = "builtin";
  o["version"] = version;
}

}  // namespace

std::string BuiltinSkillDefinitionID(std::string_view id) {
  if (id == "docx") return "5c111100-0000-4000-8000-000000000001";
  if (id == "pdf") return "5c111100-0000-4000-8000-000000000002";
  if (id == "ppt") return "5c111100-0000-4000-8000-000000000003";
  if (id == "xlsx") return "5c111100-0000-4000-8000-000000000004";
  Digest d;
  d.Add("calvenor:builtin-skill:v1:");
  d.Add(id);
  std::string b = d.HexBytes().substr(0, 16);
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
  std::string hex = base::HexLower(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

bool shouldHashBuiltinSkillFile(std::string_view rel) {
  std::size_t slash = rel.find('/');
  if (slash == std::string_view::npos) return oneOf(kHashRootFiles, rel);
  if (!oneOf(kHashRootDirs, rel.substr(0, slash))) return false;
  std::string_view last = rel.substr(rel.rfind('/') + 1);
  std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext(last.substr(dot));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return oneOf(kHashSourceExts, ext);
}

base::Result<std::string> HashBuiltinSkillDir(std::string_view dir) {
  Digest d;
  std::vector<char> buf(kChunk);
  MOLVEK_RETURN_IF_ERROR(hashWalk(d, std::string(dir), "", buf));
  return base::HexLower(d.HexBytes());
}

std::string readSkillVersionFromFile(std::string_view skill_md) {
  auto root = openSkillFolder(base::Dir(skill_md));
  if (!root) return "0.0.0";
  auto file = openSkillFileIn(*root, base::Dir(skill_md), base::Base(skill_md));
  if (!file) return "0.0.0";
  auto prefix = readFrontmatterPrefix(*file);
  if (!prefix) return "0.0.0";
  auto v = parseFrontmatter(*prefix).Get("version");
  if (!v || v->kind != fmValue::Kind::kString || base::TrimSpace(v->str).empty()) return "0.0.0";
  return std::string(base::TrimSpace(v->str));
}

std::string bundledSkillVersion(std::string_view dir, std::string_view skill_md) {
  if (skillEntryExists(base::Join(dir, "skill-pack.json"))) {
    auto pack = ReadSkillPackInfo(dir);
    if (pack && pack->Slug == base::Base(dir)) return pack->Version;
  }
  return readSkillVersionFromFile(skill_md);
}

std::string builtinMetadataVersion(const std::optional<json::object>& meta) {
  if (!meta) return "";
  std::string v(base::TrimSpace(stringMember(*meta, "version")));
  return v.empty() ? std::string(base::TrimSpace(stringMember(*meta, "storeVersion"))) : v;
}

std::string getNewerInstalledBuiltinVersion(std::string_view dir, std::string_view id, std::string_view packaged) {
  if (!skillEntryExists(base::Join(dir, "SKILL.md"))) return "";
  auto meta = readBuiltinMetadata(dir);
  if (!meta || stringMember(*meta, "id") != id) return "";
  std::string installed = builtinMetadataVersion(meta);
  if (installed.empty() || !capabilityversion::IsDowngrade(packaged, installed)) return "";
  return installed;
}

bool isBuiltinSkillCurrent(std::string_view dir, std::string_view id, std::string_view version,
                           std::string_view content_hash) {
  auto meta = readBuiltinMetadata(dir);
  if (!meta || stringMember(*meta, "id") != id || stringMember(*meta, "version") != version ||
      stringMember(*meta, "contentHash") != content_hash) {
    return false;
  }
  auto fresh = HashBuiltinSkillDir(dir);
  return fresh && *fresh == content_hash;
}

std::string repairBuiltinSkillIdentity(std::string_view dir, std::string_view id, std::string_view version,
                                       std::string_view content_hash) {
  auto meta = readBuiltinMetadata(dir);
  if (!meta || stringMember(*meta, "source") != "builtin" || stringMember(*meta, "id") != id || stringMember(*meta, "contentHash").empty()) {
    return "not-needed";
  }
  const std::string definition = BuiltinSkillDefinitionID(id);
  const std::string installation = stringMember(*meta, "installationId");
  if (stringMember(*meta, "skillDefinitionId") == definition && IsTrustedUUID(installation)) return "not-needed";
  std::string installed = builtinMetadataVersion(meta);
  bool current = stringMember(*meta, "version") == version && stringMember(*meta, "contentHash") == content_hash;
  bool newer = !installed.empty() && capabilityversion::IsDowngrade(version, installed);
  if (!current && !newer) return "not-needed";
  auto fresh = HashBuiltinSkillDir(dir);
  if (!fresh || *fresh != stringMember(*meta, "contentHash")) return "not-needed";
  // All keys survive, unknown ones included: the validated object holds every key of the file.
  json::object o = *meta;
  o["skillDefinitionId"] = definition;
  o["installationId"] = IsTrustedUUID(installation) ? installation : newUUIDv4();
  return writeSidecarObject(dir, true, o) ? "repaired" : "failed";
}

base::Status writeBuiltinSkillMetadata(std::string_view dir, std::string_view id, std::string_view version,
                                       std::string_view content_hash, std::string_view previous_installation_id) {
  json::object o;
  fill(o, id, version, content_hash,
       IsTrustedUUID(previous_installation_id) ? std::string(previous_installation_id) : newUUIDv4());
  return writeSidecarObject(dir, true, o);
}

base::Status copySkillDir(std::string_view source, std::string_view destination) {
  return copyWalk(std::string(source), std::string(destination));
}

base::Result<BuiltinSyncResult> EnsureBuiltinSkills(std::string_view source_dir, std::string_view target_dir) {
  std::string source(base::TrimSpace(source_dir)), target(base::TrimSpace(target_dir));
  if (source.empty()) return base::Unexpected(base::Errorf("%w: missing source_dir", ErrInvalidInput()));
  if (target.empty()) return base::Unexpected(base::Errorf("%w: missing target_dir", ErrInvalidInput()));
  BuiltinSyncResult result;
  auto src = base::Stat(source);
  if (!src || !src->IsDir()) return result;
  std::string package = source;
  if (auto sk = base::Stat(base::Join(source, "skills")); sk && sk->IsDir()) package = base::Join(source, "skills");
  MOLVEK_RETURN_IF_ERROR(base::OpenOwnDir(target, /*create=*/true, 0700));
  MOLVEK_ASSIGN_OR_RETURN(auto entries, listSkillFolder(package));
  for (const auto& e : entries) {
    if (!e.IsDir()) continue;
    const std::string& id = e.name;
    std::string packaged = base::Join(package, id), installed = base::Join(target, id);
    std::string skill_md = base::Join(packaged, "SKILL.md");
    if (!base::Stat(skill_md)) continue;
    std::string version = bundledSkillVersion(packaged, skill_md);
    auto hash = HashBuiltinSkillDir(packaged);
    if (!hash) {
      result.errors.push_back(base::Sprintf("%s: hash: %v", id, hash.error().Message()));
      continue;
    }
    std::string repair = repairBuiltinSkillIdentity(installed, id, version, *hash);
    if (repair == "failed") {
      result.errors.push_back(base::Sprintf("%s: identity repair failed", id));
      continue;
    }
    if (repair == "repaired") {
      result.repaired.push_back(id);
      continue;
    }
    if (!getNewerInstalledBuiltinVersion(installed, id, version).empty()) {
      result.skipped_newer.push_back(id);
      continue;
    }
    if (isBuiltinSkillCurrent(installed, id, version, *hash)) {
      result.up_to_date.push_back(id);
      continue;
    }
    std::string previous;
    if (auto meta = readBuiltinMetadata(installed)) previous = stringMember(*meta, "installationId");
    if (auto st = removeSkillTree(installed); !st) {
      result.errors.push_back(base::Sprintf("%s: remove old: %v", id, st.error().Message()));
      continue;
    }
    if (auto st = copySkillDir(packaged, installed); !st) {
      result.errors.push_back(base::Sprintf("%s: copy: %v", id, st.error().Message()));
      continue;
    }
    if (auto st = writeBuiltinSkillMetadata(installed, id, version, *hash, previous); !st) {
      result.errors.push_back(base::Sprintf("%s: write metadata: %v", id, st.error().Message()));
      continue;
    }
    result.installed.push_back(id);
  }
  return result;
}

}  // namespace molvek::skills
