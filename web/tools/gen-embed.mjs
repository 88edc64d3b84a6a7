#!/usr/bin/env node
// Turns the built pages into C++ sources: the Brotli-compressed file table, the
// build-derived parts of the application context (policy directives, script
// hash sources, version) and the command table of the manifest.
//
//   node tools/gen-embed.mjs --dist <dir> --out <dir>
import { brotliCompressSync, constants } from 'node:zlib';
import { readFileSync, writeFileSync, mkdirSync, existsSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { readDeploy, listFiles, hashSource, directives, STYLE_NONCE_PLACEHOLDER } from './context.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const webDir = join(here, '..');

function arg(name) {
  const i = process.argv.indexOf(name);
  if (i < 0 || i + 1 >= process.argv.length) throw new Error(`missing ${name}`);
  return process.argv[i + 1];
}

// A C++ string literal of arbitrary bytes; octal escapes are always three
// digits so that a following digit never joins them.
function literal(bytes) {
  const lines = [];
  let cur = '';
  for (const b of bytes) {
    if (b >= 0x20 && b < 0x7f && b !== 0x22 && b !== 0x5c && b !== 0x3f) cur += String.fromCharCode(b);
    else cur += '\\' + b.toString(8).padStart(3, '0');
    if (cur.length >= 100) {
      lines.push(`"${cur}"`);
      cur = '';
    }
  }
  if (cur.length || lines.length === 0) lines.push(`"${cur}"`);
  return lines.join('\n    ');
}

const str = (s) => JSON.stringify(s); // JSON strings are valid C++ literals for ASCII text

function writeIfChanged(path, text) {
  if (existsSync(path) && readFileSync(path, 'utf8') === text) return;
  writeFileSync(path, text);
}

const dist = arg('--dist');
const out = arg('--out');
mkdirSync(out, { recursive: true });
const deploy = readDeploy(join(webDir, 'deploy.json'));
const pkg = JSON.parse(readFileSync(join(webDir, 'package.json'), 'utf8'));
const manifest = JSON.parse(readFileSync(join(webDir, 'src/lib/commands.manifest.json'), 'utf8'));

// --- embedded files -------------------------------------------------------
const keys = listFiles(dist);
for (const page of ['/index.html', '/overlay.html', '/boot.js']) {
  if (!keys.includes(page)) throw new Error(`build output lacks ${page}`);
}
const scriptHashes = [];
let files = '#include "oru/web/embedded_files.hpp"\n\nnamespace oru::web {\nnamespace {\n\n';
const rows = [];
keys.forEach((key, i) => {
  const bytes = readFileSync(join(dist, key));
  const packed = brotliCompressSync(bytes, {
    params: {
      [constants.BROTLI_PARAM_QUALITY]: 11,
      [constants.BROTLI_PARAM_SIZE_HINT]: bytes.length,
    },
  });
  if (key.endsWith('.js')) scriptHashes.push(hashSource(bytes));
  files += `// ${key}\nconstexpr char data_${i}[] =\n    ${literal(packed)};\n\n`;
  rows.push(`    {${str(key)}, std::string_view(data_${i}, sizeof data_${i} - 1), ${bytes.length}u},`);
});
files += `constexpr EmbeddedFile files_table[] = {\n${rows.join('\n')}\n};\n\n}  // namespace\n\n`;
files += 'std::span<const EmbeddedFile> embedded_files() { return files_table; }\n\n}  // namespace oru::web\n';
writeIfChanged(join(out, 'embedded_files_data.cpp'), files);

// --- context: build-derived parts ----------------------------------------
const dirs = directives(deploy, { dev: false });
const devDirs = directives(deploy, { dev: true });
const dirRows = (list, prefix) =>
  list
    .map(([name, sources], i) => {
      const arr = `${prefix}_sources_${i}`;
      return { decl: `constexpr std::string_view ${arr}[] = {${sources.map(str).join(', ')}};`, row: `    {${str(name)}, ${arr}},` };
    });
const rel = dirRows(dirs, 'release');
const dev = dirRows(devDirs, 'dev');
let ctx = '#include "context_data.hpp"\n\nnamespace oru::web::detail {\nnamespace {\n\n';
ctx += rel.map((r) => r.decl).join('\n') + '\n' + dev.map((r) => r.decl).join('\n') + '\n\n';
ctx += `constexpr Directive release_directives[] = {\n${rel.map((r) => r.row).join('\n')}\n};\n`;
ctx += `constexpr Directive dev_directives[] = {\n${dev.map((r) => r.row).join('\n')}\n};\n`;
ctx += `constexpr std::string_view script_hashes[] = {\n${scriptHashes.map((h) => '    ' + str(h) + ',').join('\n')}\n};\n\n`;
ctx += '}  // namespace\n\nconst BuildData& build_data() {\n  static const BuildData data{\n';
ctx += `      ${str(pkg.version)},\n      release_directives,\n      dev_directives,\n      script_hashes,\n      ${str(STYLE_NONCE_PLACEHOLDER)},\n      ${str(deploy.updaterPublicKey)},\n  };\n  return data;\n}\n\n}  // namespace oru::web::detail\n`;
writeIfChanged(join(out, 'context_data.cpp'), ctx);

// --- command table ---------------------------------------------------------
const windowBit = (w) => {
  const i = manifest.windows.indexOf(w);
  if (i < 0) throw new Error(`manifest: unknown window ${w}`);
  return 1 << i;
};
let cmd = '#include "oru/web/commands.hpp"\n\nnamespace oru::web {\nnamespace {\n\n';
const cmdRows = [];
Object.entries(manifest.commands).forEach(([name, c], i) => {
  const list = c.body === 'raw' ? c.headers : c.args;
  if (list.length) cmd += `constexpr std::string_view params_${i}[] = {${list.map(str).join(', ')}};\n`;
  const mask = c.windows.map(windowBit).reduce((a, b) => a | b, 0);
  cmdRows.push(`    {${str(name)}, ${c.body === 'raw' ? 'true' : 'false'}, ${list.length ? `std::span<const std::string_view>(params_${i})` : 'std::span<const std::string_view>()'}, ${str(c.reply)}, ${mask}u},`);
});
cmd += `\nconstexpr CommandInfo commands_table[] = {\n${cmdRows.join('\n')}\n};\n\n}  // namespace\n\n`;
cmd += 'std::span<const CommandInfo> commands() { return commands_table; }\n\n}  // namespace oru::web\n';
writeIfChanged(join(out, 'commands_data.cpp'), cmd);
