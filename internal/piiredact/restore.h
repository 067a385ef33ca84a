// Putting placeholders back into a streamed reply, and redacting the strings inside JSON.
//
//   textRestorer tr = newTextRestorer(redactor);
//   tr.push("Write to [em")    -> "Write to "         ("[em" may grow into [email_1])
//   tr.push("ail_1] now")      -> "a@b.io now"
//   tr.flush()                 -> ""                  (what is still held, restored)
//
// Only the tail from the last "[" is ever held, and only while an issued placeholder still
// begins with it, so the held text stays shorter than the longest placeholder.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/piiredact/redactor.h"

namespace molvek::piiredact {

class textRestorer {
 public:
  // The redactor must outlive the restorer; its placeholders (those which restores) are taken now.
  explicit textRestorer(const Redactor& r, Restoring which = Restoring::kAll)
      : r_(&r), which_(which), tokens_(r.Tokens(which)) {}

  // The text that can go out now, restored; a tail that may still become a placeholder waits.
  std::string push(std::string_view delta);
  // What is held, restored; nothing is held afterwards.
  std::string flush();

  const std::string& pending() const { return pending_; }

 private:
  // Some placeholder is strictly longer than tail and begins with it.
  bool MayGrow(std::string_view tail) const;

  const Redactor* r_;
  Restoring which_;
  std::vector<std::string> tokens_;  // sorted
  std::string pending_;
};

textRestorer newTextRestorer(const Redactor& r, Restoring which = Restoring::kAll);

// Every string value of the first JSON value in raw through fn (object keys untouched). When
// nothing changed, or raw is no JSON, raw comes back byte for byte; otherwise the value is
// written compactly with members sorted by key and numbers as their literal text.
std::string mapJSONStrings(std::string_view raw, const std::function<std::string(std::string_view)>& fn);

}  // namespace molvek::piiredact
