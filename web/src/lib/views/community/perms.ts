// The permission switches of the Roles page and the channel editor, by group.
import { PERM } from '../../rules/hierarchy';

export type PermKey =
  | 'view' | 'invite' | 'changeTag' | 'send' | 'history' | 'attach' | 'manageMessages'
  | 'connect' | 'speak' | 'voiceActivity' | 'stream' | 'mute' | 'deafen' | 'move'
  | 'manageChannels' | 'manageRoles' | 'manageGuild' | 'manageExpressions' | 'manageNicknames'
  | 'manageWebhooks' | 'viewAuditLog' | 'kick' | 'ban' | 'admin';

export const PERM_BITS: Record<PermKey, bigint> = {
  view: PERM.VIEW_CHANNEL, invite: PERM.CREATE_INVITE, changeTag: PERM.CHANGE_TAG,
  send: PERM.SEND_MESSAGES, history: PERM.READ_MESSAGE_HISTORY, attach: PERM.ATTACH_FILES, manageMessages: PERM.MANAGE_MESSAGES,
  connect: PERM.CONNECT, speak: PERM.SPEAK, voiceActivity: PERM.USE_VOICE_ACTIVITY, stream: PERM.STREAM,
  mute: PERM.MUTE_MEMBERS, deafen: PERM.DEAFEN_MEMBERS, move: PERM.MOVE_MEMBERS,
  manageChannels: PERM.MANAGE_CHANNELS, manageRoles: PERM.MANAGE_ROLES, manageGuild: PERM.MANAGE_GUILD,
  manageExpressions: PERM.MANAGE_EXPRESSIONS, manageNicknames: PERM.MANAGE_NICKNAMES, manageWebhooks: PERM.MANAGE_WEBHOOKS,
  viewAuditLog: PERM.VIEW_AUDIT_LOG, kick: PERM.KICK_MEMBERS, ban: PERM.BAN_MEMBERS, admin: PERM.ADMINISTRATOR,
};

export const PERM_GROUPS: Array<{ group: 'general' | 'text' | 'voice' | 'admin'; keys: PermKey[] }> = [
  { group: 'general', keys: ['view', 'invite', 'changeTag'] },
  { group: 'text', keys: ['send', 'history', 'attach', 'manageMessages'] },
  { group: 'voice', keys: ['connect', 'speak', 'voiceActivity', 'stream', 'mute', 'deafen', 'move'] },
  { group: 'admin', keys: ['manageChannels', 'manageRoles', 'manageGuild', 'manageExpressions', 'manageNicknames', 'manageWebhooks', 'viewAuditLog', 'kick', 'ban', 'admin'] },
];

export const TEXT_ROWS: PermKey[] = ['send', 'history', 'attach', 'manageMessages'];
export const VOICE_ROWS: PermKey[] = ['connect', 'speak', 'voiceActivity', 'stream', 'mute', 'deafen', 'move'];

export function bitsOf(text: string | null | undefined): bigint {
  try {
    return BigInt(text ?? '0');
  } catch {
    return 0n;
  }
}

export const hex = (color: number | null | undefined) => (color ? `#${color.toString(16).padStart(6, '0').toUpperCase()}` : null);
