// Formatting actions on the composer's text: each takes the text and the
// selection and gives the new text and selection.

export interface Edit {
  text: string;
  start: number;
  end: number;
}

export const MARKS = { bold: '**', italic: '*', underline: '__', strike: '~~', spoiler: '||', code: '`', math: '$' } as const;
export type MarkAction = keyof typeof MARKS;

function lineBounds(text: string, start: number, end: number): [number, number] {
  const a = text.lastIndexOf('\n', start - 1) + 1;
  let b = text.indexOf('\n', end);
  if (b < 0) b = text.length;
  return [a, b];
}

export function toggleCodeBlock(text: string, start: number, end: number): Edit {
  // Inside a fenced block: the fences go.
  const before = text.slice(0, start);
  const open = before.lastIndexOf('```');
  const fencesBefore = (before.match(/```/g) ?? []).length;
  if (fencesBefore % 2 === 1) {
    const close = text.indexOf('```', end);
    if (close >= 0) {
      const lineEnd = text.indexOf('\n', open);
      const contentStart = lineEnd >= 0 && lineEnd < close ? lineEnd + 1 : open + 3;
      const inner = text.slice(contentStart, close).replace(/\n$/, '');
      const out = text.slice(0, open) + inner + text.slice(close + 3);
      return { text: out, start: open, end: open + inner.length };
    }
  }
  let a = start;
  let b = end;
  while (a < b && text[a] === '\n') a++;
  while (b > a && text[b - 1] === '\n') b--;
  const body = text.slice(a, b);
  const pre = a > 0 && text[a - 1] !== '\n' ? '\n' : '';
  const post = b < text.length && text[b] !== '\n' ? '\n' : '';
  const insert = `${pre}\`\`\`\n${body}\n\`\`\`${post}`;
  const contentAt = a + pre.length + 4;
  return { text: text.slice(0, a) + insert + text.slice(b), start: contentAt, end: contentAt + body.length };
}

export function toggleInlineMark(text: string, start: number, end: number, action: MarkAction): Edit {
  const m = MARKS[action];
  const sel = text.slice(start, end);
  if (sel.includes('\n')) {
    if (action === 'code') return toggleCodeBlock(text, start, end);
    if (action === 'math') {
      const insert = `$$\n${sel}\n$$`;
      return { text: text.slice(0, start) + insert + text.slice(end), start: start + 3, end: start + 3 + sel.length };
    }
    const lines = sel.split('\n').map((l) => {
      if (!l.trim()) return l;
      const lead = /^\s*/.exec(l)![0];
      const trail = /\s*$/.exec(l)![0];
      return `${lead}${m}${l.slice(lead.length, l.length - trail.length)}${m}${trail}`;
    });
    const out = lines.join('\n');
    return { text: text.slice(0, start) + out + text.slice(end), start, end: start + out.length };
  }
  // The marker right around the selection, or the selection made of a marked span.
  // A star that belongs to the "**" of bold is not an italic marker.
  const italicRun = (run: string) => m !== '*' || run.length % 2 === 1;
  const before = /\**$/.exec(text.slice(0, start))![0];
  const after = /^\**/.exec(text.slice(end))![0];
  if (text.slice(start - m.length, start) === m && text.slice(end, end + m.length) === m && italicRun(before) && italicRun(after)) {
    return { text: text.slice(0, start - m.length) + sel + text.slice(end + m.length), start: start - m.length, end: end - m.length };
  }
  if (sel.length > 2 * m.length && sel.startsWith(m) && sel.endsWith(m) && italicRun(/^\**/.exec(sel)![0]) && italicRun(/\**$/.exec(sel)![0])) {
    const inner = sel.slice(m.length, sel.length - m.length);
    return { text: text.slice(0, start) + inner + text.slice(end), start, end: start + inner.length };
  }
  // Inside a span of this marker on the line: take the span's markers away.
  const [la, lb] = lineBounds(text, start, end);
  const left = text.lastIndexOf(m, start - 1);
  const right = text.indexOf(m, end);
  if (left >= la && right >= 0 && right + m.length <= lb && left + m.length <= start && !(m === '*' && (text[left - 1] === '*' || text[right + 1] === '*'))) {
    const out = text.slice(0, left) + text.slice(left + m.length, right) + text.slice(right + m.length);
    return { text: out, start: start - m.length, end: end - m.length };
  }
  // Spaces around the selection stay outside the marks.
  let a = start;
  let b = end;
  while (a < b && text[a] === ' ') a++;
  while (b > a && text[b - 1] === ' ') b--;
  const inner = text.slice(a, b);
  const [open, close] = action === 'code' && inner.includes('`') ? ['`` ', ' ``'] : [m, m];
  const out = text.slice(0, a) + open + inner + close + text.slice(b);
  return { text: out, start: a + open.length, end: a + open.length + inner.length };
}

export type LineAction = 'quote' | 'bullet' | 'numbered';

export function toggleLinePrefix(text: string, start: number, end: number, action: LineAction): Edit {
  const [a, b] = lineBounds(text, start, end);
  const lines = text.slice(a, b).split('\n');
  const has = (l: string) =>
    action === 'quote' ? /^\s*>{1,3} /.test(l) : action === 'bullet' ? /^\s*[-*+] /.test(l) : /^\s*\d{1,9}[.)] /.test(l);
  const all = lines.filter((l) => l.trim()).every(has);
  let n = 0;
  const out = lines.map((l) => {
    if (!l.trim()) return l;
    const indent = /^\s*/.exec(l)![0];
    let rest = l.slice(indent.length);
    if (all) {
      if (action === 'quote') return indent + rest.replace(/^>{1,3} /, '');
      return indent + rest.replace(action === 'bullet' ? /^[-*+] / : /^\d{1,9}[.)] /, '');
    }
    if (action === 'quote') return `${indent}> ${rest}`;
    const quote = /^>{1,3} /.exec(rest)?.[0] ?? '';
    rest = rest.slice(quote.length).replace(/^([-*+]|\d{1,9}[.)]) /, '');
    return `${indent}${quote}${action === 'bullet' ? '- ' : `${++n}. `}${rest}`;
  });
  const joined = out.join('\n');
  return { text: text.slice(0, a) + joined + text.slice(b), start: a, end: a + joined.length };
}

export function cleanLinkAddress(input: string): string | null {
  let t = input.trim();
  if (!t || /\s/.test(t)) return null;
  if (!/^[A-Za-z][A-Za-z+.-]*:(?!\d)/.test(t)) t = `https://${t}`;
  let u: URL;
  try {
    u = new URL(t);
  } catch {
    return null;
  }
  if ((u.protocol !== 'http:' && u.protocol !== 'https:') || !u.hostname || !/^https?:\/\//i.test(t)) return null;
  return t.replace(/[()<>]/g, (c) => `%${c.charCodeAt(0).toString(16).toUpperCase()}`);
}

// The shortcut of a key press, or null: Ctrl (or Cmd) without Alt.
export function shortcutOf(e: { key: string; code: string; ctrlKey: boolean; metaKey: boolean; altKey: boolean; shiftKey: boolean }): MarkAction | LineAction | null {
  if (!(e.ctrlKey || e.metaKey) || e.altKey) return null;
  if (e.shiftKey) {
    if (e.code === 'KeyX') return 'strike';
    if (e.code === 'Digit7') return 'numbered';
    if (e.code === 'Digit8') return 'bullet';
    if (e.code === 'Digit9') return 'quote';
    return null;
  }
  const k = e.key.toLowerCase();
  return k === 'b' ? 'bold' : k === 'i' ? 'italic' : k === 'u' ? 'underline' : k === 'e' ? 'code' : null;
}

// ---- toolbar: pressed buttons, links and tables ---------------------------------------

export const TOOLBAR_ACTIONS = ['bold', 'italic', 'underline', 'strike', 'spoiler', 'code', 'codeBlock', 'link', 'quote', 'bullet', 'numbered', 'math', 'table'] as const;
export type ToolbarAction = (typeof TOOLBAR_ACTIONS)[number];
// a separator follows these buttons
export const GROUP_ENDS = new Set<ToolbarAction>(['spoiler', 'codeBlock', 'link', 'numbered']);
export const MINI_ACTIONS: readonly ToolbarAction[] = ['bold', 'italic', 'underline', 'strike', 'spoiler', 'code', 'link', 'quote'];
export const SHORTCUT_KEYS: Partial<Record<ToolbarAction, string>> = {
  bold: '+B',
  italic: '+I',
  underline: '+U',
  strike: '+Shift+X',
  code: '+E',
  numbered: '+Shift+7',
  bullet: '+Shift+8',
  quote: '+Shift+9',
};

export function shortcutLabel(action: ToolbarAction, mac: boolean): string | null {
  const k = SHORTCUT_KEYS[action];
  return k ? `${mac ? '⌘' : 'Ctrl'}${k}` : null;
}

// Whether the offset lies inside a fenced code block.
export function insideFence(text: string, at: number): boolean {
  let open = false;
  for (const line of text.slice(0, at).split('\n').slice(0, -1)) if (/^\s*```/.test(line)) open = !open;
  return open;
}

// Where each marker of one kind stands on a line; the "*" of italics is
// told apart from the "**" of bold by the length of the run of stars.
function markerPositions(line: string, m: string): number[] {
  const out: number[] = [];
  if (m === '*') {
    // a run of one or three stars holds an italic marker
    for (const r of line.matchAll(/\*+/g)) if (r[0].length % 2 === 1) out.push(r.index);
    return out;
  }
  for (let i = 0; i <= line.length - m.length; ) {
    if (line.startsWith(m, i)) {
      out.push(i);
      i += m.length;
    } else i++;
  }
  return out;
}

interface LinkSpan {
  from: number;
  to: number;
  label: string;
  url: string;
}

// The labelled links of a line ("[label](address)"), at offsets of the line.
function linksOf(line: string): LinkSpan[] {
  const out: LinkSpan[] = [];
  const re = /\[((?:\\.|[^\]\\])*)\]\(([^()\s]*(?:\([^()\s]*\)[^()\s]*)*)\)/g;
  for (let m = re.exec(line); m; m = re.exec(line)) out.push({ from: m.index, to: m.index + m[0].length, label: m[1].replace(/\\([[\]\\])/g, '$1'), url: m[2] });
  return out;
}

export function activeFormats(text: string, start: number, end: number): Set<ToolbarAction> {
  const on = new Set<ToolbarAction>();
  if (insideFence(text, start)) {
    on.add('codeBlock');
    return on;
  }
  const a = text.lastIndexOf('\n', start - 1) + 1;
  let b = text.indexOf('\n', start);
  if (b < 0) b = text.length;
  const line = text.slice(a, b);
  const rest = line.replace(/^\s*/, '');
  const quote = /^>{1,3} /.exec(rest);
  if (quote) on.add('quote');
  const body = rest.slice(quote?.[0].length ?? 0);
  if (/^[-*+] /.test(body)) on.add('bullet');
  else if (/^\d{1,9}[.)] /.test(body)) on.add('numbered');
  if (end > b) return on;
  const s = start - a;
  const e = end - a;
  for (const [action, m] of Object.entries(MARKS) as Array<[MarkAction, string]>) {
    const at = markerPositions(line, m);
    for (let i = 0; i + 1 < at.length; i += 2) {
      if (at[i] + m.length <= s && e <= at[i + 1]) {
        on.add(action);
        break;
      }
    }
  }
  if (linksOf(line).some((l) => l.from <= s && e <= l.to)) on.add('link');
  return on;
}

export interface LinkDraft {
  text: string;
  url: string;
  // the link being edited, replaced on insert
  edit: { from: number; to: number } | null;
}

// What the link popover starts with for a selection.
export function linkPrefill(text: string, start: number, end: number): LinkDraft {
  const a = text.lastIndexOf('\n', start - 1) + 1;
  let b = text.indexOf('\n', start);
  if (b < 0) b = text.length;
  if (end <= b) {
    const hit = linksOf(text.slice(a, b)).find((l) => a + l.from <= start && end <= a + l.to);
    if (hit) return { text: hit.label, url: hit.url, edit: { from: a + hit.from, to: a + hit.to } };
  }
  const sel = text.slice(start, end);
  if (sel && !/\s/.test(sel.trim()) && /[./]/.test(sel) && cleanLinkAddress(sel)) return { text: '', url: sel.trim(), edit: null };
  return { text: sel.split('\n')[0], url: '', edit: null };
}

export function linkMarkup(label: string, url: string): string {
  if (!label || label === url) return url;
  return `[${label.replace(/[[\]\\]/g, (c) => `\\${c}`)}](${url})`;
}

// Writes the link in place of the selection or of the edited link; the
// caret goes after it. The address must already be clean.
export function insertLink(text: string, start: number, end: number, draft: LinkDraft, url: string): Edit {
  const [from, to] = draft.edit ? [draft.edit.from, draft.edit.to] : [start, end];
  const md = linkMarkup(draft.text, url);
  const out = text.slice(0, from) + md + text.slice(to);
  return { text: out, start: from + md.length, end: from + md.length };
}

export const TABLE_MAX = 6;

export function tableMarkup(rows: number, cols: number, header: (n: number) => string): string {
  const row = (cells: string[]) => `| ${cells.join(' | ')} |`;
  const lines = [row(Array.from({ length: cols }, (_, i) => header(i + 1))), row(Array(cols).fill('---'))];
  for (let r = 1; r < rows; r++) lines.push(row(Array(cols).fill('')));
  return lines.join('\n');
}

// Puts a table on lines of its own, after the current line or in place of
// the selection, and selects the first header text.
export function insertTable(text: string, start: number, end: number, rows: number, cols: number, header: (n: number) => string): Edit {
  const table = tableMarkup(rows, cols, header);
  let from = start;
  let to = end;
  if (start === end) {
    const lineEnd = text.indexOf('\n', start);
    from = to = lineEnd < 0 ? text.length : lineEnd;
  }
  const pre = from > 0 && text[from - 1] !== '\n' ? '\n' : '';
  const post = to < text.length && text[to] !== '\n' ? '\n' : '';
  const out = text.slice(0, from) + pre + table + post + text.slice(to);
  const first = from + pre.length + 2;
  return { text: out, start: first, end: first + header(1).length };
}

// ---- the floating mini toolbar ----------------------------------------------------------

export interface Box {
  left: number;
  top: number;
  bottom: number;
}

// Where the mini toolbar goes for a selection whose first and last
// characters sit at `start` and `end`: 6 px above the selection, centred when
// it is on one line, else at its start; 8 px inside the window; below the
// selection when it would come near the title bar. Null when, in markdown,
// it would come within 40 px of the full toolbar.
export function miniToolbarPlace(
  start: Box,
  end: Box,
  size: { width: number; height: number },
  view: { width: number; titleBar: number },
  fullToolbar: Box | null,
): { left: number; top: number } | null {
  const oneLine = Math.abs(start.top - end.top) < 1;
  let left = oneLine ? (start.left + end.left) / 2 - size.width / 2 : start.left;
  left = Math.max(8, Math.min(left, view.width - size.width - 8));
  let top = start.top - 6 - size.height;
  if (top < view.titleBar + 8) top = end.bottom + 6;
  if (fullToolbar && top < fullToolbar.bottom + 40 && top + size.height > fullToolbar.top - 40) return null;
  return { left, top };
}
