// About how long the JSON of a conversation is, escaping aside, so that a buffer that takes a
// long reply (a run's answer, a stored record, a request body) is sized once instead of regrown
// to twice its length:
//
//   std::string body;
//   body.reserve(ApproxMessagesJSON(messages));
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_lent.h"
#include "internal/base/json_record.h"
#include "internal/provider/messages.h"
#include "internal/provider/stream.h"

namespace molvek::provider {

std::size_t ApproxBlocksJSON(const std::vector<ContentBlock>& blocks);
std::size_t ApproxMessageJSON(const Message& m);
std::size_t ApproxMessagesJSON(const std::vector<Message>& messages);
// At least how long a message is as a session stores it: its texts counted escaped, as a result
// of control characters is written six bytes for each.
std::size_t StoredMessageJSON(const Message& m);
// The request body of req in any wire format.
std::size_t ApproxRequestJSON(const StreamRequest& req);

// A wire driver's request body, compact and without HTML escaping. It lends the long strings
// of the conversation (a call's id, a tool's output) rather than copying them, and keeps the
// wire form, which the body refers to; the conversation must outlive the request.
template <class T>
base::Result<std::shared_ptr<const base::LentJSON>> marshalRequest(T body, const StreamRequest& req) {
  auto wire = std::make_shared<const T>(std::move(body));
  auto out = std::make_shared<base::LentJSON>();
  const std::size_t size = ApproxRequestJSON(req);
  out->text.reserve(size + size / 8);
  MOLVEK_RETURN_IF_ERROR(base::AppendJSON(*out, *wire));
  // What was sized for the strings lent is given back.
  if (out->text.capacity() > 2 * out->text.size() + 4096) out->text.shrink_to_fit();
  out->keep = std::move(wire);
  return out;
}

}  // namespace molvek::provider
