// The quick search's scoring, grouping and message search.
import { fold } from '../../stores/emojiIndex';

export type PaletteKind = 'channel' | 'room' | 'person' | 'dm' | 'server' | 'message' | 'action';

export const GROUP_ORDER: PaletteKind[] = ['channel', 'room', 'person', 'dm', 'server', 'message', 'action'];
export const GROUP_MAX: Record<PaletteKind, number> = { channel: 6, room: 4, person: 4, dm: 4, server: 4, message: 8, action: 4 };
const SUB_KINDS = new Set<PaletteKind>(['channel', 'room', 'person', 'dm']);

export interface PaletteItem {
  id: string;
  kind: PaletteKind;
  label: string;
  sub: string;
  rank: number;
  here?: boolean;
  prematched?: boolean;
  dedupe?: string;
  run: () => void;
  [extra: string]: unknown;
}

export function foldQuery(q: string): string {
  return fold(q.trim().replace(/^[#@]/, '').trim());
}

// 100 − the index for a contained query, else 50 − the skipped characters of
// a subsequence, at least 1; 0 when the letters are not there in order.
export function paletteScore(text: string, q: string): number {
  if (!q) return 1;
  const t = fold(text);
  const at = t.indexOf(q);
  if (at >= 0) return 100 - Math.min(at, 49);
  const tc = Array.from(t);
  let pos = 0;
  let gaps = 0;
  for (const ch of q) {
    let k = pos;
    while (k < tc.length && tc[k] !== ch) k++;
    if (k >= tc.length) return 0;
    gaps += k - pos;
    pos = k + 1;
  }
  return Math.max(1, 50 - gaps);
}

export interface PaletteGroup {
  kind: PaletteKind;
  items: PaletteItem[];
}

export function rankGroups(items: PaletteItem[], query: string): PaletteGroup[] {
  const q = foldQuery(query);
  const taken = new Set<string>();
  const groups: PaletteGroup[] = [];
  for (const kind of GROUP_ORDER) {
    const scored = items
      .map((item, order) => ({ item, order }))
      .filter(({ item }) => item.kind === kind)
      .map(({ item, order }) => {
        let score = item.prematched ? 1 : paletteScore(item.label, q);
        if (!item.prematched && SUB_KINDS.has(kind)) score = Math.max(score, 0.4 * paletteScore(item.sub, q));
        if (score > 0 && item.here) score += 25;
        return { item, order, score };
      })
      .filter((s) => s.score > 0)
      .sort((a, b) => b.score - a.score || b.item.rank - a.item.rank || a.order - b.order);
    const out: PaletteItem[] = [];
    for (const { item } of scored) {
      if (out.length >= GROUP_MAX[kind]) break;
      if (item.dedupe && taken.has(item.dedupe)) continue;
      out.push(item);
    }
    for (const it of out) if (it.dedupe) taken.add(it.dedupe);
    if (out.length) groups.push({ kind, items: out });
  }
  return groups;
}

export interface Candidate {
  id: string;
  channelId: string;
  at: number;
  authorId: string;
  text: string;
  authorName: string;
  files: string[];
  // the record its picture is drawn from (null: nobody known)
  author?: AuthorRecord | null;
}

export interface AuthorRecord {
  id?: string;
  username?: string | null;
  displayName?: string | null;
  [key: string]: unknown;
}

// Who a loaded message is by, named as its row names it: a webhook's message by the
// name and picture it was posted with (a webhook may post under a new name each time),
// anyone else by their name in the community, else by the record the message carries,
// whose display name may be unset.
export function messageAuthor(
  m: { authorId: string; webhookId?: string | null; author?: AuthorRecord | null },
  known: { nameIn(userId: string): string | null; user(userId: string): AuthorRecord | null },
): { name: string; user: AuthorRecord | null } {
  const carried = m.author ?? null;
  const carriedName = carried?.displayName || carried?.username || '';
  if (m.webhookId) return { name: carriedName, user: carried };
  return { name: known.nameIn(m.authorId) ?? carriedName, user: known.user(m.authorId) ?? carried };
}

// Loaded messages matching every word of the query: the context channel's
// first, newer first, at most 8.
export function searchMessages(candidates: Candidate[], query: string, contextChannelId: string | null, max = 8): Candidate[] {
  const q = fold(query.trim());
  if (Array.from(q).length < 2) return [];
  const words = q.split(/\s+/).filter(Boolean);
  const hits = candidates.filter((c) => {
    const hay = fold([c.text, c.authorName, ...c.files].join('\n'));
    return words.every((w) => hay.includes(w));
  });
  const cmp = (a: string, b: string) => (a.length !== b.length ? a.length - b.length : a < b ? -1 : a > b ? 1 : 0);
  hits.sort((a, b) => {
    const ca = a.channelId === contextChannelId ? 0 : 1;
    const cb = b.channelId === contextChannelId ? 0 : 1;
    return ca - cb || cmp(b.id, a.id);
  });
  return hits.slice(0, max);
}

// Ranges of the original text that fold to one of the words, for highlighting.
export function highlightRanges(text: string, words: string[]): Array<[number, number]> {
  let folded = '';
  const source: Array<[number, number]> = []; // folded index → the original character's range
  let offset = 0;
  for (const ch of text) {
    const f = fold(ch);
    for (let k = 0; k < f.length; k++) source.push([offset, offset + ch.length]);
    folded += f;
    offset += ch.length;
  }
  const out: Array<[number, number]> = [];
  for (const w of words.filter(Boolean)) {
    let from = 0;
    for (;;) {
      const at = folded.indexOf(w, from);
      if (at < 0) break;
      out.push([source[at][0], source[at + w.length - 1][1]]);
      from = at + w.length;
    }
  }
  out.sort((a, b) => a[0] - b[0]);
  const merged: Array<[number, number]> = [];
  for (const r of out) {
    const last = merged[merged.length - 1];
    if (last && r[0] <= last[1]) last[1] = Math.max(last[1], r[1]);
    else merged.push([r[0], r[1]]);
  }
  return merged;
}
