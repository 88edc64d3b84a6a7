// How a channel's name is drawn: left, right or centred, and a centred name
// made of line characters as a line across the row (a divider), or a
// centred word between two lines of the style its edges suggest.

export type LineStyle = 'solid' | 'double' | 'dotted' | 'dashed';
export type NameAlign = 'left' | 'center' | 'right';
export interface NameStyle {
  align: NameAlign;
  // the whole name is a line: drawn as one across the row
  rule: boolean;
  // the words to show (a centred label without its edge characters)
  text: string;
  line: LineStyle;
}

const RULE_CHARS = new Set([...'-‐‑–—―─━┄┅┈┉=═≡_~∼⁓*·•∙.‧◦+']);
const isSpace = (ch: string) => /\s/u.test(ch);
const isEdge = (ch: string) => RULE_CHARS.has(ch) || isSpace(ch);

export function lineStyle(run: string): LineStyle {
  const has = (chars: string) => [...chars].some((c) => run.includes(c));
  if (has('=═≡')) return 'double';
  if (has('·•∙.‧◦*')) return 'dotted';
  if (has('~∼⁓┄┅┈┉')) return 'dashed';
  return 'solid';
}

export function channelNameStyle(name: string, nameAlign: unknown, kind: string): NameStyle {
  const align: NameAlign = kind === 'category' ? 'left' : nameAlign === 'center' || nameAlign === 'right' ? nameAlign : 'left';
  const trimmed = name.trim();
  const chars = [...trimmed];
  if (chars.length > 0 && chars.every(isEdge)) return { align, rule: true, text: trimmed, line: lineStyle(trimmed) };
  let start = 0;
  let end = chars.length;
  while (start < end && isEdge(chars[start])) start++;
  while (end > start && isEdge(chars[end - 1])) end--;
  const removed = chars.slice(0, start).join('') + chars.slice(end).join('');
  const text = chars.slice(start, end).join('') || trimmed;
  return { align, rule: false, text, line: lineStyle(removed) };
}

// A channel as a sentence names it: a text channel with its "#", a voice room by
// its name alone.
export function channelLabel(name: string, kind: string): string {
  return kind === 'voice' ? name : `#${name}`;
}
