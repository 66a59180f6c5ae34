// Validates every answer the end-to-end suites saw against the API document:
//   node tests/contract/check_answers.mjs OPENAPI.json ANSWERS.jsonl
// Each answer line (method, target, status, content type, body) is matched to its route the way the
// server's router does (static segments before parameters); the route must list the status, a JSON answer
// must validate against the schema listed for it (JSON Schema 2020-12, by Ajv), and every route of the
// document needs at least one validated answer. Answers to paths that are no route are not counted.
import fs from 'node:fs';
import Ajv2020 from 'ajv/dist/2020.js';
import addFormats from 'ajv-formats';

const [docPath, answersPath] = process.argv.slice(2);
if (!docPath || !answersPath) {
  console.error('usage: check_answers.mjs OPENAPI.json ANSWERS.jsonl');
  process.exit(2);
}
const doc = JSON.parse(fs.readFileSync(docPath, 'utf8'));
const lines = fs.readFileSync(answersPath, 'utf8').split('\n').filter(Boolean);

// The document's components as one schema resource, so "#/components/..." references resolve.
const base = 'api.json';
const rebase = (node) => {
  if (Array.isArray(node)) return node.map(rebase);
  if (node && typeof node === 'object') {
    const out = {};
    for (const [k, v] of Object.entries(node)) out[k] = k === '$ref' && typeof v === 'string' && v.startsWith('#/') ? base + v : rebase(v);
    return out;
  }
  return node;
};
const ajv = new Ajv2020({ strict: false, allErrors: false });
addFormats(ajv);
ajv.addSchema({ $id: base, components: rebase(doc.components) });

// The routes as segment lists; a request's path finds its route with static segments tried first.
const routes = [];
for (const [path, ops] of Object.entries(doc.paths)) {
  for (const [method, op] of Object.entries(ops)) {
    routes.push({ key: `${method.toUpperCase()} ${path}`, method: method.toUpperCase(), segments: path.split('/').slice(1), op });
  }
}
function match(method, path) {
  const parts = path.split('/').slice(1);
  const candidates = routes.filter((r) => r.method === method && r.segments.length === parts.length);
  const fits = (r, i) => i === parts.length || ((r.segments[i] === parts[i] || (r.segments[i].startsWith('{') && parts[i] !== '')) && fits(r, i + 1));
  // Static before parameter, segment by segment from the left.
  const rank = (r) => r.segments.map((s) => (s.startsWith('{') ? '1' : '0')).join('');
  return candidates.filter((r) => fits(r, 0)).sort((a, b) => rank(a).localeCompare(rank(b)))[0];
}
function responseOf(op, status) {
  let r = op.responses[String(status)];
  if (r && r.$ref) r = doc.components.responses[r.$ref.split('/').pop()];
  return r;
}

const validated = new Map(routes.map((r) => [r.key, 0]));
const failures = [];
const validators = new Map();
let checked = 0;
for (const text of lines) {
  const a = JSON.parse(text);
  let path;
  try {
    path = decodeURIComponent(new URL(a.target, 'http://x').pathname);
  } catch {
    continue;
  }
  const route = match(a.method, path);
  if (!route) continue;
  // The router's redirect of a trailing slash and its answer to an undecodable path come before any route.
  if ([301, 307].includes(a.status) || (a.status === 400 && !a.content_type.startsWith('application/json'))) continue;
  checked++;
  const response = responseOf(route.op, a.status);
  if (!response) {
    failures.push(`${route.key}: status ${a.status} is not in the document (${a.method} ${a.target}: ${String(a.body ?? '').slice(0, 200)})`);
    continue;
  }
  const type = a.content_type.split(';')[0].trim();
  const content = response.content && (response.content[type] || response.content[a.content_type]);
  if (!content) {
    failures.push(`${route.key} ${a.status}: content type ${a.content_type} is not in the document`);
    continue;
  }
  if (type === 'application/json') {
    const id = `${route.key} ${a.status}`;
    let validate = validators.get(id);
    if (!validate) {
      validate = ajv.compile(rebase(content.schema));
      validators.set(id, validate);
    }
    let body;
    try {
      body = JSON.parse(a.body);
    } catch {
      failures.push(`${id}: the body is no JSON: ${String(a.body).slice(0, 200)}`);
      continue;
    }
    if (!validate(body)) {
      failures.push(`${id}: ${ajv.errorsText(validate.errors)} in ${JSON.stringify(body).slice(0, 300)}`);
      continue;
    }
  }
  validated.set(route.key, validated.get(route.key) + 1);
}

const unseen = [...validated].filter(([, n]) => n === 0).map(([k]) => k);
for (const f of [...new Set(failures)]) console.log(`FAIL ${f}`);
for (const k of unseen) console.log(`NO VALIDATED ANSWER ${k}`);
const passed = routes.length - unseen.length;
console.log(`answers: ${checked} checked against ${routes.length} routes, ${failures.length} not matching the document`);
console.log(`${passed} passed, ${unseen.length + new Set(failures).size} failed`);
process.exit(failures.length || unseen.length ? 1 : 0);
