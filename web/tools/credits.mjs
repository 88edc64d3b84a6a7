// The credits list of the about page, a file the page loads on demand:
// every package the built pages carry, grouped by licence.
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

function readPackage(root, name) {
  const file = join(root, 'node_modules', name, 'package.json');
  return existsSync(file) ? JSON.parse(readFileSync(file, 'utf8')) : null;
}

function licenceOf(pkg) {
  const l = pkg.license ?? pkg.licenses;
  if (typeof l === 'string') return l;
  if (Array.isArray(l)) return l.map((x) => x?.type ?? x).join(' OR ');
  return l?.type ?? 'UNKNOWN';
}

function homeOf(pkg, name) {
  const repo = typeof pkg.repository === 'string' ? pkg.repository : pkg.repository?.url;
  const fromRepo = repo?.replace(/^git\+/, '').replace(/\.git$/, '').replace(/^git:\/\//, 'https://');
  return pkg.homepage ?? (fromRepo?.startsWith('http') ? fromRepo : `https://www.npmjs.com/package/${name}`);
}

// The package a bundled module comes from, by its path under node_modules.
export function packageOfModule(id) {
  const path = id.replace(/\0/g, '').replace(/\\/g, '/');
  const at = path.lastIndexOf('/node_modules/');
  if (at < 0) return null;
  const parts = path.slice(at + '/node_modules/'.length).split('/');
  return parts[0].startsWith('@') ? `${parts[0]}/${parts[1]}` : parts[0];
}

export function creditsList(root, names) {
  const groups = new Map();
  let count = 0;
  for (const name of [...new Set(names)].sort()) {
    const pkg = readPackage(root, name);
    if (!pkg) continue;
    count++;
    const license = licenceOf(pkg);
    if (!groups.has(license)) groups.set(license, { license, texts: [`https://spdx.org/licenses/${license.split(' ')[0]}.html`], packages: [] });
    groups.get(license).packages.push([name, pkg.version, homeOf(pkg, name), 'npm']);
  }
  return { notices: [], groups: [...groups.values()].sort((a, b) => b.packages.length - a.packages.length || a.license.localeCompare(b.license)), counts: { shell: 0, web: count } };
}

// Emits credits.json beside the pages: every package whose code or files
// the built pages carry.
export function creditsPlugin(root) {
  return {
    name: 'oru-credits',
    apply: 'build',
    generateBundle(_options, bundle) {
      const names = [];
      for (const out of Object.values(bundle)) {
        for (const id of Object.keys(out.modules ?? {})) names.push(packageOfModule(id));
        for (const id of out.originalFileNames ?? []) names.push(packageOfModule(id));
      }
      for (const id of this.getModuleIds()) names.push(packageOfModule(id));
      // Fonts arrive through style sheets, outside the module graph: every
      // runtime dependency counts as shipped.
      names.push(...Object.keys(JSON.parse(readFileSync(join(root, 'package.json'), 'utf8')).dependencies ?? {}));
      this.emitFile({ type: 'asset', fileName: 'credits.json', source: JSON.stringify(creditsList(root, names.filter(Boolean))) });
    },
  };
}
