// Inline parsing of one line: code spans, formulas, mentions, custom emoji,
// links and the emphasis marks, paired the way CommonMark pairs emphasis
// (with an openers-bottom table, so a line is handled in linear time).
import type { Inline, MarkKind } from './tree';

// Internal markers of spans that run across lines: continuation (FDD0..2),
// opening here (FDD3..5), closing here (FDD6..8), each for `*`, `_`, `~`.
export const MARKER_FIRST = 0xfdd0;
export const MARKER_LAST = 0xfdd8;
const MARK_CHARS = ['*', '_', '~'] as const;
const MARK_KINDS: MarkKind[] = ['b', 'u', 's'];

const WS = /^[\t\n\v\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]$/;
const WORD = /^[\p{Alphabetic}\p{N}]$/u;
const NUMBER = /^\p{N}$/u;
const CONTROL = /^\p{Cc}$/u;

export const isWhitespace = (ch: string | undefined): boolean => ch !== undefined && WS.test(ch);
const isWord = (ch: string | undefined) => ch !== undefined && WORD.test(ch);
const isNumber = (ch: string | undefined) => ch !== undefined && NUMBER.test(ch);
const isPunct = (ch: string | undefined) => ch !== undefined && !isWord(ch) && !isWhitespace(ch);

export function isEscapable(ch: string | undefined): boolean {
  if (ch === undefined || ch.length !== 1) return false;
  const c = ch.charCodeAt(0);
  return (c >= 0x21 && c <= 0x2f) || (c >= 0x3a && c <= 0x40) || (c >= 0x5b && c <= 0x60) || (c >= 0x7b && c <= 0x7e);
}

export function isMarker(ch: string | undefined): boolean {
  if (ch === undefined) return false;
  const c = ch.codePointAt(0)!;
  return c >= MARKER_FIRST && c <= MARKER_LAST;
}

function isInvisible(c: number): boolean {
  return c === 0xad || c === 0x61c || (c >= 0x200b && c <= 0x200f) || (c >= 0x202a && c <= 0x202e) || (c >= 0x2060 && c <= 0x206f) || c === 0xfeff;
}

export function isAddressChar(ch: string | undefined): boolean {
  if (ch === undefined || ch === '<' || ch === '>') return false;
  if (isWhitespace(ch) || CONTROL.test(ch) || isMarker(ch)) return false;
  return !isInvisible(ch.codePointAt(0)!);
}

// The character a marker stands for when neighbours are looked at: the mark
// character for opening and closing markers, none for a continuation.
function context(ch: string | undefined): string | undefined {
  if (!isMarker(ch)) return ch;
  const c = ch!.codePointAt(0)! - MARKER_FIRST;
  return c < 3 ? undefined : MARK_CHARS[c % 3];
}

const MAX_ID = 18446744073709551615n;

// 1 to 20 ASCII digits at `i` followed by `end`: the id without leading zeros.
function readId(c: string[], i: number, end: string): { id: string; next: number } | null {
  let j = i;
  while (j < c.length && j - i < 21 && c[j] >= '0' && c[j] <= '9') j++;
  const n = j - i;
  if (n < 1 || n > 20 || c[j] !== end) return null;
  const digits = c.slice(i, j).join('');
  if (BigInt(digits) > MAX_ID) return null;
  return { id: digits.replace(/^0+(?=\d)/, ''), next: j + 1 };
}

const NAME_CHAR = /^[A-Za-z0-9_]$/;

export function readMention(c: string[], i: number): { node: Inline; next: number } | null {
  if (c[i] !== '<') return null;
  const a = c[i + 1];
  if (a === '@') {
    if (c[i + 2] === '&') {
      const r = readId(c, i + 3, '>');
      return r ? { node: { kind: 'role', id: r.id }, next: r.next } : null;
    }
    const r = readId(c, i + 2, '>');
    return r ? { node: { kind: 'user', id: r.id }, next: r.next } : null;
  }
  if (a === '#') {
    const r = readId(c, i + 2, '>');
    return r ? { node: { kind: 'channel', id: r.id }, next: r.next } : null;
  }
  let j = i + 1;
  let animated = false;
  if (c[j] === 'a' && c[j + 1] === ':') {
    animated = true;
    j++;
  }
  if (c[j] !== ':') return null;
  j++;
  const start = j;
  while (j < c.length && j - start <= 32 && NAME_CHAR.test(c[j])) j++;
  const len = j - start;
  if (len < 1 || len > 32 || c[j] !== ':') return null;
  const r = readId(c, j + 1, '>');
  if (!r) return null;
  return { node: { kind: 'emoji', id: r.id, name: c.slice(start, j).join(''), animated }, next: r.next };
}

// "https://" or "http://" at i: the index after the scheme, else -1.
export function schemeEnd(c: string[], i: number): number {
  if (c[i] !== 'h' || c[i + 1] !== 't' || c[i + 2] !== 't' || c[i + 3] !== 'p') return -1;
  let j = i + 4;
  if (c[j] === 's') j++;
  if (c[j] !== ':' || c[j + 1] !== '/' || c[j + 2] !== '/') return -1;
  return j + 3;
}

const GIVE_BACK = new Set(['.', ',', ':', ';', '"', "'", ')', ']', '!', '?', '*', '_', '~', '|']);

export function readBareLink(c: string[], i: number): { node: Inline; next: number } | null {
  const s = schemeEnd(c, i);
  if (s < 0) return null;
  let j = s;
  while (j < c.length && isAddressChar(c[j])) j++;
  while (j > s && GIVE_BACK.has(c[j - 1])) j--;
  if (j <= s) return null;
  return { node: { kind: 'link', href: c.slice(i, j).join(''), c: null }, next: j };
}

function readAngleLink(c: string[], i: number): { node: Inline; next: number } | null {
  const s = schemeEnd(c, i + 1);
  if (s < 0) return null;
  let j = s;
  while (j < c.length && c[j] !== '>') {
    if (!isAddressChar(c[j])) return null;
    j++;
  }
  if (j >= c.length || j === s) return null;
  return { node: { kind: 'link', href: c.slice(i + 1, j).join(''), c: null }, next: j + 1 };
}

// ---- tokens ------------------------------------------------------------------

interface Run {
  t: 'run';
  ch: string;
  len: number;
  count: number;
  canOpen: boolean;
  canClose: boolean;
  intraword: boolean;
  word: number;
  pos: number; // code point offset in the line
  active: boolean;
  enclosed: boolean;
  opens: Array<{ kind: MarkKind; n: number; id: number }>;
  closes: Array<{ kind: MarkKind; n: number; id: number }>;
}

type Token =
  | { t: 'text'; v: string }
  | { t: 'node'; node: Inline }
  | { t: 'marker'; role: 'cont' | 'open' | 'close'; kind: MarkKind }
  | Run;

interface LineContext {
  backticks: Map<number, number[]>; // run length → starts, ascending
  cursors: Map<number, number>;
  brackets: Map<number, number>; // "[" index → matching "]" index
}

function scanLine(c: string[]): LineContext {
  const backticks = new Map<number, number[]>();
  const brackets = new Map<number, number>();
  const stack: number[] = [];
  for (let i = 0; i < c.length; i++) {
    const ch = c[i];
    if (ch === '`') {
      let j = i;
      while (c[j] === '`') j++;
      const n = j - i;
      if (n <= 2) {
        let list = backticks.get(n);
        if (!list) backticks.set(n, (list = []));
        list.push(i);
      }
      i = j - 1;
    } else if (ch === '\\' && isEscapable(c[i + 1])) {
      if (c[i + 1] === '[' || c[i + 1] === ']') i++;
    } else if (ch === '[') {
      stack.push(i);
    } else if (ch === ']' && stack.length) {
      brackets.set(stack.pop()!, i);
    }
  }
  return { backticks, cursors: new Map(), brackets };
}

// The next backtick run of exactly `n` that starts at or after `from`.
function nextBacktickRun(ctx: LineContext, n: number, from: number): number {
  const list = ctx.backticks.get(n);
  if (!list) return -1;
  let k = ctx.cursors.get(n) ?? 0;
  while (k < list.length && list[k] < from) k++;
  ctx.cursors.set(n, k);
  return k < list.length ? list[k] : -1;
}

function readFormula(c: string[], i: number): { node: Inline; next: number } | null {
  const double = c[i + 1] === '$';
  const open = double ? 2 : 1;
  const first = c[i + open];
  if (first === undefined || isWhitespace(first) || first === '$') return null;
  let j = i + open;
  while (j < c.length) {
    if (c[j] === '\\') {
      j += 2;
      continue;
    }
    if (c[j] === '$' && (!double || c[j + 1] === '$')) break;
    j++;
  }
  if (j >= c.length) return null;
  if (isWhitespace(c[j - 1])) return null;
  const after = c[j + open];
  if (after !== undefined && after >= '0' && after <= '9') return null;
  return { node: { kind: 'math', v: c.slice(i + open, j).join('') }, next: j + open };
}

function readLabelledLink(c: string[], i: number, ctx: LineContext): { node: Inline; next: number } | null {
  const close = ctx.brackets.get(i);
  if (close === undefined || c[close + 1] !== '(') return null;
  const s = schemeEnd(c, close + 2);
  if (s < 0) return null;
  let depth = 1;
  let j = s;
  for (; ; j++) {
    const ch = c[j];
    if (ch === undefined || !isAddressChar(ch)) return null;
    if (ch === '(') depth++;
    else if (ch === ')' && --depth === 0) break;
  }
  if (j === s) return null;
  const label = c.slice(i + 1, close);
  if (!label.some((ch) => !isWhitespace(ch))) return null;
  return { node: { kind: 'link', href: c.slice(close + 2, j).join(''), c: parseInlineCodePoints(label, true) }, next: j + 1 };
}

function makeRun(c: string[], i: number, word: number): Run {
  const ch = c[i];
  let j = i;
  while (c[j] === ch) j++;
  const len = j - i;
  const prev = i > 0 ? context(c[i - 1]) : undefined;
  const next = context(c[j]);
  const next2 = context(c[j + 1]);
  let canOpen = next !== undefined && !isWhitespace(next);
  let canClose = prev !== undefined && !isWhitespace(prev);
  let intraword = false;
  if ((ch === '~' || ch === '|') && len < 2) canOpen = canClose = false;
  if (ch === '_') {
    if (isWord(prev)) canOpen = false;
    if (isWord(next) || (next === '.' && isWord(next2))) canClose = false;
  }
  if (ch === '*') {
    if (isNumber(prev) && isNumber(next)) canOpen = canClose = false;
    else if (isWord(prev) && isWord(next)) intraword = true;
  }
  if (len === 1 && (ch === '*' || ch === '_') && isPunct(prev) && isPunct(next)) canOpen = canClose = false;
  return { t: 'run', ch, len, count: len, canOpen, canClose, intraword, word, pos: i, active: true, enclosed: false, opens: [], closes: [] };
}

function tokenize(c: string[], label: boolean): Token[] {
  const out: Token[] = [];
  const ctx = label ? null : scanLine(c);
  let text = '';
  let spaces = 0;
  const pushText = (v: string) => {
    text += v;
  };
  const flush = () => {
    if (text) out.push({ t: 'text', v: text });
    text = '';
  };
  let i = 0;
  while (i < c.length) {
    const ch = c[i];
    if (isMarker(ch)) {
      flush();
      const k = ch.codePointAt(0)! - MARKER_FIRST;
      out.push({ t: 'marker', role: k < 3 ? 'cont' : k < 6 ? 'open' : 'close', kind: MARK_KINDS[k % 3] });
      i++;
      continue;
    }
    if (ch === '\\') {
      if (isEscapable(c[i + 1])) {
        pushText(c[i + 1]);
        i += 2;
      } else {
        pushText(ch);
        i++;
      }
      continue;
    }
    if (ctx) {
      let hit: { node: Inline; next: number } | null = null;
      if (ch === '`') {
        let j = i;
        while (c[j] === '`') j++;
        const n = j - i;
        if (n <= 2) {
          const partner = nextBacktickRun(ctx, n, j);
          if (partner >= 0) {
            let body = c.slice(j, partner);
            if (body.length >= 2 && body[0] === ' ' && body[body.length - 1] === ' ' && body.some((x) => x !== ' ')) body = body.slice(1, -1);
            hit = { node: { kind: 'code', v: body.join('') }, next: partner + n };
          }
        }
        if (!hit) {
          pushText(c.slice(i, j).join(''));
          i = j;
          continue;
        }
      } else if (ch === '$') {
        hit = readFormula(c, i);
        if (!hit) {
          const n = c[i + 1] === '$' ? 2 : 1;
          pushText(c.slice(i, i + n).join(''));
          i += n;
          continue;
        }
      } else if (ch === '<') {
        hit = readMention(c, i) ?? readAngleLink(c, i);
      } else if (ch === '[') {
        hit = readLabelledLink(c, i, ctx);
      } else if (ch === 'h') {
        hit = readBareLink(c, i);
      }
      if (hit) {
        flush();
        out.push({ t: 'node', node: hit.node });
        for (let k = i; k < hit.next; k++) if (isWhitespace(c[k])) spaces++;
        i = hit.next;
        continue;
      }
    }
    if (ch === '*' || ch === '_' || ch === '~' || ch === '|') {
      const run = makeRun(c, i, spaces);
      if (run.canOpen || run.canClose) {
        flush();
        out.push(run);
      } else {
        pushText(ch.repeat(run.len));
      }
      i += run.len;
      continue;
    }
    if (isWhitespace(ch)) spaces++;
    pushText(ch);
    i++;
  }
  flush();
  return out;
}

// ---- pairing -----------------------------------------------------------------

const CHAR_INDEX: Record<string, number> = { '*': 0, _: 1, '~': 2, '|': 3 };

function classOf(r: Run): number {
  return ((CHAR_INDEX[r.ch] * 3 + (r.len % 3)) * 2 + (r.canOpen ? 1 : 0)) * 2 + (r.intraword ? 1 : 0);
}

function compatible(o: Run, cl: Run): boolean {
  if (o.ch === '~' || o.ch === '|') return o.count >= 2 && cl.count >= 2;
  if (o.intraword && (!cl.intraword || cl.word !== o.word)) return false;
  if ((o.canClose || cl.canOpen) && (o.len + cl.len) % 3 === 0 && !(o.len % 3 === 0 && cl.len % 3 === 0)) return false;
  return true;
}

let pairIds = 0;

export function pairRuns(runs: Run[]): void {
  const bottom = new Array<number>(48).fill(-1);
  for (let ci = 0; ci < runs.length; ci++) {
    const closer = runs[ci];
    while (closer.active && closer.canClose && closer.count > 0 && ((closer.ch !== '~' && closer.ch !== '|') || closer.count >= 2)) {
      const cls = classOf(closer);
      let found = -1;
      for (let j = ci - 1; j > bottom[cls]; j--) {
        const o = runs[j];
        if (o.active && o.ch === closer.ch && o.canOpen && o.count > 0 && compatible(o, closer)) {
          found = j;
          break;
        }
      }
      if (found < 0) {
        bottom[cls] = ci - 1;
        if (!closer.canOpen) closer.active = false;
        break;
      }
      const opener = runs[found];
      let kind: MarkKind;
      let n: number;
      if (closer.ch === '*' || closer.ch === '_') {
        const two = opener.count >= 2 && closer.count >= 2;
        n = two ? 2 : 1;
        kind = two ? (closer.ch === '*' ? 'b' : 'u') : 'i';
      } else {
        n = 2;
        kind = closer.ch === '~' ? 's' : 'spoiler';
      }
      const id = ++pairIds;
      opener.opens.push({ kind, n, id });
      closer.closes.push({ kind, n, id });
      opener.count -= n;
      closer.count -= n;
      for (let k = found + 1; k < ci; k++) {
        if (runs[k].active) {
          runs[k].active = false;
          runs[k].enclosed = true;
        }
      }
      if (opener.count === 0) opener.active = false;
      if (closer.count === 0) closer.active = false;
    }
  }
}

// ---- tree building -----------------------------------------------------------

const MAX_OPEN = 10;

interface Frame {
  kind: MarkKind | null;
  id: number; // pair id; 0 for marker spans and the root
  marker: boolean;
  c: Inline[];
}

function pushText(list: Inline[], v: string) {
  if (!v) return;
  const last = list[list.length - 1];
  if (last && last.kind === 'text') list[list.length - 1] = { kind: 'text', v: last.v + v };
  else list.push({ kind: 'text', v });
}

function build(tokens: Token[]): Inline[] {
  const root: Frame = { kind: null, id: 0, marker: false, c: [] };
  const stack: Frame[] = [root];
  const literal = new Set<number>();
  const top = () => stack[stack.length - 1];
  const closeTop = () => {
    const f = stack.pop()!;
    const parent = top();
    if (f.c.length === 0 && f.marker) return;
    parent.c.push({ kind: f.kind!, c: f.c } as Inline);
  };
  const open = (kind: MarkKind, id: number, marker: boolean) => stack.push({ kind, id, marker, c: [] });
  for (const tk of tokens) {
    if (tk.t === 'text') pushText(top().c, tk.v);
    else if (tk.t === 'node') top().c.push(tk.node);
    else if (tk.t === 'marker') {
      const ch = MARK_CHARS[MARK_KINDS.indexOf(tk.kind)];
      if (tk.role === 'close') {
        if (stack.length === 2 && top().kind === tk.kind) closeTop();
        else pushText(top().c, ch + ch);
      } else if (stack.length - 1 < MAX_OPEN) open(tk.kind, 0, true);
      else pushText(top().c, ch + ch);
    } else {
      for (const cl of tk.closes) {
        if (literal.has(cl.id)) {
          pushText(top().c, tk.ch.repeat(cl.n));
          continue;
        }
        const at = stack.findIndex((f) => f.id === cl.id);
        if (at > 0) while (stack.length > at) closeTop();
      }
      if (tk.count > 0) pushText(top().c, tk.ch.repeat(tk.count));
      for (let k = tk.opens.length - 1; k >= 0; k--) {
        const op = tk.opens[k];
        if (stack.length - 1 >= MAX_OPEN) {
          literal.add(op.id);
          pushText(top().c, tk.ch.repeat(op.n));
        } else open(op.kind, op.id, false);
      }
    }
  }
  while (stack.length > 1) closeTop();
  return root.c;
}

export function parseInlineCodePoints(c: string[], label = false): Inline[] {
  const tokens = tokenize(c, label);
  pairRuns(tokens.filter((t): t is Run => t.t === 'run'));
  return build(tokens);
}

export function parseInline(line: string): Inline[] {
  return parseInlineCodePoints(Array.from(line));
}

// The double runs of `**`, `__` and `~~` that stay unpaired on a line of
// their own, with their position (code points) and whether they may open or close.
export interface LooseRun {
  pos: number;
  kind: MarkKind;
  canOpen: boolean;
  canClose: boolean;
}

export function looseDoubleRuns(c: string[]): LooseRun[] {
  const tokens = tokenize(c, false);
  const runs = tokens.filter((t): t is Run => t.t === 'run');
  pairRuns(runs);
  const out: LooseRun[] = [];
  for (const r of runs) {
    if (r.len !== 2 || r.count !== 2 || r.enclosed || r.ch === '|') continue;
    out.push({ pos: r.pos, kind: MARK_KINDS[MARK_CHARS.indexOf(r.ch as '*')], canOpen: r.canOpen, canClose: r.canClose });
  }
  return out;
}

// Plain mode: only mentions, custom emoji and bare addresses.
export function parsePlainLine(line: string): Inline[] {
  const c = Array.from(line);
  const out: Inline[] = [];
  let text = '';
  let i = 0;
  while (i < c.length) {
    const hit = c[i] === '<' ? readMention(c, i) : c[i] === 'h' ? readBareLink(c, i) : null;
    if (hit) {
      pushText(out, text);
      text = '';
      out.push(hit.node);
      i = hit.next;
    } else {
      text += c[i++];
    }
  }
  pushText(out, text);
  return out;
}
