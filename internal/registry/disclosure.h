// Progressive skill disclosure: a run's skills read window by window, SKILL.md first.
//
//   Disclosure d({{"deploy", "/home/u/.molvek/registry/skills/deploy/SKILL.md"}}, {"/home/u/.molvek/registry"}, store);
//   auto out = d.Load(ctx, *DecodeObject(R"({"name":"deploy"})"));   // the first 240 lines
//   if (out.Err) ...   // one of the ten refusal codes; the run's state is unchanged
//
// A reference file of a skill is only read after that skill's SKILL.md was read through the
// same Disclosure. Files inside the configured registry are read through its store, others
// straight from the disk; both refuse large, binary and escaping files.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/json_record.h"
#include "internal/registry/documents.h"
#include "internal/registry/store.h"

namespace molvek::registry {

inline constexpr std::uint32_t kDefaultSkillLines = 240;
inline constexpr std::uint32_t kMaxSkillLines = 400;

struct DisclosureEntry {
  std::string Name;
  std::string FilePath;  // the skill's SKILL.md
  bool DisableAutoInvocation = false;
};

struct SkillContent {
  std::string Kind = "trusted_skill_content";
  std::string SkillName;
  std::string RelativePath;
  std::uint64_t StartLine = 1;
  std::int64_t ReturnedLines = 0;
  std::int64_t TotalLines = 0;
  bool Truncated = false;
  std::string Content;
};

struct SkillLoadError {
  std::string Kind = "skill_load_error";
  std::string Code;
  std::string Message;
};

struct DisclosureOutcome {
  std::optional<SkillContent> Content;
  std::optional<SkillLoadError> Err;
};

class Disclosure {
 public:
  Disclosure(std::vector<DisclosureEntry> entries, std::vector<std::string> roots, std::shared_ptr<Store> store)
      : entries_(std::move(entries)), roots_(std::move(roots)), store_(std::move(store)) {}

  // Never fails as an operation: every problem is one of the refusals.
  DisclosureOutcome Load(const base::Context& ctx, const RawObject& params);

 private:
  const std::vector<DisclosureEntry> entries_;
  const std::vector<std::string> roots_;
  const std::shared_ptr<Store> store_;
  std::mutex mu_;
  std::set<std::string, std::less<>> loaded_;
};

}  // namespace molvek::registry

template <>
struct molvek::base::JsonFields<molvek::registry::SkillContent> {
  using T = molvek::registry::SkillContent;
  static constexpr std::string_view kName = "SkillContent";
  static constexpr auto kFields = std::make_tuple(
      JsonField("kind", &T::Kind), JsonField("skillName", &T::SkillName), JsonField("relativePath", &T::RelativePath),
      JsonField("startLine", &T::StartLine), JsonField("returnedLines", &T::ReturnedLines),
      JsonField("totalLines", &T::TotalLines), JsonField("truncated", &T::Truncated),
      JsonField("content", &T::Content));
};

template <>
struct molvek::base::JsonFields<molvek::registry::SkillLoadError> {
  using T = molvek::registry::SkillLoadError;
  static constexpr std::string_view kName = "SkillLoadError";
  static constexpr auto kFields =
      std::make_tuple(JsonField("kind", &T::Kind), JsonField("code", &T::Code), JsonField("message", &T::Message));
};
