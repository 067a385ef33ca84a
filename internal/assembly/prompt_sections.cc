/*
 * Holds the fixed guide texts for the canvas, findings and board tools and joins them to a run's
 * system prompt. The guides go through the trimming join, which passes the trimmed text to the
 * untrimmed one, where the separator and the blank-prompt case are handled. Whether a guide is
 * added depends on the run's shape, the assembled tool list, the approval policy and the prompt
 * text so far. The prompt is edited in place, so its own content is the record of which guides it
 * already has.
 */
#include "internal/assembly/prompt_sections.h"

#include "internal/assembly/approval_gate.h"
#include "internal/assembly/assemble_tools.h"
#include "internal/base/strings.h"

namespace molvek::assembly {
namespace {

// The opening tag must stay identical to the one searched for in appendToolGuides; if they differ,
// a second pass over the same prompt adds the guide again.
constexpr std::string_view kCanvasGuide =
    "<interactive_canvas>\n"
    "An interactive side-stage canvas is available through the `canvas` tool, rendered in the Right-2 Stage.\n"
    "Call `canvas` proactively instead of answering with plain text alone in these high-value scenarios:\n"
    "- `artboard`: compare 2 to 4 UI, design, layout or copy options side by side for selection, with "
    "self-contained responsive HTML or SVG previews and no fixed oversized pixel widths that cause clipping.\n"
    "- `spec`: structured proposals, PRDs or technical designs for section-by-section review and confirmation, "
    "as `sections` or `markdown`.\n"
    "- `whiteboard`: architecture diagrams, workflows, system relationships and state machines as an interactive "
    "node-and-edge board.\n"
    "- `verify`: before-and-after visual comparison, `baseline` against `candidate`, with coordinate pin "
    "annotations (`pins`) for acceptance review.\n"
    "Authoring and iteration rules:\n"
    "- Previews of `artboard` and `verify` use clean, self-contained responsive layouts that adapt to the viewport "
    "without outer overflow clipping.\n"
    "- After the user submits feedback on a canvas, iterate in place by reusing the same `canvas_id` and advancing "
    "`version` rather than creating an unrelated canvas.\n"
    "</interactive_canvas>";

// The text covers four findings tools, but the presence of `findings_note` alone decides whether
// it is added. Its opening tag serves as the duplicate marker, as with the canvas guide.
constexpr std::string_view kFindingsGuide =
    "<findings>\n"
    "The built-in Findings tools `findings_note`, `findings_list`, `findings_handle` and `findings_resolve` track "
    "out-of-scope observations without derailing the user's primary task.\n"
    "Follow the \"note it, don't do it now\" principle:\n"
    "- When you notice an out-of-scope issue (`smell`, `assumption`, `question` or `idea`) while working, call "
    "`findings_note` with concise evidence and why it is deferred, then return at once to the primary task; never "
    "refactor or fix unrelated code mid-task.\n"
    "- Never use `findings_note` for to-dos or steps of the current task, and never record secrets, API keys, "
    "passwords, tokens or sensitive personal data.\n"
    "- When delegating coding work through `external_agent` (Divud or Claude Code), tell the external agent to stay "
    "strictly within the assigned scope and to report out-of-scope observations in its summary instead of editing "
    "unrelated code, so that worthwhile ones can be recorded with `findings_note`.\n"
    "- Use `findings_list`, `findings_handle` and `findings_resolve` when the user asks to review, work on or close "
    "recorded findings.\n"
    "</findings>";

// Added on the strength of `board_upsert_card` alone, which stands for the whole `board_*` group.
// A renamed tool or column has to be changed in this text too, since nothing here derives it from
// the tools.
constexpr std::string_view kBoardGuide =
    "<board>\n"
    "The built-in persistent Kanban board tools `board_list`, `board_create`, `board_upsert_card`, "
    "`board_move_card`, `board_delete_card` and `board_add_comment` organise complex work in the user's shared "
    "task board.\n"
    "Choose the right task tracker:\n"
    "- `plan__update` for lightweight, single-turn or strictly linear checklists.\n"
    "- `board_*` for multi-step projects, parallel work of several bots or sub-agents, tracking across sessions, "
    "or deliverables that need human review and inline card annotations.\n"
    "Board workflow conventions:\n"
    "- The columns are `for_review`, `in_progress`, `queued`, `done` and `canceled`.\n"
    "- Unlike `plan__update`, several cards may be `in_progress` at once when sub-agents, specialist bots or "
    "workstreams advance in parallel.\n"
    "- A task that is complete and ready for human verification, acceptance or feedback moves to `for_review`, "
    "with relevant `artifacts` and execution links such as `assignee_bot_id`, `sub_agent_child_id`, "
    "`child_session_id` or `run_id`; move it directly to `done` only when the user need not review it or has "
    "already approved it.\n"
    "- When the user mentions a card key (for example `QX-6`), inspect the board with `board_list` if needed and "
    "update or move that card by its `card_id` or `key`.\n"
    "- Non-intrusive discovery notes, suggestions or a collapsible `plan_draft` on a user's to-do card, without "
    "starting work unprompted, go through `board_add_comment` with `author_kind` \"ai_discovery\"; never change "
    "the card's status unless explicitly asked.\n"
    "</board>";

// Either source is enough: the run's own flag or the flag of its approval policy. A missing policy
// counts as not read-only.
bool policyReadOnly(const RunRequestWire& wire) {
  return wire.ReadOnly || (wire.ApprovalPolicy && wire.ApprovalPolicy->ReadOnly);
}

}  // namespace

// A blank prompt is replaced, not extended: two spaces joined with A give A. Otherwise the prompt
// keeps its trailing white space, so a prompt ending in a newline is followed by two more. The
// section must not be a view into prompt itself, because appending the separator can move the
// buffer.
void appendPromptSectionUntrimmed(std::string& prompt, std::string_view section) {
  if (section.empty()) return;
  if (base::TrimSpace(prompt).empty()) {
    prompt.assign(section);
    return;
  }
  prompt += "\n\n";
  prompt += section;
}

// A section of nothing but white space is empty after the trim and so leaves the prompt as it was,
// without a stray separator.
void appendPromptSection(std::string& prompt, std::string_view section) {
  appendPromptSectionUntrimmed(prompt, base::TrimSpace(section));
}

// The views point at constants with static storage, so callers may keep them for the life of the
// program.
std::string_view canvasGuide() { return kCanvasGuide; }
std::string_view findingsGuide() { return kFindingsGuide; }
std::string_view boardGuide() { return kBoardGuide; }

// Guides are appended in the order canvas, findings, board. A second call with the same arguments
// adds nothing, because each tag is then found in the prompt.
void appendToolGuides(std::string& prompt, const RunRequestWire& wire, const std::vector<tools::ToolPtr>& list,
                      const toolGuideShape& shape) {
  if (shape.Headless || shape.Hosted) return;
  // Captures prompt by reference, so each search sees the sections appended before it. The tag is
  // matched anywhere in the text: a base prompt that merely mentions `<board>` also suppresses
  // that guide.
  auto wanted = [&](std::string_view tool, std::string_view tag, bool blocked) {
    return hasAssembledTool(list, tool) && !blocked && prompt.find(tag) == std::string::npos;
  };
  if (wanted("canvas", "<interactive_canvas>", isToolBlockedByApprovalPolicy(wire, "canvas"))) {
    appendPromptSection(prompt, kCanvasGuide);
  }
  // Applies to the findings and board guides but not to the canvas guide above, which a read-only
  // run still gets unless the policy blocks `canvas` itself.
  const bool read_only = policyReadOnly(wire);
  if (wanted("findings_note", "<findings>", read_only || isToolBlockedByApprovalPolicy(wire, "findings_note"))) {
    appendPromptSection(prompt, kFindingsGuide);
  }
  // The board guide has two further conditions: a stateless run or a child run goes without it
  // even when the tool is assembled, while it may still get the other two.
  if (!shape.Stateless && !shape.ChildRun &&
      wanted("board_upsert_card", "<board>", read_only || isToolBlockedByApprovalPolicy(wire, "board_upsert_card"))) {
    appendPromptSection(prompt, kBoardGuide);
  }
}

}  // namespace molvek::assembly
