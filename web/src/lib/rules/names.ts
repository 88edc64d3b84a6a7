// People's names and the stand-in for a missing picture.
import { texts as currentTexts, type Dictionary } from '../i18n/index.svelte';

const DIRECTION_CONTROLS = /[\u202A-\u202E\u2066-\u2069]/g;
const DIRECTION_MARKS = /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/g;
const INVISIBLE =
  /[\u00AD\u034F\u115F\u1160\u17B4\u17B5\u180B-\u180F\u200B\u200C\u2028\u2029\u2060-\u2064\u206A-\u206F\u2800\u3164\uFEFF\uFFA0\uFFF9-\uFFFB\u{1D159}\u{1D173}-\u{1D17A}]/gu;

export const AVATAR_PALETTE = ['#3B6FD9', '#0D7F76', '#6D4ED8', '#1C7F4E', '#B4541C', '#A23B72', '#2F6F9F', '#7A5C1E'] as const;

export function stripDirectionControls(text: string): string {
  return text.replace(DIRECTION_CONTROLS, '');
}

export function cleanName(text: string | null | undefined): string {
  const cleaned = String(text ?? '').replace(DIRECTION_MARKS, '').replace(INVISIBLE, '').trim();
  return cleaned || '?';
}

export interface NamedUser {
  username?: string | null;
  displayName?: string | null;
  deleted?: boolean;
}

export function displayName(
  user: NamedUser | null | undefined,
  member?: { nick?: string | null } | null,
  t: Dictionary = currentTexts,
): string {
  if (!user) return '?';
  if (user.deleted) return t.safety.deletedUser;
  if (member?.nick) return cleanName(member.nick);
  return cleanName(user.displayName || user.username);
}

const upperTr = (s: string) => s.toLocaleUpperCase('tr');

export function initials(name: string): string {
  const trimmed = name.trim();
  if (!trimmed) return '?';
  const kept = trimmed
    .split(/\s+/)
    .map((w) => String.fromCodePoint(w.codePointAt(0)!))
    .filter((c) => /[\p{L}\p{N}]/u.test(c));
  if (kept.length === 0) return upperTr(String.fromCodePoint(trimmed.codePointAt(0)!));
  if (kept.length === 1) return upperTr(kept[0]);
  return upperTr(kept[0] + kept[kept.length - 1]);
}

export function guildInitials(name: string): string {
  const words = name.split(/\s+/).filter(Boolean).slice(0, 2);
  const joined = words.map((w) => String.fromCodePoint(w.codePointAt(0)!)).join('');
  return joined ? upperTr(joined) : '?';
}

export function avatarColor(seed: string): string {
  let hash = 0;
  for (let i = 0; i < seed.length; i++) hash = (Math.imul(hash, 31) + seed.charCodeAt(i)) | 0;
  return AVATAR_PALETTE[Math.abs(hash) % 8];
}

// A role's colour as a style colour; 0 means the role has none.
export function roleColorHex(color: number | null | undefined): string | null {
  if (!color || !Number.isInteger(color) || color < 0) return null;
  return `#${(color & 0xffffff).toString(16).padStart(6, '0')}`;
}

// Names sort with Turkish collation in every language.
// Made on first use, not while the first screen loads.
let collator: Intl.Collator | undefined;
export const compareNames = (a: string, b: string) => (collator ??= new Intl.Collator('tr')).compare(a, b);
