// Message markup: blocks (quotes, formulas, fenced code, headings, small
// text, lists, tables, paragraphs) over the inline parser. Pure: text in,
// tree out; a parse record cache serves the views that render every visible
// message on every render.
import { isEscapable, looseDoubleRuns, MARKER_FIRST, parseInline, parsePlainLine } from './inline';
import type { Align, Block, Inline, ListItem, NameResolver, ParseRecord } from './tree';

export type { Block, Inline, ParseRecord, NameResolver } from './tree';

const STRIP = /[\u202a-\u202e\u2066-\u2069\ufdd0-\ufdd8]/g;

export function normalize(text: string): string {
  return text.replace(STRIP, '').replace(/\r\n/g, '\n');
}

const isBlank = (line: string) => /^[ \t]*$/.test(line);

function trimLines(text: string): string[] {
  const lines = text.split('\n');
  let a = 0;
  let b = lines.length;
  while (a < b && isBlank(lines[a])) a++;
  while (b > a && isBlank(lines[b - 1])) b--;
  return lines.slice(a, b);
}

interface Pending {
  text: string;
  start: boolean; // began at a line start
}

// ---- lists -------------------------------------------------------------------

interface ItemLine {
  indent: number;
  ordered: boolean;
  num: number;
  content: string; // after the marker, the space and a task box
  task: boolean | null;
  contentAt: number; // offset of `content` in the line
}

function indentOf(line: string): number {
  let n = 0;
  for (const ch of line) {
    if (ch === ' ') n += 1;
    else if (ch === '\t') n += 4;
    else break;
  }
  return n;
}

const ITEM = /^([ \t]*)([-*+]|\d{1,9}[.)]) ([\s\S]*)$/;

function itemLine(line: string): ItemLine | null {
  const m = ITEM.exec(line);
  if (!m) return null;
  const rest = m[3].replace(/^[ \t]+/, '');
  if (!rest) return null;
  const ordered = /\d/.test(m[2][0]);
  let content = rest;
  let task: boolean | null = null;
  const t = /^\[([ xX])\] ([\s\S]*)$/.exec(rest);
  if (t && t[2].length > 0) {
    task = t[1] !== ' ';
    content = t[2];
  }
  return {
    indent: indentOf(m[1]),
    ordered,
    num: ordered ? parseInt(m[2], 10) : 1,
    content,
    task,
    contentAt: line.length - content.length,
  };
}

type ItemPart = { lines: string[] } | { list: Block };

function itemBlocks(parts: ItemPart[]): Block[] {
  const out: Block[] = [];
  for (const p of parts) {
    if ('list' in p) out.push(p.list);
    else out.push({ kind: 'p', c: inlineLines(p.lines) });
  }
  return out;
}

function parseList(lines: Pending[], at: number, min: number, depth: number): { block: Block; next: number } {
  const first = itemLine(lines[at].text)!;
  const items: ListItem[] = [];
  let cur = first;
  let parts: ItemPart[] = [{ lines: [first.content] }];
  const addText = (t: string) => {
    const last = parts[parts.length - 1];
    if (last && 'lines' in last) last.lines.push(t);
    else parts.push({ lines: [t] });
  };
  const finish = () => items.push({ task: cur.task, c: itemBlocks(parts) });
  let i = at + 1;
  while (i < lines.length) {
    const l = lines[i];
    if (!l.start || isBlank(l.text)) break;
    const it = itemLine(l.text);
    if (it) {
      if (it.indent >= cur.indent + 2) {
        if (depth < 5) {
          const nested = parseList(lines, i, cur.indent + 2, depth + 1);
          parts.push({ list: nested.block });
          i = nested.next;
        } else {
          addText(l.text.replace(/^[ \t]+/, ''));
          i++;
        }
        continue;
      }
      if (it.indent >= min && it.ordered === first.ordered) {
        finish();
        cur = it;
        parts = [{ lines: [it.content] }];
        i++;
        continue;
      }
      break;
    }
    if (indentOf(l.text) >= cur.indent + 2) {
      addText(l.text.replace(/^[ \t]+/, ''));
      i++;
      continue;
    }
    break;
  }
  finish();
  return { block: { kind: 'list', ordered: first.ordered, start: first.ordered ? first.num : 1, items }, next: i };
}

// ---- tables ------------------------------------------------------------------

function splitRow(line: string): string[] | null {
  const t = line.replace(/^[ \t]+|[ \t]+$/g, '');
  const pipes: number[] = [];
  for (let i = 0; i < t.length; i++) {
    if (t[i] === '\\' && isEscapable(t[i + 1])) i++;
    else if (t[i] === '|') pipes.push(i);
  }
  if (pipes.length === 0) return null;
  let from = 0;
  let to = t.length;
  if (pipes[0] === 0) {
    from = 1;
    pipes.shift();
  }
  if (pipes.length && pipes[pipes.length - 1] === t.length - 1 && t.length - 1 >= from) {
    to = t.length - 1;
    pipes.pop();
  }
  const cells: string[] = [];
  let s = from;
  for (const p of pipes) {
    cells.push(t.slice(s, p));
    s = p + 1;
  }
  cells.push(t.slice(s, to));
  return cells.map((x) => x.replace(/^[ \t]+|[ \t]+$/g, ''));
}

function delimiter(cell: string): Align | undefined {
  const m = /^(:?)(-+)(:?)$/.exec(cell);
  if (!m) return undefined;
  const left = m[1] === ':';
  const right = m[3] === ':' && cell.length > 1;
  if (left && right) return 'center';
  if (left) return 'left';
  if (right) return 'right';
  return null;
}

function parseTable(lines: Pending[], at: number): { block: Block; next: number } | null {
  const head = splitRow(lines[at].text);
  if (!head || head.length > 20 || at + 1 >= lines.length || !lines[at + 1].start) return null;
  const delim = splitRow(lines[at + 1].text);
  if (!delim || delim.length !== head.length) return null;
  const align: Align[] = [];
  for (const d of delim) {
    const a = delimiter(d);
    if (a === undefined) return null;
    align.push(a);
  }
  const rows: Inline[][][] = [];
  let i = at + 2;
  while (i < lines.length && lines[i].start && !isBlank(lines[i].text)) {
    const cells = splitRow(lines[i].text);
    if (!cells) break;
    const row: Inline[][] = [];
    for (let k = 0; k < head.length; k++) row.push(parseInline(cells[k] ?? ''));
    rows.push(row);
    i++;
  }
  return { block: { kind: 'table', align, head: head.map((h) => parseInline(h)), rows }, next: i };
}

// ---- paragraphs and the cross-line pass ------------------------------------------

function inlineLines(lines: string[]): Inline[] {
  const out: Inline[] = [];
  lines.forEach((l, k) => {
    if (k > 0) out.push({ kind: 'br' });
    for (const n of parseInline(l)) {
      const last = out[out.length - 1];
      if (n.kind === 'text' && last && last.kind === 'text') out[out.length - 1] = { kind: 'text', v: last.v + n.v };
      else out.push(n);
    }
  });
  return out;
}

// Where a line's inline content starts (code points), after a heading or
// small-text marker, a list marker and task box, or the indentation.
function contentStart(line: string, start: boolean): number {
  if (start) {
    const s = /^(-# |#{1,3} )/.exec(line);
    if (s) return s[0].length;
    const it = itemLine(line);
    if (it) return Array.from(line.slice(0, it.contentAt)).length;
  }
  return Array.from(/^[ \t]*/.exec(line)![0]).length;
}

const marker = (n: number) => String.fromCodePoint(MARKER_FIRST + n);
const KIND_INDEX: Record<string, number> = { b: 0, u: 1, s: 2 };

function crossLinePass(lines: Pending[]): void {
  if (lines.length < 2) return;
  const info = lines.map((l) => {
    if (isBlank(l.text) || (l.start && splitRow(l.text) !== null)) return null;
    const cps = Array.from(l.text);
    const at = contentStart(l.text, l.start);
    const runs = looseDoubleRuns(cps.slice(at)).map((r) => ({ ...r, pos: r.pos + at }));
    return { cps, at, runs };
  });
  const closableLater = (k: number, kind: string) => {
    for (let j = k + 1; j < lines.length; j++) if (info[j]?.runs.some((r) => r.kind === kind && r.canClose)) return true;
    return false;
  };
  let open: string | null = null;
  for (let k = 0; k < lines.length; k++) {
    const li = info[k];
    if (!li) continue;
    const continuing = open;
    const edits = new Map<number, string>(); // code point index → marker replacing the 2-character run there
    let from = 0;
    if (open) {
      const close = li.runs.find((r) => r.kind === open && r.canClose);
      if (close) {
        edits.set(close.pos, marker(6 + KIND_INDEX[open]));
        from = close.pos + 2;
        open = null;
      }
    }
    if (!open) {
      const opener = li.runs.find((r) => r.pos >= from && r.canOpen && closableLater(k, r.kind));
      if (opener) {
        edits.set(opener.pos, marker(3 + KIND_INDEX[opener.kind]));
        open = opener.kind;
      }
    }
    if (!continuing && edits.size === 0) continue;
    const out: string[] = [];
    for (let i = 0; i <= li.cps.length; i++) {
      if (continuing && i === li.at) out.push(marker(KIND_INDEX[continuing]));
      if (i === li.cps.length) break;
      const e = edits.get(i);
      if (e) {
        out.push(e);
        i++;
      } else out.push(li.cps[i]);
    }
    lines[k] = { ...lines[k], text: out.join('') };
  }
}

function groupLines(lines: Pending[], out: Block[]): void {
  if (lines.length === 0) return;
  crossLinePass(lines);
  let para: string[] = [];
  const flushPara = () => {
    let a = 0;
    let b = para.length;
    while (a < b && isBlank(para[a])) a++;
    while (b > a && isBlank(para[b - 1])) b--;
    if (b > a) out.push({ kind: 'p', c: inlineLines(para.slice(a, b)) });
    para = [];
  };
  let i = 0;
  while (i < lines.length) {
    const l = lines[i];
    if (l.start && !isBlank(l.text)) {
      const sub = /^-# ([\s\S]*)$/.exec(l.text);
      if (sub && !isBlank(sub[1])) {
        flushPara();
        out.push({ kind: 'sub', c: parseInline(sub[1]) });
        i++;
        continue;
      }
      const h = /^(#{1,3}) ([\s\S]*)$/.exec(l.text);
      if (h && !isBlank(h[2])) {
        flushPara();
        out.push({ kind: 'h', level: h[1].length as 1 | 2 | 3, c: parseInline(h[2]) });
        i++;
        continue;
      }
      const it = itemLine(l.text);
      if (it && it.indent === 0) {
        flushPara();
        const r = parseList(lines, i, 0, 1);
        out.push(r.block);
        i = r.next;
        continue;
      }
      const t = parseTable(lines, i);
      if (t) {
        flushPara();
        out.push(t.block);
        i = t.next;
        continue;
      }
    }
    para.push(l.text);
    i++;
  }
  flushPara();
}

const LANG = /^[A-Za-z0-9_+#.-]{1,32}$/;

// The first run of three backticks on a line that no odd number of
// backslashes escapes; -1 when there is none.
function backtickFence(line: string): number {
  let from = 0;
  for (;;) {
    const at = line.indexOf('```', from);
    if (at < 0) return -1;
    let k = at - 1;
    while (k >= 0 && line[k] === '\\') k--;
    if ((at - 1 - k) % 2 === 0) return at;
    from = at + 1;
  }
}

function parseBlocks(source: string, quotes: boolean): Block[] {
  const text = trimLines(source).join('\n');
  const out: Block[] = [];
  let pending: Pending[] = [];
  const flush = () => {
    groupLines(pending, out);
    pending = [];
  };
  let pos = 0;
  let atStart = true;
  // Moves past a construct that ended at `end`: onto the next line, or on
  // in the middle of this one.
  const resume = (end: number) => {
    pos = end;
    if (text[pos] === '\n') {
      pos++;
      atStart = true;
    } else atStart = false;
  };
  while (pos < text.length) {
    let lineEnd = text.indexOf('\n', pos);
    if (lineEnd < 0) lineEnd = text.length;
    const line = text.slice(pos, lineEnd);
    if (atStart && quotes) {
      if (line.startsWith('>>> ')) {
        const inner = parseBlocks(text.slice(pos + 4), false);
        if (inner.length) {
          flush();
          out.push({ kind: 'quote', c: inner });
          pos = text.length;
          break;
        }
      } else if (line.startsWith('> ')) {
        const quoted: string[] = [];
        let p = pos;
        while (p < text.length) {
          let e = text.indexOf('\n', p);
          if (e < 0) e = text.length;
          const l = text.slice(p, e);
          if (!l.startsWith('> ')) break;
          quoted.push(l.slice(2));
          p = e + 1;
        }
        const inner = parseBlocks(quoted.join('\n'), false);
        if (inner.length) {
          flush();
          out.push({ kind: 'quote', c: inner });
        } else {
          for (const q of quoted) pending.push({ text: '> ' + q, start: true });
        }
        pos = p;
        atStart = true;
        continue;
      }
    }
    if (atStart && line.startsWith('$$')) {
      const close = text.indexOf('$$', pos + 2);
      if (close >= 0 && (close >= lineEnd || isBlank(text.slice(close + 2, lineEnd)))) {
        let tex = text.slice(pos + 2, close);
        if (tex.startsWith('\n')) tex = tex.slice(1);
        if (tex.endsWith('\n')) tex = tex.slice(0, -1);
        if (tex.trim()) {
          flush();
          out.push({ kind: 'math', tex });
          resume(close + 2);
          continue;
        }
      }
    }
    let fenceAt = -1;
    let fence = '';
    let lineStartFence = false;
    if (atStart && line.startsWith('~~~')) {
      fenceAt = 0;
      fence = '~~~';
      lineStartFence = true;
    } else {
      fenceAt = backtickFence(line);
      fence = '```';
      lineStartFence = atStart && fenceAt === 0;
    }
    if (fenceAt >= 0) {
      const open = pos + fenceAt;
      const info = text.slice(open + 3, lineEnd);
      const broken = lineEnd < text.length;
      let lang = '';
      let from = open + 3;
      if (broken && (LANG.test(info) || info === '')) {
        lang = info;
        from = lineEnd + 1;
      }
      const close = text.indexOf(fence, from);
      let body: string | null = null;
      let end = 0;
      if (close >= 0) {
        body = text.slice(from, close);
        end = close + 3;
      } else if (lineStartFence) {
        body = text.slice(from);
        end = text.length;
      }
      if (body !== null) {
        if (body.endsWith('\n')) body = body.slice(0, -1);
        if (body !== '') {
          if (fenceAt > 0) pending.push({ text: line.slice(0, fenceAt), start: atStart });
          flush();
          const lower = lang.toLowerCase();
          if (lower === 'math' || lower === 'latex' || lower === 'tex') out.push({ kind: 'math', tex: body });
          else out.push({ kind: 'code', lang, text: body });
          resume(end);
          continue;
        }
      }
    }
    pending.push({ text: line, start: atStart });
    pos = lineEnd + 1;
    atStart = true;
  }
  flush();
  return out;
}

function parsePlain(text: string): Block[] {
  const lines = trimLines(text);
  if (lines.length === 0) return [];
  const c: Inline[] = [];
  lines.forEach((l, k) => {
    if (k > 0) c.push({ kind: 'br' });
    for (const n of parsePlainLine(l)) {
      const last = c[c.length - 1];
      if (n.kind === 'text' && last && last.kind === 'text') c[c.length - 1] = { kind: 'text', v: last.v + n.v };
      else c.push(n);
    }
  });
  return [{ kind: 'p', c }];
}

export function parseMarkup(text: string, opts: { plain?: boolean } = {}): Block[] {
  const t = normalize(text);
  return opts.plain ? parsePlain(t) : parseBlocks(t, true);
}

// ---- derived forms -------------------------------------------------------------

export function mentionedUserIds(text: string): string[] {
  const out: string[] = [];
  for (const m of text.matchAll(/<@(\d+)>/g)) if (!out.includes(m[1])) out.push(m[1]);
  return out;
}

function inlinePlain(nodes: Inline[], r: NameResolver, sep: string): string {
  let s = '';
  for (const n of nodes) {
    switch (n.kind) {
      case 'text':
        s += n.v;
        break;
      case 'br':
        s += sep;
        break;
      case 'spoiler':
        s += '▒▒▒';
        break;
      case 'b':
      case 'i':
      case 'u':
      case 's':
        s += inlinePlain(n.c, r, sep);
        break;
      case 'code':
      case 'math':
        s += n.v;
        break;
      case 'user':
        s += '@' + r.user(n.id);
        break;
      case 'role':
        s += '@' + (r.role?.(n.id) ?? n.id);
        break;
      case 'channel':
        s += '#' + (r.channel?.(n.id) ?? n.id);
        break;
      case 'emoji':
        s += `:${n.name}:`;
        break;
      case 'link':
        s += n.c ? inlinePlain(n.c, r, sep) : n.href;
        break;
    }
  }
  return s;
}

function blockPieces(blocks: Block[], r: NameResolver, sep: string, out: string[]): void {
  for (const b of blocks) {
    switch (b.kind) {
      case 'p':
      case 'h':
      case 'sub':
        out.push(inlinePlain(b.c, r, sep));
        break;
      case 'quote':
        blockPieces(b.c, r, sep, out);
        break;
      case 'list':
        for (const it of b.items) blockPieces(it.c, r, sep, out);
        break;
      case 'code':
        out.push(b.text);
        break;
      case 'math':
        out.push(b.tex);
        break;
      case 'table':
        out.push(b.head.map((c) => inlinePlain(c, r, sep)).join(' | '));
        for (const row of b.rows) out.push(row.map((c) => inlinePlain(c, r, sep)).join(' | '));
        break;
    }
  }
}

export function markupPlainText(blocks: Block[], resolver: NameResolver, separator: string): string {
  const out: string[] = [];
  blockPieces(blocks, resolver, separator, out);
  return out.filter((p) => p !== '').join(separator);
}

export function markupPreviewText(text: string, resolver: NameResolver, plain = false): string {
  let t = text.replace(/[\u202a-\u202e\u2066-\u2069]/g, '');
  if (!plain) t = t.replace(/```[A-Za-z0-9_+#.-]*/g, ' ');
  return markupPlainText(parseMarkup(t, { plain }), resolver, ' ').replace(/\s+/g, ' ').trim();
}

export function hasFormatting(blocks: Block[]): boolean {
  return blocks.some((b) => b.kind !== 'p' || b.c.some((n) => n.kind !== 'text' && n.kind !== 'br'));
}

function walkInline(nodes: Inline[], f: (n: Inline) => void): void {
  for (const n of nodes) {
    f(n);
    if ((n.kind === 'b' || n.kind === 'i' || n.kind === 'u' || n.kind === 's' || n.kind === 'spoiler') && n.c) walkInline(n.c, f);
    if (n.kind === 'link' && n.c) walkInline(n.c, f);
  }
}

function walkBlocks(blocks: Block[], onBlock: (b: Block) => void, onInline: (n: Inline) => void): void {
  for (const b of blocks) {
    onBlock(b);
    if (b.kind === 'p' || b.kind === 'h' || b.kind === 'sub') walkInline(b.c, onInline);
    else if (b.kind === 'quote') walkBlocks(b.c, onBlock, onInline);
    else if (b.kind === 'list') for (const it of b.items) walkBlocks(it.c, onBlock, onInline);
    else if (b.kind === 'table') {
      for (const c of b.head) walkInline(c, onInline);
      for (const row of b.rows) for (const c of row) walkInline(c, onInline);
    }
  }
}

export function hasMath(blocks: Block[]): boolean {
  let found = false;
  walkBlocks(blocks, (b) => (found ||= b.kind === 'math'), (n) => (found ||= n.kind === 'math'));
  return found;
}

export function codeBlockTexts(blocks: Block[]): string[] {
  const out: string[] = [];
  walkBlocks(blocks, (b) => b.kind === 'code' && out.push(b.text), () => {});
  return out;
}

// How many emoji a text holds when it holds nothing but emoji (and
// whitespace); -1 when anything else is in it.
const KEYCAP = /[#*0-9]\ufe0f?\u20e3/gu;
const PICTO = /^\p{Extended_Pictographic}$/u;
const MODIFIER = /^[\u200d\ufe0e\ufe0f\u{1f3fb}-\u{1f3ff}\u{e0020}-\u{e007f}]$/u;

export function emojiCount(text: string): number {
  let count = 0;
  const rest = text.replace(KEYCAP, () => {
    count++;
    return '';
  });
  let joined = false;
  let regional = false;
  for (const ch of rest) {
    const c = ch.codePointAt(0)!;
    if (/\s/u.test(ch)) {
      joined = false;
      regional = false;
      continue;
    }
    if (c >= 0x1f1e6 && c <= 0x1f1ff) {
      if (regional) regional = false;
      else {
        count++;
        regional = true;
      }
      joined = false;
      continue;
    }
    regional = false;
    if (ch === '\u200d') {
      joined = true;
      continue;
    }
    if (MODIFIER.test(ch)) continue;
    if (PICTO.test(ch)) {
      if (!joined) count++;
      joined = false;
      continue;
    }
    return -1;
  }
  return count;
}

export function isJumboEmoji(blocks: Block[]): boolean {
  if (blocks.length !== 1 || blocks[0].kind !== 'p') return false;
  let count = 0;
  for (const n of blocks[0].c) {
    if (n.kind === 'emoji') count++;
    else if (n.kind === 'text') {
      const k = emojiCount(n.v);
      if (k < 0) return false;
      count += k;
    } else if (n.kind !== 'br') return false;
  }
  return count >= 1 && count <= 27;
}

// ---- the parse record cache ------------------------------------------------------

const CACHE_SIZE = 3000;
const cache = new Map<string, ParseRecord>();

export function parseRecord(text: string, plain = false, useCache = true): ParseRecord {
  const key = (plain ? 'P' : 'M') + text;
  const hit = useCache ? cache.get(key) : undefined;
  if (hit) {
    cache.delete(key);
    cache.set(key, hit);
    return hit;
  }
  const blocks = parseMarkup(text, { plain });
  const record: ParseRecord = {
    blocks,
    math: !plain && hasMath(blocks),
    codes: plain ? [] : codeBlockTexts(blocks),
    jumbo: isJumboEmoji(blocks),
  };
  if (useCache) {
    cache.set(key, record);
    if (cache.size > CACHE_SIZE) cache.delete(cache.keys().next().value!);
  }
  return record;
}
