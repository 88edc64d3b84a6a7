// The built-in personal limits of each plan tier, as the sample's
// entitlements carry them (an unknown tier counts as free).
export const TIER_LIMITS: Record<string, Record<string, unknown>> = {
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

export function tierLimits(tier: string): Record<string, unknown> {
  return { ...(TIER_LIMITS[tier] ?? TIER_LIMITS.free) };
}

// A count limit as a number; "unlimited" has no bound.
export function countLimit(value: unknown, fallback: number): number {
  if (value === 'unlimited') return Infinity;
  return typeof value === 'number' && value >= 0 ? value : fallback;
}
