// Every script Node runs on its own (the build's tools, the window and browser flows,
// the benchmarks), parsed and linked by the node the front end runs on, without
// running any of it: a syntax that node's engine lacks, or a name imported from one
// of its modules that it does not export (`crc32` from node:zlib, `hash` from
// node:crypto on Node 18), fails here, in the scripts that the suites do not run too.
//   node --experimental-vm-modules tests/node-links.mjs [file or folder ...]
import { readFileSync, readdirSync, statSync } from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import vm from 'node:vm';

const web = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
const roots = process.argv.slice(2).length > 0 ? process.argv.slice(2) : ['tools', 'bench', 'tests/window', 'tests/browser'];

function scripts(at) {
  const full = path.resolve(web, at);
  if (!statSync(full).isDirectory()) return [full];
  return readdirSync(full, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? scripts(path.join(full, e.name)) : e.name.endsWith('.mjs') ? [path.join(full, e.name)] : [],
  );
}

const context = vm.createContext({});
const modules = new Map();

// A module of the node itself or a package (every script here resolves packages from
// web/node_modules, as this one does): its real exports, from importing it.
async function synthetic(specifier) {
  const key = `lib:${specifier}`;
  if (!modules.has(key)) {
    const ns = await import(specifier);
    const names = Object.keys(ns);
    modules.set(
      key,
      new vm.SyntheticModule(
        names,
        function () {
          for (const n of names) this.setExport(n, ns[n]);
        },
        { context, identifier: specifier },
      ),
    );
  }
  return modules.get(key);
}

function source(file) {
  if (!modules.has(file)) {
    modules.set(file, new vm.SourceTextModule(readFileSync(file, 'utf8'), {
      identifier: path.relative(web, file),
      context,
      initializeImportMeta() {},
      importModuleDynamically() {
        throw new Error('not run');
      },
    }));
  }
  return modules.get(file);
}

async function link(specifier, referencing) {
  const from = path.resolve(web, referencing.identifier);
  if (specifier.startsWith('.') || specifier.startsWith('/')) {
    const file = path.resolve(path.dirname(from), specifier);
    if (file.endsWith('.mjs') || file.endsWith('.js')) return source(file);
    return synthetic(pathToFileURL(file).href);
  }
  return synthetic(specifier);
}

let failed = 0;
const files = roots.flatMap(scripts);
for (const file of files) {
  const m = source(file);
  // A script another one imported is linked already, with it.
  if (m.status !== 'unlinked') continue;
  try {
    await m.link(link);
  } catch (e) {
    failed += 1;
    console.error(`${path.relative(web, file)}: ${e.message}`);
  }
}
console.log(`${files.length - failed} of ${files.length} scripts link on node ${process.version}`);
process.exit(failed > 0 ? 1 : 0);
