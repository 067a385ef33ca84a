/*
 * Fetches a model listing over HTTP and turns it into FetchedModel records. FetchModels builds the
 * endpoint, reads a bounded body and passes it to decodeListing, which rejects a wrong outer
 * shape. The fields of each entry are then read leniently: one of the wrong type is left unset or
 * empty and does not fail the fetch.
 */
#include "internal/chat/models_fetch.h"

#include <algorithm>
#include <memory>

#include "internal/base/format.h"
#include "internal/base/http_client.h"
#include "internal/base/json_reader.h"
#include "internal/base/strings.h"
#include "internal/chat/manager.h"
#include "internal/chat/normalize.h"

namespace molvek::chat {
namespace json = boost::json;

namespace {

// Gives null for a missing key, which the readers below take as "not set", so calls can be nested
// without a check between them.
const json::value* member(const json::object& o, std::string_view key) { return o.if_contains(key); }

// The view borrows from the JSON value and must not outlive it. Missing, wrongly typed and empty
// strings all come back empty.
std::string_view nonEmptyString(const json::value* v) {
  if (v == nullptr || !v->is_string()) return {};
  return v->get_string();
}

// {"data": [objects]}; any other member is ignored, a missing "data" is an empty list.
base::Result<std::vector<json::object>> decodeListing(std::string_view body) {
  MOLVEK_ASSIGN_OR_RETURN(json::value doc, base::ParseJSON(body));
  if (!doc.is_object()) {
    return base::Unexpected(base::Error(doc.is_array() ? "the model listing: expected an object, got an array"
                                                        : "the model listing: expected an object"));
  }
  std::vector<json::object> entries;
  json::value* data = doc.get_object().if_contains("data");
  if (data == nullptr || data->is_null()) return entries;
  if (!data->is_array()) {
    return base::Unexpected(base::Error("field data: expected an array"));
  }
  // A single element that isn't an object fails the whole listing, unlike a bad field inside an
  // entry.
  for (json::value& e : data->get_array()) {
    if (!e.is_object()) {
      return base::Unexpected(
          base::Error("field data: expected an array of objects"));
    }
    entries.push_back(std::move(e.get_object()));
  }
  return entries;
}

std::vector<std::string> stringElements(const json::value* v) {
  std::vector<std::string> out;
  if (v == nullptr || !v->is_array()) return out;
  for (const json::value& e : v->get_array()) {
    if (e.is_string()) out.emplace_back(e.get_string());
  }
  return out;
}

}  // namespace

// The first positive value in argument order wins: 0, a missing key, 8192 and 4096 give 8192. Zero
// and negative numbers fall through to the next candidate.
std::optional<std::int64_t> parsePositiveInt64(std::initializer_list<const json::value*> values) {
  for (const json::value* v : values) {
    if (std::optional<std::int64_t> n = asInt64(v); n && *n > 0) return n;
  }
  return std::nullopt;
}

// Copies only known keys whose value has the expected type, so unknown settings never get through.
// If nothing is left, as for a "temperature" given as a string, the result is nullopt and not an
// empty object.
std::optional<json::object> parseModelInference(const json::value* value) {
  if (value == nullptr || !value->is_object()) return std::nullopt;
  const json::object& in = value->get_object();
  json::object out;
  for (std::string_view key : {"temperature", "top_p"}) {
    if (const json::value* v = member(in, key); v != nullptr && v->is_number()) out[key] = *v;
  }
  for (std::string_view key : {"reasoning_effort", "responses_url"}) {
    if (const json::value* v = member(in, key); v != nullptr && v->is_string()) out[key] = *v;
  }
  // A protocol other than these three is dropped, leaving the key unset.
  if (std::string_view p = nonEmptyString(member(in, "api_protocol"));
      p == "chat_completions" || p == "responses" || p == "auto") {
    out["api_protocol"] = p;
  }
  if (const json::value* v = member(in, "built_in_tools"); v != nullptr && v->is_array()) {
    json::array kept;
    for (const json::value& e : v->get_array()) {
      if (e.is_string() && e.get_string() == "web_search") kept.push_back(e);
    }
    // A list with no supported tool leaves the key out, so out can still count as empty below.
    if (!kept.empty()) out["built_in_tools"] = std::move(kept);
  }
  for (std::string_view key : {"omit_store", "simple_text_input", "auto_detect_capabilities"}) {
    if (const json::value* v = member(in, key); v != nullptr && v->is_bool()) out[key] = *v;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

base::Result<std::vector<FetchedModel>> FetchModels(const base::Context& ctx, std::string_view api_key,
                                                    std::string_view base_url, std::chrono::milliseconds timeout) {
  std::string_view base = base::TrimSpace(base_url);
  while (base.ends_with('/')) base.remove_suffix(1);
  // Also reached when the input was only slashes and white space, since both were stripped above.
  if (base.empty()) return base::Unexpected(base::Errorf("%w: base_url is required", ErrInvalidRequest()));
  // With trailing slashes gone, a base ending in "/v1/" gets just "/models" and any other base
  // gets "/v1/models", so the version segment isn't doubled.
  const std::string endpoint = std::string(base) + (base.ends_with("/v1") ? "/models" : "/v1/models");
  // Rejects a malformed address before a request is built or a connection opened.
  MOLVEK_RETURN_IF_ERROR(base::ParseRequestURL(endpoint));

  base::HttpRequest req("GET", endpoint);
  if (!api_key.empty()) req.headers.Add("Authorization", "Bearer " + std::string(api_key));
  req.headers.Add("User-Agent", "");
  req.options.timeout = timeout;
  // A phase may not outlast the whole request: with a timeout of 5 s, a connect limit of 10 s
  // drops to 5 s and one of 2 s stays.
  req.options.connect_timeout = std::min(req.options.connect_timeout, timeout);
  req.options.tls_handshake_timeout = std::min(req.options.tls_handshake_timeout, timeout);
  req.options.max_body_bytes = 0;  // the read below stops at the limit instead of failing
  MOLVEK_ASSIGN_OR_RETURN(std::unique_ptr<base::HttpStream> stream, base::SharedHttpClient().Open(ctx, req));
  if (stream->status() < 200 || stream->status() > 299) {
    const int status = stream->status();
    stream->Close();
    return base::Unexpected(base::Error(base::Sprintf("HTTP %d", status)));
  }
  std::string body;
  // The status is kept and tested only after Close(), so the stream is closed on failure as well.
  // A body over the limit is cut there and reaches decodeListing incomplete.
  base::Status read = stream->ReadAtMost(kFetchModelsMaxBody, body);
  stream->Close();
  MOLVEK_RETURN_IF_ERROR(read);
  MOLVEK_ASSIGN_OR_RETURN(std::vector<json::object> entries, decodeListing(body));

  std::vector<FetchedModel> models;
  for (const json::object& e : entries) {
    const std::string_view id = nonEmptyString(member(e, "id"));
    // An entry without an id is skipped, so the result can be shorter than the listing.
    if (id.empty()) continue;
    FetchedModel m;
    m.ID = std::string(id);
    const std::string_view name = nonEmptyString(member(e, "name"));
    m.Name = std::string(name.empty() ? id : name);
    // Order matters when an entry carries several spellings: context_window beats context_length,
    // and within each pair the snake_case key comes first.
    m.ContextWindow = parsePositiveInt64({member(e, "context_window"), member(e, "contextWindow"),
                                          member(e, "context_length"), member(e, "contextLength")});
    m.MaxOutputTokens = parsePositiveInt64({member(e, "max_output_tokens"), member(e, "maxOutputTokens"),
                                            member(e, "max_tokens"), member(e, "maxTokens")});
    m.Inference = parseModelInference(member(e, "inference"));
    m.Capabilities = stringElements(member(e, "capabilities"));
    // Capabilities are sorted, so their order in the listing has no effect; input modalities keep
    // the order they came in.
    std::sort(m.Capabilities.begin(), m.Capabilities.end());
    m.InputModalities = stringElements(member(e, "input_modalities"));
    models.push_back(std::move(m));
  }
  return models;
}

}  // namespace molvek::chat
