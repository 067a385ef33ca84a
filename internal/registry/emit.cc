/*
 * Turns a validated request into a skill or agent folder in the store, reads the files back, and
 * builds the texts that report success or failure. Emit checks the name and picks a path by mode;
 * that path finds the folder to use, checks the reference keys, removes an earlier folder it may
 * replace, then writes and verifies through one emitWriter. The order matters: refusals come
 * before the removal, and verification comes after the last write. Ownership rests on the origin
 * record written into the folder, which later emissions read to decide on replacement or reuse.
 * Failures travel as an EmitError detail whose Kind selects the text. The rest parses run
 * parameters and supplies small helpers.
 */
#include "internal/registry/emit.h"

#include <memory>
#include <utility>

#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/skills/frontmatter.h"

namespace molvek::registry {

namespace {

// Builds the detail first, because the error's text is formatted from it before the pointer is
// moved into the error. Callers get both back: Message() for the text, AsEmitError for the kind
// and the cause in Msg.
base::Error emitError(EmitErrorKind kind, std::string name = "", std::string key = "", std::string msg = "") {
  auto d = std::make_shared<EmitError>();
  d->Kind = kind;
  d->Name = std::move(name);
  d->Key = std::move(key);
  d->Msg = std::move(msg);
  std::string text = FormatEmitError(*d);
  return base::Error(std::move(text)).WithDetail(std::move(d));
}

// Every file goes through here, so that the read-back sees exactly what was written.
class emitWriter {
 public:
  explicit emitWriter(Store& store) : store_(store) {}

  // A file joins expected_ only once the store has accepted it, so a failed write is neither
  // verified nor counted by wroteAny. The text is moved after WriteText has used it. There is one
  // entry per write, so writing a path twice with different texts would make verify fail on the
  // first entry.
  base::Status write(const base::Context& ctx, const Path& path, std::string text) {
    if (auto st = store_.WriteText(ctx, path, text); !st) {
      return base::Unexpected(emitError(EmitErrorKind::EmitWriteFailed, "", "", st.error().Message()));
    }
    expected_.emplace_back(path, std::move(text));
    return base::OkStatus();
  }

  // Compares the stored text with the remembered text byte for byte and stops at the first
  // difference. A read error, a missing file and a changed file all give EmitVerifyFailed and
  // differ only in Msg. On success the result is the number of files written through this writer.
  base::Result<std::int64_t> verify(const base::Context& ctx) {
    for (const auto& [path, text] : expected_) {
      auto got = store_.ReadText(ctx, path);
      if (!got) return base::Unexpected(emitError(EmitErrorKind::EmitVerifyFailed, "", "", got.error().Message()));
      if (!*got || **got != text) {
        return base::Unexpected(
            emitError(EmitErrorKind::EmitVerifyFailed, "", "", "content mismatch: " + path.String()));
      }
    }
    return static_cast<std::int64_t>(expected_.size());
  }

  bool wroteAny() const { return !expected_.empty(); }

 private:
  Store& store_;
  std::vector<std::pair<Path, std::string>> expected_;
};

// Wraps a store error so that its message lands in Msg, while the text shown is the fixed one for
// EmitWriteFailed.
base::Error writeFailed(const base::Error& cause) {
  return emitError(EmitErrorKind::EmitWriteFailed, "", "", cause.Message());
}

// Generator stays unset, which the ownership check in emitSkill requires. Skills pass an empty
// mode and agents pass "agent", the value findAgentDirBySession looks for.
SkillOriginRecord originFor(const EmitRequest& req, std::string mode) {
  return {.SessionID = req.SessionID, .UpdatedAt = NowISO(), .Name = req.Name, .Mode = std::move(mode)};
}

// Every reference key must name a registry path under prefix; checked before anything is
// removed or written, so a refused emission leaves the store as it was.
base::Status checkReferences(const Path& dir, std::string_view prefix, const EmitRequest& req) {
  const Path base = mustJoin(dir, prefix);
  for (const auto& [key, text] : req.References) {
    // An empty key would name the references folder itself.
    if (key.empty() || !base.Join(key)) return base::Unexpected(emitError(EmitErrorKind::EmitInvalidReference, "", key));
  }
  return base::OkStatus();
}

// The references in key order under prefix (checked by checkReferences).
base::Status writeReferences(const base::Context& ctx, emitWriter& w, const Path& dir, std::string_view prefix,
                             const EmitRequest& req, EmitOutcome& out) {
  // Joining below the prefix keeps references apart from the entry files: with prefix
  // "references", the key "SKILL.md" becomes references/SKILL.md and does not replace the skill's
  // own document.
  const Path base = mustJoin(dir, prefix);
  for (const auto& [key, text] : req.References) {
    auto target = base.Join(key);
    if (!target) return base::Unexpected(emitError(EmitErrorKind::EmitInvalidReference, "", key));
    MOLVEK_RETURN_IF_ERROR(w.write(ctx, *target, text));
    // Recorded after the write succeeded, relative to the entry's folder: prefix "references" and
    // key "a/b.md" give "references/a/b.md".
    out.WroteReferences.push_back(std::string(prefix) + "/" + key);
  }
  return base::OkStatus();
}

// A folder whose writing failed part way is taken away again, so that no half-written skill
// or agent is found later; one where nothing was written is not touched.
template <class Fn>
base::Result<EmitOutcome> writeWhole(const base::Context& ctx, Store& store, const Path& dir, Fn write) {
  emitWriter w(store);
  base::Result<EmitOutcome> out = write(w);
  if (!out && w.wroteAny()) (void)store.RemoveDir(ctx, dir);
  return out;
}

// Removes the whole folder rather than overwriting file by file, so references from an earlier
// emission do not linger. The returned bool becomes EmitOutcome::Overwritten.
base::Result<bool> removeIfPresent(const base::Context& ctx, Store& store, const Path& dir, bool present) {
  if (!present) return false;
  if (auto st = store.RemoveDir(ctx, dir); !st) return base::Unexpected(writeFailed(st.error()));
  return true;
}

// A skill's folder is named after the skill, so an existing folder of that name must be shown to
// belong to this request before it is replaced. Without references two files are written; two
// references make VerifiedFiles 4.
base::Result<EmitOutcome> emitSkill(const base::Context& ctx, Store& store, const EmitRequest& req) {
  const Path skills = MustPath("skills");
  const Path dir = mustJoin(skills, req.Name);
  auto names = store.ListDirs(ctx, skills);
  if (!names) return base::Unexpected(writeFailed(names.error()));
  bool exists = false;
  for (const std::string& n : *names) exists = exists || n == req.Name;
  if (exists) {
    auto origin = readOrigin(ctx, store, dir);
    if (!origin) return base::Unexpected(writeFailed(origin.error()));
    // A missing or malformed origin record counts as not owned, as does one with a Generator. For
    // example, a record of session "s1" for "deploy-app" lets "s1" replace that skill, while the
    // same request from "s2" gets EmitNameConflict.
    const bool owned = *origin && !(*origin)->Generator && (*origin)->SessionID == req.SessionID &&
                       (*origin)->Name == req.Name;
    if (!owned) return base::Unexpected(emitError(EmitErrorKind::EmitNameConflict, req.Name));
  }
  // Has to stay ahead of removeIfPresent: a bad key found later would cost the session the skill
  // it already had.
  MOLVEK_RETURN_IF_ERROR(checkReferences(dir, "references", req));
  EmitOutcome out{.Mode = "skill", .Name = req.Name, .Dir = dir, .DisplayDir = store.DisplayPath(dir)};
  MOLVEK_ASSIGN_OR_RETURN(out.Overwritten, removeIfPresent(ctx, store, dir, exists));
  return writeWhole(ctx, store, dir, [&](emitWriter& w) -> base::Result<EmitOutcome> {
    // The origin record goes first, so a folder left incomplete by an interrupted run still names
    // its session and can be replaced by it.
    MOLVEK_RETURN_IF_ERROR(w.write(ctx, mustJoin(dir, kOriginFileName), originFor(req, "").JSON()));
    MOLVEK_RETURN_IF_ERROR(
        w.write(ctx, mustJoin(dir, "SKILL.md"), BuildEntryMarkdown(req.Name, req.Description, req.Body)));
    MOLVEK_RETURN_IF_ERROR(writeReferences(ctx, w, dir, "references", req, out));
    MOLVEK_ASSIGN_OR_RETURN(out.VerifiedFiles, w.verify(ctx));
    // Measures the body as requested, without the front matter that BuildEntryMarkdown adds.
    out.BodyUTF16Len = utf16Len(req.Body);
    return out;
  });
}

// Agent folders carry ids, not names, so the search reads origin records and returns the first
// folder matching mode, session and name. An empty string means no match; it cannot be mistaken
// for a hit, since a hit has passed IsAgentDirName and is 36 characters long.
base::Result<std::string> findAgentDirBySession(const base::Context& ctx, Store& store, const Path& agents,
                                                std::string_view session_id, std::string_view name) {
  MOLVEK_ASSIGN_OR_RETURN(std::vector<std::string> names, store.ListDirs(ctx, agents));
  for (const std::string& n : names) {
    if (!IsAgentDirName(n)) continue;
    auto origin = readOrigin(ctx, store, mustJoin(agents, n));
    // One unreadable or malformed record is passed over rather than ending the search; only a
    // failure to list the folders is returned as an error.
    if (!origin || !*origin) continue;
    if ((*origin)->Mode == "agent" && (*origin)->SessionID == session_id && (*origin)->Name == name) return n;
  }
  return std::string();
}

// Unlike a skill, an agent has no name conflict: the same session and name reuse the folder found,
// and another session gets a new id beside it. Four files are written besides the references.
base::Result<EmitOutcome> emitAgent(const base::Context& ctx, Store& store, const EmitRequest& req) {
  const Path agents = MustPath("agents");
  auto found = findAgentDirBySession(ctx, store, agents, req.SessionID, req.Name);
  if (!found) return base::Unexpected(writeFailed(found.error()));
  const std::string id = found->empty() ? newAgentUUID() : *found;
  const Path dir = mustJoin(agents, id);
  MOLVEK_RETURN_IF_ERROR(checkReferences(dir, "skills", req));
  EmitOutcome out{.Mode = "agent", .Name = req.Name, .Dir = dir, .DisplayDir = store.DisplayPath(dir), .AgentID = id};
  MOLVEK_ASSIGN_OR_RETURN(out.Overwritten, removeIfPresent(ctx, store, dir, !found->empty()));
  return writeWhole(ctx, store, dir, [&](emitWriter& w) -> base::Result<EmitOutcome> {
    // One document serves both AGENTS.md and SKILL.md, so the two stay identical.
    const std::string doc = BuildEntryMarkdown(req.Name, req.Description, req.Body);
    MOLVEK_RETURN_IF_ERROR(w.write(ctx, mustJoin(dir, kOriginFileName), originFor(req, "agent").JSON()));
    MOLVEK_RETURN_IF_ERROR(w.write(ctx, mustJoin(dir, "AGENTS.md"), doc));
    MOLVEK_RETURN_IF_ERROR(w.write(ctx, mustJoin(dir, "SKILL.md"), doc));
    MOLVEK_RETURN_IF_ERROR(w.write(ctx, mustJoin(dir, kAgentMetadataFile), EmittedAgentMetadata(id, req).JSON()));
    MOLVEK_RETURN_IF_ERROR(writeReferences(ctx, w, dir, "skills", req, out));
    MOLVEK_ASSIGN_OR_RETURN(out.VerifiedFiles, w.verify(ctx));
    out.BodyUTF16Len = utf16Len(req.Body);
    return out;
  });
}

// Languages without a case here, such as "es" and "pt", get the English label.
std::string_view agentsLibraryLabel(std::string_view language) {
  if (language == "zh-CN") return "我的智能体";
  if (language == "zh-HK") return "我的智能體";
  return "Agents";
}

}  // namespace

std::string AgentMetadata::JSON() const { return PrettyJSON(*this).value_or(""); }

// The request supplies name and description; the remaining values are the same for each emitted
// agent. emitAgent passes the folder's own name as the id, so the two must be kept equal.
AgentMetadata EmittedAgentMetadata(std::string_view agent_id, const EmitRequest& req) {
  return {.id = std::string(agent_id),
          .name = req.Name,
          .description = req.Description,
          .version = "1.0.0",
          .author = "expert-creator",
          .source = "local",
          .available_skills = "all"};
}

bool ValidateEmitName(std::string_view name) {
  // The length test comes first so that name[0] is not read on an empty name. "a1" passes, "1ab"
  // fails on its first character, and a name such as "a--b" is left to IsValidSkillName.
  return name.size() >= 2 && name.size() <= 48 && name[0] >= 'a' && name[0] <= 'z' && skills::IsValidSkillName(name);
}

base::Result<EmitOutcome> Emit(const base::Context& ctx, Store& store, const EmitRequest& req) {
  // Must precede both modes, because emitSkill joins the name into a path with mustJoin.
  if (!ValidateEmitName(req.Name)) return base::Unexpected(emitError(EmitErrorKind::EmitInvalidName, req.Name));
  if (req.Mode == "agent") return emitAgent(ctx, store, req);
  if (req.Mode == "skill") return emitSkill(ctx, store, req);
  // An unknown mode shares the write-failure kind and text; the actual reason is kept in Msg
  // alone.
  return base::Unexpected(emitError(EmitErrorKind::EmitWriteFailed, "", "", "invalid emit mode"));
}

const EmitError* AsEmitError(const base::Error& err) { return base::As<EmitError>(err); }

// The language affects only the library label; the sentences stay English. A mode other than
// "skill" or "agent" adds no lines.
std::string FormatSuccess(const EmitOutcome& out, std::string_view language) {
  const std::string_view verb = out.Overwritten ? "Updated" : "Created";
  const std::string_view label = agentsLibraryLabel(language);
  std::vector<std::string> lines;
  const std::string receipt = base::Sprintf("Artifact receipt: write=ok, verify=ok (%d files).", out.VerifiedFiles);
  const std::string refs =
      out.WroteReferences.empty() ? "" : base::Sprintf("References: %s.", base::JoinStrings(out.WroteReferences, ", "));
  if (out.Mode == "skill") {
    lines.push_back(base::Sprintf("%s skill `%s` at %s.", verb, out.Name, out.DisplayDir));
    lines.push_back(base::Sprintf("SKILL.md written (%d chars).", out.BodyUTF16Len));
    lines.push_back(receipt);
    if (!refs.empty()) lines.push_back(refs);
    lines.push_back(
        base::Sprintf("The user can find the new skill under \"%s\" and invoke it with /%s.", label, out.Name));
  } else if (out.Mode == "agent") {
    lines.push_back(
        base::Sprintf("%s agent `%s` (%s) at %s.", verb, out.Name, out.AgentID.value_or(""), out.DisplayDir));
    lines.push_back(base::Sprintf("AGENTS.md and SKILL.md written (%d chars).", out.BodyUTF16Len));
    lines.push_back(receipt);
    lines.push_back("This agent can now be published to the store.");
    if (!refs.empty()) lines.push_back(refs);
    lines.push_back(
        base::Sprintf("The user can find this agent under \"%s\" and invoke it with the agent selector.", label));
  }
  return base::JoinStrings(lines, "\n");
}

std::string FormatEmitError(const EmitError& err) {
  switch (err.Kind) {
    case EmitErrorKind::EmitNameConflict:
      return base::Sprintf(
          "A skill named \"%s\" already exists and was not created by this session. Pick a different name or delete "
          "the existing skill first.",
          err.Name);
    case EmitErrorKind::EmitInvalidReference:
      return base::Sprintf("Invalid reference path \"%s\".", err.Key);
    case EmitErrorKind::EmitVerifyFailed:
      return "ARTIFACT_VERIFY_FAILED: artifact was not accepted; retry the artifact write.";
    case EmitErrorKind::EmitInvalidName:
      return base::Sprintf("Invalid skill name %q. %s", err.Name, kEmitNameRule);
    // Covers EmitWriteFailed, and any kind added to the enum without a case of its own would get
    // this text too.
    default:
      return "ARTIFACT_WRITE_FAILED: artifact was not accepted; retry the artifact write.";
  }
}

base::Result<std::optional<EmitSkillRunFacts>> ParseEmitSkillRunFacts(std::string_view params) {
  // Text that cannot be decoded as an object is treated as an empty one, so "garbage" gives
  // nullopt, not an error. The map is held in a local because the pointer passed below refers into
  // it.
  const RawObject top = DecodeObject(base::TrimSpace(params)).value_or(RawObject{});
  auto it = top.find("emit_skill");
  return ParseEmitSkillRunFactsMember(it == top.end() ? nullptr : &it->second);
}

base::Result<std::optional<EmitSkillRunFacts>> ParseEmitSkillRunFactsMember(const base::RawJSON* emit_skill) {
  // Absent and null both mean no facts, whereas an empty object yields facts with the default
  // language "en".
  if (emit_skill == nullptr || base::TrimSpace(emit_skill->view()) == "null") return std::nullopt;
  auto obj = DecodeObject(emit_skill->view());
  if (!obj) return base::Unexpected("params.emit_skill must be an object");
  EmitSkillRunFacts facts;
  auto mode = OptionalField<std::string>(*obj, "creator_mode");
  // A field of the wrong type clears ok, while a null one counts as not present and keeps the
  // default. The comparison is exact, so "Agent" is refused.
  if (!mode.ok || (mode.present && mode.value != "agent" && mode.value != "skill")) {
    return base::Unexpected("emit_skill.creator_mode must be \"agent\" or \"skill\"");
  }
  if (mode.present) facts.CreatorMode = mode.value;
  auto lang = OptionalField<std::string>(*obj, "language");
  // Computed even when the field is absent, where it is false; the check below therefore looks at
  // it only when the field is present.
  const bool known = lang.value == "en" || lang.value == "es" || lang.value == "pt" || lang.value == "zh-CN" ||
                     lang.value == "zh-HK";
  if (!lang.ok || (lang.present && !known)) {
    return base::Unexpected("emit_skill.language must be one of en, zh-CN, zh-HK, pt, es");
  }
  if (lang.present) facts.Language = lang.value;
  return facts;
}

bool IsAgentDirName(std::string_view name) {
  // 36 is 32 hexadecimal digits plus the four hyphens at indexes 8, 13, 18 and 23. Version and
  // variant digits are not examined.
  if (name.size() != 36) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

std::string newAgentUUID() { return base::NewUUIDv4(); }

base::Result<std::optional<SkillOriginRecord>> readOrigin(const base::Context& ctx, Store& store, const Path& dir) {
  MOLVEK_ASSIGN_OR_RETURN(std::optional<std::string> text, store.ReadText(ctx, mustJoin(dir, kOriginFileName)));
  if (!text) return std::nullopt;
  return ParseSkillOrigin(*text);
}

std::int64_t utf16Len(std::string_view text) {
  std::int64_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    const base::DecodedRune r = base::DecodeRune(text.substr(i));
    // Code points above 0xFFFF take a surrogate pair in UTF-16: "a" followed by U+1F680 is five
    // bytes of UTF-8 but counts 1 + 2 = 3.
    n += r.rune > 0xFFFF ? 2 : 1;
    i += r.width;
  }
  return n;
}

}  // namespace molvek::registry
