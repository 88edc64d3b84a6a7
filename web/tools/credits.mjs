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

function runtimeDependencies(root) {
  // Fonts arrive through style sheets, outside the module graph: every
  // runtime dependency counts as shipped.
  return Object.keys(JSON.parse(readFileSync(join(root, 'package.json'), 'utf8')).dependencies ?? {});
}

const VIRTUAL_ID = 'virtual:oru-credits';
const RESOLVED_ID = '\0' + VIRTUAL_ID;
const PLACEHOLDER = JSON.stringify('__oru_credits_list__');

// The module 'virtual:oru-credits': the credits list as the default export,
// loaded by the about page on demand, so it lands in a hashed chunk of its own.
// A build knows every shipped package only once all modules are loaded, so
// the module holds a placeholder that the chunk's rendering replaces.
export function creditsPlugin(root) {
  let building = false;
  return {
    name: 'oru-credits',
    configResolved(config) {
      building = config.command === 'build';
    },
    resolveId(id) {
      return id === VIRTUAL_ID ? RESOLVED_ID : null;
    },
    load(id) {
      if (id !== RESOLVED_ID) return null;
      const list = building ? PLACEHOLDER : JSON.stringify(creditsList(root, runtimeDependencies(root)));
      return `export default ${list};`;
    },
    renderChunk(code) {
      if (!code.includes(PLACEHOLDER)) return null;
      const names = [...this.getModuleIds()].map(packageOfModule);
      names.push(...runtimeDependencies(root));
      const list = JSON.stringify(creditsList(root, names.filter(Boolean)));
      return { code: code.replace(PLACEHOLDER, () => list), map: null };
    },
  };
}
