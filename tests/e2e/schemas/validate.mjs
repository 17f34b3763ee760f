// Validates JSON documents against a JSON schema (draft-04 or draft-07, by the schema's own
// "$schema"): node validate.mjs SCHEMA DOCUMENT... Prints each document's errors and exits 1 when
// any document fails; prints "valid: N documents" otherwise.
import { readFileSync } from "node:fs";
import Ajv from "ajv";
import AjvDraft04 from "ajv-draft-04";
import addFormats from "ajv-formats";

const [schemaPath, ...documents] = process.argv.slice(2);
const schema = JSON.parse(readFileSync(schemaPath, "utf8"));
const draft04 = String(schema.$schema || "").includes("draft-04");
const ajv = draft04 ? new AjvDraft04({ allErrors: true, strict: false, unicodeRegExp: false }) : new Ajv({ allErrors: true, strict: false, unicodeRegExp: false });
addFormats(ajv);
const validate = ajv.compile(schema);
let failed = 0;
for (const path of documents) {
  const document = JSON.parse(readFileSync(path, "utf8"));
  if (!validate(document)) {
    failed++;
    console.log(`${path}: ${ajv.errorsText(validate.errors, { separator: "\n  " })}`);
  }
}
if (failed) process.exit(1);
console.log(`valid: ${documents.length} documents`);
