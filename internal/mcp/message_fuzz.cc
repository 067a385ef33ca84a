// Bytes a server may send as one stdio line or HTTP body: the message decoder, the response
// finder and the tool-result conversion never crash, and a converted result stays within its
// cap.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "internal/mcp/client.h"
#include "internal/mcp/tool.h"

using namespace molvek;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  static const std::shared_ptr<mcp::Tool> tool = [] {
    mcp::ServerSpec spec;
    spec.ID = "f";
    spec.RequestOwned = true;
    mcp::listedMCPTool listed;
    listed.rawName = listed.nameComponent = "t";
    listed.schema = R"({"type":"object"})";
    return mcp::newTool("mcp__f__t", spec, listed);
  }();
  std::optional<mcp::rpcMessage> m = mcp::decodeMessage(in);
  (void)mcp::findResponse(in, "1");
  const std::string_view result = m ? std::string_view(m->result) : in;
  const tools::ToolResult r = tool->convertResult(result);
  std::size_t bytes = 0;
  for (const tools::ToolContent& b : r.Content) bytes += sizeof(b) + b.Text.size() + b.Data.size();
  if (bytes > mcp::kMaxToolResultBytes + 2 * sizeof(tools::ToolContent) + 200) {
    std::fprintf(stderr, "result of %zu bytes past its cap\n", bytes);
    std::abort();
  }
  return 0;
}
