// The sample audit log: entries as the service keeps them, and the sample
// history of some 50 entries over some 200 days.
import { makeId } from '../../rules/ids';
import { between, pick, seeded } from './random';
import type { Rec } from './world';

const DAY = 86_400_000;

// The group an action is listed under.
export function auditGroup(action: string): string {
  const area = action.split('.')[0];
  switch (area) {
    case 'member':
    case 'join_request':
    case 'linked_id':
      return 'members';
    case 'voice':
      return 'voice';
    case 'channel':
    case 'webhook':
      return 'channels';
    case 'role':
      return 'roles';
    case 'message':
    case 'poll':
    case 'reaction':
      return 'messages';
    default:
      return 'community';
  }
}

export interface AuditRecord {
  guildId: string;
  entry: Rec;
}

export function auditEntry(at: number, seq: number, action: string, actorId: string | null, fields: Partial<Rec> = {}): Rec {
  return {
    id: makeId(at, 6, seq),
    at,
    action,
    group: auditGroup(action),
    actorId,
    actorBot: false,
    targets: [],
    changes: [],
    options: {},
    reason: null,
    ...fields,
  };
}

export const SAMPLE_ACTIONS = [
  'member.join', 'member.leave', 'member.kick', 'member.ban', 'member.unban', 'member.roles_update', 'member.profile_clear',
  'join_request.approve', 'join_request.reject', 'linked_id.set', 'linked_id.remove',
  'voice.move', 'voice.disconnect_member', 'voice.moderate', 'voice.path_change',
  'channel.create', 'channel.delete', 'channel.update', 'channel.reorder',
  'webhook.create', 'webhook.delete', 'webhook.token_rotate', 'webhook.update',
  'role.create', 'role.delete', 'role.update', 'role.reorder',
  'message.delete', 'poll.end', 'reaction.remove', 'reaction.clear',
  'guild.update', 'invite.create', 'invite.delete', 'emoji.create', 'emoji.delete', 'emoji.update', 'bot.create',
] as const;

export interface AuditContext {
  now: number;
  guild: Rec; // the guild entry
  me: Rec;
  bot: Rec;
  gone: Rec; // the deleted user
}

const userTarget = (u: Rec) => ({ kind: 'user', id: u.id, name: u.username });

// About 50 entries, newest first, the older ones denser towards today.
export function sampleAuditLog(ctx: AuditContext, count = 50): Rec[] {
  const random = seeded(0xa0d17);
  const { guild, me, bot, gone } = ctx;
  const members: Rec[] = guild.members.map((m: Rec) => m.user).filter((u: Rec) => !u.bot && u.id !== me.id);
  const roles: Rec[] = guild.roles.filter((r: Rec) => r.id !== guild.guild.id);
  const text: Rec[] = guild.channels.filter((c: Rec) => c.kind === 'text' || c.kind === 'announcement');
  const voice: Rec[] = guild.channels.filter((c: Rec) => c.kind === 'voice');
  const emojis: Rec[] = guild.emojis;
  const mods = [me, ...members.slice(0, 2)];

  // Every kind once, in a mixed order, then the common ones again.
  const actions: string[] = [...SAMPLE_ACTIONS];
  for (let i = actions.length - 1; i > 0; i--) {
    const j = Math.floor(random() * (i + 1));
    [actions[i], actions[j]] = [actions[j], actions[i]];
  }
  const common = ['member.join', 'message.delete', 'member.roles_update', 'channel.update', 'invite.create', 'voice.move'];
  while (actions.length < count) actions.push(common[actions.length % common.length]);

  return actions.map((action, k) => {
    const at = ctx.now - Math.round(200 * DAY * ((k + 0.3) / count) ** 1.6) - between(random, 0, 3_600_000);
    const actor = pick(random, mods);
    const who = pick(random, members);
    const room = pick(random, voice);
    const channel = pick(random, text);
    const role = pick(random, roles);
    const emoji = emojis.length ? pick(random, emojis) : { id: null, name: 'kalp' };
    const inChannel = { channelId: channel.id, channelName: channel.name };
    const message = { kind: 'message', id: makeId(at - DAY, 1, k), name: null };
    const e = (actorId: string | null, fields: Partial<Rec>) => auditEntry(at, k, action, actorId, fields);
    switch (action) {
      case 'member.join':
        return e(who.id, {
          targets: [userTarget(who)],
          options: k % 3 === 0 ? { inviteCode: 'gece2026', inviterId: me.id } : k % 3 === 1 ? { viaDiscovery: true } : { viaRequest: true },
        });
      case 'member.leave':
        return k % 2 ? e(gone.id, { targets: [userTarget(gone)], options: { accountDeleted: true } }) : e(who.id, { targets: [userTarget(who)] });
      case 'member.kick':
        return e(actor.id, { targets: [userTarget(who)], reason: 'Kurallara uymadı' });
      case 'member.ban':
        return e(actor.id, { targets: [userTarget(who)], reason: 'Reklam ve spam' });
      case 'member.unban':
        return e(me.id, { targets: [userTarget(who)] });
      case 'member.roles_update':
        return e(actor.id, {
          targets: [userTarget(who)],
          changes: [{ key: 'roles', target: null, old: k % 2 ? [role.name] : [], new: k % 2 ? [] : [role.name] }],
          options: k % 2 ? { removedRoleIds: [role.id] } : { addedRoleIds: [role.id] },
        });
      case 'member.profile_clear':
        return e(actor.id, { targets: [userTarget(who)], changes: [{ key: 'nick', target: null, old: 'Süper Oyuncu', new: null }] });
      case 'join_request.approve':
        return k % 2 ? e(null, { targets: [userTarget(who)], options: { automatic: true } }) : e(actor.id, { targets: [userTarget(who)] });
      case 'join_request.reject':
        return e(actor.id, { targets: [userTarget(who)], reason: 'Önce kuralları okuyun' });
      case 'linked_id.set':
        return e(me.id, { targets: [userTarget(who)], options: { provider: 'tessel', externalId: `${731_204_559_810_004_100n + BigInt(k)}` } });
      case 'linked_id.remove':
        return e(who.id, { targets: [userTarget(who)], options: { provider: 'tessel', externalId: `${731_204_559_810_003_900n + BigInt(k)}`, bySelf: true } });
      case 'voice.move': {
        const to = voice.find((c) => c.id !== room.id) ?? room;
        return e(actor.id, { targets: [userTarget(who)], options: { fromChannelId: room.id, fromChannelName: room.name, toChannelId: to.id, toChannelName: to.name } });
      }
      case 'voice.disconnect_member':
        return e(actor.id, { targets: [userTarget(who)], options: { channelId: room.id, channelName: room.name } });
      case 'voice.moderate':
        return e(actor.id, {
          targets: [userTarget(who)],
          changes: [{ key: k % 2 ? 'serverDeaf' : 'serverMute', target: null, old: false, new: true }],
          options: { channelId: room.id, channelName: room.name },
        });
      case 'voice.path_change':
        return e(me.id, { targets: [{ kind: 'channel', id: room.id, name: room.name }], changes: [{ key: 'path', target: null, old: 'server', new: 'direct' }] });
      case 'channel.create':
      case 'channel.delete':
        return k % 4 === 0
          ? e(me.id, { targets: [{ kind: 'channel', id: makeId(at, 2, k), name: 'Arşiv' }], options: { kind: 'category' } })
          : e(me.id, { targets: [{ kind: 'channel', id: action === 'channel.create' ? channel.id : makeId(at, 2, k), name: action === 'channel.create' ? channel.name : 'eski-sohbet' }], options: { kind: 'text' } });
      case 'channel.update':
        return e(actor.id, { targets: [{ kind: 'channel', id: channel.id, name: channel.name }], changes: [{ key: 'topic', target: null, old: null, new: 'Her şey hakkında' }] });
      case 'channel.reorder':
        return e(me.id, { targets: text.slice(0, 2).map((c) => ({ kind: 'channel', id: c.id, name: c.name })) });
      case 'webhook.create':
      case 'webhook.delete':
      case 'webhook.token_rotate':
      case 'webhook.update':
        return e(me.id, {
          targets: [{ kind: 'webhook', id: makeId(at, 3, k), name: 'Duyuru kancası' }],
          changes: action === 'webhook.update' ? [{ key: 'name', target: null, old: 'Kanca', new: 'Duyuru kancası' }] : [],
          options: inChannel,
        });
      case 'role.create':
      case 'role.delete':
        return e(me.id, { targets: [{ kind: 'role', id: action === 'role.create' ? role.id : makeId(at, 4, k), name: action === 'role.create' ? role.name : 'eski rol' }] });
      case 'role.update':
        return e(me.id, {
          targets: [{ kind: 'role', id: role.id, name: role.name }],
          changes: [
            { key: 'permissions', target: null, old: '0', new: '3' },
            { key: 'color', target: null, old: 0, new: role.color },
          ],
        });
      case 'role.reorder':
        return e(me.id, { targets: roles.slice(0, 2).map((r) => ({ kind: 'role', id: r.id, name: r.name })) });
      case 'message.delete':
        return e(actor.id, { targets: [message], options: { ...inChannel, authorId: who.id, attachments: k % 3 } });
      case 'poll.end':
        return e(actor.id, { targets: [message], options: { ...inChannel, authorId: who.id } });
      case 'reaction.remove':
        return e(actor.id, { targets: [message], options: { ...inChannel, userId: who.id, emoji: '🔥' } });
      case 'reaction.clear':
        return e(bot.id, { actorBot: true, targets: [message], options: k % 2 ? { ...inChannel, emoji: `c:${emoji.id}` } : inChannel });
      case 'guild.update':
        return e(me.id, {
          targets: [{ kind: 'guild', id: guild.guild.id, name: guild.guild.name }],
          changes: [{ key: 'access', target: null, old: 'inviteOnly', new: guild.guild.access }],
        });
      case 'invite.create':
      case 'invite.delete':
        return e(actor.id, {
          targets: [{ kind: 'invite', id: null, name: `dv${k}x9k2m` }],
          options: { maxUses: 10, expiresAt: at + 7 * DAY, inviterId: actor.id, channelId: channel.id, channelName: channel.name },
        });
      case 'emoji.create':
      case 'emoji.delete':
      case 'emoji.update':
        return e(me.id, {
          targets: [{ kind: 'emoji', id: emoji.id, name: emoji.name }],
          changes: action === 'emoji.update' ? [{ key: 'name', target: null, old: `${emoji.name}_eski`, new: emoji.name }] : [],
        });
      case 'bot.create':
        return e(me.id, { targets: [{ kind: 'bot', id: bot.id, name: bot.username }] });
      default:
        return e(actor.id, {});
    }
  });
}
