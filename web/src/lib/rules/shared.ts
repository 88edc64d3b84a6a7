// Small rules shared by several stores and views: dangerous file names,
// reactions, the tag and profile a member shows, sounds and their personal
// settings, presence colours, custom emoji names and use, web addresses,
// colours and the limits of embeds.
import { contrast, deltaE } from './colors';

// ---- files ----

const DANGEROUS = new Set(
  'exe bat cmd com scr pif cpl msc msi msp mst msix msixbundle appx appxbundle appinstaller application appref-ms xbap hta chm hlp js jse vbs vbe vb wsf wsh ws wsc sct ps1 psm1 psd1 ps1xml psc1 pssc cdxml reg inf jar jnlp xll gadget shb shs mde ade adp diagcab diagcfg diagpkg wsb vsto ppkg msu iqy slk lnk url website scf library-ms search-ms searchconnector-ms settingcontent-ms rdp theme themepack deskthemepack iso img vhd vhdx py pyw pyz pyzw pyc pl rb ahk au3 app command pkg mpkg sh bash zsh csh tool terminal workflow action fileloc inetloc webloc prefpane mobileconfig dmg saver desktop appimage run deb rpm flatpakref flatpak snap'.split(
    ' ',
  ),
);

export function isDangerousFileName(name: string): boolean {
  const n = name.replace(/[.\s]+$/u, '').toLowerCase();
  if (n.includes(':')) return true;
  const dot = n.lastIndexOf('.');
  return dot >= 0 && DANGEROUS.has(n.slice(dot + 1));
}

export function baseName(path: string): string {
  const i = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return i >= 0 ? path.slice(i + 1) : path;
}

// ---- reactions ----

export interface EmojiRef {
  name: string;
  id?: string | null;
}
export interface Reaction {
  emoji: EmojiRef;
  count: number;
  me?: boolean;
}

export const emojiKey = (e: EmojiRef) => (e.id ? `c:${e.id}` : e.name);
export const emojiText = (e: EmojiRef) => (e.id ? `${e.name}:${e.id}` : e.name);

export function parseEmojiArgument(text: string): EmojiRef {
  const m = /^<a?:([A-Za-z0-9_]{1,32}):(\d{1,20})>$/.exec(text);
  return m ? { name: m[1], id: m[2] } : { name: text };
}

export function applyReactionChange(list: Reaction[], emoji: EmojiRef, added: boolean, mine: boolean): Reaction[] {
  const key = emojiKey(emoji);
  const i = list.findIndex((r) => emojiKey(r.emoji) === key);
  if (added) {
    if (i < 0) return [...list, mine ? { emoji, count: 1, me: true } : { emoji, count: 1 }];
    const r = list[i];
    if (mine && r.me) return list;
    return list.map((x, j) => (j === i ? { ...x, count: x.count + 1, ...(mine ? { me: true } : {}) } : x));
  }
  if (i < 0) return list;
  const r = list[i];
  if (mine && !r.me) return list;
  if (r.count - 1 <= 0) return list.filter((_, j) => j !== i);
  return list.map((x, j) => (j === i ? { ...x, count: x.count - 1, ...(mine ? { me: false } : {}) } : x));
}

export const MAX_REACTION_EMOJIS = 20;

export function mayToggleReaction(list: Reaction[], emoji: EmojiRef, mayReact: boolean, mayAddNew: boolean): boolean {
  const r = list.find((x) => emojiKey(x.emoji) === emojiKey(emoji));
  if (r?.me) return true;
  if (r) return mayReact;
  return mayAddNew && list.length < MAX_REACTION_EMOJIS;
}

export function whoReacted(names: string[], meLabel: string | null, total: number): { shown: string[]; others: number } {
  const shown = [...(meLabel ? [meLabel] : []), ...names].slice(0, 3);
  return { shown, others: Math.max(0, total - shown.length) };
}

// ---- members ----

export interface TagRecord {
  text: string;
  guildId?: string;
  [k: string]: unknown;
}
export type ShownTag = { kind: 'own'; guildId: string; tag: TagRecord } | { kind: 'worn'; tag: TagRecord } | null;

export function shownTag(
  user: { id: string; bot?: boolean; deleted?: boolean; tag?: TagRecord | null },
  member: { userId: string; tag?: TagRecord | null } | null,
  guildId: string | null,
): ShownTag {
  if (user.bot || user.deleted) return null;
  if (member && member.userId === user.id && member.tag && guildId) return { kind: 'own', guildId, tag: member.tag };
  if (user.tag) return { kind: 'worn', tag: user.tag };
  return null;
}

export const nameWithTag = (name: string, tag: ShownTag) => (tag ? `${name} [${tag.tag.text}]` : name);

export function mayWearOwnTag(p: { bot: boolean; memberTags: boolean; planAllows: boolean; owner: boolean; changeTag: boolean }): boolean {
  if (p.bot || !p.memberTags || !p.planAllows) return false;
  return p.owner || p.changeTag;
}

// ---- sounds ----

export const SOUND_EVENTS = ['join', 'leave', 'userJoin', 'userLeave', 'mute', 'unmute', 'deafen', 'undeafen', 'shareStart', 'shareStop', 'shareViewerJoin', 'message', 'notification', 'mention'] as const;
export type SoundEvent = (typeof SOUND_EVENTS)[number];
export type SoundFamily = 'voice' | 'mic' | 'share' | 'messages';
export const SOUND_SETS = ['klasik', 'ahsap', 'kristal', 'sade'] as const;
export type SoundSet = (typeof SOUND_SETS)[number] | 'unknown';

export function soundFamily(e: string): SoundFamily | null {
  if (['join', 'leave', 'userJoin', 'userLeave'].includes(e)) return 'voice';
  if (['mute', 'unmute', 'deafen', 'undeafen'].includes(e)) return 'mic';
  if (['shareStart', 'shareStop', 'shareViewerJoin'].includes(e)) return 'share';
  if (['message', 'notification', 'mention'].includes(e)) return 'messages';
  return null;
}

export function notificationSound(kind: string): SoundEvent | null {
  if (kind === 'mention' || kind === 'reply') return 'mention';
  if (kind === 'message') return 'message';
  if (kind === 'dm' || kind === 'friendRequest' || kind === 'reaction') return 'notification';
  return null;
}

const PRIORITY: Record<string, number> = { message: 0, notification: 1, mention: 2 };
export const MESSAGE_SOUND_SPACING_MS = 1500;

// Whether a message-family sound plays after the last one that did.
export function messageSoundPlays(sound: 'message' | 'notification' | 'mention', last: { sound: string; at: number } | null, now: number): boolean {
  if (!last) return true;
  if (now - last.at >= MESSAGE_SOUND_SPACING_MS) return true;
  return PRIORITY[sound] > (PRIORITY[last.sound] ?? -1);
}

export interface VoiceStateLike {
  channelId: string | null;
  streaming?: boolean;
  watching?: string[];
}

export function voiceStateSound(prev: VoiceStateLike | null, next: VoiceStateLike | null, myChannel: string | null, userId: string, meId: string, sharing: boolean): SoundEvent | null {
  if (!myChannel || userId === meId) return null;
  const wasIn = prev?.channelId === myChannel;
  const isIn = next?.channelId === myChannel;
  if (!wasIn && isIn) return 'userJoin';
  if (wasIn && !isIn) return 'userLeave';
  if (!wasIn || !isIn) return null;
  if (!prev!.streaming && next!.streaming) return 'shareStart';
  if (prev!.streaming && !next!.streaming) return 'shareStop';
  if (sharing && !(prev!.watching ?? []).includes(meId) && (next!.watching ?? []).includes(meId)) return 'shareViewerJoin';
  return null;
}

export interface SoundSettings {
  set: SoundSet;
  off: SoundEvent[];
}

export const soundPlays = (s: SoundSettings, e: SoundEvent) => !s.off.includes(e);
export const effectiveSet = (s: SoundSettings) => (s.set === 'unknown' ? 'klasik' : s.set);
export const isDefaultSounds = (s: SoundSettings) => (s.set === 'klasik' || s.set === 'unknown') && s.off.length === 0;

export function mergeSoundSettings(s: SoundSettings, change: { set?: SoundSet; switches?: Partial<Record<SoundEvent, boolean>> }): SoundSettings {
  const off = new Set(s.off);
  for (const [e, on] of Object.entries(change.switches ?? {})) {
    if (on) off.delete(e as SoundEvent);
    else off.add(e as SoundEvent);
  }
  return { set: change.set ?? s.set, off: SOUND_EVENTS.filter((e) => off.has(e)) };
}

// Sound switches kept by earlier versions, as a change of the new settings.
export function legacySoundChange(raw: string | null, s: SoundSettings): Partial<Record<SoundEvent, boolean>> | null {
  if (!isDefaultSounds(s) || raw == null) return null;
  let v: Record<string, unknown>;
  try {
    const parsed = JSON.parse(raw);
    if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) return null;
    v = parsed as Record<string, unknown>;
  } catch {
    return null;
  }
  const families: Record<SoundFamily, unknown> = { mic: v.mic ?? v.toggles, share: v.share, voice: v.voice, messages: v.messages };
  const change: Partial<Record<SoundEvent, boolean>> = {};
  for (const e of SOUND_EVENTS) if (families[soundFamily(e)!] === false) change[e] = false;
  return Object.keys(change).length ? change : null;
}

// ---- presence colours ----

export const PRESENCE_STATUSES = ['online', 'idle', 'doNotDisturb', 'offline'] as const;
export type PresenceStatus = (typeof PRESENCE_STATUSES)[number];
export type ColorMap = Partial<Record<PresenceStatus, string>>;
export const STATUS_VARIABLES: Record<PresenceStatus, string> = {
  online: '--user-status-online',
  idle: '--user-status-idle',
  doNotDisturb: '--user-status-dnd',
  offline: '--user-status-offline',
};
export const PRESENCE_PRESETS: Record<string, Record<PresenceStatus, string>> = {
  varsayilan: { online: '#5ee6b0', idle: '#f5c451', doNotDisturb: '#ff6b6b', offline: '#8c95b2' },
  klasik: { online: '#23a55a', idle: '#f0b232', doNotDisturb: '#f23f43', offline: '#80848e' },
  renkKorDostu: { online: '#009e73', idle: '#f0e442', doNotDisturb: '#d55e00', offline: '#999999' },
  pastel: { online: '#7bd88f', idle: '#ffd479', doNotDisturb: '#ff8a8a', offline: '#a0a4ab' },
  canli: { online: '#00e676', idle: '#ffc400', doNotDisturb: '#ff1744', offline: '#9e9e9e' },
};

export function validColor(v: unknown): string | null {
  return typeof v === 'string' && /^#[0-9a-f]{6}$/i.test(v) ? v.toLowerCase() : null;
}

export function normaliseColorMap(v: unknown): ColorMap {
  const out: ColorMap = {};
  if (!v || typeof v !== 'object') return out;
  for (const s of PRESENCE_STATUSES) {
    const c = validColor((v as Record<string, unknown>)[s]);
    if (c) out[s] = c;
  }
  return out;
}

export const colorMapsEqual = (a: ColorMap, b: ColorMap) => PRESENCE_STATUSES.every((s) => (a[s] ?? null) === (b[s] ?? null));

export function presetOf(map: ColorMap): string | null {
  for (const [name, colors] of Object.entries(PRESENCE_PRESETS)) {
    if (colorMapsEqual(map, name === 'varsayilan' ? {} : colors)) return name;
  }
  return null;
}

export function colorVariables(map: ColorMap): Array<[string, string | null]> {
  return PRESENCE_STATUSES.map((s) => [STATUS_VARIABLES[s], map[s] ?? null]);
}

export function colorWarnings(map: ColorMap, background: string): { lowContrast: PresenceStatus[]; tooSimilar: Array<[PresenceStatus, PresenceStatus]> } {
  const full = { ...PRESENCE_PRESETS.varsayilan, ...map } as Record<PresenceStatus, string>;
  const lowContrast = PRESENCE_STATUSES.filter((s) => contrast(full[s], background) < 3);
  const tooSimilar: Array<[PresenceStatus, PresenceStatus]> = [];
  PRESENCE_STATUSES.forEach((a, i) => {
    for (const b of PRESENCE_STATUSES.slice(i + 1)) if (deltaE(full[a], full[b]) < 20) tooSimilar.push([a, b]);
  });
  return { lowContrast, tooSimilar };
}

// ---- custom emoji ----

export const EMOJI_NAME = /^[a-z0-9_]{2,32}$/;
export const EMOJI_TYPES = ['image/png', 'image/jpeg', 'image/gif', 'image/webp'];

export function emojiNameFromInput(text: string): { name: string; valid: boolean } {
  const name = text
    .trim()
    .replace(/^:+|:+$/g, '')
    .replace(/[\s-]/g, '_')
    .toLowerCase();
  return { name, valid: EMOJI_NAME.test(name) };
}

export function emojiNameFromFile(file: string): { name: string; valid: boolean } {
  const stem = file.replace(/\.[^.]*$/, '');
  const name = stem
    .normalize('NFKD')
    .replace(/\p{M}+/gu, '')
    .replace(/ı/g, 'i')
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, '_')
    .replace(/^_+|_+$/g, '')
    .slice(0, 32);
  return { name, valid: name.length >= 2 };
}

export function parseCustomEmoji(text: string): { animated: boolean; name: string; id: string } | null {
  const m = /^<(a?):([A-Za-z0-9_]{1,32}):(\d{1,20})>$/.exec(text);
  if (!m) return null;
  return { animated: m[1] === 'a', name: m[2], id: m[3].replace(/^0+(?=\d)/, '') };
}

export const customEmojiText = (e: { name: string; id: string; animated?: boolean }) => `<${e.animated ? 'a' : ''}:${e.name}:${e.id}>`;

export function emojiUse(memberOfGuild: boolean, placeInGuild: boolean, mayUseExternal: boolean): 'usable' | 'needsExternal' | 'notMember' {
  if (!memberOfGuild) return 'notMember';
  return placeInGuild || mayUseExternal ? 'usable' : 'needsExternal';
}

export function emojiCompletion<E extends { name: string; guildId: string }>(emojis: E[], query: string, currentGuild: string | null, usable: (e: E) => boolean, max: number): E[] {
  const q = query.toLowerCase();
  return emojis
    .map((e) => ({ e, at: e.name.toLowerCase().indexOf(q) }))
    .filter((x) => x.at >= 0)
    .map((x) => ({ e: x.e, rank: (x.e.guildId === currentGuild ? 0 : 2) + (x.at === 0 ? 0 : 1) + (usable(x.e) ? 0 : 4) }))
    .sort((a, b) => a.rank - b.rank || a.e.name.length - b.e.name.length || (a.e.name < b.e.name ? -1 : a.e.name > b.e.name ? 1 : 0))
    .slice(0, max)
    .map((x) => x.e);
}

// ---- addresses, colours and embeds ----

const BIDI = /[\u202A-\u202E\u2066-\u2069\u200E\u200F\u061C]/u;

export function isWebAddress(url: string): boolean {
  const rest = url.startsWith('https://') ? url.slice(8) : url.startsWith('http://') ? url.slice(7) : null;
  if (rest == null) return false;
  const host = rest.split(/[/?#]/, 1)[0];
  if (!host || host.startsWith('@')) return false;
  if ([...url].length > 2048) return false;
  return !/[\s\p{Cc}]/u.test(url) && !BIDI.test(url);
}

export const isSecureAddress = (url: string) => isWebAddress(url) && url.startsWith('https://');

export function displayHost(url: string): string {
  try {
    return new URL(url).hostname;
  } catch {
    return [...url].slice(0, 40).join('');
  }
}

export function embedPictures(embeds: Array<Record<string, any>>): string[] { // eslint-disable-line @typescript-eslint/no-explicit-any
  const out: string[] = [];
  for (const e of embeds) {
    for (const u of [e?.author?.iconUrl, e?.thumbnail?.url, e?.image?.url, e?.footer?.iconUrl]) {
      if (typeof u === 'string' && isSecureAddress(u) && !out.includes(u)) out.push(u);
    }
  }
  return out;
}

export function colorText(n: number): string {
  return `#${n.toString(16).padStart(6, '0')}`;
}

export function parseColorText(text: string): number | null {
  const m = /^#?([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(text.trim());
  if (!m) return null;
  const hex = m[1].length === 3 ? [...m[1]].map((c) => c + c).join('') : m[1];
  return parseInt(hex, 16);
}

export const EMBED_LIMITS = { title: 256, description: 4096, authorName: 256, fieldName: 256, fieldValue: 1024, footerText: 2048, fields: 25, embeds: 10, total: 6000, url: 2048 };

export interface EmbedProblem {
  field: string;
  reason: 'count' | 'blank' | 'long' | 'control' | 'url' | 'color' | 'total';
  max?: number;
}

const cps = (s: string) => [...s].length;
// short texts also refuse every directional mark, as addresses do
const SHORT_BAD = /[\u0000-\u0008\u000A-\u001F\u007F-\u009F\u202A-\u202E\u2066-\u2069\u200E\u200F\u061C]/u;
const LONG_BAD = /[\u0000-\u0008\u000B\u000C\u000E-\u001F\u007F-\u009F]/u;

function textProblem(field: string, v: unknown, max: number, required: boolean, long: boolean): EmbedProblem | null {
  const s = typeof v === 'string' ? v : '';
  if (required && !s.trim()) return { field, reason: 'blank' };
  if (!s) return null;
  if ((long ? LONG_BAD : SHORT_BAD).test(s)) return { field, reason: 'control' };
  if (cps(s) > max) return { field, reason: 'long', max };
  return null;
}

function urlProblem(field: string, v: unknown): EmbedProblem | null {
  if (v == null || v === '') return null;
  return typeof v === 'string' && isWebAddress(v) ? null : { field, reason: 'url' };
}

export function embedProblem(embeds: Array<Record<string, any>>): EmbedProblem | null { // eslint-disable-line @typescript-eslint/no-explicit-any
  const L = EMBED_LIMITS;
  if (embeds.length > L.embeds) return { field: 'embeds', reason: 'count', max: L.embeds };
  let total = 0;
  for (const [i, e] of embeds.entries()) {
    const at = (p: string) => `embeds[${i}].${p}`;
    const hasText = [e.title, e.description, e.author?.name, e.footer?.text].some((x) => typeof x === 'string' && x.trim()) || (e.fields ?? []).length > 0;
    if (!hasText && !e.image?.url && !e.thumbnail?.url) return { field: at('description'), reason: 'blank' };
    const checks: Array<EmbedProblem | null | (() => EmbedProblem | null)> = [
      textProblem(at('title'), e.title, L.title, false, false),
      textProblem(at('description'), e.description, L.description, false, true),
      urlProblem(at('url'), e.url),
      () => (e.color == null || (Number.isInteger(e.color) && e.color >= 0 && e.color <= 0xffffff) ? null : { field: at('color'), reason: 'color' }),
    ];
    if (e.author) checks.push(textProblem(at('author.name'), e.author.name, L.authorName, true, false), urlProblem(at('author.url'), e.author.url), urlProblem(at('author.iconUrl'), e.author.iconUrl));
    const fields = e.fields ?? [];
    if (fields.length > L.fields) checks.push({ field: at('fields'), reason: 'count', max: L.fields });
    else
      fields.forEach((f: Record<string, unknown>, j: number) => {
        checks.push(textProblem(at(`fields[${j}].name`), f.name, L.fieldName, true, false), textProblem(at(`fields[${j}].value`), f.value, L.fieldValue, true, true));
      });
    checks.push(urlProblem(at('image.url'), e.image?.url), urlProblem(at('thumbnail.url'), e.thumbnail?.url));
    if (e.footer) checks.push(textProblem(at('footer.text'), e.footer.text, L.footerText, true, false), urlProblem(at('footer.iconUrl'), e.footer.iconUrl));
    for (const c of checks) {
      const p = typeof c === 'function' ? c() : c;
      if (p) return p;
    }
    for (const x of [e.title, e.description, e.author?.name, e.footer?.text, ...fields.flatMap((f: Record<string, unknown>) => [f.name, f.value])]) if (typeof x === 'string') total += cps(x);
  }
  return total > L.total ? { field: 'embeds', reason: 'total', max: L.total } : null;
}

// ---- webhook messages ----

export function webhookAuthorName(author: { displayName?: string | null; username?: string | null } | null, fallback: string): string {
  if (author?.displayName?.trim()) return author.displayName;
  return author?.username || fallback;
}

export function sameSender(a: { webhookId?: string | null; author?: { displayName?: string | null; avatar?: string | null } }, b: typeof a): boolean {
  if (!a.webhookId && !b.webhookId) return true;
  return !!a.webhookId && a.webhookId === b.webhookId && a.author?.displayName === b.author?.displayName && a.author?.avatar === b.author?.avatar;
}
