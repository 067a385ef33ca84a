// The context frame of a run: blocks of text with the evidence records behind them, its
// validation, the model-facing <context-frame> text, the canonical encoding and the history
// basis that later frames are compared through.
//
// Two JSON writers meet here and must stay apart: marshalNoEscape (the platform writer,
// U+2028 and U+2029 escaped) encodes frames for digests, equality and the frame store;
// codecString (the ordered-JSON string form, U+2028 and U+2029 raw) quotes the rendered text,
// which must match what models were shown before byte for byte.
//
//   MOLVEK_RETURN_IF_ERROR(validate(frame, nowMS));   // error text is the code alone
//   std::string text = RenderFrame(frame);             // "<context-frame>\n...\n</context-frame>"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace molvek::memory {

struct ContextEvidence {
  std::string Reference;
  std::optional<std::string> ModelReference;  // left out when absent
  std::string SourceKind;
  std::string ObjectID;
  std::optional<std::string> Version;  // null when absent
  std::string Freshness;
  std::string UsePolicy;
  // Raw JSON texts; an absent list is null, an empty one [].
  std::optional<std::vector<std::string>> DerivedFrom;
  std::optional<std::string> Title;  // left out when absent
  std::string Citation;              // raw JSON; left out when empty
};

struct ContextBlock {
  std::string ID;
  std::string Kind;  // "catalog", "routing" or "evidence"
  std::string Content;
  std::optional<std::vector<ContextEvidence>> Evidence;  // absent is null, empty []
};

struct ContextFrame {
  std::uint32_t SchemaVersion = 1;
  std::string ScopeBinding;
  std::string RunID;
  std::string Revision;
  std::uint64_t ExpiresAtMS = 0;
  bool RedactHistory = false;
  std::optional<std::vector<ContextBlock>> Blocks;
};

struct ContextPrepareRequest {
  std::uint32_t SchemaVersion = 0;
  std::string ScopeBinding;
  std::string RunID;
};

// What one model request carried of a frame: its revision, the run references of its
// evidence and the rendered text's length.
struct ContextReceipt {
  std::string RunID;
  std::string FrameRevision;
  std::vector<std::string> References;
  std::int64_t InputChars = 0;
};

// What the context runtime needs of a frame provider.
class ContextHost {
 public:
  virtual ~ContextHost() = default;
  virtual base::Result<ContextFrame> Prepare(const base::Context& ctx, const ContextPrepareRequest& req) = 0;
  virtual base::Status RecordRequest(const base::Context& ctx, const ContextReceipt& receipt) = 0;
};

// The frame a JSON text describes, keys as in the frame record; members it does not know are
// ignored, a member of the wrong kind is an error.
base::Result<ContextFrame> decodeFrame(std::string_view text);

// Nothing, or the first broken rule's code as the whole error text.
base::Status validate(const ContextFrame& frame, std::uint64_t nowMS);
// The text the model reads; content stays inside quoted strings, so no text of a block can
// close the frame.
std::string RenderFrame(const ContextFrame& frame);
// A quoted string: \b \t \n \f \r \" \\, other controls \u00xx, everything else raw.
std::string codecString(std::string_view s);

// Compact platform JSON without HTML escaping; fails only on a raw value that is not JSON.
base::Result<std::string> marshalNoEscape(const ContextFrame& frame);
base::Result<std::string> marshalNoEscape(const ContextBlock& block);
base::Result<std::string> marshalNoEscape(const ContextEvidence& evidence);

// The frame without run, revision, expiry, run references, titles, citations and evidence
// block text; evidence sorted so that order does not matter.
ContextFrame canonicalBasis(const ContextFrame& frame);
base::Result<std::string> HistoryBasisRevision(const ContextFrame& frame);
std::string sha256Bytes(std::string_view s);
bool evidenceEqual(const ContextEvidence& a, const ContextEvidence& b);
bool blockEqual(const ContextBlock& a, const ContextBlock& b);
// Whether the next basis still carries everything the previous basis asserted.
bool retainsPreviousBasis(const ContextFrame& previous, const ContextFrame& next);

}  // namespace molvek::memory
