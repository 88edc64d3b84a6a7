// Keeps every dictionary on the agreed key tree: a leaf is either at a path of
// the tree or one of the named leftovers below, so new texts cannot drift into
// sections of their own again.
import { describe, expect, it } from 'vitest';
import { dictionaries } from './dictionaries';
import { KEY_TREE } from './key-tree';
import { LANGUAGES } from '../../src/lib/i18n/index.svelte';

// The leaves laid over each language's area files.
const laid = Object.fromEntries(
  await Promise.all(LANGUAGES.map(async (code) => [code, (await import(`../../src/lib/i18n/leaves/${code}.ts`)).default] as const)),
) as Record<string, unknown>;

// Texts the views need for which the tree has no key of the same meaning and
// arguments. Each stays where it is until the tree names it.
const LEFTOVERS: ReadonlySet<string> = new Set([
  'channels.empty', // the empty channel list; the tree's channel keys cover menus and dialogs only
  'errors.keyring', // sign-in cannot be kept without a system keyring; not among the tree's error codes
  'composer.placeholderDm', // the one-to-one conversation forms of chat.placeholder, chat.logLabel and chat.welcomeBody
  'messages.logLabelDm',
  'messages.welcomeDmBody',
  'composer.replyingTo', // one sentence around the name; chat.reply.replyingTo splits it in two, and Turkish puts the name first, leaving an empty part
  'members.memberSince', // user card headings with no tree key
  'members.roles',
  'members.sendMessage',
  'messages.files.image', // the fallback name of a picture
  'messages.lightbox.title', // the picture viewer's dialog label
  'search.footerMove', // the arrow-key hint of the quick switcher's footer
  'files.cancelled', // the tray's files dropped when the right to write is lost; the tree has no word for it
  'files.noAttach', // a file dropped where the user may write but not attach; the tree has no word for it
  'files.pasteFiles', // files copied in a file manager, which the page cannot read from a paste; the tree has no word for it
]);

// Leaves at a path of the tree whose kind differs from the tree's.
const KIND_LEFTOVERS: ReadonlySet<string> = new Set([
  'reactions.quickOne', // the quick reaction's tooltip names the emoji and its shortcode: two arguments
]);

// Every path of the tree with its kind: a text, a function of n arguments
// ("count" is one argument), or a list. A "*" segment stands for any id.
function readTree(tree: typeof KEY_TREE): Array<[string, string]> {
  const out: Array<[string, string]> = [];
  for (const [section, body] of tree) {
    for (const segment of body.split(';')) {
      const colon = segment.indexOf(':');
      const group = colon >= 0 ? segment.slice(0, colon).trim() : '';
      for (const raw of (colon >= 0 ? segment.slice(colon + 1) : segment).split(',')) {
        if (!raw.trim()) continue;
        const m = raw.trim().match(/^([\w-]+)(?:\((\w+)\)|(\[\]))?$/);
        if (!m) throw new Error(`unreadable key "${raw.trim()}" in ${section}`);
        const kind = m[3] ? 'list' : m[2] ? `function of ${m[2] === 'count' ? 1 : Number(m[2])}` : 'text';
        out.push([[section, group, m[1]].filter(Boolean).join('.'), kind]);
      }
    }
  }
  return out;
}

const treePaths = (tree: typeof KEY_TREE) => readTree(tree).map(([path]) => path);
const treeKinds = (tree: typeof KEY_TREE) => new Map(readTree(tree).filter(([path]) => !path.includes('*')));

const kindOf = (value: unknown) =>
  Array.isArray(value) ? 'list' : typeof value === 'function' ? `function of ${value.length}` : 'text';

const onTree = (paths: string[]) => {
  const exact = new Set(paths.filter((p) => !p.includes('*')));
  const patterns = paths
    .filter((p) => p.includes('*'))
    .map((p) => new RegExp(`^${p.replace(/\./g, '\\.').replace(/\*/g, '[^.]+')}$`));
  return (path: string) => exact.has(path) || patterns.some((re) => re.test(path));
};

// Texts, text functions and lists are leaves; objects are groups.
const leaves = (node: unknown, path = ''): string[] =>
  typeof node === 'object' && node !== null && !Array.isArray(node)
    ? Object.entries(node).flatMap(([k, v]) => leaves(v, path ? `${path}.${k}` : k))
    : [path];

describe('dictionary key tree', () => {
  const paths = treePaths(KEY_TREE);
  const known = onTree(paths);

  it('reads groups, nested groups, functions, lists and id patterns from the tree', () => {
    const sample = treePaths([
      ['tiers', 'name: free, unknown; badge(1), none'],
      ['crop', 'title: avatar, guild-banner; hint'],
      ['polls', 'durations[], left(2); errors: closed'],
      ['x', 'access.modes.public: label; pages.*: desc'],
    ]);
    expect(() => treePaths([['x', 'a, b c']])).toThrow('unreadable key "b c" in x');
    expect(sample).toEqual([
      'tiers.name.free', 'tiers.name.unknown', 'tiers.badge', 'tiers.none',
      'crop.title.avatar', 'crop.title.guild-banner', 'crop.hint',
      'polls.durations', 'polls.left', 'polls.errors.closed',
      'x.access.modes.public.label', 'x.pages.*.desc',
    ]);
    const match = onTree(sample);
    expect(match('x.pages.about.desc')).toBe(true);
    expect(match('x.pages.about.label')).toBe(false);
    expect(match('x.pages.a.b.desc')).toBe(false);
    expect(match('tiers.name')).toBe(false);
  });

  it('has each section once', () => {
    const sections = KEY_TREE.map(([s]) => s);
    expect(new Set(sections).size).toBe(sections.length);
  });

  it('puts every leaf of every dictionary on the tree or in the leftovers', () => {
    for (const [code, dictionary] of Object.entries(dictionaries)) {
      const stray = leaves(dictionary).filter((p) => !known(p) && !LEFTOVERS.has(p));
      expect(stray, code).toEqual([]);
    }
  });

  it('gives every leaf on the tree the kind the tree names', () => {
    const kinds = treeKinds(KEY_TREE);
    expect(kinds.get('tiers.badge')).toBe('function of 1');
    expect(kinds.get('polls.durations')).toBe('list');
    expect(kinds.get('auditLog.sentences.memberJoin')).toBe('function of 1');
    expect(kinds.get('channels.userCount')).toBe('function of 2');
    for (const [code, dictionary] of Object.entries(dictionaries)) {
      const wrong: string[] = [];
      const walk = (node: unknown, path: string) => {
        if (typeof node === 'object' && node !== null && !Array.isArray(node)) {
          for (const [k, v] of Object.entries(node)) walk(v, path ? `${path}.${k}` : k);
          return;
        }
        const want = kinds.get(path);
        if (want && !KIND_LEFTOVERS.has(path) && kindOf(node) !== want) wrong.push(`${path}: ${kindOf(node)}, not ${want}`);
      };
      walk(dictionary, '');
      expect(wrong, code).toEqual([]);
    }
    // The exceptions stay honest: each is on the tree and still of another kind.
    const at = (path: string) => path.split('.').reduce<unknown>((node, k) => (node as Record<string, unknown>)?.[k], dictionaries.en);
    for (const path of KIND_LEFTOVERS) expect(kinds.has(path) && kindOf(at(path)) !== kinds.get(path), path).toBe(true);
  });

  it('holds every leaf of the tree in every language', () => {
    const wanted = paths.filter((p) => !p.includes('*'));
    for (const [code, dictionary] of Object.entries(dictionaries)) {
      const present = new Set(leaves(dictionary));
      const missing = wanted.filter((p) => !present.has(p));
      expect(missing, code).toEqual([]);
    }
  });

  it('lists only leftovers that still exist and are really off the tree', () => {
    const present = new Set(leaves(dictionaries.en));
    for (const path of LEFTOVERS) {
      expect(present.has(path), path).toBe(true);
      expect(known(path), path).toBe(false);
    }
  });

  it('takes each laid-over leaf from one place only', () => {
    // A leaf that an area file also gives keeps the area file's text, so the
    // laid-over copy would be dead: it has to go from one of the two.
    for (const [code, dictionary] of Object.entries(dictionaries)) {
      const at = (path: string) => path.split('.').reduce<unknown>((node, k) => (node as Record<string, unknown>)?.[k], dictionary);
      const twice = leaves(laid[code]).filter((path) => at(path) !== path.split('.').reduce<unknown>((node, k) => (node as Record<string, unknown>)?.[k], laid[code]));
      expect(twice, code).toEqual([]);
    }
  });

  it('takes each text of the area files from one file only', async () => {
    // Sections that several area files add to are merged, and the later file
    // wins a key both give: the earlier text would be shown nowhere.
    const AREAS = ['admin', 'media', 'nav', 'people', 'settings', 'voiceui'];
    for (const code of LANGUAGES) {
      const files = await Promise.all(AREAS.map(async (area) => [area, (await import(`../../src/lib/i18n/${area}/${code}.ts`)).default] as const));
      const given = new Map<string, string>();
      const twice: string[] = [];
      for (const [area, file] of files) {
        for (const path of leaves(file)) {
          const earlier = given.get(path);
          if (earlier) twice.push(`${path} (${earlier}, ${area})`);
          else given.set(path, area);
        }
      }
      expect(twice, code).toEqual([]);
    }
  });
});
