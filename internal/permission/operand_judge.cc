#include "internal/permission/operand_judge.h"

#include "internal/permission/builtin_rules.h"
#include "internal/permission/path_match.h"
#include "internal/permission/vocabulary.h"

namespace molvek::permission {

std::string judgeLowRiskOperand(const std::string& real, std::string_view root, const OperandJudge& judge) {
  if (judge) return judge(real);
  // Both the operand as named and where its links lead, as the file tools judge a path.
  const placeRule rule({canonicalPath(std::string(root), "/")}, programFolders{}, root);
  for (const std::string& p : {real, canonicalPath(real, root)}) {
    if (auto h = rule.judge(p); h && !h->outsideView) return std::string(kReasonCredential);
  }
  return {};
}

}  // namespace molvek::permission
