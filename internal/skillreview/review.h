// The skill review of one finished run: the candidates it may revise, one fenced prompt, at
// most two model calls, a validated decision and one write through the caller's sink.
//
//   Result r = Run(ctx, cfg, input, "session-1:req-7", model, sink);
//   if (r.Written) ...            // created or patched one generated skill
//   else log(r.Skip, r.Detail);   // "nothing_to_learn", "invalid_response"...
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/skillreview/signals.h"

namespace molvek::skillreview {

struct Config {
  bool Enabled = true;
  std::uint32_t MinToolCalls = 5;
  std::int64_t MaxInputChars = 24000;
  std::int64_t MaxOutputChars = 12000;
};

struct LoadedSkill {
  std::string Name;
  std::uint32_t Version = 0;
  std::string EntryMarkdown;
};

struct Input {
  std::string Goal;
  std::string Outcome;
  std::string Error;
  std::string FinalReply;
  skillreview::Signals Signals;
  std::vector<ExistingSkill> Existing;
  std::vector<LoadedSkill> Loaded;
};

struct Write {
  std::string Name;
  std::string Description;
  std::string Body;
  std::string SourceRun;
  std::optional<std::uint32_t> ExpectedVersion;
};

struct WriteOutcome {
  std::string Name;
  std::uint32_t Version = 0;
  std::string Action;  // "created" or "patched"
};

struct Result {
  std::optional<WriteOutcome> Written;
  std::string Description;
  std::optional<std::uint32_t> PreviousVersion;
  std::string Skip;
  std::string Detail;
};

class Model {
 public:
  virtual ~Model() = default;
  virtual base::Result<std::string> Complete(const base::Context& ctx, const std::string& prompt,
                                             std::uint32_t max_output_tokens) = 0;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual base::Result<std::vector<ExistingSkill>> List(const base::Context& ctx) = 0;
  // nullopt when the skill does not exist.
  virtual base::Result<std::optional<LoadedSkill>> Read(const base::Context& ctx, const std::string& name) = 0;
  virtual base::Result<WriteOutcome> Write(const base::Context& ctx, const skillreview::Write& w) = 0;
};

// The prompt and the names of the candidate skills whose text it carries.
std::pair<std::string, std::vector<std::string>> BuildPrompt(const Input& in, std::int64_t max_input_chars);

// The fixed instructions at the head of every prompt.
std::string_view instructionText();

struct Decision {
  bool Nothing = false;
  std::string Name;
  std::string Description;
  std::string Body;
  std::optional<std::uint32_t> ExpectedVersion;
};

struct DecisionError {
  bool json = false;  // the reply held no readable JSON object: worth one more attempt
  std::string message;
};

std::variant<Decision, DecisionError> parseDecision(std::string_view reply, std::int64_t max_output_chars,
                                                    const std::vector<ExistingSkill>& existing,
                                                    const std::vector<std::string>& loaded);

bool isGeneratedName(std::string_view name);

Result Run(const base::Context& ctx, const Config& cfg, Input in, const std::string& source_run, Model& model,
           Sink& sink);

}  // namespace molvek::skillreview
