// Validates each record of a table against two forms of the learning schema document (every
// member registered by its $id) and prints one line per record: its member, the verdict the
// table expects and the verdict of each form. Usage: node learning_schema_verdicts.mjs <before.json> <records.json> < after.json
import { readFileSync } from "node:fs";
import Ajv2020 from "ajv/dist/2020.js";

function validators(text) {
  const doc = JSON.parse(text);
  // The documents use number bounds beyond JavaScript's integers and formats of their own.
  const ajv = new Ajv2020({ strict: false, validateFormats: false, allErrors: false });
  for (const schema of Object.values(doc)) ajv.addSchema(schema);
  return (member) => ajv.getSchema(doc[member].$id);
}
const [before, records] = process.argv.slice(2);
const b = validators(readFileSync(before, "utf8")), a = validators(readFileSync(0, "utf8"));
for (const { member, record, valid } of JSON.parse(readFileSync(records, "utf8"))) {
  console.log(JSON.stringify([member, valid, b(member)(record), a(member)(record)]));
}
