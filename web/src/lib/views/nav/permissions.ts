// The user's permission bits in a guild and its channels, as the shell sent them.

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

// The owner and ADMINISTRATOR hold every bit; a channel's own set replaces the guild's.
export { hasChannelBit as hasChannelPermission, hasGuildBit as hasGuildPermission } from '../../rules/hierarchy';
