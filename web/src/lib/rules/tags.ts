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

// Made on first use: the module is loaded before the first screen, and making
// a segmenter costs tens of milliseconds there.
let segmenter: Intl.Segmenter | null | undefined;

function clusters(text: string): string[] {
  segmenter ??= typeof Intl !== 'undefined' && 'Segmenter' in Intl ? new Intl.Segmenter(undefined, { granularity: 'grapheme' }) : null;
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
  emoji: { id?: string | null; name: string } | null;
}

// The lowest contrast of the text against the background and the gradient's end.
export function tagStyleContrast(style: TagStyle): number {
  const base = contrast(style.textColor, style.background);
  return style.gradient ? Math.min(base, contrast(style.textColor, style.gradient.to)) : base;
}

export function isSimpleTagStyle(style: TagStyle): boolean {
  return style.shape === 'pill' && style.font === 'sans' && !style.gradient && !style.emoji && style.textColor === tagTextColorFor(style.background);
}

// ---- drawing ----

export type TagShape = (typeof TAG_SHAPES)[number];
export type TagFont = (typeof TAG_FONTS)[number];

// Horizontal inner margin and corner radius in pixels; a lifted shape moves
// its text up by `lift` pixels to sit in the optical middle.
export const TAG_SHAPE_METRICS: Record<TagShape, { margin: number; radius: number; lift: number }> = {
  pill: { margin: 6, radius: 8, lift: 0 },
  rounded: { margin: 5, radius: 4, lift: 0 },
  plaque: { margin: 6, radius: 2, lift: 0 },
  shield: { margin: 6, radius: 2, lift: 1 },
  hexagon: { margin: 7, radius: 0, lift: 0 },
};

export const TAG_FONT_METRICS: Record<TagFont, { family: string; weight: number; spacing: number }> = {
  sans: { family: "'Manrope Variable', system-ui, -apple-system, 'Segoe UI', sans-serif", weight: 800, spacing: 0.02 },
  serif: { family: "'Vell Tag Serif', Georgia, 'Times New Roman', serif", weight: 700, spacing: 0.02 },
  mono: { family: "'JetBrains Mono Variable', ui-monospace, 'DejaVu Sans Mono', monospace", weight: 800, spacing: 0 },
  rounded: { family: "'Vell Tag Rounded', ui-rounded, 'SF Pro Rounded', 'Nunito', system-ui, sans-serif", weight: 800, spacing: 0.02 },
  pixel: { family: "'Vell Tag Pixel', ui-monospace, 'DejaVu Sans Mono', monospace", weight: 600, spacing: 0.04 },
};

export const TAG_EMOJI_SIZE = 11;
export const TAG_EMOJI_GAP = 3;

export const tagShape = (s: unknown): TagShape => ((TAG_SHAPES as readonly unknown[]).includes(s) ? (s as TagShape) : 'pill');
export const tagFont = (s: unknown): TagFont => ((TAG_FONTS as readonly unknown[]).includes(s) ? (s as TagFont) : 'sans');

const isColour = (n: unknown): n is number => Number.isInteger(n) && (n as number) >= 0 && (n as number) <= 0xffffff;
export const tagColourText = (n: number) => `#${n.toString(16).padStart(6, '0')}`;

// The style drawn for a stored tag: unknown shapes and fonts fall back to the
// defaults, a missing or broken background to the default colour, and a
// missing text colour to the one that reads best on the background.
export function drawnTagStyle(raw: Partial<TagStyle> | null | undefined): TagStyle {
  const background = isColour(raw?.background) ? raw.background : TAG_DEFAULT_BACKGROUND;
  const g = raw?.gradient;
  const gradient = g && isColour(g.to) && Number.isFinite(g.angle) ? { to: g.to, angle: g.angle } : null;
  const emoji = raw?.emoji && typeof raw.emoji.name === 'string' && raw.emoji.name ? { id: raw.emoji.id ?? null, name: raw.emoji.name } : null;
  return {
    shape: tagShape(raw?.shape),
    font: tagFont(raw?.font),
    background,
    gradient,
    textColor: isColour(raw?.textColor) ? raw.textColor : tagTextColorFor(background),
    emoji,
  };
}

// The CSS background: the colour, or a linear gradient at the angle from the
// colour to the end colour.
export function tagBackground(style: TagStyle): string {
  const from = tagColourText(style.background);
  return style.gradient ? `linear-gradient(${style.gradient.angle}deg, ${from}, ${tagColourText(style.gradient.to)})` : from;
}

const BEZIER_STEPS = 12;
const cubic = (a: number, b: number, c: number, d: number, t: number) => (1 - t) ** 3 * a + 3 * (1 - t) ** 2 * t * b + 3 * (1 - t) * t ** 2 * c + t ** 3 * d;
const em = (n: number) => `${+n.toFixed(3)}em`;

// The outline of the shapes that are not a rounded box, as a CSS polygon over
// a chip 1.6 em high; null for the shapes drawn with their corner radius.
export function tagOutline(shape: TagShape, radiusPx = TAG_SHAPE_METRICS.shield.radius): string | null {
  if (shape === 'hexagon') return 'polygon(0.4em 0, calc(100% - 0.4em) 0, 100% 0.8em, calc(100% - 0.4em) 1.6em, 0.4em 1.6em, 0 0.8em)';
  if (shape !== 'shield') return null;
  // Top corners rounded by the radius, the sides down to 0.9 em, then two
  // curves meeting in the bottom point.
  const r = `${radiusPx}px`;
  const points = [`0 ${r}`, `${r} 0`, `calc(100% - ${r}) 0`, `100% ${r}`, '100% 0.9em'];
  for (let i = 1; i <= BEZIER_STEPS; i++) {
    const t = i / BEZIER_STEPS;
    // From the right side (x 100 %, y 0.9 em) to the bottom point (x 50 %, y 1.6 em).
    const x = cubic(100, 100, 80, 50, t);
    const y = cubic(0.9, 1.2, 1.45, 1.6, t);
    points.push(`${+x.toFixed(2)}% ${em(y)}`);
  }
  for (let i = 1; i < BEZIER_STEPS; i++) {
    const t = i / BEZIER_STEPS;
    const x = cubic(50, 20, 0, 0, t);
    const y = cubic(1.6, 1.45, 1.2, 0.9, t);
    points.push(`${+x.toFixed(2)}% ${em(y)}`);
  }
  points.push('0 0.9em');
  return `polygon(${points.join(', ')})`;
}

// ---- the tag page ----

// Six hexadecimal digits, with or without "#"; anything else is no colour.
export function parseTagColour(text: string): number | null {
  const m = /^#?([0-9a-f]{6})$/i.exec(text.trim());
  return m ? parseInt(m[1], 16) : null;
}

// The look a new tag starts from: a one-colour pill in the interface font
// with the text colour that reads best on the background.
export function defaultTagStyle(background = TAG_DEFAULT_BACKGROUND): TagStyle {
  return { shape: 'pill', font: 'sans', background, gradient: null, textColor: tagTextColorFor(background), emoji: null };
}

export type TagFeature = 'shape' | 'font' | 'gradient' | 'textColor' | 'emoji';

// The parts of a look beyond the free one-colour pill, in a fixed order;
// a plan without tag styling allows none of them.
export function tagStyleFeatures(style: TagStyle): TagFeature[] {
  const out: TagFeature[] = [];
  if (style.shape !== 'pill') out.push('shape');
  if (style.font !== 'sans') out.push('font');
  if (style.gradient) out.push('gradient');
  if (style.textColor !== tagTextColorFor(style.background)) out.push('textColor');
  if (style.emoji) out.push('emoji');
  return out;
}

// The style as it is sent and compared: known shape and font, colours in
// range, a whole angle from 0 to 359 and a standard emoji by its name only.
export function normaliseTagStyle(raw: Partial<TagStyle> | null | undefined): TagStyle {
  const s = drawnTagStyle(raw);
  const gradient = s.gradient ? { to: s.gradient.to, angle: ((Math.round(s.gradient.angle) % 360) + 360) % 360 } : null;
  return { shape: s.shape, font: s.font, background: s.background, gradient, textColor: s.textColor, emoji: s.emoji ? { name: s.emoji.name } : null };
}

export const sameTagStyle = (a: Partial<TagStyle> | null | undefined, b: Partial<TagStyle> | null | undefined) =>
  JSON.stringify(normaliseTagStyle(a)) === JSON.stringify(normaliseTagStyle(b));

// The end colour a gradient starts with: the background's channels turned
// round (blue, red, green become red, green, blue).
export function gradientEndFor(background: number): number {
  const r = (background >> 16) & 0xff;
  const g = (background >> 8) & 0xff;
  const b = background & 0xff;
  return (b << 16) | (r << 8) | g;
}

// A first tag for a community: the first letter or digit of each word (of
// the one word, its first ones), at most four, upper-cased the Turkish way;
// none when that is not a valid tag.
export function suggestedTag(name: string): string | null {
  const words = name.normalize('NFC').split(/\s+/).filter(Boolean);
  if (words.length === 0) return null;
  const valid = (c: string) => /^[\p{L}\p{N}]\p{M}*$/u.test(c);
  const picked =
    words.length > 1
      ? words.map((w) => clusters(w).find(valid)).filter((c): c is string => !!c)
      : clusters(words[0]).filter(valid);
  const text = picked.slice(0, 4).join('').toLocaleUpperCase('tr');
  return text && tagTextProblem(text) === null ? text : null;
}
