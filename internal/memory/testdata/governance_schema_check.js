// Reads the governance schema document on standard input, compiles every definition with
// ajv's 2020-12 dialect and checks it against requests and results the methods accept and
// refuse. Prints "checked N" and exits 0 when every case agrees.
const path = require("path");
const root = process.argv[2];
const Ajv2020 = require(path.join(root, "node_modules/ajv/dist/2020")).default;

const ajv = new Ajv2020({ strict: true, allErrors: true });
const uint = (max) => (n) => Number.isInteger(n) && n >= 0 && n <= max;
ajv.addFormat("uint32", { type: "number", validate: uint(4294967295) });
ajv.addFormat("uint64", { type: "number", validate: uint(Number.MAX_SAFE_INTEGER) });
ajv.addFormat("uint", { type: "number", validate: uint(Number.MAX_SAFE_INTEGER) });

const doc = JSON.parse(require("fs").readFileSync(0, "utf8"));
const validators = {};
for (const [name, def] of Object.entries(doc)) validators[name] = ajv.compile(def);

const ticket = { schema_version: 1, scope_binding: "s", invalidation_generation: 2 };
const object = { object_id: "a", version: "v", content: "x\ny" };
const ref = { object_id: "a", version: "v", line_start: 1, line_end: 2 };
const planReq = {
  schema_version: 1, scope_binding: "s", authorization_generation: 0, source_revision: "r",
  operation: "correct", objects: [object], changes: [{ reference: ref, replacement: "z", remove: null }],
};
const cases = [
  ["MemoryGovernanceStatusRequest", { schema_version: 1, scope_binding: "s" }, true],
  ["MemoryGovernanceStatusRequest", { schema_version: 1, scope_binding: "s", origin_run_id: "r" }, false],
  ["MemoryGovernanceStatusRequest", { scope_binding: "s" }, false],
  ["MemoryGovernanceStatusRequest", { schema_version: -1, scope_binding: "s" }, false],
  ["MemoryGovernanceBeginChangeRequest", { schema_version: 1, scope_binding: "s", authorization_generation: 3 }, true],
  ["MemoryGovernanceBeginChangeRequest",
    { schema_version: 1, scope_binding: "s", authorization_generation: 3, origin_run_id: null }, true],
  ["MemoryGovernanceBeginChangeRequest",
    { schema_version: 1, scope_binding: "s", authorization_generation: null }, false],
  ["MemoryGovernanceBeginChangeRequest", { schema_version: 1, scope_binding: "s", authorization_generation: 1.5 }, false],
  ["MemoryGovernanceChangeTicket", ticket, true],
  ["MemoryGovernanceChangeTicket", { ...ticket, run_lane: "change-0123456789abcdef" }, true],
  ["MemoryGovernanceChangeTicket", { schema_version: 1, scope_binding: "s" }, false],
  ["MemoryGovernanceFinishChangeRequest", { schema_version: 1, ticket, control_id: null }, true],
  ["MemoryGovernanceFinishChangeRequest", { schema_version: 1, ticket: { ...ticket, extra: 1 } }, false],
  ["MemoryGovernanceFinishChangeRequest", { schema_version: 1 }, false],
  ["MemoryGovernancePlanRequest", planReq, true],
  ["MemoryGovernancePlanRequest", { ...planReq, operation: "clear", changes: undefined }, true],
  ["MemoryGovernancePlanRequest", { ...planReq, operation: "Correct" }, false],
  ["MemoryGovernancePlanRequest", { ...planReq, objects: undefined }, false],
  ["MemoryGovernancePlanRequest", { ...planReq, changes: [{ reference: { ...ref, extra: 1 } }] }, false],
  ["MemoryGovernancePlanRequest", { ...planReq, changes: [{ reference: { ...ref, line_start: -1 } }] }, false],
  ["MemoryGovernancePlan", {
    schema_version: 1, scope_binding: "s", authorization_generation: 0, source_revision: "r", operation: "forget",
    mutations: [{ object_id: "a", expected_version: "v", content: null }],
    preview: [{ object_id: "a", line_start: 1, line_end: 2, before: "x\ny", after: "" }],
  }, true],
  ["MemoryGovernancePlan", {
    schema_version: 1, scope_binding: "s", authorization_generation: 0, source_revision: "r", operation: "forget",
    mutations: [{ object_id: "a", expected_version: "v" }], preview: [],
  }, false],
  ["MemoryGovernanceStatus",
    { schema_version: 1, scope_binding: "s", authorization_generation: 0, changing: false, active_runs: 0 }, true],
  ["MemoryGovernanceStatus", { schema_version: 1, scope_binding: "s", authorization_generation: 0, changing: false }, false],
];
let bad = 0;
for (const [name, value, want] of cases) {
  const got = validators[name](JSON.parse(JSON.stringify(value)));
  if (got !== want) {
    bad++;
    console.log(`${name} ${JSON.stringify(value)}: want ${want}, got ${got}`, validators[name].errors);
  }
}
if (!Object.values(doc).every((d) => d.additionalProperties === false)) {
  bad++;
  console.log("a definition is open");
}
if (bad) process.exit(1);
console.log(`checked ${cases.length}`);
