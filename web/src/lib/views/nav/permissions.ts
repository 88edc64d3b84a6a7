// The user's permission bits in a guild and its channels, as the shell sent them.
import type { GuildEntry } from '../../state/client.svelte';

export const PERMISSIONS = {
  VIEW_CHANNEL: 1n << 0n,
  SEND_MESSAGES: 1n << 1n,
  MANAGE_CHANNELS: 1n << 16n,
  MANAGE_ROLES: 1n << 17n,
  MANAGE_GUILD: 1n << 18n,
  KICK_MEMBERS: 1n << 19n,
  CREATE_INVITE: 1n << 21n,
  ADMINISTRATOR: 1n << 24n,
  MANAGE_WEBHOOKS: 1n << 26n,
} as const;

function bits(text: string | undefined): bigint {
  try {
    return BigInt(text ?? '0');
  } catch {
    return 0n;
  }
}

export function hasGuildPermission(g: GuildEntry, meId: string | null, bit: bigint): boolean {
  if (meId && g.guild.ownerId === meId) return true;
  const p = bits(g.permissions);
  return (p & PERMISSIONS.ADMINISTRATOR) !== 0n || (p & bit) !== 0n;
}

export function hasChannelPermission(g: GuildEntry, meId: string | null, channelId: string, bit: bigint): boolean {
  if (meId && g.guild.ownerId === meId) return true;
  const own = g.channelPermissions.find((c) => c.channelId === channelId);
  const p = bits(own ? own.permissions : g.permissions);
  return (p & PERMISSIONS.ADMINISTRATOR) !== 0n || (p & bit) !== 0n;
}
