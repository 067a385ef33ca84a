// Generated skills: numbered versions of the skill folders the program writes itself, kept in
// a registry store as a live folder skills/<name> and an archive .skill-versions/<name>.
//
//   auto out = WriteGenerated(ctx, store, {.Name = "deploy-app", .Description = "Deploys",
//                                          .Body = "## Steps\n1. ...", .Generator = "task-review"});
//   // out->Action == "created", out->Version == 1
//   auto all = ListGenerated(ctx, store);               // one Summary per skill
//   auto back = RollbackGenerated(ctx, store, "deploy-app", 1, out->Version);
//   if (!back) Error e = AsError(back.error());         // e.Kind == ErrKind::kStale ...
//
// Every folder under skills that is not generated is foreign and never changed. Writes,
// disables and rollbacks of all stores of the process take turns on one lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/registry/store.h"

namespace molvek::genskills {

inline constexpr std::string_view kGenerator = "task-review";
inline constexpr std::size_t kMaxDescriptionChars = 1024;
inline constexpr std::size_t kMaxBodyBytes = 65536;
inline constexpr std::size_t kMaxReferences = 16;
inline constexpr std::size_t kMaxReferenceBytes = 65536;

enum class ErrKind { kInvalid = 0, kNotOwned = 1, kStale = 2, kDisabled = 3, kNotFound = 4, kVersionNotFound = 5, kStore = 6 };

// The failure of a generated-skill operation; attached to a base::Error as its detail.
struct Error final : base::ErrorDetail {
  ErrKind Kind = ErrKind::kStore;
  std::string Name;
  std::string Detail;
  std::optional<std::uint32_t> Expected;
  std::uint32_t Actual = 0;
  std::uint32_t Version = 0;

  std::string Code() const;
  std::string Message() const;
  // The error as a base::Error whose text is Message() and whose code is Code().
  base::Error AsBase() const;
};

// The Error in err's chain, else a kStore error carrying err's text.
Error AsError(const base::Error& err);

struct Write {
  std::string Name;
  std::string Description;
  std::string Body;
  std::map<std::string, std::string> References;
  std::string Generator;
  std::optional<std::string> SourceRun;
  std::optional<std::uint32_t> ExpectedVersion;
};

struct WriteOutcome {
  std::string name;
  std::uint32_t version = 0;
  std::string action;  // "created", "patched" or "restored"
};

struct DisableOutcome {
  std::string name;
  std::uint32_t version = 0;
  bool changed = false;
};

struct Summary {
  std::string name;
  std::string description;
  std::uint32_t version = 0;
  std::string state;  // "active" or "disabled"
  std::string generator;
  std::optional<std::string> source_run;
  std::string updated_at;
  std::vector<std::uint32_t> versions;
};

struct Content {
  std::string name;
  std::uint32_t version = 0;
  std::string state;
  std::string entry_markdown;
  std::map<std::string, std::string> references;
};

// 2 to 48 bytes of a-z, 0-9 and single inner hyphens, a letter first.
bool IsValidSkillName(std::string_view name);

base::Result<WriteOutcome> WriteGenerated(const base::Context& ctx, registry::Store& store, const Write& w);
base::Result<DisableOutcome> DisableGenerated(const base::Context& ctx, registry::Store& store, std::string_view name,
                                              std::optional<std::uint32_t> expected);
base::Result<WriteOutcome> RollbackGenerated(const base::Context& ctx, registry::Store& store, std::string_view name,
                                             std::uint32_t to_version, std::optional<std::uint32_t> expected);
base::Result<std::vector<Summary>> ListGenerated(const base::Context& ctx, registry::Store& store);
base::Result<Content> ReadGenerated(const base::Context& ctx, registry::Store& store, std::string_view name);

}  // namespace molvek::genskills

template <>
struct molvek::base::JsonFields<molvek::genskills::WriteOutcome> {
  using T = molvek::genskills::WriteOutcome;
  static constexpr std::string_view kName = "WriteOutcome";
  static constexpr auto kFields =
      std::make_tuple(JsonField("name", &T::name), JsonField("version", &T::version), JsonField("action", &T::action));
};
template <>
struct molvek::base::JsonFields<molvek::genskills::DisableOutcome> {
  using T = molvek::genskills::DisableOutcome;
  static constexpr std::string_view kName = "DisableOutcome";
  static constexpr auto kFields =
      std::make_tuple(JsonField("name", &T::name), JsonField("version", &T::version), JsonField("changed", &T::changed));
};
template <>
struct molvek::base::JsonFields<molvek::genskills::Summary> {
  using T = molvek::genskills::Summary;
  static constexpr std::string_view kName = "Summary";
  static constexpr auto kFields = std::make_tuple(
      JsonField("name", &T::name), JsonField("description", &T::description), JsonField("version", &T::version),
      JsonField("state", &T::state), JsonField("generator", &T::generator), JsonField("source_run", &T::source_run),
      JsonField("updated_at", &T::updated_at), JsonField("versions", &T::versions));
};
template <>
struct molvek::base::JsonFields<molvek::genskills::Content> {
  using T = molvek::genskills::Content;
  static constexpr std::string_view kName = "Content";
  static constexpr auto kFields = std::make_tuple(JsonField("name", &T::name), JsonField("version", &T::version),
                                                  JsonField("state", &T::state),
                                                  JsonField("entry_markdown", &T::entry_markdown),
                                                  JsonField("references", &T::references));
};
