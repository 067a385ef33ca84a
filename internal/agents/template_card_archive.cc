// The card preview of a store archive, read in place from the zip file: nothing is unpacked.
#include <boost/json.hpp>
#include <map>
#include <set>

#include "internal/agents/agent_info.h"
#include "internal/agents/template_card.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/json_reader.h"
#include "internal/storefs/storefs.h"
#include "internal/storefs/zip_reader.h"

namespace molvek::agents {

// The archive's entries under their cleaned names, and the package root among them.
struct cardArchive {
  storefs::ZipReader zip;
  // The pointers are taken from zip.Entries(), so this map is filled only after the reader has
  // been moved into the struct.
  std::map<std::string, const storefs::ZipEntry*, std::less<>> files;  // cleaned name -> entry
  std::set<std::string, std::less<>> folders;                           // cleaned folder names
};

namespace {

constexpr std::string_view kRootMarkers[] = {"AGENTS.md", "CLAUDE.md", "AGENT.md", "molvek-agent.json",
                                             "wembra-agent.json"};

base::Error Invalid(std::string_view detail) { return base::Errorf("%w: %s", storefs::ErrInvalidArchive(), detail); }

// One name that CleanEntryName refuses fails the whole archive, even when the card would not need
// that entry.
base::Status indexArchive(cardArchive& a) {
  for (const auto& e : a.zip.Entries()) {
    MOLVEK_ASSIGN_OR_RETURN(std::string clean, storefs::CleanEntryName(e.Name));
    if (clean.empty()) continue;
    // Every parent of an entry is a folder of the archive, listed or not.
    for (std::size_t slash = clean.find('/'); slash != std::string::npos; slash = clean.find('/', slash + 1)) {
      // "a/b/c.txt" adds "a" and then "a/b", which lets templateArchiveRoot find a package folder
      // that has no entry of its own.
      a.folders.insert(clean.substr(0, slash));
    }
    if (e.IsDir()) {
      a.folders.insert(clean);
    } else {
      // When two entries clean to the same name, the later one wins.
      a.files.insert_or_assign(clean, &e);
    }
  }
  return base::OkStatus();
}

std::string JoinRoot(std::string_view root, std::string_view name) {
  return root.empty() ? std::string(name) : std::string(root) + "/" + std::string(name);
}

}  // namespace

// The package root: the top level when it holds a marker, else its only folder, else the top.
base::Result<std::string> templateArchiveRoot(const cardArchive& archive) {
  std::vector<std::string> top_folders;
  // Markers are looked for first, so a stray folder beside a top-level manifest does not move the
  // root. A folder bearing a marker's name counts as well.
  for (auto marker : kRootMarkers) {
    if (archive.files.contains(marker) || archive.folders.contains(marker)) return std::string();
  }
  for (const auto& f : archive.folders) {
    if (f.find('/') == std::string::npos) top_folders.push_back(f);
  }
  // Only folders are counted, so loose files beside a sole folder leave it the root. With "pkg"
  // and "other" the root is the top level, and a manifest in pkg is then not found.
  return top_folders.size() == 1 ? top_folders[0] : std::string();
}

// One file of the root, at most kMaxCardFileBytes; a missing file fails with ENOENT.
base::Result<std::string> readCardFile(const cardArchive& archive, std::string_view root, std::string_view name) {
  const std::string path = JoinRoot(root, name);
  auto it = archive.files.find(path);
  if (it == archive.files.end()) return base::Unexpected(base::PathError("open", path, ENOENT));
  const storefs::ZipEntry& e = *it->second;
  // The data of a symlink entry is the link's target path, not the content of the file.
  if (e.IsSymlink()) return base::Unexpected(Invalid("symlink not allowed"));
  auto data = archive.zip.Read(e, kMaxCardFileBytes);
  // Only the size error is reworded as an invalid archive; other read errors go to the caller
  // unchanged.
  if (!data && base::Is(data.error(), base::ErrSizeLimit())) {
    return base::Unexpected(base::Errorf("%w: %s too large", storefs::ErrInvalidArchive(), name));
  }
  return data;
}

base::Result<TemplateCard> PreviewStoreTemplateCard(std::string_view archive_path, std::string_view expected_sha256,
                                                    std::string_view language) {
  // Checked before the file is opened as a zip, so a wrong digest is reported as such and not as
  // an invalid archive.
  MOLVEK_RETURN_IF_ERROR(storefs::VerifySHA256File(archive_path, expected_sha256));
  auto zip = storefs::ZipReader::OpenFile(archive_path);
  if (!zip) return base::Unexpected(storefs::OpenedZipError(zip.error()));
  cardArchive archive{std::move(*zip), {}, {}};
  MOLVEK_RETURN_IF_ERROR(indexArchive(archive));
  MOLVEK_ASSIGN_OR_RETURN(std::string root, templateArchiveRoot(archive));

  std::optional<base::Result<std::string>> manifest;
  for (std::string_view name : {"molvek-agent.json", "wembra-agent.json"}) {
    auto data = readCardFile(archive, root, name);
    // Only a missing file lets the second name be tried. Any other outcome ends the search, so a
    // bad molvek-agent.json is not hidden by a good wembra-agent.json.
    if (!data && base::IsNotExist(data.error())) continue;
    manifest = std::move(data);
    break;
  }
  // A package without a manifest is still accepted when its root holds one of the agent text files
  // as a regular entry; its card is empty.
  if (!manifest) {
    for (std::string_view entry : {"AGENTS.md", "CLAUDE.md", "AGENT.md"}) {
      if (auto it = archive.files.find(JoinRoot(root, entry)); it != archive.files.end() && !it->second->IsSymlink()) {
        return TemplateCard{};
      }
    }
    return base::Unexpected(Invalid("missing manifest"));
  }
  // The optional says whether a manifest was found, the result inside it whether it could be read.
  // An oversized manifest ends here, its own detail dropped.
  if (!*manifest) return base::Unexpected(Invalid("invalid manifest"));
  auto doc = base::ParseJSON(**manifest);
  if (!doc || !doc->is_object()) return base::Unexpected(Invalid("invalid manifest"));
  const boost::json::object& meta = doc->get_object();
  auto spec = ParseTemplateSpec(meta);
  if (!spec) return base::Unexpected(base::Errorf("%w: %v", storefs::ErrInvalidArchive(), spec.error()));

  // One cache serves all messages of this card. The lambdas hold it, the loader and meta by
  // reference, which works because the card is complete before this function returns.
  CatalogCache cache;
  CatalogLoader loader = [&](std::string_view locale) -> MessageCatalog {
    // The locale becomes part of an entry name, so it must be a plain path element first.
    if (!validLocaleElement(locale)) return {};
    auto data = readCardFile(archive, root, "_locales/" + std::string(locale) + "/messages.json");
    // A catalog that is missing, oversized or a symlink counts as empty instead of failing the
    // card.
    if (!data) return {};
    return decodeAgentMessageCatalog(*data);
  };
  return localizedTemplateCard(meta, *spec, [&](std::string_view key, std::string_view fallback) {
    return resolvePackageMessage(meta, key, fallback, language, cache, loader);
  });
}

}  // namespace molvek::agents
