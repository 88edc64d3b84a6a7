// The sample service's guild side: guilds, roles, members and moderation,
// channels, invites, webhooks, custom emojis, linked ids, the audit log, the
// directory and join requests, reports, polls and components.
import { ErrorCode as C } from '../errors';
import { compareIds } from '../../rules/ids';
import type { SampleService } from './service';
import { codePoints, invalid, refuse } from './service';
import { ALL_PERMISSIONS, MEMBER_PERMS, PERM, type Rec, type World } from './world';

const HOUR = 3_600_000;
const DAY = 86_400_000;
const ACCESS = ['inviteOnly', 'closed', 'public', 'request'];
const CATEGORIES = ['gaming', 'music', 'chat', 'education', 'tech', 'art', 'sports', 'other'];
const REASONS = ['spam', 'harassment', 'hate', 'sexual', 'childSafety', 'violence', 'selfHarm', 'illegal', 'impersonation', 'other'];
const EMOJI_TYPES = ['image/png', 'image/jpeg', 'image/gif', 'image/webp'];

export function guildOf(w: World, guildId: unknown): Rec {
  const g = w.guilds.find((x) => x.guild.id === guildId);
  if (!g) throw refuse(C.NOT_FOUND, 'not found');
  return g;
}

export function channelOf(w: World, channelId: unknown): { entry: Rec; channel: Rec } {
  for (const entry of w.guilds) {
    const channel = entry.channels.find((c: Rec) => c.id === channelId);
    if (channel) return { entry, channel };
  }
  throw refuse(C.NOT_FOUND, 'not found');
}

export function permsIn(w: World, entry: Rec): bigint {
  if (entry.guild.ownerId === w.me.id) return ALL_PERMISSIONS;
  const p = BigInt(entry.permissions ?? '0');
  return (p & PERM.ADMINISTRATOR) !== 0n ? ALL_PERMISSIONS : p;
}

export function need(w: World, entry: Rec, perm: bigint) {
  if ((permsIn(w, entry) & perm) === 0n) throw refuse(C.FORBIDDEN, 'missing permissions');
}

function topRole(entry: Rec, userId: string): number {
  const m = entry.members.find((x: Rec) => x.user.id === userId);
  if (!m) return -1;
  return Math.max(0, ...entry.roles.filter((r: Rec) => m.member.roleIds.includes(r.id)).map((r: Rec) => r.position));
}

function memberOf(entry: Rec, userId: unknown): Rec {
  const m = entry.members.find((x: Rec) => x.user.id === userId);
  if (!m) throw refuse(C.NOT_FOUND, 'not found');
  return m;
}

function nameCheck(field: string, text: unknown, max: number): string {
  const t = String(text ?? '').trim();
  if (codePoints(t) < 1 || codePoints(t) > max) throw invalid([[field, `must be 1 to ${max} characters`]]);
  return t;
}

// A per-key budget of calls within a window.
class Budget {
  private readonly hits = new Map<string, number[]>();
  constructor(
    private readonly max: number,
    private readonly windowMs: number,
  ) {}
  take(key: string, now: number) {
    const list = (this.hits.get(key) ?? []).filter((t) => t > now - this.windowMs);
    if (list.length >= this.max) {
      const wait = list[0] + this.windowMs - now;
      throw refuse(C.RATE_LIMITED, `rate limited, retry after ${wait} ms`, { retryAfterMs: wait });
    }
    list.push(now);
    this.hits.set(key, list);
  }
}

export function communityHandlers(s: SampleService): Record<string, (a: Rec) => unknown> {
  const now = () => s.env.now();
  const w = () => s.requireWorld();
  const audit: Rec[] = [];
  const webhooks = new Map<string, Rec[]>(); // channel id → webhooks
  const webhookPosts = new Budget(30, 60_000);
  const linked = new Map<string, Rec[]>(); // guild id → linked ids
  const linkedWrites = new Budget(30, 60_000);
  const auditReads = new Budget(30, 60_000);
  const listings = new Budget(60, 60_000);
  const joinRequestsMade = new Budget(10, HOUR);
  const reportsMade = new Budget(20, HOUR);
  const nudges = new Map<string, number>();
  const bans = new Map<string, Rec[]>();
  const invites = new Map<string, Rec>();
  const reports: Rec[] = [];
  const joinState = new Map<string, Rec>(); // guild id → {requested, rejectedUntil, message}
  const bots = new Map<string, Rec[]>();
  const pollVotes = new Map<string, Map<string, number[]>>(); // message id → user id → answers

  s.findWebhook = (id) => {
    const hook = [...webhooks.values()].flat().find((h) => h.id === id);
    if (!hook) throw refuse(C.NOT_FOUND, 'not found');
    return hook;
  };

  const log = (entry: Rec, action: string, extra: Rec = {}) =>
    audit.unshift({ id: s.newId(), guildId: entry.guild.id, action, userId: w().me.id, createdAt: now(), ...extra });

  // Guilds of the directory: the sample's public guild and a few listed ones.
  const directory = (): Rec[] => {
    const world = w();
    const listed = world.guilds.filter((g) => g.guild.access === 'public' || g.guild.access === 'request');
    const extra = CATEGORIES.flatMap((category, i) =>
      ['İstanbul', 'Ankara', 'İzmir', 'Bursa'].map((place, j) => ({
        id: `9${i}${j}000000000000`,
        name: `${place} ${category}`,
        description: `${place} için ${category} topluluğu`,
        category,
        locale: 'tr',
        access: (i + j) % 3 === 0 ? 'request' : (i + j) % 5 === 0 ? 'closed' : 'public',
        memberCount: 40 + i * 13 + j * 7,
        onlineCount: 5 + i + j,
        createdAt: now() - (i * 4 + j) * 7 * DAY,
        icon: null,
      })),
    );
    return [
      ...listed.map((g) => ({
        id: g.guild.id,
        name: g.guild.name,
        description: g.guild.description,
        category: g.guild.category,
        locale: g.guild.locale,
        access: g.guild.access,
        memberCount: g.members.length,
        onlineCount: g.presences.filter((p: Rec) => p.status !== 'offline').length,
        createdAt: now() - 90 * DAY,
        icon: null,
        member: true,
      })),
      ...extra,
    ];
  };

  return {
    // guilds
    create_guild(a) {
      const world = w();
      const name = nameCheck('name', a.name, 100);
      const owned = world.guilds.filter((g) => g.guild.ownerId === world.me.id).length;
      const max = Number(world.entitlements?.limits?.max_owned_guilds ?? 10);
      if (owned >= max) throw refuse(C.PLAN_LIMIT_REACHED, 'plan limit reached: max_owned_guilds', { key: 'max_owned_guilds' });
      const id = s.newId();
      const everyone = { id, guildId: id, name: '@everyone', color: 0, position: 0, permissions: MEMBER_PERMS.toString(), hoist: false, mentionable: false };
      const general = { id: s.newId(), guildId: id, kind: 'text', name: 'genel', position: 0, parentId: null, topic: null, voice: null, permissionOverwrites: [], nameAlign: null };
      const entry = {
        guild: { id, name, ownerId: world.me.id, plan: 'free', icon: null, banner: null, description: null, access: 'inviteOnly', category: null, locale: 'tr', limits: null, tag: null, memberTags: true },
        channels: [general],
        roles: [everyone],
        members: [{ user: world.me, member: { userId: world.me.id, guildId: id, nick: null, roleIds: [], joinedAt: now(), avatar: null, banner: null, tag: null } }],
        voiceStates: [],
        permissions: ALL_PERMISSIONS.toString(),
        channelPermissions: [{ channelId: general.id, permissions: ALL_PERMISSIONS.toString() }],
        emojis: [],
        presences: [],
        presenceVersion: 1,
        openReports: 0,
        pendingJoinRequests: 0,
      };
      world.guilds.push(entry);
      s.bus.gateway('guildCreate', entry);
      return entry;
    },
    update_guild(a) {
      const world = w();
      const entry = guildOf(world, a.guildId);
      need(world, entry, PERM.MANAGE_GUILD);
      const r = (a.request ?? {}) as Rec;
      if (r.name !== undefined) entry.guild.name = nameCheck('name', r.name, 100);
      for (const k of ['description', 'memberTags', 'icon', 'banner', 'locale']) if (r[k] !== undefined) entry.guild[k] = r[k];
      log(entry, 'guildUpdate');
      s.bus.gateway('guildUpdate', entry.guild);
      return entry.guild;
    },
    refresh_guild: (a) => guildOf(w(), a.guildId),
    transfer_guild(a) {
      const world = w();
      const entry = guildOf(world, a.guildId);
      if (entry.guild.ownerId !== world.me.id) throw refuse(C.FORBIDDEN, 'missing permissions');
      if (!a.password || a.password === 'yanlis-sifre') throw invalid([['password', 'wrong password']]);
      const target = entry.members.find((m: Rec) => m.user.id === a.userId);
      if (!target || target.user.bot || target.user.deleted || target.user.id === world.me.id) throw invalid([['userId', 'cannot own this guild']]);
      entry.guild.ownerId = target.user.id;
      entry.permissions = BigInt(entry.roles.find((r: Rec) => r.id === entry.guild.id)?.permissions ?? '0').toString();
      log(entry, 'guildTransfer', { targetId: target.user.id });
      s.bus.gateway('guildUpdate', entry.guild);
      return null;
    },
    delete_guild(a) {
      const world = w();
      const entry = guildOf(world, a.guildId);
      if (entry.guild.ownerId !== world.me.id) throw refuse(C.FORBIDDEN, 'missing permissions');
      if (!a.password || a.password === 'yanlis-sifre') throw invalid([['password', 'wrong password']]);
      world.guilds = world.guilds.filter((g) => g !== entry);
      s.bus.gateway('guildDelete', { id: entry.guild.id });
      return null;
    },
    // roles
    create_role(a) {
      const world = w();
      const entry = guildOf(world, a.guildId);
      need(world, entry, PERM.MANAGE_ROLES);
      const r = (a.request ?? {}) as Rec;
      const role = {
        id: s.newId(), guildId: entry.guild.id, name: nameCheck('name', r.name ?? 'yeni rol', 100), color: Number(r.color ?? 0),
        position: 1, permissions: String(r.permissions ?? '0'), hoist: !!r.hoist, mentionable: !!r.mentionable,
      };
      for (const x of entry.roles) if (x.position >= 1 && x.id !== entry.guild.id) x.position += 1;
      entry.roles.push(role);
      log(entry, 'roleCreate', { targetId: role.id });
      s.bus.gateway('guildRoleCreate', { guildId: entry.guild.id, role });
      return role;
    },
    update_role(a) {
      const world = w();
      const entry = guildOf(world, a.guildId);
      need(world, entry, PERM.MANAGE_ROLES);
      const role = entry.roles.find((r: Rec) => r.id === a.roleId);
      if (!role) throw refuse(C.NOT_FOUND, 'not found');
      const r = (a.request ?? {}) as Rec;
      if (r.name !== undefined) role.name = nameCheck('name', r.name, 100);
      for (const k of ['color', 'permissions', 'hoist', 'mentionable', 'position']) if (r[k] !== undefined) role[k] = r[k];
      log(entry, 'roleUpdate', { targetId: role.id });
      s.bus.gateway('guildRoleUpdate', { guildId: entry.guild.id, role });
      return role;
    },
    reorder_roles(a) {
      const world = w();
      const entry = guildOf(world, a.guildId);
      need(world, entry, PERM.MANAGE_ROLES);
      for (const p of (a.positions ?? []) as Rec[]) {
        const role = entry.roles.find((r: Rec) => r.id === p.id);
        if (role && role.id !== entry.guild.id) {
          role.position = Number(p.position);
          s.bus.gateway('guildRoleUpdate', { guildId: entry.guild.id, role });
        }
      }
      log(entry, 'roleReorder');
      return null;
    },
    delete_role(a) {
      const world = w();
      const entry = guildOf(world, a.guildId);
      need(world, entry, PERM.MANAGE_ROLES);
      if (a.roleId === entry.guild.id) throw invalid([['roleId', 'cannot delete @everyone']]);
      entry.roles = entry.roles.filter((r: Rec) => r.id !== a.roleId);
      for (const m of entry.members) m.member.roleIds = m.member.roleIds.filter((id: string) => id !== a.roleId);
      log(entry, 'roleDelete', { targetId: a.roleId });
      s.bus.gateway('guildRoleDelete', { guildId: entry.guild.id, roleId: a.roleId });
      return null;
    },
    set_member_role(a) {
      const world = w();
      const entry = guildOf(world, a.guildId);
      need(world, entry, PERM.MANAGE_ROLES);
      const m = memberOf(entry, a.userId);
      const ids = new Set<string>(m.member.roleIds);
      if (a.assigned) ids.add(String(a.roleId));
      else ids.delete(String(a.roleId));
      m.member.roleIds = [...ids];
      log(entry, a.assigned ? 'memberRolesAdd' : 'memberRolesRemove', { targetId: m.user.id });
      s.bus.gateway('guildMemberUpdate', m);
      return null;
    },
    // members and moderation
    kick_member(a) {
      const world = w();
      const entry = guildOf(world, a.guildId);
      need(world, entry, PERM.KICK_MEMBERS);
      const m = memberOf(entry, a.userId);
      if (m.user.id === entry.guild.ownerId) throw refuse(C.FORBIDDEN, 'missing permissions');
      entry.members = entry.members.filter((x: Rec) => x !== m);
      log(entry, 'memberKick', { targetId: m.user.id });
      s.bus.gateway('guildMemberRemove', { guildId: entry.guild.id, user: m.user });
      return null;
    },
    ban_member(a) {
      const world = w();
      const entry = guildOf(world, a.guildId);
      need(world, entry, PERM.BAN_MEMBERS);
      const m = memberOf(entry, a.userId);
      if (m.user.id === entry.guild.ownerId) throw refuse(C.FORBIDDEN, 'missing permissions');
      if (a.reason != null && codePoints(String(a.reason)) > 512) throw invalid([['reason', 'too long']]);
      entry.members = entry.members.filter((x: Rec) => x !== m);
      const list = bans.get(entry.guild.id) ?? [];
      list.push({ user: m.user, createdAt: now(), reason: a.reason ?? null, bannedBy: world.me });
      bans.set(entry.guild.id, list);
      log(entry, 'memberBan', { targetId: m.user.id, reason: a.reason ?? null });
      s.bus.gateway('guildMemberRemove', { guildId: entry.guild.id, user: m.user });
      return null;
    },
    unban_member(a) {
      const world = w();
      const entry = guildOf(world, a.guildId);
      need(world, entry, PERM.BAN_MEMBERS);
      bans.set(entry.guild.id, (bans.get(entry.guild.id) ?? []).filter((b) => b.user.id !== a.userId));
      log(entry, 'memberUnban', { targetId: a.userId });
      return null;
    },
    list_bans(a) {
      const world = w();
      const entry = guildOf(world, a.guildId);
      need(world, entry, PERM.BAN_MEMBERS);
      return bans.get(entry.guild.id) ?? [];
    },
    nudge_member(a) {
      const world = w();
      const entry = guildOf(world, a.guildId);
      memberOf(entry, a.userId);
      const key = `${entry.guild.id}:${a.userId}`;
      const last = nudges.get(key) ?? -Infinity;
      if (now() - last < 5000) {
        const wait = last + 5000 - now();
        throw refuse(C.RATE_LIMITED, `rate limited, retry after ${wait} ms`, { retryAfterMs: wait });
      }
      nudges.set(key, now());
      return null;
    },
    set_guild_nick(a) {
      const world = w();
      const entry = guildOf(world, a.guildId);
      const m = memberOf(entry, world.me.id);
      if (a.nick != null && codePoints(String(a.nick)) > 32) throw invalid([['nick', 'too long']]);
      m.member.nick = a.nick == null || String(a.nick).trim() === '' ? null : String(a.nick).trim();
      s.bus.gateway('guildMemberUpdate', m);
      return null;
    },
    clear_guild_profile(a) {
      const world = w();
      const entry = guildOf(world, a.guildId);
      const m = memberOf(entry, a.userId);
      if (m.user.id !== world.me.id) {
        need(world, entry, PERM.MANAGE_NICKNAMES);
        if (m.user.id === entry.guild.ownerId || topRole(entry, m.user.id) >= topRole(entry, world.me.id)) throw refuse(C.FORBIDDEN, 'missing permissions');
      }
      if (a.part === 'tag') m.member.tag = null;
      else Object.assign(m.member, { nick: null, avatar: null, banner: null, tag: null });
      log(entry, 'memberProfileClear', { targetId: m.user.id });
      s.bus.gateway('guildMemberUpdate', m);
      return null;
    },
    list_bots(a) {
      const world = w();
      const entry = guildOf(world, a.guildId);
      need(world, entry, PERM.MANAGE_WEBHOOKS_AND_BOTS);
      return { bots: bots.get(entry.guild.id) ?? [], maxBots: entry.guild.plan === 'internal' ? null : 3 };
    },
    create_bot(a) {
      const world = w();
      const entry = guildOf(world, a.guildId);
      need(world, entry, PERM.MANAGE_WEBHOOKS_AND_BOTS);
      const list = bots.get(entry.guild.id) ?? [];
      const max = entry.guild.plan === 'internal' ? Infinity : 3;
      if (list.length >= max) throw refuse(C.PLAN_LIMIT_REACHED, 'plan limit reached: bots', { key: 'bots' });
      const bot = { id: s.newId(), name: nameCheck('name', a.name, 32), createdAt: now(), createdBy: world.me.id };
      list.push(bot);
      bots.set(entry.guild.id, list);
      log(entry, 'botCreate', { targetId: bot.id });
      return { bot, token: `bot.${bot.id}.${s.between(100000, 999999)}` };
    },
    reset_bot_token(a) {
      const bot = (bots.get(String(a.guildId)) ?? []).find((b) => b.id === a.botId);
      if (!bot) throw refuse(C.NOT_FOUND, 'not found');
      return { bot, token: `bot.${bot.id}.${s.between(100000, 999999)}` };
    },
    delete_bot(a) {
      bots.set(String(a.guildId), (bots.get(String(a.guildId)) ?? []).filter((b) => b.id !== a.botId));
      return null;
    },
    // channels
    create_channel(a) {
      const world = w();
      const entry = guildOf(world, a.guildId);
      need(world, entry, PERM.MANAGE_CHANNELS);
      const r = (a.request ?? {}) as Rec;
      const kind = ['text', 'voice', 'category', 'announcement'].includes(r.kind) ? r.kind : 'text';
      const parent = r.parentId ? entry.channels.find((c: Rec) => c.id === r.parentId) : null;
      if (r.parentId && (!parent || parent.kind !== 'category' || kind === 'category')) throw invalid([['parentId', 'only categories can hold channels']]);
      const siblings = entry.channels.filter((c: Rec) => (c.parentId ?? null) === (r.parentId ?? null));
      const channel = {
        id: s.newId(), guildId: entry.guild.id, kind, name: nameCheck('name', r.name, 100), position: siblings.length,
        parentId: r.parentId ?? null, topic: r.topic ?? null, voice: kind === 'voice' ? (r.voice ?? { maxUsers: null, path: 'server', bitrateKbps: 64 }) : null,
        permissionOverwrites: r.permissionOverwrites ?? [], nameAlign: kind === 'category' ? null : (r.nameAlign ?? null),
      };
      entry.channels.push(channel);
      entry.channelPermissions.push({ channelId: channel.id, permissions: entry.permissions });
      log(entry, kind === 'category' ? 'categoryCreate' : 'channelCreate', { targetId: channel.id });
      s.bus.gateway('channelCreate', channel);
      return channel;
    },
    update_channel(a) {
      const world = w();
      const { entry, channel } = channelOf(world, a.channelId);
      need(world, entry, PERM.MANAGE_CHANNELS);
      const r = (a.request ?? {}) as Rec;
      if (r.name !== undefined) channel.name = nameCheck('name', r.name, 100);
      if (r.voice?.path === 'direct') {
        const inRoom = entry.voiceStates.filter((v: Rec) => v.channelId === channel.id).length;
        if (inRoom > 16) throw invalid([['voice.path', 'too many people for the direct path']]);
      }
      for (const k of ['topic', 'voice', 'permissionOverwrites', 'position']) if (r[k] !== undefined) channel[k] = r[k];
      if (r.nameAlign !== undefined && channel.kind !== 'category') channel.nameAlign = r.nameAlign;
      log(entry, 'channelUpdate', { targetId: channel.id });
      s.bus.gateway('channelUpdate', channel);
      return channel;
    },
    reorder_channels(a) {
      const world = w();
      const entry = guildOf(world, a.guildId);
      need(world, entry, PERM.MANAGE_CHANNELS);
      for (const p of (a.positions ?? []) as Rec[]) {
        const c = entry.channels.find((x: Rec) => x.id === p.id);
        if (!c) continue;
        c.position = Number(p.position);
        if (p.parentId !== undefined) c.parentId = p.parentId;
        s.bus.gateway('channelUpdate', c);
      }
      log(entry, 'channelReorder');
      return null;
    },
    delete_channel(a) {
      const world = w();
      const { entry, channel } = channelOf(world, a.channelId);
      need(world, entry, PERM.MANAGE_CHANNELS);
      entry.channels = entry.channels.filter((c: Rec) => c !== channel);
      for (const c of entry.channels) if (c.parentId === channel.id) c.parentId = null;
      log(entry, channel.kind === 'category' ? 'categoryDelete' : 'channelDelete', { targetId: channel.id });
      s.bus.gateway('channelDelete', channel);
      return null;
    },
    // invites
    create_invite(a) {
      const world = w();
      const entry = guildOf(world, a.guildId);
      need(world, entry, PERM.CREATE_INVITE);
      const o = (a.options ?? {}) as Rec;
      const code = Math.floor(s.env.random() * 36 ** 8).toString(36).padStart(8, '0');
      const invite = {
        code, guildId: entry.guild.id, channelId: o.channelId ?? null, createdAt: now(), inviterId: world.me.id,
        expiresAt: o.maxAgeSecs ? now() + Number(o.maxAgeSecs) * 1000 : null, maxUses: o.maxUses ?? null, uses: 0,
      };
      invites.set(code, invite);
      log(entry, 'inviteCreate', { targetId: code });
      return invite;
    },
    list_invites: (a) => [...invites.values()].filter((i) => i.guildId === a.guildId),
    delete_invite(a) {
      invites.delete(String(a.code));
      return null;
    },
    preview_invite(a) {
      const inv = invites.get(String(a.code));
      const entry = inv ? w().guilds.find((g) => g.guild.id === inv.guildId) : null;
      if (!inv || !entry || (inv.expiresAt && inv.expiresAt < now())) throw refuse(C.NOT_FOUND, 'not found');
      return { code: inv.code, guild: { id: entry.guild.id, name: entry.guild.name, icon: null }, memberCount: entry.members.length, expiresAt: inv.expiresAt };
    },
    join_invite(a) {
      const inv = invites.get(String(a.code));
      const entry = inv ? w().guilds.find((g) => g.guild.id === inv.guildId) : null;
      if (!inv || !entry) throw refuse(C.NOT_FOUND, 'not found');
      if (entry.guild.access === 'closed') throw refuse(C.GUILD_CLOSED, 'the guild takes no new members');
      inv.uses += 1;
      return entry;
    },
    // webhooks
    list_webhooks(a) {
      const world = w();
      const { entry } = channelOf(world, a.channelId);
      need(world, entry, PERM.MANAGE_WEBHOOKS);
      return webhooks.get(String(a.channelId)) ?? [];
    },
    create_webhook(a) {
      const world = w();
      const { entry, channel } = channelOf(world, a.channelId);
      need(world, entry, PERM.MANAGE_WEBHOOKS);
      const list = webhooks.get(channel.id) ?? [];
      if (list.length >= 15) throw invalid([['webhooks', 'at most 15 webhooks per channel']]);
      const webhook = { channelId: channel.id, id: s.newId(), guildId: entry.guild.id, creatorId: world.me.id, createdAt: now(), name: nameCheck('name', a.name, 80), avatar: null };
      list.push(webhook);
      webhooks.set(channel.id, list);
      log(entry, 'webhookCreate', { targetId: webhook.id });
      return { webhook, token: `wh${s.between(10 ** 8, 10 ** 9 - 1)}` };
    },
    update_webhook(a) {
      const hook = [...webhooks.values()].flat().find((h) => h.id === a.webhookId);
      if (!hook) throw refuse(C.NOT_FOUND, 'not found');
      const r = (a.request ?? {}) as Rec;
      if (r.name !== undefined) hook.name = nameCheck('name', r.name, 80);
      if (r.channelId !== undefined && r.channelId !== hook.channelId) {
        webhooks.set(hook.channelId, (webhooks.get(hook.channelId) ?? []).filter((h) => h !== hook));
        hook.channelId = r.channelId;
        webhooks.set(hook.channelId, [...(webhooks.get(hook.channelId) ?? []), hook]);
      }
      return hook;
    },
    rotate_webhook_token(a) {
      const hook = [...webhooks.values()].flat().find((h) => h.id === a.webhookId);
      if (!hook) throw refuse(C.NOT_FOUND, 'not found');
      return { webhook: hook, token: `wh${s.between(10 ** 8, 10 ** 9 - 1)}` };
    },
    delete_webhook(a) {
      for (const [k, list] of webhooks) webhooks.set(k, list.filter((h) => h.id !== a.webhookId));
      return null;
    },
    send_webhook_message(a) {
      const world = w();
      const hook = [...webhooks.values()].flat().find((h) => h.id === a.webhookId);
      if (!hook) throw refuse(C.NOT_FOUND, 'not found');
      webhookPosts.take(hook.id, now());
      const r = (a.request ?? {}) as Rec;
      const content = String(r.content ?? '');
      if (codePoints(content) > 4000) throw invalid([['content', 'too long']]);
      const author = { id: hook.id, username: r.username || hook.name, displayName: r.username || hook.name, avatar: null, banner: null, bio: null, bot: true, deleted: false, hdMedia: false, tier: 'free', badges: [], tag: null };
      const msg = s.postAs(author, hook.channelId, content);
      if (msg) Object.assign(msg, { webhookId: hook.id, embeds: r.embeds ?? [] });
      void world;
      return msg;
    },
    edit_webhook_message(a) {
      const world = w();
      const list = [...world.messages.values()].flat();
      const m = list.find((x) => x.id === a.messageId && x.webhookId === a.webhookId);
      if (!m) throw refuse(C.NOT_FOUND, 'not found');
      const r = (a.request ?? {}) as Rec;
      if (r.content !== undefined) m.content = String(r.content);
      if (r.embeds !== undefined) m.embeds = r.embeds;
      m.editedAt = now();
      s.bus.gateway('messageUpdate', m);
      return m;
    },
    delete_webhook_message(a) {
      const world = w();
      for (const [, list] of world.messages) {
        const i = list.findIndex((x) => x.id === a.messageId && x.webhookId === a.webhookId);
        if (i >= 0) {
          const [m] = list.splice(i, 1);
          s.bus.gateway('messageDelete', { channelId: m.channelId, id: m.id });
          return null;
        }
      }
      throw refuse(C.NOT_FOUND, 'not found');
    },
    webhook_url: (a) => `https://api.vell.example/v1/webhooks/${a.webhookId}/${a.token}`,
    // custom emojis
    create_emoji(a) {
      const world = w();
      const h = (a.__headers ?? {}) as Record<string, string>;
      const entry = guildOf(world, h['x-guild-id']);
      need(world, entry, PERM.MANAGE_EXPRESSIONS);
      let name: string;
      try {
        name = decodeURIComponent(h['x-name'] ?? '');
      } catch {
        throw refuse(C.PROTOCOL, 'emoji: x-name');
      }
      if (!/^[a-z0-9_]{2,32}$/.test(name)) throw invalid([['name', 'invalid']]);
      if (entry.emojis.some((e: Rec) => e.name === name)) throw invalid([['name', 'already taken']]);
      if (!EMOJI_TYPES.includes(h['x-content-type'])) throw invalid([['image', 'unsupported type']]);
      const body = a.__body as Uint8Array;
      if (!body?.length || body.length > 4 * 1024 * 1024) throw invalid([['image', 'must be 1 byte to 4 MiB']]);
      const slots = entry.guild.plan === 'internal' ? Infinity : 25;
      if (entry.emojis.length >= slots) throw refuse(C.PLAN_LIMIT_REACHED, 'plan limit reached: emoji', { key: 'emoji' });
      const emoji = { id: s.newId(), name, animated: h['x-content-type'] === 'image/gif', creatorId: world.me.id, guildId: entry.guild.id };
      entry.emojis.push(emoji);
      log(entry, 'emojiCreate', { targetId: emoji.id });
      s.bus.gateway('guildEmojisUpdate', { guildId: entry.guild.id, emojis: entry.emojis });
      return emoji;
    },
    rename_emoji(a) {
      const world = w();
      const entry = guildOf(world, a.guildId);
      need(world, entry, PERM.MANAGE_EXPRESSIONS);
      const emoji = entry.emojis.find((e: Rec) => e.id === a.emojiId);
      if (!emoji) throw refuse(C.NOT_FOUND, 'not found');
      if (!/^[a-z0-9_]{2,32}$/.test(String(a.name))) throw invalid([['name', 'invalid']]);
      emoji.name = a.name;
      s.bus.gateway('guildEmojisUpdate', { guildId: entry.guild.id, emojis: entry.emojis });
      return emoji;
    },
    delete_emoji(a) {
      const world = w();
      const entry = guildOf(world, a.guildId);
      need(world, entry, PERM.MANAGE_EXPRESSIONS);
      entry.emojis = entry.emojis.filter((e: Rec) => e.id !== a.emojiId);
      s.bus.gateway('guildEmojisUpdate', { guildId: entry.guild.id, emojis: entry.emojis });
      return null;
    },
    // linked external ids
    linked_ids(a) {
      const world = w();
      const entry = guildOf(world, a.guildId);
      need(world, entry, PERM.MANAGE_WEBHOOKS);
      return linked.get(entry.guild.id) ?? [];
    },
    set_linked_id(a) {
      const world = w();
      const entry = guildOf(world, a.guildId);
      need(world, entry, PERM.MANAGE_WEBHOOKS);
      if (a.provider !== 'tessel') throw invalid([['provider', 'unknown']]);
      const member = memberOf(entry, a.userId);
      if (member.user.bot) throw invalid([['userId', 'bots cannot be linked']]);
      const ext = String(a.externalId ?? '');
      if (!/^[A-Za-z0-9_.:-]{3,64}$/.test(ext)) throw invalid([['externalId', 'invalid']]);
      linkedWrites.take(entry.guild.id, now());
      const list = (linked.get(entry.guild.id) ?? []).filter((l) => !(l.provider === a.provider && (l.externalId === ext || l.userId === a.userId)));
      if (list.length >= 1000) throw refuse(C.PLAN_LIMIT_REACHED, 'plan limit reached: linked_ids', { key: 'linked_ids' });
      const rec = { guildId: entry.guild.id, provider: 'tessel', externalId: ext, userId: member.user.id, setBy: world.me.id, setAt: now() };
      list.push(rec);
      linked.set(entry.guild.id, list);
      log(entry, 'linkedIdSet', { targetId: member.user.id });
      return rec;
    },
    remove_linked_id(a) {
      const world = w();
      const entry = guildOf(world, a.guildId);
      need(world, entry, PERM.MANAGE_WEBHOOKS);
      linkedWrites.take(entry.guild.id, now());
      linked.set(entry.guild.id, (linked.get(entry.guild.id) ?? []).filter((l) => !(l.provider === a.provider && l.externalId === a.externalId)));
      log(entry, 'linkedIdRemove');
      return null;
    },
    my_linked_ids: (a) => (linked.get(String(a.guildId)) ?? []).filter((l) => l.userId === w().me.id),
    remove_my_linked_id(a) {
      const me = w().me.id;
      linked.set(String(a.guildId), (linked.get(String(a.guildId)) ?? []).filter((l) => !(l.userId === me && l.provider === a.provider)));
      return null;
    },
    // the audit log
    audit_log(a) {
      const world = w();
      const entry = guildOf(world, a.guildId);
      need(world, entry, PERM.VIEW_AUDIT_LOG);
      auditReads.take(`${world.me.id}:${entry.guild.id}`, now());
      const q = (a.query ?? {}) as Rec;
      const limit = q.limit == null ? 50 : Number(q.limit);
      if (!Number.isInteger(limit) || limit < 1 || limit > 100) throw invalid([['limit', 'must be 1 to 100']]);
      const since = now() - 90 * DAY;
      let list = audit.filter((e) => e.guildId === entry.guild.id && e.createdAt >= since);
      if (q.before) list = list.filter((e) => compareIds(e.id, String(q.before)) < 0);
      if (q.user) list = list.filter((e) => e.userId === q.user);
      const page = list.slice(0, limit);
      const userIds = [...new Set(page.flatMap((e) => [e.userId, e.targetId]).filter(Boolean))].sort(compareIds);
      return { entries: page, users: userIds.map((id) => world.users.get(id)).filter(Boolean), hasMore: list.length > limit, days: 90 };
    },
    // the directory and joining
    discover_guilds(a) {
      const world = w();
      listings.take(world.me.id, now());
      const q = (a.query ?? {}) as Rec;
      let list = directory();
      if (q.q) {
        const needle = String(q.q).toLocaleLowerCase('tr-TR');
        list = list.filter((g) => `${g.name} ${g.description ?? ''}`.toLocaleLowerCase('tr-TR').includes(needle));
      }
      if (q.category) list = list.filter((g) => g.category === q.category);
      if (q.locale) list = list.filter((g) => g.locale === q.locale);
      const sort = q.sort ?? 'online';
      list.sort((x, y) => (sort === 'members' ? y.memberCount - x.memberCount : sort === 'new' ? y.createdAt - x.createdAt : y.onlineCount - x.onlineCount));
      const start = Number(q.cursor ?? 0) || 0;
      const limit = Math.min(50, Math.max(1, Number(q.limit ?? 24) || 24));
      const page = list.slice(start, start + limit).map((g) => ({ ...g, requested: joinState.get(g.id)?.requested ?? false }));
      return { guilds: page, next: start + limit < list.length ? String(start + limit) : null };
    },
    guild_preview(a) {
      const g = directory().find((x) => x.id === a.guildId);
      if (!g) throw refuse(C.NOT_FOUND, 'not found');
      return g;
    },
    join_guild(a) {
      const world = w();
      const g = directory().find((x) => x.id === a.guildId);
      if (!g) throw refuse(C.NOT_FOUND, 'not found');
      if (g.access === 'closed') throw refuse(C.GUILD_CLOSED, 'the guild takes no new members');
      if (g.access === 'request') throw refuse(C.JOIN_REQUEST_REQUIRED, 'this guild is joined by request');
      if (g.access !== 'public') throw refuse(C.FORBIDDEN, 'missing permissions');
      const existing = world.guilds.find((x) => x.guild.id === g.id);
      if (existing) return existing;
      return s.handle('create_guild', { name: g.name });
    },
    request_join(a) {
      const world = w();
      const g = directory().find((x) => x.id === a.guildId);
      if (!g) throw refuse(C.NOT_FOUND, 'not found');
      if (g.member || world.guilds.some((x) => x.guild.id === g.id)) throw invalid([['guildId', 'already a member']]);
      if (g.access === 'public') throw invalid([['guildId', 'public: join it']]);
      if (g.access !== 'request') throw refuse(C.GUILD_CLOSED, 'the guild takes no new members');
      if (a.message != null && codePoints(String(a.message)) > 300) throw invalid([['message', 'too long']]);
      const state = joinState.get(g.id);
      if (state?.requested) return state.record;
      if (state?.rejectedUntil && state.rejectedUntil > now()) {
        const wait = state.rejectedUntil - now();
        throw refuse(C.RATE_LIMITED, `rate limited, retry after ${wait} ms`, { retryAfterMs: wait });
      }
      joinRequestsMade.take(world.me.id, now());
      const record = { guildId: g.id, userId: world.me.id, message: a.message ?? null, status: 'pending', createdAt: now() };
      joinState.set(g.id, { requested: true, rejectedUntil: null, record });
      return record;
    },
    withdraw_join_request(a) {
      joinState.delete(String(a.guildId));
      return null;
    },
    join_requests(a) {
      const world = w();
      const entry = guildOf(world, a.guildId);
      need(world, entry, PERM.KICK_MEMBERS);
      return { requests: [], next: null };
    },
    approve_join_request(a) {
      const world = w();
      need(world, guildOf(world, a.guildId), PERM.KICK_MEMBERS);
      return null;
    },
    reject_join_request(a) {
      const world = w();
      need(world, guildOf(world, a.guildId), PERM.KICK_MEMBERS);
      if (a.reason != null && codePoints(String(a.reason)) > 300) throw invalid([['reason', 'too long']]);
      return null;
    },
    set_guild_access(a) {
      const world = w();
      const entry = guildOf(world, a.guildId);
      need(world, entry, PERM.MANAGE_GUILD);
      if (!ACCESS.includes(a.access)) throw invalid([['access', 'unknown']]);
      const listed = a.access === 'public' || a.access === 'request';
      const description = String(a.description ?? '').trim();
      const problems: Array<[string, string]> = [];
      if (codePoints(description) > 300) problems.push(['description', 'too long (300)']);
      else if (listed && !description) problems.push(['description', 'required']);
      if (listed && !CATEGORIES.includes(a.category)) problems.push(['category', 'required']);
      if (problems.length) throw invalid(problems);
      Object.assign(entry.guild, { access: a.access, description: description || null, category: a.category ?? null, locale: a.locale ?? entry.guild.locale });
      log(entry, 'guildUpdate');
      s.bus.gateway('guildUpdate', entry.guild);
      return entry.guild;
    },
    former_author: (a) => w().users.get(String(a.userId)) ?? null,
    // reports
    report(a) {
      const world = w();
      const target = (a.target ?? {}) as Rec;
      if (!REASONS.includes(a.reason)) throw invalid([['reason', 'unknown']]);
      if (a.details != null && codePoints(String(a.details)) > 1000) throw invalid([['details', 'too long']]);
      if (target.kind === 'user' && target.userId === world.me.id) throw invalid([['target', 'cannot report yourself']]);
      if (target.kind === 'message') {
        const m = [...world.messages.values()].flat().find((x) => x.id === target.messageId);
        if (!m) throw refuse(C.NOT_FOUND, 'not found');
        if (m.authorId === world.me.id) throw invalid([['target', 'cannot report your own message']]);
      }
      const key = JSON.stringify(target);
      const open = reports.find((r) => r.key === key && r.reporterId === world.me.id && r.status === 'open');
      if (open) return { id: open.id };
      reportsMade.take(world.me.id, now());
      const rec = { id: s.newId(), key, target, reason: a.reason, details: a.details ?? null, reporterId: world.me.id, status: 'open', createdAt: now(), guildId: target.guildId ?? null };
      reports.push(rec);
      return { id: rec.id };
    },
    guild_reports(a) {
      const world = w();
      const entry = guildOf(world, a.guildId);
      need(world, entry, PERM.KICK_MEMBERS);
      const limit = Math.min(50, Number(a.limit ?? 50) || 50);
      return reports
        .filter((r) => r.guildId === entry.guild.id && (a.status == null || r.status === a.status) && (a.before == null || compareIds(r.id, String(a.before)) < 0))
        .sort((x, y) => compareIds(y.id, x.id))
        .slice(0, limit)
        .map(({ key: _k, ...r }) => r);
    },
    set_report_status(a) {
      const r = reports.find((x) => x.id === a.reportId);
      if (!r) throw refuse(C.NOT_FOUND, 'not found');
      r.status = a.status;
      return null;
    },
    // guild tags
    set_guild_tag(a) {
      const world = w();
      const entry = guildOf(world, a.guildId);
      need(world, entry, PERM.MANAGE_GUILD);
      const tag = (a.tag ?? {}) as Rec;
      const text = String(tag.text ?? '').normalize('NFC');
      if (!/^[\p{L}\p{N}]{1,8}$/u.test(text)) throw invalid([['tag.text', 'a tag is 1 to 8 letters or digits']]);
      entry.guild.tag = { text, style: tag.style ?? null };
      s.bus.gateway('guildTagUpdate', { guildId: entry.guild.id, tag: entry.guild.tag });
      return { tag: entry.guild.tag };
    },
    clear_guild_tag(a) {
      const world = w();
      const entry = guildOf(world, a.guildId);
      need(world, entry, PERM.MANAGE_GUILD);
      entry.guild.tag = null;
      s.bus.gateway('guildTagUpdate', { guildId: entry.guild.id, tag: null });
      return null;
    },
    wear_tag(a) {
      const world = w();
      const entry = a.guildId == null ? null : guildOf(world, a.guildId);
      world.me.tag = entry?.guild.tag ? { ...entry.guild.tag, guildId: entry.guild.id, guildName: entry.guild.name, guildIcon: entry.guild.icon } : null;
      s.bus.gateway('userUpdate', world.me);
      return null;
    },
    set_member_tag(a) {
      const world = w();
      const entry = guildOf(world, a.guildId);
      need(world, entry, PERM.CHANGE_TAG);
      if (!world.entitlements?.limits?.member_tag) throw refuse(C.PLAN_LIMIT_REACHED, 'plan limit reached: member_tag', { key: 'member_tag' });
      const m = memberOf(entry, world.me.id);
      m.member.tag = a.tag ?? null;
      s.bus.gateway('guildMemberUpdate', m);
      return null;
    },
    // polls and components
    vote_poll(a) {
      const world = w();
      const msg = s.findMessage(a);
      const poll = msg.poll;
      if (!poll) throw refuse(C.NOT_FOUND, 'not found');
      if (s.flags.failNextVote) {
        s.flags.failNextVote = false;
        throw refuse(C.INTERNAL, 'internal server error');
      }
      if (poll.closed || (poll.expiresAt && poll.expiresAt <= now())) throw invalid([['poll', 'the poll has ended']]);
      const ids: number[] = Array.isArray(a.answerIds) ? a.answerIds.map(Number) : [];
      if (new Set(ids).size !== ids.length) throw invalid([['answerIds', 'duplicate answer']]);
      if (ids.length > 1 && !poll.allowMultiselect) throw invalid([['answerIds', 'one answer only']]);
      if (ids.some((id) => !poll.answers.some((x: Rec) => x.id === id))) throw invalid([['answerIds', 'unknown answer']]);
      const votes = pollVotes.get(msg.id) ?? new Map<string, number[]>();
      votes.set(world.me.id, ids);
      pollVotes.set(msg.id, votes);
      const counts = new Map<number, number>();
      for (const list of votes.values()) for (const id of list) counts.set(id, (counts.get(id) ?? 0) + 1);
      poll.results = poll.answers.map((x: Rec) => ({ answerId: x.id, count: counts.get(x.id) ?? 0, me: ids.includes(x.id) }));
      poll.totalVoters = [...votes.values()].filter((l) => l.length > 0).length;
      s.bus.clientEvent('poll', { channelId: msg.channelId, messageId: msg.id, poll });
      return null;
    },
    end_poll(a) {
      const world = w();
      const msg = s.findMessage(a);
      if (!msg.poll) throw refuse(C.NOT_FOUND, 'not found');
      if (msg.authorId !== world.me.id) throw refuse(C.FORBIDDEN, 'missing permissions');
      msg.poll.closed = true;
      s.bus.gateway('messageUpdate', msg);
      return msg;
    },
    poll_voters: () => [],
    click_component(a) {
      const world = w();
      const msg = s.findMessage(a);
      if (s.flags.failNextClick != null) {
        const code = s.flags.failNextClick;
        s.flags.failNextClick = null;
        throw refuse(code, 'interaction failed');
      }
      const button = (msg.components ?? []).flatMap((r: Rec) => r.components ?? []).find((c: Rec) => c.customId === a.customId);
      if (!button) throw refuse(C.NOT_FOUND, 'not found');
      if (!msg.author?.bot || !String(a.customId).startsWith('music:')) throw refuse(C.BOT_UNAVAILABLE, 'the bot is not connected');
      const action = String(a.customId).slice('music:'.length);
      msg.content = `🎵 ${action === 'pause' ? 'Duraklatıldı' : action === 'stop' ? 'Durduruldu' : 'Çalıyor'}: **Gece Yolu**`;
      msg.editedAt = now();
      s.bus.gateway('messageUpdate', msg);
      void world;
      return { id: s.newId(), kind: 'updated', message: msg };
    },
    reaction_users(a) {
      const world = w();
      const msg = s.findMessage(a);
      const r = (msg.reactions ?? []).find((x: Rec) => (x.emoji.id ?? x.emoji.name) === (s.parseEmoji(a.emoji).id ?? s.parseEmoji(a.emoji).name));
      if (!r) return [];
      const people = [...world.users.values()].filter((u) => !u.deleted && u.id !== world.me.id);
      return [...(r.me ? [world.me] : []), ...people.slice(0, Math.max(0, r.count - (r.me ? 1 : 0)))].slice(0, Number(a.limit ?? 25));
    },
    remove_reaction(a) {
      const world = w();
      const msg = s.findMessage(a);
      const { entry } = channelOf(world, msg.channelId);
      need(world, entry, PERM.MANAGE_MESSAGES);
      s.applyReaction(msg, s.parseEmoji(a.emoji), false, a.userId === world.me.id);
      s.bus.clientEvent('reactions', { channelId: msg.channelId, messageId: msg.id, reactions: msg.reactions });
      return null;
    },
    clear_reactions(a) {
      const world = w();
      const msg = s.findMessage(a);
      const { entry } = channelOf(world, msg.channelId);
      need(world, entry, PERM.MANAGE_MESSAGES);
      const key = a.emoji == null ? null : (s.parseEmoji(a.emoji).id ?? s.parseEmoji(a.emoji).name);
      msg.reactions = key == null ? [] : msg.reactions.filter((r: Rec) => (r.emoji.id ?? r.emoji.name) !== key);
      s.bus.clientEvent('reactions', { channelId: msg.channelId, messageId: msg.id, reactions: msg.reactions });
      return null;
    },
    leave_dm(a) {
      const world = w();
      world.dms = world.dms.filter((d) => d.id !== a.channelId);
      s.bus.gateway('dmDelete', { id: a.channelId });
      return null;
    },
    update_me(a) {
      const world = w();
      const r = (a.request ?? {}) as Rec;
      if (r.displayName !== undefined) world.me.displayName = r.displayName == null ? null : nameCheck('displayName', r.displayName, 32);
      if (r.bio !== undefined) {
        if (r.bio != null && codePoints(String(r.bio)) > 190) throw invalid([['bio', 'too long']]);
        world.me.bio = r.bio;
      }
      s.bus.gateway('userUpdate', world.me);
      return null;
    },
    admin_users() {
      const world = w();
      if (world.me.username.toLowerCase() !== 'yonetici') throw refuse(C.FORBIDDEN, 'missing permissions');
      return [...world.users.values()].filter((u) => !u.deleted).map((u) => ({ user: u, email: `${u.username}@ornek.example`, createdAt: now() - 60 * DAY, lastSeenAt: now() - HOUR, ownedGuilds: 0, memberGuilds: 1, uploads: 0, sessions: [] }));
    },
    admin_guilds(a) {
      const world = w();
      if (world.me.username.toLowerCase() !== 'yonetici') throw refuse(C.FORBIDDEN, 'missing permissions');
      return world.guilds
        .filter((g) => a.includeReview || g.guild.plan !== 'review')
        .map((g) => ({ guild: g.guild, owner: world.users.get(g.guild.ownerId) ?? null, members: g.members.length, storageBytes: 0, createdAt: now() - 90 * DAY }));
    },
    admin_set_plan(a) {
      const world = w();
      if (world.me.username.toLowerCase() !== 'yonetici') throw refuse(C.FORBIDDEN, 'missing permissions');
      guildOf(world, a.guildId).guild.plan = a.plan;
      return null;
    },
  };
}
