# Writes the JSON Schema documents that the program carries (schema/*.json) and their embedded
# copy hosted_schema_data.cc, which the tests compare byte for byte. The capability
# fingerprints are hashes of these bytes, so any change here changes them. Run from the
# repository root after changing a schema here:
#   python3 internal/agenthost/gen/gen_schemas.py
import json, os, collections
OD = collections.OrderedDict
ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
DRAFT = "https://json-schema.org/draft/2020-12/schema"

def doc(title, description, body):
    d = OD([("$schema", DRAFT), ("title", title), ("description", description)])
    d.update(body)
    return d

def obj(props, required=(), extra=True):
    o = OD(type="object", properties=OD(props))
    if required: o["required"] = list(required)
    if not extra: o["additionalProperties"] = False
    return o

S = OD(type="string")
B = OD(type="boolean")
def desc(schema, text):
    d = OD(schema); d["description"] = text; return d
def nullable(t): return OD(type=[t, "null"])
NAMES = OD(type="array", items=S)

PROVIDER = obj([("base_url", S), ("authorization", S), ("model", S), ("request_id", S)])
HOSTED_TOOL_CALL = obj([("id", S), ("name", S), ("arguments", desc(S, "the call's input as JSON text"))],
                       ["id", "name", "arguments"])
HOSTED_MESSAGE = obj([
    ("role", OD(type="string", enum=["user", "assistant", "tool"])),
    ("content", S),
    ("toolCalls", OD(type="array", items=HOSTED_TOOL_CALL)),
    ("toolCallId", S)], ["role"])

KERNEL_EVENTS = ["agent_start", "turn_start", "text_delta", "thinking_delta", "tool_call_start", "tool_use_start",
                 "tool_input_delta", "message_complete", "tool_start", "tool_update", "tool_end", "tool_blocked",
                 "turn_end", "steer_applied", "context_changed", "agent_end"]
HOST_EVENTS = ["hosted.tool_execute", "tool.execute", "tool.update", "tool.cancel", "tool.gate",
               "exec_world.provision", "exec_world.execution_bound", "sub_agent.status", "skill.generated",
               "skill.review.skipped", "memory_capture_pending", "memory_capture_finished", "hook.started",
               "hook.completed", "run.receipt"]

def write_schema():
    files = OD()
    files["AgentRunHostToolGate.json"] = doc("AgentRunHostToolGate.json",
        "The host_tool_gate setting of agent.run: which assembled tools the host sees before and after they run.",
        OD([("type", ["object", "null"]), ("properties", OD([
            ("before", OD(description="true gates every core tool before it runs; a list gates those tools",
                          oneOf=[B, NAMES, OD(type="null")])),
            ("after", desc(NAMES, "core tools gated after they run")),
            ("unknown", desc(B, "calls of unknown tool names are put to the host first"))]))]))
    files["AgentRunHostedProvider.json"] = doc("AgentRunHostedProvider.json",
        "The hosted_provider setting of agent.run, the same shape as the provider of a hosted run.", PROVIDER)
    files["AgentRunLocalKnowledgeDirs.json"] = doc("AgentRunLocalKnowledgeDirs.json",
        "The local reference folders of a desktop session.",
        OD(type="array", items=obj([("path", S), ("alias", S), ("status", S), ("identity", S)], ["path"])))
    files["AgentRunPrompt.json"] = doc("AgentRunPrompt.json",
        "The prompt preset and facts of agent.run (desktop and web prompt facts).",
        OD([("type", ["string", "object", "null"]), ("properties", OD([
            ("preset", S), ("facts", OD(type="object", description="prompt facts such as surface and workspace"))]))]))
    files["AgentRunResult.json"] = doc("AgentRunResult.json",
        "The fields of the final agent.run answer that the host reads.",
        obj([("session_id", S), ("run_messages", OD(type=["array", "null"], items=OD(type="object"))),
             ("end_reason", S), ("run_outcome", OD(type=["object", "null"])), ("error", nullable("string")),
             ("provider_error", OD(type=["object", "null"], properties=OD([
                 ("status", OD(type="integer")), ("code", nullable("string"))])))]))
    files["AgentRunSkillReview.json"] = doc("AgentRunSkillReview.json",
        "The skill_review setting of agent.run.",
        obj([("enabled", B), ("provider", OD(type="object"))]))
    files["AgentRunToolExecute.json"] = doc("AgentRunToolExecute.json",
        "The data of the tool.execute event under execution identities.",
        obj([("execution_id", S), ("request_id", S), ("call_id", S), ("name", S), ("params", OD())],
            ["execution_id", "name"]))
    files["AgentRunToolGateRequest.json"] = doc("AgentRunToolGateRequest.json",
        "The data of the tool.gate event.",
        obj([("execution_id", S), ("name", S), ("params", OD(type=["object", "null"])),
             ("phase", OD(type="string", enum=["before", "after"])), ("request_id", S),
             ("result", OD(type="object", description="the tool's result, phase after only"))],
            ["name", "params", "phase", "request_id"]))
    files["AgentRunToolGateRespond.json"] = doc("AgentRunToolGateRespond.json",
        "The parameters of tool.gate.respond.",
        obj([("request_id", S), ("allow", B), ("result", OD(type=["object", "null"]))], ["request_id"]))
    files["AgentRunToolRespond.json"] = doc("AgentRunToolRespond.json",
        "The parameters of tool.respond under execution identities.",
        obj([("execution_id", S), ("request_id", S), ("run_id", S), ("result", OD(type="object")),
             ("content", OD()), ("output", OD()), ("is_error", B), ("host_failure", B)]))
    files["ExecWorldExecutionBound.json"] = doc("ExecWorldExecutionBound.json",
        "The data of the exec_world.execution_bound event.",
        obj([("call_id", S), ("execution_id", S), ("sandbox_id", S)], ["call_id", "execution_id", "sandbox_id"]))
    files["ExecWorldProvisionReply.json"] = doc("ExecWorldProvisionReply.json",
        "The parameters of exec_world.provision.respond.",
        obj([("request_id", S), ("sandbox_id", nullable("string")),
             ("failure", OD(type=["object", "null"], properties=OD([
                 ("status", OD(type="string", enum=["rejected", "resource_exhausted", "unknown"])),
                 ("reason", S)]), additionalProperties=False))], ["request_id"], extra=False))
    files["ExecWorldProvisionRequest.json"] = doc("ExecWorldProvisionRequest.json",
        "The data of the exec_world.provision event.",
        obj([("call_id", S), ("execution_id", S), ("request_id", S)], ["call_id", "execution_id", "request_id"]))
    files["HostedResult.json"] = doc("HostedResult.json", "The answer of hosted.run.",
        obj([("error", nullable("string")),
             ("new_messages", OD(type=["array", "null"], items=HOSTED_MESSAGE)),
             ("protocol", OD(const="orvy.hosted/v1")),
             ("provider_error", nullable("string"))], ["error", "new_messages", "protocol", "provider_error"]))
    files["HostedRun.json"] = doc("HostedRun.json", "The parameters of hosted.run; keys match regardless of letter case.",
        obj([("protocol", OD(const="orvy.hosted/v1")),
             ("system_prompt", OD(type="string", maxLength=1048576)),
             ("messages", OD(type="array", items=HOSTED_MESSAGE)),
             ("provider", PROVIDER),
             ("tools", OD(type="array", maxItems=256, items=obj([
                 ("name", OD(type="string", pattern="^[a-zA-Z0-9_.-]+$", minLength=1, maxLength=128)),
                 ("description", S), ("input_schema", OD(type=["object", "null"])), ("write", B)], ["name"])))],
            ["protocol"]))
    files["HostedToolReply.json"] = doc("HostedToolReply.json", "The parameters of hosted.tool_result.",
        obj([("execution_id", S), ("content", OD()), ("outcome", OD(type=["object", "string", "null"])),
             ("summary", S), ("verify", OD()), ("write", OD()), ("fatal", B)], ["execution_id"]))
    files["HostedToolRequest.json"] = doc("HostedToolRequest.json", "The data of the hosted.tool_execute event.",
        obj([("execution_id", S), ("call_id", S), ("name", S), ("input", OD())],
            ["execution_id", "call_id", "name", "input"]))
    files["SkillGenerated.json"] = doc("SkillGenerated.json", "The data of the skill.generated event.",
        obj([("session_id", S), ("name", S), ("action", OD(type="string", enum=["created", "patched"])),
             ("version", OD(type="integer", minimum=0, maximum=4294967295)), ("description", S),
             ("generator", OD(const="task-review")), ("source_run", S),
             ("previous_version", OD(type="integer", minimum=0, maximum=4294967295))],
            ["session_id", "name", "action", "version", "description", "generator", "source_run"]))
    files["SkillReviewSkipped.json"] = doc("SkillReviewSkipped.json", "The data of the skill.review.skipped event.",
        obj([("session_id", S), ("source_run", S), ("reason", S), ("detail", S)],
            ["session_id", "source_run", "reason"]))
    files["StreamEventLine.json"] = doc("StreamEventLine.json",
        "One streamed event line: the id of the request it belongs to, the event kind and its data.",
        obj([("id", OD(type=["string", "number", "null"])),
             ("event", OD(type="string", enum=KERNEL_EVENTS + HOST_EVENTS)),
             ("data", OD())], ["id", "event", "data"]))
    assert len(files) == 20
    texts = OD()
    for name, d in files.items():
        text = json.dumps(d, indent=2, ensure_ascii=False) + "\n"
        texts[name] = text
        with open(os.path.join(ROOT, "schema", name), "w") as f:
            f.write(text)
    return texts

def c_literal(text):
    out = []
    for line in text.splitlines(keepends=True):
        s = "".join(ch if ch not in '"\\\n' else {'"': "\\042", "\\": "\\134", "\n": "\\012"}[ch] for ch in line)
        out.append('       "' + s + '"')
    return "\n".join(out)

def write_data(texts):
    parts = ["// Generated by internal/agenthost/gen/gen_schemas.py from schema/*.json; do not edit.",
             '#include "internal/agenthost/hosted_capabilities.h"', "",
             "namespace molvek::agenthost {", "",
             "const std::vector<embeddedSchemaFile>& embeddedSchemaFS() {",
             "  static const std::vector<embeddedSchemaFile> files = {"]
    for name, text in texts.items():
        parts.append('      {"schema/%s",\n%s},' % (name, c_literal(text)))
    parts += ["  };", "  return files;", "}", "", "}  // namespace molvek::agenthost", ""]
    with open(os.path.join(ROOT, "hosted_schema_data.cc"), "w") as f:
        f.write("\n".join(parts))

write_data(write_schema())
