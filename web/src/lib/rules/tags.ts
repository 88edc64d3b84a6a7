// Guild tags: the text rules (length in grapheme clusters, letters and digits
// only, reserved words after folding look-alikes) and the style rules.
import { contrast } from './colors';

export const TAG_LIGHT_TEXT = 0xffffff;
export const TAG_DARK_TEXT = 0x161720;
export const TAG_DEFAULT_BACKGROUND = 0x4f46e5;
export const TAG_SHAPES = ['pill', 'rounded', 'plaque', 'shield', 'hexagon'] as const;
export const TAG_FONTS = ['sans', 'serif', 'mono', 'rounded', 'pixel'] as const;

export const RESERVED_TAGS = new Set([
  'VELL', 'VEL', 'ORU', 'RESMI', 'ONAY', 'ONAYL', 'ADMIN', 'ADMN', 'ADM', 'MOD', 'MODS', 'MODR', 'STAFF', 'STAF', 'DEV', 'DEVS', 'SYS',
  'SYST', 'ROOT', 'OPS', 'SUPP', 'DSTK', 'EKIP', 'YTKL', 'BOT', 'BOTS', 'HOOK', 'WEBH', 'SAHP', 'OWNR', 'KRCU', 'OFFICIAL', 'ADMINS',
  'YONETICI', 'YONETIM', 'MODERATR', 'SUPPORT', 'DESTEK', 'YETKILI', 'SISTEM', 'SYSTEM', 'WEBHOOK', 'SAHIP', 'OWNER', 'KURUCU', 'QUORIN',
  'VELMORA',
]);

const LOOK_ALIKES: Record<string, string> = {
  İ: 'I', ı: 'I',
  А: 'A', В: 'B', Е: 'E', Ё: 'E', Є: 'E', Ѕ: 'S', І: 'I', Ї: 'I', Ӏ: 'I', Ј: 'J', К: 'K', М: 'M', Н: 'H', О: 'O', Р: 'P', С: 'C', Т: 'T', У: 'Y', Х: 'X',
  Α: 'A', Β: 'B', Ε: 'E', Ζ: 'Z', Η: 'H', Ι: 'I', Κ: 'K', Μ: 'M', Ν: 'N', Ο: 'O', Ρ: 'P', Τ: 'T', Υ: 'Y', Χ: 'X',
  0: 'O', 1: 'I', 3: 'E', 4: 'A', 5: 'S', 7: 'T',
};

// Compatibility decomposition without marks, dotless i as "I", upper case,
// then look-alike letters and digits as the Latin letters they imitate.
export function foldTag(text: string): string {
  const upper = text.normalize('NFKD').replace(/\p{M}/gu, '').replace(/ı/g, 'I').toUpperCase();
  return [...upper].map((c) => LOOK_ALIKES[c] ?? c).join('');
}

const segmenter = typeof Intl !== 'undefined' && 'Segmenter' in Intl ? new Intl.Segmenter(undefined, { granularity: 'grapheme' }) : null;

function clusters(text: string): string[] {
  return segmenter ? [...segmenter.segment(text)].map((s) => s.segment) : [...text];
}

export type TagTextProblem = 'length' | 'chars' | 'reserved';

export function tagTextProblem(raw: string): TagTextProblem | null {
  const text = raw.normalize('NFC');
  const parts = clusters(text);
  if (parts.length === 0 || parts.length > 8) return 'length';
  if (!parts.every((c) => /^[\p{L}\p{N}]\p{M}*$/u.test(c))) return 'chars';
  if (RESERVED_TAGS.has(foldTag(text))) return 'reserved';
  return null;
}

export function tagTextColorFor(background: number): number {
  return contrast(TAG_LIGHT_TEXT, background) >= contrast(TAG_DARK_TEXT, background) ? TAG_LIGHT_TEXT : TAG_DARK_TEXT;
}

export interface TagStyle {
  shape: string;
  font: string;
  background: number;
  gradient: { to: number; angle: number } | null;
  textColor: number;
  emoji: { id: string | null; name: string } | null;
}

// The lowest contrast of the text against the background and the gradient's end.
export function tagStyleContrast(style: TagStyle): number {
  const base = contrast(style.textColor, style.background);
  return style.gradient ? Math.min(base, contrast(style.textColor, style.gradient.to)) : base;
}

export function isSimpleTagStyle(style: TagStyle): boolean {
  return style.shape === 'pill' && style.font === 'sans' && !style.gradient && !style.emoji && style.textColor === tagTextColorFor(style.background);
}
