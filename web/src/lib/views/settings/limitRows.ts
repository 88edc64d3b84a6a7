// The rows of the plan pages: a user's personal limits and a community's
// limits, each a label, a value text and whether the row is marked off.
import type { Dictionary } from '../../i18n/dictionary';
import { allowedStreams, clientAllows, CLIENT_MAX_FPS, firstTierWith, limitValue, sizeText, type Limits, type StreamSpec } from '../../rules/plans';

/* eslint-disable @typescript-eslint/no-explicit-any */
export interface LimitRow {
  key: string;
  label: string;
  value: string;
  off: boolean;
  unlock?: string;
  note?: string;
  bar?: { now: number; of: number };
}

type Num = (x: number, digits?: number) => string;
const DASH = '—';

export function streamText(s: StreamSpec, t: Dictionary): string {
  const h = s.resolution === 'source' ? t.limits.source : s.height === 2160 ? '4K' : `${s.height}p`;
  return `${h} ${s.fps} fps`;
}

// The first tier whose limits include a feature, as the unlock text.
export function unlockText(key: string, entitlements: any, t: Dictionary): string {
  const tier = firstTierWith((l) => l[key] === true, entitlements);
  return tier && tier !== 'free' && tier !== 'quorin' ? t.tiers.unlocks(t.tiers.name[tier]) : t.tiers.none;
}

function count(key: string, label: string, v: unknown, write: (n: number) => string, unlimited: string): LimitRow {
  const n = limitValue(v);
  if (n == null) return { key, label, value: DASH, off: true };
  return { key, label, value: n === Infinity ? unlimited : write(n), off: false };
}

function feature(key: string, label: string, limits: Limits, t: Dictionary, unlock: () => string): LimitRow {
  const v = limits[key];
  if (typeof v !== 'boolean') return { key, label, value: DASH, off: true };
  return v ? { key, label, value: t.limits.included, off: false } : { key, label, value: t.limits.notIncluded, off: true, unlock: unlock() };
}

// The personal features, in the order the plan pages list them.
const FEATURES = (L: Dictionary['limits']): Array<[string, string]> => [
  ['hd_media', L.hd],
  ['translation', L.translation],
  ['profile_banner', L.profileBanner],
  ['guild_profile', L.guildProfile],
  ['member_tag', L.memberTag],
  ['external_emoji', L.externalEmoji],
];

export function personalRows(limits: Limits, entitlements: any, t: Dictionary, n: Num): LimitRow[] {
  const L = t.limits;
  const size = (b: number) => sizeText(b, n);
  const rows: LimitRow[] = [
    count('max_file_size_bytes', L.fileSize, limits.max_file_size_bytes, (b) => L.perFile(size(b)), L.unlimited),
    count('storage_quota_bytes', L.storage, limits.storage_quota_bytes, (b) => L.total(size(b)), L.diskBound),
    { key: 'direct_stream', label: L.directStream, value: L.directStreamValue, off: false },
    feature('server_stream', L.serverStream, limits, t, () => unlockText('server_stream', entitlements, t)),
  ];
  if (limits.server_stream === true) {
    const streams = allowedStreams(limits);
    const row: LimitRow = streams.length ? { key: 'max_stream', label: L.serverStreamQuality, value: streams.map((s) => streamText(s, t)).join(L.or), off: false } : { key: 'max_stream', label: L.serverStreamQuality, value: DASH, off: true };
    if (streams.some((s) => !clientAllows(s))) row.note = L.serverCap(`${t.limits.source} ${CLIENT_MAX_FPS} fps`);
    rows.push(row, count('max_stream_viewers', L.viewers, limits.max_stream_viewers, (x) => L.perStream(x), L.unlimited));
  }
  rows.push(count('max_owned_guilds', L.ownedGuilds, limits.max_owned_guilds, (x) => L.guilds(x), L.unlimited));
  for (const [key, label] of FEATURES(L)) rows.push(feature(key, label, limits, t, () => unlockText(key, entitlements, t)));
  return rows;
}

export function communityRows(limits: Limits, now: { members: number; voice: number }, t: Dictionary): LimitRow[] {
  const L = t.limits;
  const withBar = (row: LimitRow, current: number): LimitRow => {
    const of = limitValue(limits[row.key]);
    row.note = t.serverSettings.plan.now(current);
    if (of != null && of !== Infinity && of > 0) row.bar = { now: Math.min(current, of), of };
    return row;
  };
  const bots = count('max_bots', L.bots, limits.max_bots, (x) => (x === 0 ? L.noBots : L.botsN(x)), L.unlimited);
  if (limitValue(limits.max_bots) === 0) bots.off = true;
  const soon = () => t.standardCommunity.soon;
  return [
    withBar(count('max_members', L.members, limits.max_members, (x) => L.people(x), L.unlimited), now.members),
    withBar(count('max_concurrent_voice', L.voice, limits.max_concurrent_voice, (x) => L.people(x), L.unlimited), now.voice),
    count('max_voice_bitrate_kbps', L.voiceQuality, limits.max_voice_bitrate_kbps, (x) => L.kbps(x), L.unlimited),
    count('max_concurrent_streams', L.streams, limits.max_concurrent_streams, (x) => L.streamsN(x), L.unlimited),
    bots,
    count('custom_emoji_slots', L.emoji, limits.custom_emoji_slots, (x) => L.emojiN(x), L.unlimited),
    count('audit_log_retention_days', L.auditLog, limits.audit_log_retention_days, (x) => L.days(x), L.unlimited),
    feature('tag_styling', L.tagStyling, limits, t, soon),
    feature('guild_banner', L.banner, limits, t, soon),
    feature('vanity_invite', L.vanity, limits, t, soon),
  ];
}

// The lines of a tier card: sizes when finite, streams, communities, and the
// features this tier adds over the card before it.
export function cardLines(limits: Limits, before: Limits | null, t: Dictionary, n: Num): string[] {
  const L = t.limits;
  const out: string[] = [];
  const file = limitValue(limits.max_file_size_bytes);
  if (file != null && file !== Infinity) out.push(L.perFile(sizeText(file, n)));
  const disk = limitValue(limits.storage_quota_bytes);
  if (disk != null && disk !== Infinity) out.push(L.total(sizeText(disk, n)));
  out.push(`${L.directStream}: ${L.directStreamValue}`);
  if (limits.server_stream === true) {
    const streams = allowedStreams(limits);
    if (streams.length) out.push(streams.map((s) => streamText(s, t)).join(L.or));
    const v = limitValue(limits.max_stream_viewers);
    if (v != null) out.push(v === Infinity ? `${L.viewers}: ${L.unlimited}` : L.perStream(v));
  }
  const owned = limitValue(limits.max_owned_guilds);
  if (owned != null) out.push(`${L.ownedGuilds}: ${owned === Infinity ? L.unlimited : n(owned)}`);
  for (const [key, label] of [['server_stream', L.serverStream], ...FEATURES(L)]) if (limits[key] === true && before?.[key] !== true) out.push(label);
  return out;
}

