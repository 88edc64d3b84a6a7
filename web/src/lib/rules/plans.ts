// Plan tiers and their limits: the built-in values per tier and for a
// standard community, merged with what the service says, and the texts the
// plan pages write for them.
/* eslint-disable @typescript-eslint/no-explicit-any */
export type Tier = 'free' | 'velmora' | 'quorin' | 'unknown';
export type Limits = Record<string, unknown>;

export const TIERS = ['free', 'velmora', 'quorin'] as const;
export const SOLD_TIERS = ['free', 'velmora'] as const;
export const PRICES: Record<string, { month: number; year: number } | undefined> = { velmora: { month: 149, year: 1490 } };
// The client sends at most this many frames a second at any height.
export const CLIENT_MAX_FPS = 60;

export const BUILT_IN_LIMITS: Record<(typeof TIERS)[number], Limits> = {
  free: {
    max_file_size_bytes: 26_214_400,
    storage_quota_bytes: 1_073_741_824,
    max_stream: ['720p30'],
    max_stream_viewers: 5,
    max_camera: '720p30',
    hd_media: false,
    translation: false,
    max_owned_guilds: 10,
    profile_banner: false,
    guild_profile: false,
    member_tag: true,
    external_emoji: false,
    server_stream: false,
  },
  velmora: {
    max_file_size_bytes: 524_288_000,
    storage_quota_bytes: 10_737_418_240,
    max_stream: ['1440p60'],
    max_stream_viewers: 50,
    max_camera: '1080p30',
    hd_media: true,
    translation: true,
    max_owned_guilds: 'unlimited',
    profile_banner: true,
    guild_profile: true,
    member_tag: true,
    external_emoji: true,
    server_stream: true,
  },
  quorin: {
    max_file_size_bytes: 10_737_418_240,
    storage_quota_bytes: 'unlimited',
    max_stream: ['source60'],
    max_stream_viewers: 'unlimited',
    max_camera: '1080p30',
    hd_media: true,
    translation: true,
    max_owned_guilds: 'unlimited',
    profile_banner: true,
    guild_profile: true,
    member_tag: true,
    external_emoji: true,
    server_stream: true,
  },
};

export const COMMUNITY_DEFAULTS: Limits = {
  max_members: 5000,
  max_concurrent_voice: 250,
  max_voice_bitrate_kbps: 510,
  max_concurrent_streams: 10,
  max_bots: 10,
  max_music_bitrate_kbps: 256,
  custom_emoji_slots: 100,
  audit_log_retention_days: 90,
  vanity_invite: false,
  guild_banner: false,
  tag_styling: true,
};

export function normalTier(name: unknown): Tier {
  if (name == null || name === '') return 'free';
  return (TIERS as readonly string[]).includes(name as string) ? (name as Tier) : 'unknown';
}

// Every key the defaults know takes the given value unless that is null;
// keys the defaults do not know are dropped.
export function mergeLimits(defaults: Limits, given: Limits | null | undefined): Limits {
  const out: Limits = { ...defaults };
  if (given) for (const k of Object.keys(defaults)) if (given[k] != null) out[k] = given[k];
  return out;
}

const builtIn = (tier: Tier) => BUILT_IN_LIMITS[tier === 'unknown' ? 'free' : tier];

export function tierLimits(tier: Tier, entitlements: any): Limits {
  const entry = (entitlements?.tiers ?? []).find((t: any) => t?.id === tier);
  return mergeLimits(builtIn(tier), entry?.limits);
}

export function myTier(entitlements: any, fallbackTier: unknown): Tier {
  return normalTier(entitlements ? entitlements.tier : fallbackTier);
}

export function myLimits(entitlements: any, fallbackTier: unknown): Limits {
  if (entitlements) return mergeLimits(builtIn(normalTier(entitlements.tier)), entitlements.limits);
  return { ...builtIn(normalTier(fallbackTier)) };
}

export function isStandardCommunity(guild: any): boolean {
  return !guild?.limits;
}

export function guildLimits(guild: any, entitlements: any): Limits {
  const defaults = mergeLimits(COMMUNITY_DEFAULTS, entitlements?.community);
  return isStandardCommunity(guild) ? defaults : mergeLimits(COMMUNITY_DEFAULTS, guild.limits);
}

// "unlimited" is unbounded, a finite number of 0 or more is itself, anything else none.
export function limitValue(v: unknown): number | null {
  if (v === 'unlimited') return Infinity;
  return typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : null;
}

export function firstTierWith(test: (limits: Limits) => boolean, entitlements: any): Tier | null {
  for (const t of TIERS) if (test(tierLimits(t, entitlements))) return t;
  return null;
}

const HEIGHTS: Record<string, number> = { '720p': 720, '1080p': 1080, '1440p': 1440, '2160p': 2160, source: Infinity };

export interface StreamSpec {
  resolution: string;
  height: number;
  fps: number;
}

export function parseStreamSpec(text: unknown): StreamSpec | null {
  if (typeof text !== 'string') return null;
  const m = /^(720p|1080p|1440p|2160p|source)@?(\d{1,3})$/i.exec(text.trim());
  if (!m) return null;
  const resolution = m[1].toLowerCase();
  return { resolution, height: HEIGHTS[resolution], fps: Number(m[2]) };
}

export function allowedStreams(limits: Limits): StreamSpec[] {
  const list = Array.isArray(limits.max_stream) ? limits.max_stream : [];
  return list.map(parseStreamSpec).filter((s): s is StreamSpec => s != null);
}

export const clientAllows = (stream: StreamSpec) => stream.fps <= CLIENT_MAX_FPS;

// Sizes in B, KB, MB or GB (steps of 1024): one fraction digit below 10, none for bytes.
export function sizeText(bytes: number, n: (x: number, digits?: number) => string): string {
  const units = ['B', 'KB', 'MB', 'GB'];
  let v = bytes;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return `${n(v, i > 0 && v < 10 ? 1 : 0)} ${units[i]}`;
}

export function tierRank(tier: string): number {
  return ({ free: 1, velmora: 2, quorin: 3 } as Record<string, number>)[tier] ?? 0;
}

// Search text: Turkish lower case, the dotless i as i, accents removed.
export function searchNormal(text: string): string {
  return text.toLocaleLowerCase('tr').replace(/ı/g, 'i').normalize('NFD').replace(/[\u0300-\u036f]/g, '');
}

export interface CreditGroup {
  license: string;
  texts: string[];
  packages: Array<[string, string, string, string]>;
}

// Groups whose licence matches the filter stay whole; others keep only the
// packages whose names match.
export function filterCredits(groups: CreditGroup[], filter: string): CreditGroup[] {
  const q = searchNormal(filter.trim());
  if (!q) return groups;
  const out: CreditGroup[] = [];
  for (const g of groups) {
    if (searchNormal(g.license).includes(q)) out.push(g);
    else {
      const packages = g.packages.filter(([name]) => searchNormal(name).includes(q));
      if (packages.length) out.push({ ...g, packages });
    }
  }
  return out;
}
