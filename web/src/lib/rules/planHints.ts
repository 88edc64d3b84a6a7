// Which plan tier lifts a limit that was hit, and the text that says so; the
// share and voice qualities a plan allows; who may change which overwrite.
import { QUALITY_PRESETS } from './community';
import { overwriteDiff, type Overwrite } from './channels';
import { hasChannelBit, PERM, topRolePosition, type GuildView } from './hierarchy';
import { roleColorHex } from './names';
import {
  allowedStreams,
  CLIENT_MAX_FPS,
  COMMUNITY_DEFAULTS,
  firstTierWith,
  guildLimits,
  limitValue,
  mergeLimits,
  myLimits,
  parseStreamSpec,
  tierLimits,
  TIERS,
  type Limits,
  type Tier,
} from './plans';

/* eslint-disable @typescript-eslint/no-explicit-any */
export const PERSONAL_SWITCHES = ['hd_media', 'translation', 'profile_banner', 'guild_profile', 'member_tag', 'external_emoji', 'server_stream'] as const;
export const PERSONAL_COUNTS = ['max_file_size_bytes', 'storage_quota_bytes', 'max_stream_viewers', 'max_owned_guilds'] as const;
export const PERSONAL_KEYS = [...PERSONAL_SWITCHES, ...PERSONAL_COUNTS, 'max_stream', 'max_camera'] as const;
export const COMMUNITY_SWITCHES = ['tag_styling', 'vanity_invite', 'guild_banner'] as const;
export const COMMUNITY_COUNTS = ['max_members', 'max_concurrent_voice', 'max_concurrent_streams', 'max_bots', 'custom_emoji_slots', 'audit_log_retention_days'] as const;
const COMMUNITY_KEYS = new Set<string>(Object.keys(COMMUNITY_DEFAULTS));
const has = (list: readonly string[], key: string) => list.includes(key);

// "maxFileSizeBytes" → "max_file_size_bytes"
export const snakeKey = (key: string) => key.replace(/[A-Z]/g, (c) => `_${c.toLowerCase()}`);

export const allTierLimits = (entitlements: any): Limits[] => TIERS.map((t) => tierLimits(t, entitlements));
export const communityDefaults = (entitlements: any): Limits => mergeLimits(COMMUNITY_DEFAULTS, entitlements?.community);
export const tagStylingAllowed = (guild: any, entitlements: any) => guildLimits(guild, entitlements).tag_styling === true;

export function limitAtLeast(v: unknown, count: number): boolean {
  const n = limitValue(v);
  return n != null && n >= count;
}

// The height of a resolution name; `auto` counts as 0.
const heightOf = (resolution: string) => (resolution === 'auto' ? 0 : (parseStreamSpec(`${resolution}1`)?.height ?? NaN));

export function streamAllowed(limits: Limits, resolution: string, fps: number): boolean {
  const specs = allowedStreams(limits);
  if (resolution === 'auto') return specs.some((s) => s.fps >= fps);
  const h = heightOf(resolution);
  return specs.some((s) => s.height >= h && s.fps >= fps);
}

// Plan and client: the client sends at most 60 frames a second at any height.
export const shareAllowed = (limits: Limits, resolution: string, fps: number) => streamAllowed(limits, resolution, fps) && fps <= CLIENT_MAX_FPS && !Number.isNaN(heightOf(resolution));

export const defaultShareResolution = (limits: Limits) => (shareAllowed(limits, '1080p', 15) ? '1080p' : '720p');

export function defaultShareFps(limits: Limits, resolution: string): number {
  for (const fps of [60, 30, 15]) if (shareAllowed(limits, resolution, fps)) return fps;
  return 15;
}

export function tierForStream(resolution: string, fps: number, entitlements: any): Tier | null {
  return firstTierWith((l) => streamAllowed(l, resolution, fps), entitlements);
}

export function tierUnlocking(key: string, entitlements: any, options: { count?: number; stream?: { resolution: string; fps: number } } = {}): Tier | null {
  const k = snakeKey(key);
  if (has(PERSONAL_SWITCHES, k)) return firstTierWith((l) => l[k] === true, entitlements);
  if (has(PERSONAL_COUNTS, k)) return firstTierWith((l) => limitAtLeast(l[k], options.count ?? 1), entitlements);
  if (k === 'max_stream') return options.stream ? tierForStream(options.stream.resolution, options.stream.fps, entitlements) : null;
  return null;
}

export type LimitHint = { kind: 'unknown' } | { kind: 'community' } | { kind: 'guild' } | { kind: 'unlock'; tier: Tier | null } | { kind: 'more'; tier: Tier | null };

export function limitHint(key: string | null | undefined, entitlements: any): LimitHint {
  if (!key) return { kind: 'unknown' };
  const k = snakeKey(key);
  if (COMMUNITY_KEYS.has(k)) return has(COMMUNITY_SWITCHES, k) ? { kind: 'community' } : has(COMMUNITY_COUNTS, k) ? { kind: 'guild' } : { kind: 'unknown' };
  if (has(PERSONAL_SWITCHES, k)) return { kind: 'unlock', tier: tierUnlocking(k, entitlements) };
  if (has(PERSONAL_COUNTS, k)) {
    const now = limitValue((entitlements ? myLimits(entitlements, null) : tierLimits('free', null))[k]);
    return { kind: 'more', tier: now == null || now === Infinity ? null : tierUnlocking(k, entitlements, { count: now + 1 }) };
  }
  return { kind: 'unknown' };
}

export interface PlanTexts {
  bannerLocked: string;
  unlocks: (tierName: string) => string;
  none: string;
  limitMore: (tierName: string) => string;
  limit: string;
  guildLimit: string;
  soon: string;
  planLimit: string;
  tierName: (tier: Tier) => string;
}

// The text of a plan-limit refusal. Only the tiers on offer are named.
export function planLimitText(key: string | null | undefined, entitlements: any, t: PlanTexts): string {
  if (key && snakeKey(key) === 'guild_banner') return t.bannerLocked;
  const hint = limitHint(key, entitlements);
  const named = (tier: Tier | null) => (tier && tier !== 'free' && tier !== 'quorin' ? tier : null);
  switch (hint.kind) {
    case 'unlock': {
      const tier = named(hint.tier);
      return tier ? t.unlocks(t.tierName(tier)) : t.none;
    }
    case 'more': {
      const tier = named(hint.tier);
      return tier ? t.limitMore(t.tierName(tier)) : t.limit;
    }
    case 'guild':
      return t.guildLimit;
    case 'community':
      return t.soon;
    default:
      return t.planLimit;
  }
}

export const maxCameraQuality = (limits: Limits) => ((parseInt(String(limits.max_camera ?? ''), 10) || 0) >= 1080 ? '1080p' : '720p');

export function allowedVoiceQualities(limits: Limits): Array<(typeof QUALITY_PRESETS)[number]> {
  const max = typeof limits.max_voice_bitrate_kbps === 'number' && Number.isFinite(limits.max_voice_bitrate_kbps) ? limits.max_voice_bitrate_kbps : 64;
  const out = QUALITY_PRESETS.filter((q) => q.kbps <= max);
  return out.length > 0 ? out : [QUALITY_PRESETS[0]];
}

export const bestVoiceQuality = (limits: Limits) => allowedVoiceQualities(limits).at(-1) ?? QUALITY_PRESETS[0];

type OverwriteTarget = { type: string; id: string };

// Whose overwrite I may change: roles not above my top role, members below me.
export function canEditOverwriteTarget(g: GuildView, me: string | null, target: OverwriteTarget): boolean {
  if (!me) return false;
  if (g.guild.ownerId === me) return true;
  const mine = topRolePosition(g, me);
  if (target.type === 'role') {
    if (target.id === g.guild.id) return true;
    const role = (g.roles as Array<{ id: string; position: number }>).find((r) => r.id === target.id);
    return !role || role.position <= mine;
  }
  if (target.id === me) return true;
  if (target.id === g.guild.ownerId) return false;
  if (!g.members.some((m) => m.user.id === target.id)) return true;
  return topRolePosition(g, target.id) < mine;
}

export function canEditOverwrites(g: GuildView, me: string | null, channel: { id: string; permissionOverwrites?: Overwrite[] | null }, overwrites: Overwrite[]): boolean {
  if (!me) return false;
  if (g.guild.ownerId === me) return true;
  if (!hasChannelBit(g, me, channel.id, PERM.MANAGE_ROLES)) return false;
  const { targets, changed } = overwriteDiff(channel.permissionOverwrites ?? [], overwrites);
  if (!hasChannelBit(g, me, channel.id, PERM.ADMINISTRATOR)) {
    // every changed bit must be one I hold in the channel
    for (let bit = 0n; bit < 64n; bit++) if (changed & (1n << bit) && !hasChannelBit(g, me, channel.id, 1n << bit)) return false;
  }
  return targets.every((key) => {
    const [type, id] = key.split(':');
    return canEditOverwriteTarget(g, me, { type, id });
  });
}

// The colour of a member's name: the colour of their highest coloured role.
export function memberRoleColor(g: Pick<GuildView, 'roles'>, member: { roleIds?: string[] | null }): string | null {
  const held = new Set(member.roleIds ?? []);
  let best: { position: number; color: number } | null = null;
  for (const r of g.roles as Array<{ id: string; position: number; color?: number | null }>) {
    if (!held.has(r.id) || !r.color) continue;
    if (!best || r.position > best.position) best = { position: r.position, color: r.color };
  }
  return best ? roleColorHex(best.color) : null;
}
