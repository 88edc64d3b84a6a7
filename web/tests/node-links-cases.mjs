// The link check's own cases, on the node the front end runs on (Debian 12's): what
// it must refuse and what it must let through, each a small folder of scripts.
//   node tests/node-links-cases.mjs
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

const check = path.join(path.dirname(new URL(import.meta.url).pathname), 'node-links.mjs');
const major = Number(process.versions.node.split('.')[0]);

// name, scripts (file -> text), whether the check passes, a text its output holds
const cases = [
  ['plain scripts importing each other twice', {
    'a.mjs': "import { b } from './b.mjs';\nimport { c } from './c.mjs';\nexport const a = b + c;\n",
    'b.mjs': "import { c } from './c.mjs';\nexport const b = c;\n",
    'c.mjs': "import { join } from 'node:path';\nimport test from 'node:test';\nexport const c = join('x') + typeof test;\n",
  }, true, '3 of 3 scripts link'],
  ['a name a sibling does not export', {
    'a.mjs': "import { nope } from './b.mjs';\n",
    'b.mjs': 'export const b = 1;\n',
  }, false, "does not provide an export named 'nope'"],
  ['a script is not even run', {
    'a.mjs': "throw new Error('ran');\n",
  }, true, '1 of 1 scripts link'],
  ['a syntax error', {
    'a.mjs': 'export const a = ;\n',
  }, false, 'a.mjs:'],
];
// Names Node 18 lacks, which the machines' newer node has.
if (major === 18) {
  cases.push(
    ['crc32 from node:zlib', { 'a.mjs': "import { crc32 } from 'node:zlib';\nexport const a = crc32;\n" }, false,
      "does not provide an export named 'crc32'"],
    ['hash from node:crypto', { 'a.mjs': "import { hash } from 'node:crypto';\nexport const a = hash;\n" }, false,
      "does not provide an export named 'hash'"],
  );
}

let failures = 0;
for (const [name, files, passes, says] of cases) {
  const dir = mkdtempSync(path.join(tmpdir(), 'node-links-'));
  try {
    for (const [file, text] of Object.entries(files)) {
      mkdirSync(path.dirname(path.join(dir, file)), { recursive: true });
      writeFileSync(path.join(dir, file), text);
    }
    const run = spawnSync(process.execPath, ['--no-warnings', '--experimental-vm-modules', check, dir], { encoding: 'utf8' });
    const output = run.stdout + run.stderr;
    assert.equal(run.status === 0, passes, `exit ${run.status}: ${output}`);
    assert.ok(output.includes(says), `no "${says}" in: ${output}`);
    console.log(`ok: ${name}`);
  } catch (e) {
    failures += 1;
    console.error(`FAILED: ${name}: ${e.message}`);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}
process.exit(failures > 0 ? 1 : 0);
