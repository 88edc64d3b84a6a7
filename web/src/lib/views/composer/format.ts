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
  if (text.slice(start - m.length, start) === m && text.slice(end, end + m.length) === m) {
    return { text: text.slice(0, start - m.length) + sel + text.slice(end + m.length), start: start - m.length, end: end - m.length };
  }
  if (sel.length > 2 * m.length && sel.startsWith(m) && sel.endsWith(m)) {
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
