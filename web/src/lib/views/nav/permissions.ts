import { PERMISSION_BITS } from '../../rules/permissionBits';
// The user's permission bits in a guild and its channels, as the shell sent them.

export const PERMISSIONS = PERMISSION_BITS;

// The owner and ADMINISTRATOR hold every bit; a channel's own set replaces the guild's.
export { hasChannelBit as hasChannelPermission, hasGuildBit as hasGuildPermission } from '../../rules/hierarchy';
