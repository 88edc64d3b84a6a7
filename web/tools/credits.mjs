// The credits list of the about page, a file the page loads on demand:
// every package the built pages carry, grouped by licence.
import { spawnSync } from 'node:child_process';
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

// ---- the program's native libraries, from the Debian packages it links ----

// The licence a Debian copyright file names for the package as a whole: the
// "Files: *" paragraph of a machine-readable file, else its first licence.
export function debianLicence(copyright) {
  if (!copyright || !/^Format:/m.test(copyright)) return null;
  const paragraphs = copyright.split(/\n\s*\n/);
  const licenceIn = (p) => /^License:[ \t]*(\S[^\n]*)/m.exec(p)?.[1].trim() ?? null;
  const whole = paragraphs.find((p) => /^Files:[ \t]*\*[ \t]*$/m.test(p) || /^Files:[ \t]*\*\s/m.test(p));
  const found = (whole && licenceIn(whole)) ?? paragraphs.map(licenceIn).find(Boolean) ?? null;
  return found?.replace(/\bBSD-(\d)-clause\b/gi, 'BSD-$1-Clause') ?? null;
}

// a package whose copyright file names no licence in machine-readable form
export const UNSTATED = 'see copyright';

const isRuntimeLibrary = (name) => /^(lib|zlib)/.test(name) && !/-(dev|common|data|bin|doc|tools)$/.test(name);

// The names in a Depends field, first alternative of each.
export function dependencyNames(field) {
  return (field ?? '')
    .split(',')
    .map((d) => d.trim().split('|')[0].trim().split(/[\s:(]/)[0])
    .filter(Boolean);
}

function dpkgQuery(names) {
  if (!names.length) return [];
  const r = spawnSync('dpkg-query', ['-W', '-f=${Package}\t${Version}\t${Homepage}\t${Depends}, ${Pre-Depends}\n', ...names], { encoding: 'utf8' });
  // unknown names are reported on stderr; the known ones still print
  return (r.stdout ?? '').split('\n').filter(Boolean).map((line) => {
    const [name, version, home, depends] = line.split('\t');
    return { name, version, home, depends };
  });
}

// The runtime libraries of the linked development packages and everything
// they need, each with its version, address and licence. Empty where dpkg is
// missing.
export function nativePackages(devPackages, readCopyright = (name) => {
  const f = `/usr/share/doc/${name}/copyright`;
  return existsSync(f) ? readFileSync(f, 'utf8') : null;
}, query = dpkgQuery) {
  const found = new Map();
  let next = [...new Set(query(devPackages).flatMap((p) => dependencyNames(p.depends)).filter(isRuntimeLibrary))];
  while (next.length) {
    const batch = next.filter((n) => !found.has(n));
    next = [];
    for (const p of query(batch)) {
      if (found.has(p.name)) continue;
      found.set(p.name, p);
      for (const d of dependencyNames(p.depends)) if (isRuntimeLibrary(d) && !found.has(d)) next.push(d);
    }
    next = [...new Set(next)];
  }
  return [...found.values()].map((p) => ({ name: p.name, version: p.version, home: p.home || '', license: debianLicence(readCopyright(p.name)) ?? UNSTATED }));
}

export function readLinkedPackages(file) {
  if (!existsSync(file)) return [];
  return readFileSync(file, 'utf8')
    .split('\n')
    .map((l) => l.replace(/#.*/, '').trim())
    .filter(Boolean);
}

// ---- the named notices ----

// The holder a licence or copyright text names first: "Copyright (c) 2016-2026
// Svelte Contributors" gives "Svelte Contributors"; a DEP-5 "Copyright:" field
// likewise. Markdown links keep their text.
export function copyrightHolder(text) {
  if (!text) return null;
  const m = /^\s*Copyright:?\s*(?:\(c\)|©)?\s*(?:\d{4}(?:\s*[-–,]\s*\d{4})*,?\s+)?(.+)$(\n[ \t]+\S)?/im.exec(text);
  if (!m) return null;
  const holder = m[1]
    .replace(/\s*<[^>]*>/g, '')
    .replace(/\[([^\]]+)\]\([^)]*\)/g, '$1')
    .replace(/\s*\(https?:[^)]*\).*$/, '')
    .replace(/,\s*with Reserved Font Name.*$/i, '')
    .replace(/\s+(?:All rights reserved\.?)$/i, '')
    .trim();
  // a DEP-5 field that goes on over more lines names more holders
  return holder ? (m[2] ? `${holder} and others` : holder) : null;
}

// The "Files: *" paragraph of a machine-readable copyright file, where the
// package's own holder and licence stand.
function wholePackageParagraph(copyright) {
  if (!copyright || !/^Format:/m.test(copyright)) return null;
  return copyright.split(/\n\s*\n/).find((p) => /^Files:[ \t]*\*[ \t]*$/m.test(p) || /^Files:[ \t]*\*\s/m.test(p)) ?? null;
}

const spdxText = (license) => (license && license !== UNSTATED ? [`https://spdx.org/licenses/${license.split(' ')[0]}.html`] : []);

// The works the about page names one by one, each with the note key that
// says what it is used for. Each is read from the package that ships it; one
// whose package is missing from this build is left out.
export const NOTICE_SOURCES = [
  { npm: 'emojibase-data', name: (v) => `emojibase-data ${v}`, note: 'emojibase' },
  { npm: 'emojibase-data', name: () => 'Unicode CLDR (annotations)', note: 'cldr', license: 'Unicode-3.0', by: 'Unicode, Inc.', url: 'https://cldr.unicode.org/' },
  { deb: 'libtgowt-dev', name: (v) => `WebRTC (Debian ${v})`, note: 'webrtc' },
  { deb: 'libwebkit2gtk-4.1-0', name: (v) => `WebKitGTK ${v.replace(/-.*$/, '')}`, note: 'shell' },
  { npm: 'svelte', name: () => 'Svelte', note: 'svelte' },
  { npm: '@fontsource-variable/manrope', name: () => 'Manrope', note: 'font' },
  { npm: '@fontsource-variable/jetbrains-mono', name: () => 'JetBrains Mono', note: 'font' },
  { npm: '@fontsource/lora', name: () => 'Lora', note: 'font' },
  { npm: '@fontsource/nunito', name: () => 'Nunito', note: 'font' },
  { npm: '@fontsource/pixelify-sans', name: () => 'Pixelify Sans', note: 'font' },
  { npm: '@lucide/svelte', name: () => 'Lucide', note: 'icons' },
];

function npmLicenceText(root, name) {
  const dir = join(root, 'node_modules', name);
  for (const f of ['LICENSE', 'LICENSE.md', 'LICENSE.txt', 'LICENCE', 'license', 'license.md', 'OFL.txt']) {
    const file = join(dir, f);
    if (existsSync(file)) return readFileSync(file, 'utf8');
  }
  return null;
}

// The named notices, from the shipped packages' own licence files.
export function creditNotices(root, { readCopyright = (name) => {
  const f = `/usr/share/doc/${name}/copyright`;
  return existsSync(f) ? readFileSync(f, 'utf8') : null;
}, query = dpkgQuery, sources = NOTICE_SOURCES } = {}) {
  const debs = new Map(query(sources.filter((s) => s.deb).map((s) => s.deb)).map((p) => [p.name, p]));
  const out = [];
  for (const s of sources) {
    if (s.npm) {
      const pkg = readPackage(root, s.npm);
      if (!pkg) continue;
      const license = s.license ?? licenceOf(pkg);
      const by = s.by ?? copyrightHolder(npmLicenceText(root, s.npm)) ?? (typeof pkg.author === 'string' ? pkg.author : pkg.author?.name) ?? '';
      out.push({ name: s.name(pkg.version), license, by, url: s.url ?? homeOf(pkg, s.npm), note: s.note, texts: spdxText(license) });
    } else if (s.deb) {
      const p = debs.get(s.deb);
      if (!p) continue;
      const copyright = readCopyright(s.deb);
      const whole = wholePackageParagraph(copyright);
      const license = debianLicence(copyright) ?? UNSTATED;
      const by = copyrightHolder(whole ?? copyright) ?? '';
      out.push({ name: s.name(p.version), license, by, url: p.home || '', note: s.note, texts: spdxText(license) });
    }
  }
  return out;
}

export function creditsList(root, names, native = [], notices = []) {
  const groups = new Map();
  const add = (license, entry) => {
    if (!groups.has(license)) groups.set(license, { license, texts: license === UNSTATED ? [] : [`https://spdx.org/licenses/${license.split(' ')[0]}.html`], packages: [] });
    groups.get(license).packages.push(entry);
  };
  let count = 0;
  for (const name of [...new Set(names)].sort()) {
    const pkg = readPackage(root, name);
    if (!pkg) continue;
    count++;
    add(licenceOf(pkg), [name, pkg.version, homeOf(pkg, name), 'npm']);
  }
  for (const p of [...native].sort((a, b) => a.name.localeCompare(b.name))) add(p.license, [p.name, p.version, p.home, 'debian']);
  return { notices, groups: [...groups.values()].sort((a, b) => b.packages.length - a.packages.length || a.license.localeCompare(b.license)), counts: { shell: native.length, web: count } };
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
  let natives = null;
  const native = () => (natives ??= nativePackages(readLinkedPackages(join(root, '..', 'desktop', 'linked-packages.txt'))));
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
      const list = building ? PLACEHOLDER : JSON.stringify(creditsList(root, runtimeDependencies(root), native(), creditNotices(root)));
      return `export default ${list};`;
    },
    renderChunk(code) {
      if (!code.includes(PLACEHOLDER)) return null;
      const names = [...this.getModuleIds()].map(packageOfModule);
      names.push(...runtimeDependencies(root));
      const list = JSON.stringify(creditsList(root, names.filter(Boolean), native(), creditNotices(root)));
      return { code: code.replace(PLACEHOLDER, () => list), map: null };
    },
  };
}
