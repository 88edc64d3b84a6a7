// Code languages: names, grammars, aliases and file names, and highlighting
// into lines of typed tokens. The highlighter and every grammar load on first
// use, each as its own chunk.

export interface Language {
  id: string;
  name: string;
  grammar: string;
  aliases: string[];
  exts: string[];
  files: string[];
}

const L = (id: string, name: string, grammar: string | null, aliases: string, exts: string, files = ''): Language => ({
  id,
  name,
  grammar: grammar ?? id,
  aliases: aliases ? aliases.split(' ') : [],
  exts: exts ? exts.split(' ') : [],
  files: files ? files.split(' ') : [],
});

export const LANGUAGES: Language[] = [
  L('plaintext', 'Plain text', null, 'text txt plain', 'txt text log'),
  L('asm', 'Assembly (x86)', 'x86asm', 'x86asm nasm x86', 'asm nasm'),
  L('armasm', 'Assembly (ARM)', null, 'arm', 's'),
  L('bash', 'Bash', null, 'sh zsh shell console', 'sh bash zsh', '.bashrc .zshrc .profile'),
  L('bat', 'Batch', 'dos', 'dos cmd batch', 'bat cmd'),
  L('c', 'C', null, 'h', 'c h'),
  L('cpp', 'C++', null, 'c++ hpp cc cxx hh', 'cpp cc cxx hpp hh hxx ino'),
  L('csharp', 'C#', null, 'cs c#', 'cs csx'),
  L('css', 'CSS', null, '', 'css'),
  L('csv', 'CSV', 'plaintext', '', 'csv tsv'),
  L('dart', 'Dart', null, '', 'dart'),
  L('diff', 'Diff', null, 'patch', 'diff patch'),
  L('dockerfile', 'Dockerfile', null, 'docker', 'dockerfile', 'dockerfile containerfile'),
  L('elixir', 'Elixir', null, 'ex exs', 'ex exs'),
  L('glsl', 'GLSL / HLSL / WGSL', null, 'hlsl wgsl frag vert shader', 'glsl vert frag hlsl wgsl shader'),
  L('go', 'Go', null, 'golang', 'go'),
  L('graphql', 'GraphQL', null, 'gql', 'graphql gql'),
  L('haskell', 'Haskell', null, 'hs', 'hs'),
  L('html', 'HTML', 'xml', 'xhtml htm', 'html htm xhtml'),
  L('ini', 'INI', null, 'cfg conf properties', 'ini cfg conf properties editorconfig', '.gitconfig .editorconfig .env'),
  L('java', 'Java', null, '', 'java'),
  L('javascript', 'JavaScript', null, 'js mjs cjs node', 'js mjs cjs'),
  L('json', 'JSON', null, 'jsonc json5', 'json jsonc json5 geojson webmanifest'),
  L('jsx', 'JSX', 'javascript', '', 'jsx'),
  L('kotlin', 'Kotlin', null, 'kt kts', 'kt kts'),
  L('latex', 'LaTeX', null, 'tex', 'tex sty cls'),
  L('lua', 'Lua', null, '', 'lua'),
  L('makefile', 'Makefile', null, 'make mk', 'mk mak', 'makefile gnumakefile'),
  L('markdown', 'Markdown', null, 'md mkd', 'md markdown mkd'),
  L('nginx', 'Nginx', null, 'nginxconf', '', 'nginx.conf'),
  L('objectivec', 'Objective-C', null, 'objc obj-c objective-c', 'm mm'),
  L('perl', 'Perl', null, 'pl pm', 'pl pm'),
  L('php', 'PHP', null, '', 'php'),
  L('powershell', 'PowerShell', null, 'ps1 ps pwsh', 'ps1 psm1 psd1'),
  L('protobuf', 'Protocol Buffers', null, 'proto', 'proto'),
  L('python', 'Python', null, 'py py3 python3', 'py pyw pyi'),
  L('r', 'R', null, '', 'r'),
  L('ruby', 'Ruby', null, 'rb', 'rb rake gemspec', 'gemfile rakefile'),
  L('rust', 'Rust', null, 'rs', 'rs'),
  L('scala', 'Scala', null, 'sc', 'scala sc'),
  L('scss', 'SCSS', null, 'sass', 'scss'),
  L('solidity', 'Solidity', null, 'sol', 'sol'),
  L('sql', 'SQL', null, 'postgres postgresql mysql sqlite', 'sql'),
  L('svg', 'SVG', 'xml', '', 'svg'),
  L('swift', 'Swift', null, '', 'swift'),
  L('toml', 'TOML', 'ini', '', 'toml', 'cargo.lock'),
  L('tsx', 'TSX', 'typescript', '', 'tsx'),
  L('typescript', 'TypeScript', null, 'ts mts cts', 'ts mts cts'),
  L('vue', 'Vue', 'xml', '', 'vue svelte'),
  L('xml', 'XML', null, 'plist xsd xsl rss', 'xml plist xsd xsl xslt rss csproj xaml'),
  L('yaml', 'YAML', null, 'yml', 'yaml yml'),
  L('zig', 'Zig', null, '', 'zig'),
];

const byId = new Map<string, Language>();
const byExt = new Map<string, Language>();
const byFile = new Map<string, Language>();
for (const l of LANGUAGES) byId.set(l.id, l);
for (const l of LANGUAGES) for (const a of l.aliases) if (!byId.has(a)) byId.set(a, l);
for (const l of LANGUAGES) {
  for (const e of l.exts) if (!byExt.has(e)) byExt.set(e, l);
  for (const f of l.files) if (!byFile.has(f)) byFile.set(f, l);
}

export function languageById(text: string | null | undefined): Language | undefined {
  const key = (text ?? '').trim().toLowerCase();
  return key ? byId.get(key) : undefined;
}

export function languageForFile(name: string | null | undefined): Language | undefined {
  const base = (name ?? '').split(/[\\/]/).pop()!.trim().toLowerCase();
  if (!base) return undefined;
  const exact = byFile.get(base);
  if (exact) return exact;
  const dot = base.lastIndexOf('.');
  return dot >= 0 ? byExt.get(base.slice(dot + 1)) : undefined;
}

export function fileExtensionFor(lang: Language | undefined): string {
  return !lang || lang.id === 'plaintext' ? 'txt' : (lang.exts[0] ?? 'txt');
}

export function searchLanguages(query: string): Language[] {
  const q = query.trim().toLowerCase();
  if (!q) return LANGUAGES;
  return LANGUAGES.filter((l) => l.name.toLowerCase().includes(q) || l.id.includes(q) || l.aliases.some((a) => a.includes(q)));
}

const TEXT_TYPES = ['application/json', 'application/xml', 'application/x-yaml', 'application/toml'];

export function isTextPreviewable(filename: string, contentType: string | null | undefined, sizeBytes: number | null | undefined): boolean {
  if ((sizeBytes ?? 0) > 1_048_576) return false;
  if (languageForFile(filename)) return true;
  const t = (contentType ?? '').split(';')[0].trim().toLowerCase();
  return t.startsWith('text/') || TEXT_TYPES.includes(t);
}

// ---- highlighting --------------------------------------------------------------

export interface Token {
  text: string;
  kind: string; // "" for plain text
}

const KINDS: Record<string, string> = {
  keyword: 'keyword', 'selector-tag': 'keyword', 'template-tag': 'keyword', bullet: 'keyword',
  doctag: 'meta', meta: 'meta',
  string: 'string', char: 'string', link: 'string', formula: 'string', code: 'string',
  'template-variable': 'variable', variable: 'variable',
  number: 'number',
  comment: 'comment', quote: 'comment',
  title: 'function', 'title.function': 'function', section: 'function', 'selector-id': 'function',
  'title.class': 'type', type: 'type', class: 'type', 'selector-class': 'type',
  literal: 'constant', symbol: 'constant', 'variable.constant': 'constant',
  built_in: 'builtin', 'variable.language': 'builtin',
  operator: 'operator',
  punctuation: 'punctuation',
  attr: 'attribute', attribute: 'attribute', property: 'attribute', 'selector-attr': 'attribute', 'selector-pseudo': 'attribute',
  tag: 'tag', name: 'tag',
  regexp: 'regex',
  addition: 'inserted',
  deletion: 'deleted',
  subst: '', params: '', emphasis: '', strong: '',
};

export function kindOfScope(scope: string, parent: string): string {
  const parts = scope.split('.').map((p, i) => (i === 0 ? p : p.replace(/_+$/, '')));
  for (let n = parts.length; n > 0; n--) {
    const k = KINDS[parts.slice(0, n).join('.')];
    if (k !== undefined) return k;
  }
  return parent;
}

/* eslint-disable @typescript-eslint/no-explicit-any */
const GRAMMARS: Record<string, () => Promise<any>> = {
  x86asm: () => import('highlight.js/lib/languages/x86asm'),
  armasm: () => import('highlight.js/lib/languages/armasm'),
  bash: () => import('highlight.js/lib/languages/bash'),
  dos: () => import('highlight.js/lib/languages/dos'),
  c: () => import('highlight.js/lib/languages/c'),
  cpp: () => import('highlight.js/lib/languages/cpp'),
  csharp: () => import('highlight.js/lib/languages/csharp'),
  css: () => import('highlight.js/lib/languages/css'),
  dart: () => import('highlight.js/lib/languages/dart'),
  diff: () => import('highlight.js/lib/languages/diff'),
  dockerfile: () => import('highlight.js/lib/languages/dockerfile'),
  elixir: () => import('highlight.js/lib/languages/elixir'),
  glsl: () => import('highlight.js/lib/languages/glsl'),
  go: () => import('highlight.js/lib/languages/go'),
  graphql: () => import('highlight.js/lib/languages/graphql'),
  haskell: () => import('highlight.js/lib/languages/haskell'),
  ini: () => import('highlight.js/lib/languages/ini'),
  java: () => import('highlight.js/lib/languages/java'),
  javascript: () => import('highlight.js/lib/languages/javascript'),
  json: () => import('highlight.js/lib/languages/json'),
  kotlin: () => import('highlight.js/lib/languages/kotlin'),
  latex: () => import('highlight.js/lib/languages/latex'),
  lua: () => import('highlight.js/lib/languages/lua'),
  makefile: () => import('highlight.js/lib/languages/makefile'),
  markdown: () => import('highlight.js/lib/languages/markdown'),
  nginx: () => import('highlight.js/lib/languages/nginx'),
  objectivec: () => import('highlight.js/lib/languages/objectivec'),
  perl: () => import('highlight.js/lib/languages/perl'),
  php: () => import('highlight.js/lib/languages/php'),
  powershell: () => import('highlight.js/lib/languages/powershell'),
  protobuf: () => import('highlight.js/lib/languages/protobuf'),
  python: () => import('highlight.js/lib/languages/python'),
  r: () => import('highlight.js/lib/languages/r'),
  ruby: () => import('highlight.js/lib/languages/ruby'),
  rust: () => import('highlight.js/lib/languages/rust'),
  scala: () => import('highlight.js/lib/languages/scala'),
  scss: () => import('highlight.js/lib/languages/scss'),
  sql: () => import('highlight.js/lib/languages/sql'),
  swift: () => import('highlight.js/lib/languages/swift'),
  typescript: () => import('highlight.js/lib/languages/typescript'),
  xml: () => import('highlight.js/lib/languages/xml'),
  yaml: () => import('highlight.js/lib/languages/yaml'),
  // grammars of our own
  solidity: () => import('./grammars/solidity'),
  zig: () => import('./grammars/zig'),
};

let core: Promise<any> | null = null;
const loaded = new Map<string, Promise<boolean>>();
// The grammars that have loaded and registered, and the highlighter with them.
const registered = new Set<string>();
// The grammars that failed to load: their blocks stay plain from the start, with
// no wait for a load that is not tried again.
const failed = new Set<string>();

function highlighter(): Promise<any> {
  core ??= import('highlight.js/lib/core').then((m) => {
    const hljs = m.default;
    hljs.configure({ ignoreUnescapedHTML: true, throwUnescapedHTML: false });
    return hljs;
  });
  return core;
}

async function grammar(name: string): Promise<any | null> {
  const hljs = await highlighter();
  let p = loaded.get(name);
  if (!p) {
    const load = GRAMMARS[name];
    p = load
      ? load()
          .then((m) => {
            hljs.registerLanguage(name, m.default);
            registered.add(name);
            return true;
          })
          .catch(() => {
            failed.add(name);
            return false;
          })
      : Promise.resolve(false);
    loaded.set(name, p);
  }
  return (await p) ? hljs : null;
}

const MAX_HIGHLIGHT = 262_144;
const cache = new Map<string, Token[][]>();

// Walks the highlighter's token tree into lines of tokens, merging
// neighbours of one kind.
export function treeToLines(root: any): Token[][] {
  const lines: Token[][] = [[]];
  const push = (text: string, kind: string) => {
    const parts = text.split('\n');
    parts.forEach((part, i) => {
      if (i > 0) lines.push([]);
      if (!part) return;
      const line = lines[lines.length - 1];
      const last = line[line.length - 1];
      if (last && last.kind === kind) last.text += part;
      else line.push({ text: part, kind });
    });
  };
  const walk = (node: any, kind: string) => {
    if (typeof node === 'string') return push(node, kind);
    const k = node.scope ? kindOfScope(String(node.scope), kind) : kind;
    for (const child of node.children ?? []) walk(child, k);
  };
  walk(root, '');
  return lines;
}

// Whether highlighting a text of this language must first load code (the
// highlighter or the grammar): false where it needs none or is not done at all.
export function highlightLoads(lang: Language | undefined): boolean {
  if (!lang || lang.id === 'plaintext' || lang.grammar === 'plaintext') return false;
  return !registered.has(lang.grammar) && !failed.has(lang.grammar) && lang.grammar in GRAMMARS;
}

export async function highlightCode(text: string, lang: Language | undefined): Promise<Token[][] | null> {
  if (!lang || lang.id === 'plaintext' || lang.grammar === 'plaintext' || text.length > MAX_HIGHLIGHT) return null;
  const key = `${lang.grammar}\0${text}`;
  const hit = cache.get(key);
  if (hit) return hit;
  try {
    const hljs = await grammar(lang.grammar);
    if (!hljs) return null;
    const result = hljs.highlight(text, { language: lang.grammar, ignoreIllegals: true });
    const lines = treeToLines(result._emitter.rootNode);
    cache.set(key, lines);
    if (cache.size > 400) cache.delete(cache.keys().next().value!);
    return lines;
  } catch {
    return null;
  }
}

const GUESS = ['python', 'javascript', 'typescript', 'rust', 'go', 'java', 'cpp', 'csharp', 'bash', 'json', 'sql', 'xml', 'css', 'yaml', 'kotlin', 'php', 'ruby', 'swift'];

export async function guessLanguage(text: string): Promise<string | null> {
  if (!text.trim() || text.length > MAX_HIGHLIGHT) return null;
  try {
    const ok = (await Promise.all(GUESS.map(async (g) => ((await grammar(g)) ? g : null)))).filter((g): g is string => !!g);
    const hljs = await highlighter();
    const r = hljs.highlightAuto(text, ok);
    return r.language && r.relevance >= 6 ? r.language : null;
  } catch {
    return null;
  }
}
