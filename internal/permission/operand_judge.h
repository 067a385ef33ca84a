// The read judge of the file tools, asked of each file a low-risk command row reads: `cat .env`
// asks as `read` of .env does, and so does `head key` where key is a second name of a key.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace molvek::permission {

// The reason a file operand of a low-risk command is not read unasked (empty when it may be):
// real is the operand's path against the command's real folder, root the workspace. judge,
// when set, is the caller's own (the session's folders and this program's data); otherwise the
// file tools' judge for the workspace alone.
using OperandJudge = std::function<std::string(const std::string& real)>;
std::string judgeLowRiskOperand(const std::string& real, std::string_view root, const OperandJudge& judge);

}  // namespace molvek::permission
