// The sample service's guild side: guilds, roles, members and moderation,
// bots, channels, invites, reports, guild tags, and the service administration.
import { ErrorCode as C } from '../errors';
import { compareIds } from '../../rules/ids';
import { Budget, channelOf, guildLimit, guildOf, memberOf, nameCheck, need, topRole } from './guilds';
import { codePoints, invalid, rateLimited, refuse } from './refusals';
import type { SampleService } from './service';
import { countLimit } from './plans';
import { checkGuildTag } from './tags';
import { ALL_PERMISSIONS, DIRECT_ROOM_MAX, MEMBER_PERMS, OPERATOR_NAME, PERM, WRONG_PASSWORD, type Rec } from './world';

const HOUR = 3_600_000;
const DAY = 86_400_000;
const REASONS = ['spam', 'harassment', 'hate', 'sexual', 'childSafety', 'violence', 'selfHarm', 'illegal', 'impersonation', 'other'];
const REPORT_STATUSES = ['open', 'resolved', 'dismissed'];

// Staged situations of the roles (the debugging handle sets them): the next
// creation's answer or its events, or the next role change (its answer and its
// event), held back until released; the next role change refused; and the
// user's own role changes as they reached the service.
type RoleStage = { hold: 'answer' | 'events' | 'change' | null; held: Array<() => void>; refuseNext: boolean; saves: Rec[] };
const roleStages = new WeakMap<SampleService, RoleStage>();
function roleStage(s: SampleService): RoleStage {
  let stage = roleStages.get(s);
  if (!stage) roleStages.set(s, (stage = { hold: null, held: [], refuseNext: false, saves: [] }));
  return stage;
}

// Staged situations of the user's renames of a guild or a webhook, and of the
// changes of their own profile's texts: the next one refused or held back until
// released, and the texts they sent, in order.
type RenameKind = 'guild' | 'webhook' | 'profile';
type RenameStage = { refuseNext: Set<RenameKind>; holdNext: Set<RenameKind>; held: Array<() => void>; sent: Array<{ kind: RenameKind; name: string }> };
const renameStages = new WeakMap<SampleService, RenameStage>();
function renameStage(s: SampleService): RenameStage {
  let stage = renameStages.get(s);
  if (!stage) renameStages.set(s, (stage = { refuseNext: new Set(), holdNext: new Set(), held: [], sent: [] }));
  return stage;
}

// A rename of the user's as it reaches the service: noted, then refused, held
// back until released, or done (`done` makes the change and answers it).
export function staged<T>(s: SampleService, kind: RenameKind, name: unknown, done: () => T): T | Promise<T> {
  const stage = renameStage(s);
  stage.sent.push({ kind, name: String(name) });
  if (stage.refuseNext.delete(kind)) throw refuse(C.FORBIDDEN, 'missing permissions');
  if (stage.holdNext.delete(kind)) return new Promise<T>((resolve, reject) => stage.held.push(() => {
    try {
      resolve(done());
    } catch (e) {
      reject(e);
    }
  }));
  return done();
}

// The next list of a guild's invites, held back once built until released:
// the list as the service had it when asked.
const heldLists = new WeakMap<SampleService, { holdNext: boolean; held: Array<() => void> }>();
function listStage(s: SampleService) {
  let stage = heldLists.get(s);
  if (!stage) heldLists.set(s, (stage = { holdNext: false, held: [] }));
  return stage;
}
export function inviteStaging(s: SampleService) {
  const stage = listStage(s);
  return {
    holdNextList: () => {
      stage.holdNext = true;
    },
    release: () => {
      for (const f of stage.held.splice(0)) f();
    },
  };
}

// What the debugging handle does to the renames of guilds and webhooks: someone
// else renames a guild, and the stages above.
export function renameStaging(s: SampleService) {
  const stage = renameStage(s);
  return {
    refuseNext: (kind: RenameKind) => void stage.refuseNext.add(kind),
    holdNext: (kind: RenameKind) => void stage.holdNext.add(kind),
    release: () => {
      for (const f of stage.held.splice(0)) f();
    },
    sent: (kind: RenameKind) => stage.sent.filter((x) => x.kind === kind).map((x) => x.name),
    renameGuildByOther: (guildName: string, name: string) => {
      const entry = s.world?.guilds.find((g) => g.guild.name === guildName);
      if (!entry) return null;
      entry.guild.name = name;
      s.bus.gateway('guildUpdate', entry.guild);
      return entry.guild.id as string;
    },
  };
}

// What the debugging handle does to the roles: someone else renames or
// deletes one, and the stages above.
export function roleStaging(s: SampleService) {
  const stage = roleStage(s);
  const find = (guildName: string, roleName: string) => {
    const entry = s.world?.guilds.find((g) => g.guild.name === guildName);
    return { entry, role: entry?.roles.find((r: Rec) => r.name === roleName) };
  };
  return {
    holdNextCreation: (part: 'answer' | 'events') => {
      stage.hold = part;
    },
    holdNextChange: () => {
      stage.hold = 'change';
    },
    release: () => {
      const held = stage.held.splice(0);
      for (const f of held) f();
    },
    refuseNextChange: () => {
      stage.refuseNext = true;
    },
    // the names the user's role changes asked for, in order
    savedNames: () => stage.saves.filter((x) => x.request.name !== undefined).map((x) => ({ roleId: x.roleId, name: x.request.name })),
    renameByOther: (guildName: string, roleName: string, name: string) => {
      const { entry, role } = find(guildName, roleName);
      if (!entry || !role) return null;
      role.name = name;
      s.bus.gateway('guildRoleUpdate', { ...role, guildId: entry.guild.id });
      return role.id as string;
    },
    deleteByOther: (guildName: string, roleName: string) => {
      const { entry, role } = find(guildName, roleName);
      if (!entry || !role || role.id === entry.guild.id) return null;
      entry.roles = entry.roles.filter((r: Rec) => r !== role);
      for (const m of entry.members) m.member.roleIds = m.member.roleIds.filter((id: string) => id !== role.id);
      s.bus.gateway('guildRoleDelete', { guildId: entry.guild.id, roleId: role.id });
      return role.id as string;
    },
  };
}

export function communityHandlers(s: SampleService): Record<string, (a: Rec) => unknown> {
  const now = () => s.env.now();
  const stage = roleStage(s);
  const w = () => s.requireWorld();
  const reportsMade = new Budget(20, HOUR);
  const nudges = new Map<string, number>();
  const userT = (u: Rec) => ({ kind: 'user', id: u.id, name: u.username });
  const roleT = (r: Rec) => ({ kind: 'role', id: r.id, name: r.name });
  const chanT = (c: Rec) => ({ kind: 'channel', id: c.id, name: c.name });
  const guildT = (e: Rec) => ({ kind: 'guild', id: e.guild.id, name: e.guild.name });
  // A channel edit's changes as the service lists them: the name and topic, and each
  // overwrite's allowed and denied bits by the role or member they are for.
  const channelChanges = (entry: Rec, before: Rec, channel: Rec): Rec[] => {
    const changes: Rec[] = [];
    for (const k of ['name', 'topic']) if ((before[k] ?? null) !== (channel[k] ?? null)) changes.push({ key: k, target: null, old: before[k] ?? null, new: channel[k] ?? null });
    const key = (o: Rec) => `${o.target.type}:${o.target.id}`;
    const after = (channel.permissionOverwrites ?? []) as Rec[];
    const targets = new Map<string, Rec>([...before.overwrites, ...after].map((o: Rec) => [key(o), o.target]));
    for (const [k, t] of targets) {
      const was = before.overwrites.find((o: Rec) => key(o) === k);
      const now = after.find((o) => key(o) === k);
      const role = t.type === 'role' ? entry.roles.find((r: Rec) => r.id === t.id) : null;
      const user = t.type === 'role' ? null : entry.members.find((m: Rec) => m.user.id === t.id)?.user;
      const who = role ? roleT(role) : user ? userT(user) : { kind: t.type === 'role' ? 'role' : 'user', id: t.id, name: null };
      for (const side of ['allow', 'deny']) {
        if (BigInt(was?.[side] ?? 0) === BigInt(now?.[side] ?? 0)) continue;
        const change: Rec = { key: side, target: who };
        if (was) change.old = String(was[side]);
        if (now) change.new = String(now[side]);
        changes.push(change);
      }
    }
    return changes;
  };
  // What a moderator sees of the reported thing, kept as it was when reported.
  const reportSnapshot = (target: Rec): Rec => {
    const world = w();
    if (target.kind === 'message') {
      const { entry, channel } = channelOf(world, target.channelId);
      const m = s.findMessage({ channelId: target.channelId, messageId: target.messageId });
      return {
        kind: 'message', content: m.content, guildId: entry.guild.id, channelId: channel.id, createdAt: now(), messageId: m.id, authorId: m.authorId,
        authorUsername: m.author?.username ?? null, authorDisplayName: m.author?.displayName ?? null,
        attachments: m.attachments.map((x: Rec) => ({ id: x.id, filename: x.filename, contentType: x.contentType, size: x.sizeBytes })),
        editedAt: m.editedAt, channelName: channel.name, guildName: entry.guild.name,
      };
    }
    if (target.kind === 'user') {
      const u = world.users.get(String(target.userId));
      return { kind: 'user', userId: target.userId, username: u?.username ?? null, displayName: u?.displayName ?? null };
    }
    const g = world.guilds.find((x) => x.guild.id === target.guildId);
    return { kind: 'guild', guildId: target.guildId, name: g?.guild.name ?? null };
  };
  const reportKey = (t: Rec) => `${t.kind}:${t.messageId ?? t.userId ?? t.guildId}`;
  const reportGuild = (target: Rec): string | null => {
    if (target.kind === 'message') {
      const g = w().guilds.find((x) => x.channels.some((c: Rec) => c.id === target.channelId));
      return g?.guild.id ?? null;
    }
    return target.kind === 'guild' ? String(target.guildId) : null;
  };
  const operator = () => {
    const world = w();
    if (world.me.username.toLowerCase() !== OPERATOR_NAME) throw refuse(C.FORBIDDEN, 'missing permissions');
    return world;
  };

  return {
    // guilds
    create_guild(a) {
      const world = w();
      const name = nameCheck('name', a.name, 100);
      const owned = world.guilds.filter((g) => g.guild.ownerId === world.me.id).length;
      const max = countLimit(world.entitlements?.limits?.max_owned_guilds, 10);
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
      const changes: Rec[] = [];
      const set = (k: string, v: unknown) => {
        if (entry.guild[k] !== v) changes.push({ key: k, target: null, old: entry.guild[k], new: v });
        entry.guild[k] = v;
      };
      const change = () => {
        if (r.name != null) set('name', nameCheck('name', r.name, 100));
        for (const k of ['description', 'memberTags', 'locale']) if (r[k] !== undefined) set(k, r[k]);
        if (r.memberTags === false) for (const m of entry.members) m.member.tag = null;
        s.audit(entry, 'guild.update', { targets: [guildT(entry)], changes });
        s.bus.gateway('guildUpdate', entry.guild);
        return entry.guild;
      };
      return r.name != null ? staged(s, 'guild', r.name, change) : change();
    },
    refresh_guild: (a) => guildOf(w(), a.guildId),
    transfer_guild(a) {
      const world = w();
      const entry = guildOf(world, a.guildId);
      if (entry.guild.ownerId !== world.me.id) throw refuse(C.FORBIDDEN, 'missing permissions');
      if (!a.password || a.password === WRONG_PASSWORD) throw invalid([['password', 'wrong password']]);
      const target = entry.members.find((m: Rec) => m.user.id === a.userId);
      if (!target || target.user.bot || target.user.deleted || target.user.id === world.me.id) throw invalid([['userId', 'cannot own this guild']]);
      entry.guild.ownerId = target.user.id;
      entry.permissions = BigInt(entry.roles.find((r: Rec) => r.id === entry.guild.id)?.permissions ?? '0').toString();
      s.audit(entry, 'guild.transfer', { targets: [guildT(entry)], changes: [{ key: 'ownerId', target: null, old: world.me.id, new: target.user.id }] });
      s.bus.gateway('guildUpdate', entry.guild);
      return null;
    },
    delete_guild(a) {
      const world = w();
      const entry = guildOf(world, a.guildId);
      if (entry.guild.ownerId !== world.me.id) throw refuse(C.FORBIDDEN, 'missing permissions');
      if (!a.password || a.password === WRONG_PASSWORD) throw invalid([['password', 'wrong password']]);
      world.guilds = world.guilds.filter((g) => g !== entry);
      s.bus.gateway('guildDelete', { guildId: entry.guild.id });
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
      const shifted = entry.roles.filter((x: Rec) => x.position >= 1 && x.id !== entry.guild.id);
      for (const x of shifted) x.position += 1;
      entry.roles.push(role);
      s.audit(entry, 'role.create', { targets: [roleT(role)] });
      // the service sends the role itself, as it sends every role event
      const tell = () => {
        for (const x of shifted) s.bus.gateway('guildRoleUpdate', { ...x, guildId: entry.guild.id });
        s.bus.gateway('guildRoleCreate', role);
      };
      const hold = stage.hold === 'change' ? null : stage.hold;
      if (hold) stage.hold = null;
      if (hold === 'events') stage.held.push(tell);
      else tell();
      if (hold === 'answer') return new Promise((resolve) => stage.held.push(() => resolve(role)));
      return role;
    },
    update_role(a) {
      const world = w();
      const entry = guildOf(world, a.guildId);
      need(world, entry, PERM.MANAGE_ROLES);
      const role = entry.roles.find((r: Rec) => r.id === a.roleId);
      if (!role) throw refuse(C.NOT_FOUND, 'not found');
      const r = (a.request ?? {}) as Rec;
      stage.saves.push({ roleId: role.id, request: structuredClone(r) });
      if (stage.refuseNext) {
        stage.refuseNext = false;
        throw refuse(C.FORBIDDEN, 'missing permissions');
      }
      const change = () => {
        const before: Rec = { ...role };
        if (r.name !== undefined) role.name = nameCheck('name', r.name, 100);
        for (const k of ['color', 'permissions', 'hoist', 'mentionable', 'position']) if (r[k] !== undefined) role[k] = r[k];
        const changes = ['name', 'color', 'permissions', 'hoist', 'mentionable']
          .filter((k) => r[k] !== undefined && before[k] !== role[k])
          .map((k) => ({ key: k, target: null, old: before[k], new: role[k] }));
        s.audit(entry, 'role.update', { targets: [roleT(role)], changes });
        s.bus.gateway('guildRoleUpdate', { ...role, guildId: entry.guild.id });
        return role;
      };
      if (stage.hold === 'change') {
        stage.hold = null;
        return new Promise((resolve) => stage.held.push(() => resolve(change())));
      }
      return change();
    },
    reorder_roles(a) {
      const world = w();
      const entry = guildOf(world, a.guildId);
      need(world, entry, PERM.MANAGE_ROLES);
      for (const p of (a.positions ?? []) as Rec[]) {
        const role = entry.roles.find((r: Rec) => r.id === p.id);
        if (role && role.id !== entry.guild.id) {
          role.position = Number(p.position);
          s.bus.gateway('guildRoleUpdate', { ...role, guildId: entry.guild.id });
        }
      }
      s.audit(entry, 'role.reorder', { targets: ((a.positions ?? []) as Rec[]).map((p) => entry.roles.find((r: Rec) => r.id === p.id)).filter(Boolean).map(roleT) });
      return null;
    },
    delete_role(a) {
      const world = w();
      const entry = guildOf(world, a.guildId);
      need(world, entry, PERM.MANAGE_ROLES);
      if (a.roleId === entry.guild.id) throw invalid([['roleId', 'cannot delete @everyone']]);
      const gone = entry.roles.find((r: Rec) => r.id === a.roleId);
      if (!gone) throw refuse(C.NOT_FOUND, 'not found');
      entry.roles = entry.roles.filter((r: Rec) => r.id !== a.roleId);
      for (const m of entry.members) m.member.roleIds = m.member.roleIds.filter((id: string) => id !== a.roleId);
      s.audit(entry, 'role.delete', { targets: [{ kind: 'role', id: String(a.roleId), name: gone?.name ?? null }] });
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
      const role = entry.roles.find((r: Rec) => r.id === a.roleId);
      s.audit(entry, 'member.roles_update', {
        targets: [userT(m.user)],
        changes: [{ key: 'roles', target: null, old: a.assigned ? [] : [role?.name ?? String(a.roleId)], new: a.assigned ? [role?.name ?? String(a.roleId)] : [] }],
        options: a.assigned ? { addedRoleIds: [String(a.roleId)] } : { removedRoleIds: [String(a.roleId)] },
      });
      s.bus.gateway('guildMemberUpdate', m.member);
      return m.member;
    },
    // members and moderation
    kick_member(a) {
      const world = w();
      const entry = guildOf(world, a.guildId);
      need(world, entry, PERM.KICK_MEMBERS);
      const m = memberOf(entry, a.userId);
      if (m.user.id === entry.guild.ownerId) throw refuse(C.FORBIDDEN, 'missing permissions');
      entry.members = entry.members.filter((x: Rec) => x !== m);
      s.audit(entry, 'member.kick', { targets: [userT(m.user)] });
      s.bus.gateway('guildMemberRemove', { guildId: entry.guild.id, userId: m.user.id });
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
      const list = world.bans.get(entry.guild.id) ?? [];
      list.push({ user: m.user, createdAt: now(), reason: a.reason ?? null, bannedBy: world.me.id });
      world.bans.set(entry.guild.id, list);
      s.audit(entry, 'member.ban', { targets: [userT(m.user)], reason: a.reason ?? null });
      s.bus.gateway('guildMemberRemove', { guildId: entry.guild.id, userId: m.user.id });
      return null;
    },
    unban_member(a) {
      const world = w();
      const entry = guildOf(world, a.guildId);
      need(world, entry, PERM.BAN_MEMBERS);
      const ban = (world.bans.get(entry.guild.id) ?? []).find((b) => b.user.id === a.userId);
      if (!ban) throw refuse(C.NOT_FOUND, 'not found');
      world.bans.set(entry.guild.id, (world.bans.get(entry.guild.id) ?? []).filter((b) => b !== ban));
      s.audit(entry, 'member.unban', { targets: [userT(ban.user)] });
      return null;
    },
    list_bans(a) {
      const world = w();
      const entry = guildOf(world, a.guildId);
      need(world, entry, PERM.BAN_MEMBERS);
      return world.bans.get(entry.guild.id) ?? [];
    },
    nudge_member(a) {
      const world = w();
      const entry = guildOf(world, a.guildId);
      memberOf(entry, a.userId);
      const key = `${entry.guild.id}:${a.userId}`;
      const last = nudges.get(key) ?? -Infinity;
      if (now() - last < 5000) {
        const wait = last + 5000 - now();
        throw rateLimited(wait);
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
      s.bus.gateway('guildMemberUpdate', m.member);
      return m.member;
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
      s.audit(entry, 'member.profile_clear', { targets: [userT(m.user)] });
      s.bus.gateway('guildMemberUpdate', m.member);
      return m.member;
    },
    list_bots(a) {
      const world = w();
      const entry = guildOf(world, a.guildId);
      need(world, entry, PERM.MANAGE_WEBHOOKS_AND_BOTS);
      const max = guildLimit(world, entry, 'max_bots') as number;
      return { bots: world.bots.get(entry.guild.id) ?? [], maxBots: Number.isFinite(max) ? max : null };
    },
    create_bot(a) {
      const world = w();
      const entry = guildOf(world, a.guildId);
      need(world, entry, PERM.MANAGE_WEBHOOKS_AND_BOTS);
      const list = world.bots.get(entry.guild.id) ?? [];
      if (list.length >= (guildLimit(world, entry, 'max_bots') as number)) throw refuse(C.PLAN_LIMIT_REACHED, 'plan limit reached: max_bots', { key: 'max_bots' });
      const name = nameCheck('name', a.name, 32);
      const id = s.newId();
      const account = { id, username: `bot-${id.slice(-6)}`, displayName: name, avatar: null, banner: null, bio: null, bot: true, deleted: false, hdMedia: false, tier: 'free', badges: [], tag: null };
      world.users.set(id, account);
      const bot = { user: account, guildId: entry.guild.id, creatorId: world.me.id, createdAt: now() };
      list.push(bot);
      world.bots.set(entry.guild.id, list);
      s.audit(entry, 'bot.create', { targets: [{ kind: 'bot', id, name }] });
      return { bot, token: `bot.${id}.${s.between(100000, 999999)}` };
    },
    reset_bot_token(a) {
      const world = w();
      const entry = guildOf(world, a.guildId);
      need(world, entry, PERM.MANAGE_WEBHOOKS_AND_BOTS);
      const bot = (world.bots.get(entry.guild.id) ?? []).find((b) => b.user.id === a.botId);
      if (!bot) throw refuse(C.NOT_FOUND, 'not found');
      return { bot, token: `bot.${bot.user.id}.${s.between(100000, 999999)}` };
    },
    delete_bot(a) {
      const world = w();
      const entry = guildOf(world, a.guildId);
      need(world, entry, PERM.MANAGE_WEBHOOKS_AND_BOTS);
      const bot = (world.bots.get(entry.guild.id) ?? []).find((b) => b.user.id === a.botId);
      if (!bot) throw refuse(C.NOT_FOUND, 'not found');
      world.bots.set(entry.guild.id, (world.bots.get(entry.guild.id) ?? []).filter((b) => b !== bot));
      s.audit(entry, 'bot.delete', { targets: [{ kind: 'bot', id: bot.user.id, name: bot.user.displayName ?? bot.user.username }] });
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
      s.audit(entry, 'channel.create', { targets: [chanT(channel)], options: { kind } });
      s.bus.gateway('channelCreate', channel);
      return channel;
    },
    update_channel(a) {
      const world = w();
      const { entry, channel } = channelOf(world, a.channelId);
      need(world, entry, PERM.MANAGE_CHANNELS);
      const r = (a.request ?? {}) as Rec;
      const before = { name: channel.name, topic: channel.topic, overwrites: (channel.permissionOverwrites ?? []) as Rec[] };
      if (r.name !== undefined) channel.name = nameCheck('name', r.name, 100);
      if (r.voice?.path === 'direct' && channel.voice?.path !== 'direct') {
        const inRoom = entry.voiceStates.filter((v: Rec) => v.channelId === channel.id).length;
        if (inRoom > DIRECT_ROOM_MAX) throw invalid([['voice.path', 'too many people for the direct path']]);
      }
      const oldPath = channel.voice?.path ?? null;
      const newPath = r.voice?.path ?? oldPath;
      const pathChange = channel.kind === 'voice' && newPath !== oldPath ? { key: 'path', target: null, old: oldPath, new: newPath } : null;
      for (const k of ['topic', 'voice', 'permissionOverwrites', 'position']) if (r[k] !== undefined) channel[k] = r[k];
      if (r.nameAlign !== undefined && channel.kind !== 'category') channel.nameAlign = r.nameAlign;
      if (pathChange) s.audit(entry, 'voice.path_change', { targets: [chanT(channel)], changes: [pathChange] });
      else s.audit(entry, 'channel.update', { targets: [chanT(channel)], changes: channelChanges(entry, before, channel) });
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
      s.audit(entry, 'channel.reorder', { targets: ((a.positions ?? []) as Rec[]).map((p) => entry.channels.find((c: Rec) => c.id === p.id)).filter(Boolean).map(chanT) });
      return null;
    },
    delete_channel(a) {
      const world = w();
      const { entry, channel } = channelOf(world, a.channelId);
      need(world, entry, PERM.MANAGE_CHANNELS);
      entry.channels = entry.channels.filter((c: Rec) => c !== channel);
      for (const c of entry.channels) if (c.parentId === channel.id) c.parentId = null;
      s.audit(entry, 'channel.delete', { targets: [chanT(channel)], options: { kind: channel.kind } });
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
      world.invites.set(code, invite);
      s.audit(entry, 'invite.create', { targets: [{ kind: 'invite', id: null, name: code }], options: { maxUses: invite.maxUses, expiresAt: invite.expiresAt, inviterId: world.me.id } });
      return invite;
    },
    list_invites(a) {
      const world = w();
      s.flags.invitesListed++;
      guildOf(world, a.guildId);
      const list = [...world.invites.values()].filter((i) => i.guildId === a.guildId);
      const stage = listStage(s);
      if (!stage.holdNext) return list;
      stage.holdNext = false;
      return new Promise((resolve) => stage.held.push(() => resolve(list)));
    },
    delete_invite(a) {
      const world = w();
      const inv = world.invites.get(String(a.code));
      if (!inv) throw refuse(C.NOT_FOUND, 'not found');
      const entry = guildOf(world, inv.guildId);
      if (inv.inviterId !== world.me.id) need(world, entry, PERM.MANAGE_GUILD);
      world.invites.delete(inv.code);
      s.audit(entry, 'invite.delete', { targets: [{ kind: 'invite', id: null, name: inv.code }], options: { inviterId: inv.inviterId } });
      return null;
    },
    preview_invite(a) {
      const inv = w().invites.get(String(a.code));
      const entry = inv ? w().guilds.find((g) => g.guild.id === inv.guildId) : null;
      if (!inv || !entry || (inv.expiresAt && inv.expiresAt < now())) throw refuse(C.NOT_FOUND, 'not found');
      // as the shell writes it: flat, the description only when there is one
      const description = (entry.guild as { description?: string | null }).description;
      return {
        code: inv.code,
        guildId: entry.guild.id,
        guildName: entry.guild.name,
        memberCount: entry.members.length,
        expiresAt: inv.expiresAt ?? null,
        access: entry.guild.access ?? 'inviteOnly',
        ...(description ? { description } : {}),
      };
    },
    join_invite(a) {
      const inv = w().invites.get(String(a.code));
      const entry = inv ? w().guilds.find((g) => g.guild.id === inv.guildId) : null;
      if (!inv || !entry || (inv.expiresAt && inv.expiresAt < now())) throw refuse(C.NOT_FOUND, 'not found');
      if (entry.guild.access === 'closed') throw refuse(C.GUILD_CLOSED, 'the guild takes no new members');
      inv.uses += 1;
      return entry;
    },
    // reports
    report(a) {
      const world = w();
      const target = (a.target ?? {}) as Rec;
      if (!REASONS.includes(a.reason)) throw invalid([['reason', 'unknown']]);
      if (a.details != null && codePoints(String(a.details)) > 1000) throw invalid([['details', 'too long']]);
      if (target.kind === 'user') {
        if (target.userId === world.me.id) throw invalid([['target', 'cannot report yourself']]);
        if (!world.users.has(String(target.userId))) throw refuse(C.NOT_FOUND, 'not found');
      } else if (target.kind === 'message') {
        const m = [...world.messages.values()].flat().find((x) => x.id === target.messageId && x.channelId === target.channelId);
        if (!m) throw refuse(C.NOT_FOUND, 'not found');
        if (m.authorId === world.me.id) throw invalid([['target', 'cannot report your own message']]);
      } else if (target.kind === 'guild') {
        if (!world.guilds.some((g) => g.guild.id === target.guildId) && !world.directory.some((c) => c.id === target.guildId)) throw refuse(C.NOT_FOUND, 'not found');
      } else throw invalid([['target', 'unknown target']]);
      const key = reportKey(target);
      const open = world.reports.find((r) => reportKey(r.target) === key && r.reporterId === world.me.id && r.status === 'open');
      if (open) return open.id;
      reportsMade.take(world.me.id, now());
      const rec = { id: s.newId(), target, reason: a.reason, details: a.details ?? null, snapshot: reportSnapshot(target), status: 'open', createdAt: now(), resolvedAt: null, guildId: reportGuild(target), reporterId: world.me.id };
      world.reports.push(rec);
      if (rec.guildId) {
        const entry = world.guilds.find((g) => g.guild.id === rec.guildId);
        if (entry) entry.openReports += 1;
      }
      return rec.id;
    },
    guild_reports(a) {
      const world = w();
      const entry = guildOf(world, a.guildId);
      need(world, entry, PERM.KICK_MEMBERS);
      if (a.status != null && !REPORT_STATUSES.includes(a.status)) throw invalid([['status', 'unknown status']]);
      const limit = Math.max(1, Math.min(50, Number(a.limit ?? 50) || 50));
      return world.reports
        .filter((r) => r.guildId === entry.guild.id && (a.status == null || r.status === a.status) && (a.before == null || compareIds(r.id, String(a.before)) < 0))
        .sort((x, y) => compareIds(y.id, x.id))
        .slice(0, limit)
        .map(({ guildId: _g, reporterId: _r, ...r }) => r);
    },
    set_report_status(a) {
      const world = w();
      const entry = guildOf(world, a.guildId);
      need(world, entry, PERM.KICK_MEMBERS);
      if (!REPORT_STATUSES.includes(a.status)) throw invalid([['status', 'unknown status']]);
      const r = world.reports.find((x) => x.id === a.reportId && x.guildId === entry.guild.id);
      if (!r) throw refuse(C.NOT_FOUND, 'not found');
      if (r.status === 'open' && a.status !== 'open') entry.openReports = Math.max(0, entry.openReports - 1);
      if (r.status !== 'open' && a.status === 'open') entry.openReports += 1;
      r.status = a.status;
      r.resolvedAt = a.status === 'open' ? null : now();
      return null;
    },
    // guild tags
    set_guild_tag(a) {
      const world = w();
      const entry = guildOf(world, a.guildId);
      need(world, entry, PERM.MANAGE_GUILD);
      const tag = checkGuildTag(a.tag, !!guildLimit(world, entry, 'tag_styling'));
      entry.guild.tag = tag;
      for (const u of world.users.values()) if (u.tag?.guildId === entry.guild.id) Object.assign(u.tag, structuredClone(tag));
      s.bus.gateway('guildTagUpdate', { guildId: entry.guild.id, tag: entry.guild.tag });
      return entry.guild;
    },
    clear_guild_tag(a) {
      const world = w();
      const entry = guildOf(world, a.guildId);
      need(world, entry, PERM.MANAGE_GUILD);
      entry.guild.tag = null;
      for (const u of world.users.values()) if (u.tag?.guildId === entry.guild.id) u.tag = null;
      s.bus.gateway('guildTagUpdate', { guildId: entry.guild.id, tag: null });
      return entry.guild;
    },
    wear_tag(a) {
      const world = w();
      const entry = a.guildId == null ? null : guildOf(world, a.guildId);
      if (entry && !entry.guild.tag) throw refuse(C.NOT_FOUND, 'not found');
      world.me.tag = entry?.guild.tag ? { ...structuredClone(entry.guild.tag), guildId: entry.guild.id, guildName: entry.guild.name, guildIcon: entry.guild.icon } : null;
      s.bus.gateway('userUpdate', world.me);
      return world.me;
    },
    set_member_tag(a) {
      const world = w();
      const entry = guildOf(world, a.guildId);
      need(world, entry, PERM.CHANGE_TAG);
      if (world.entitlements?.limits?.member_tag === false) throw refuse(C.PLAN_LIMIT_REACHED, 'plan limit reached: member_tag', { key: 'member_tag' });
      if (!entry.guild.memberTags) throw refuse(C.FORBIDDEN, 'member tags are switched off');
      const m = memberOf(entry, world.me.id);
      m.member.tag = a.tag == null ? null : checkGuildTag(a.tag, !!guildLimit(world, entry, 'tag_styling'));
      s.bus.gateway('guildMemberUpdate', m.member);
      return m.member;
    },
    leave_dm(a) {
      const world = w();
      if (!world.dms.some((d) => d.id === a.channelId)) throw refuse(C.NOT_FOUND, 'not found');
      world.dms = world.dms.filter((d) => d.id !== a.channelId);
      s.bus.gateway('dmDelete', { id: a.channelId });
      return null;
    },
    update_me(a) {
      const world = w();
      const r = (a.request ?? {}) as Rec;
      return staged(s, 'profile', r.displayName ?? r.bio, () => {
        if (r.displayName !== undefined) world.me.displayName = r.displayName == null ? null : nameCheck('displayName', r.displayName, 32);
        if (r.bio !== undefined) {
          if (r.bio != null && codePoints(String(r.bio)) > 190) throw invalid([['bio', 'too long']]);
          world.me.bio = r.bio;
        }
        s.bus.gateway('userUpdate', world.me);
        return world.me;
      });
    },
    admin_users() {
      const world = operator();
      const presence = new Map(world.guilds.flatMap((g) => g.presences).filter(Boolean).map((p: Rec) => [p.userId, p]));
      return [...world.users.values()]
        .filter((u) => !u.deleted)
        .map((u, i) => {
          const status = presence.get(u.id)?.status ?? 'offline';
          const seen = now() - (status === 'offline' ? (i + 1) * DAY : (i + 1) * 60_000);
          const agent = u.bot ? 'ritim-bot/2.1' : i % 3 === 0 ? 'oru/0.9.15 (Windows NT 10.0; Win64)' : i % 3 === 1 ? 'Mozilla/5.0 (Linux; Android 14)' : 'oru/0.9.14 (X11; Linux x86_64)';
          const session = { ip: `10.0.${i}.${10 + i}`, port: 40000 + i, userAgent: agent, createdAt: now() - (10 + i) * DAY, lastUsedAt: seen };
          const owned = world.guilds.filter((g) => g.guild.ownerId === u.id).length;
          return {
            user: u,
            email: u.bot ? null : `${u.username}@ornek.example`,
            status,
            createdAt: now() - (300 + i) * DAY,
            lastSeenAt: seen,
            lastAction: i % 4 === 0 ? null : { action: 'message.create', at: seen, ip: session.ip, port: session.port },
            sessions: u.bot ? [] : [session],
            guildsOwned: owned,
            guildsJoined: world.guilds.filter((g) => g.members.some((m: Rec) => m.user.id === u.id)).length - owned,
            uploadBytes: (i % 5) * 1_048_576,
          };
        });
    },
    admin_guilds(a) {
      const world = operator();
      return world.guilds
        .map((g) => ({ guild: g.guild, ownerUsername: world.users.get(g.guild.ownerId)?.username ?? null, review: false, members: g.members.length, messages: g.channels.reduce((n: number, c: Rec) => n + (world.messages.get(c.id)?.length ?? 0), 0), fileBytes: 0, createdAt: now() - 250 * DAY }))
        .filter((x) => a.includeReview || !x.review);
    },
    admin_set_plan(a) {
      const world = operator();
      const g = guildOf(world, a.guildId);
      g.guild.plan = a.plan;
      const messages = g.channels.reduce((n: number, c: Rec) => n + (world.messages.get(c.id)?.length ?? 0), 0);
      return { guild: g.guild, ownerUsername: world.users.get(g.guild.ownerId)?.username ?? null, members: g.members.length, messages, fileBytes: 0, createdAt: now() - 250 * DAY };
    },
  };
}
