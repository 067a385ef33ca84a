// One piece of context evidence (a memory item or a knowledge fragment) as a record, and the
// forms derived from it: locators, the dependency object that session lineage stores, the
// stable model reference, the public record of tool answers, navigation texts and the check
// every record from a source passes.
//
//   caRecord r = ...;
//   caStableModelReference(r);          // "ctxm_" + 64 hex digits, same in every run
//   caPublicRecord(ref, r);             // what the model sees; never content or locator
//   caAssertSourceRecord(r, "personal_memory", std::nullopt, 4000);  // error or none
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/memory/context_item.h"
#include "internal/memory/js.h"

namespace molvek::memory {

// The error of the context code: a lower-case snake_case code, usually equal to the message.
struct ContextError {
  std::string code;
  std::string message;

  const std::string& Code() const { return code; }
  const std::string& Error() const { return message; }
};
// An error whose code and message are both the code.
ContextError contextError(std::string code);

struct caLocKV {
  std::string key;
  std::string str;
  double num = 0;
  bool isNum = false;
};

struct caLoc {
  std::vector<caLocKV> entries;

  bool empty() const { return entries.empty(); }
  // One member per entry; array-index keys first in numeric order.
  jsObj js() const;
};

struct caOpt {
  jsValue v;
  bool ok = false;
};

inline constexpr const char* caScopeModes[] = {"global", "current_project", "explicit_cross_project"};

// How a memory item applies to the current run.
struct caItemNav {
  std::string topic;
  std::string kind;
  std::string applicationScope;
  std::string scopeMode;
  std::vector<std::string> projectKeys;
  bool hasProjectKeys = false;
};

struct caNavigation {
  std::optional<std::string> topic;
  std::optional<std::string> kind;
  std::optional<std::string> applicationScope;
  std::optional<std::string> scopeMode;
  std::optional<std::vector<std::string>> projectKeys;
};

struct caRecord {
  std::string sourceKind;  // "personal_memory", "knowledge_document" or "compiled_wiki"
  std::string objectID;
  std::string title;
  std::optional<std::string> version;
  std::string freshness;  // "current", "stale" or "unknown"
  std::string usePolicy;  // "evidence" or "navigation_only"
  std::optional<jsArray> derivedFrom;
  std::optional<std::vector<std::string>> capabilities;
  caLoc locator;
  std::optional<caNavigation> navigation;
  std::string content;
  caLoc nextLocator;
  caOpt citation;
  caOpt nextOffset;

  // Source kind, NUL, object id, NUL, version or "unknown": equal keys are the same evidence.
  std::string dependencyKey() const;
  // The object session lineage files store.
  jsObj dependencyJS() const;
};

// item_id, lineage_id, line_start 1, line_end (the line count) and offset (UTF-16 units).
caLoc caMemoryLocator(const caItem& item, std::int64_t offset);
// "memory://item/<encoded id>#L<first>-L<last>@<revision>".
std::string caItemReference(std::string_view objectID, std::int64_t firstLine, std::int64_t lastLine,
                            std::string_view revision);
// Nothing when the item's project keys do not meet the run's list.
std::optional<caItemNav> caApplicationScope(const caItem& item, const std::vector<std::string>& current,
                                            const std::vector<std::string>& explicitKeys);
caNavigation caContextNavigation(const caItemNav& nav);
// The record a stored dependency object stands for, or nothing when it does not rebuild.
std::optional<caRecord> caRecordFromDependency(const jsValue& v);
std::string caStableModelReference(const caRecord& r);
jsObj caPublicRecord(std::string_view reference, const caRecord& r);
// The compact text of topic, kind and application_scope, or "" without navigation.
std::string caNavigationContent(const caRecord& r);
// "invalid_source_response" for any broken rule, never which one.
std::optional<ContextError> caAssertSourceRecord(const caRecord& r, std::string_view expectedKind,
                                                 std::optional<std::string_view> expectedObjectID,
                                                 std::size_t maxChars);

}  // namespace molvek::memory
