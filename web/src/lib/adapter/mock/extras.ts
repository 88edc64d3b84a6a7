// The sample service's guild extras: webhooks and their messages, custom
// emojis, linked external ids, the audit log, the directory, joining and
// join requests, and the guild's access mode.
import { ErrorCode as C } from '../errors';
import { compareIds } from '../../rules/ids';
import { CATEGORIES } from './directory';
import { Budget, channelOf, guildLimit, guildOf, has, memberOf, nameCheck, need } from './guilds';
import { registerEmoji, localUrl } from './pictures';
import { staged } from './community';
import { codePoints, invalid, rateLimited, refuse } from './refusals';
import type { SampleService } from './service';
import { PERM, type Rec, type World } from './world';

const HOUR = 3_600_000;
const DAY = 86_400_000;
const ACCESS = ['inviteOnly', 'closed', 'public', 'request'];
const AUDIT_GROUPS = ['members', 'voice', 'channels', 'roles', 'messages', 'community'];
const EMOJI_TYPES = ['image/png', 'image/jpeg', 'image/gif', 'image/webp'];

export function extrasHandlers(s: SampleService): Record<string, (a: Rec) => unknown> {
  const now = () => s.env.now();
  const w = () => s.requireWorld();
  const webhookPosts = new Budget(30, 60_000);
  const linkedWrites = new Budget(30, 60_000);
  const auditReads = new Budget(30, 60_000);
  const listings = new Budget(60, 60_000);
  const joinRequestsMade = new Budget(10, HOUR);

  const allWebhooks = (world: World) => [...world.webhooks.values()].flat();
  const webhook = (id: unknown) => {
    const hook = allWebhooks(w()).find((h) => h.id === id);
    if (!hook) throw refuse(C.NOT_FOUND, 'not found');
    return hook;
  };
  s.findWebhook = webhook;
  const token = () => `wh${s.between(10 ** 8, 10 ** 9 - 1)}${s.between(10 ** 8, 10 ** 9 - 1)}`;

  // Every card of the directory: the sample's own listed guilds and the others.
  const directory = (world: World): Rec[] => {
    const own = world.guilds
      .filter((g) => g.guild.access === 'public' || g.guild.access === 'request')
      .map((g) => ({
        id: g.guild.id,
        name: g.guild.name,
        icon: g.guild.icon,
        banner: g.guild.banner,
        description: g.guild.description,
        category: g.guild.category,
        locale: g.guild.locale,
        access: g.guild.access,
        memberCount: g.members.length,
        onlineCount: g.presences.filter((p: Rec) => p && p.status !== 'offline').length,
        createdAt: now() - 250 * DAY,
        member: true,
        requested: false,
      }));
    const others = world.directory.map((c) => {
      const state = world.joinState.get(c.id);
      const card: Rec = { ...c, member: world.guilds.some((g) => g.guild.id === c.id), requested: !!state?.requested };
      if (state?.rejectedUntil && state.rejectedUntil > now()) card.rejectedUntil = state.rejectedUntil;
      else delete card.rejectedUntil;
      return card;
    });
    return [...own, ...others];
  };
  const card = (world: World, guildId: unknown) => {
    const c = directory(world).find((x) => x.id === guildId);
    if (!c) throw refuse(C.NOT_FOUND, 'not found');
    return c;
  };

  // A guild entered from the directory, as a member sees it.
  const joinedSnapshot = (world: World, c: Rec): Rec => {
    const gid = c.id;
    const people = [...world.users.values()].filter((u) => !u.deleted && !u.bot && u.id !== world.me.id).slice(0, 5);
    const general = { id: s.newId(), guildId: gid, kind: 'text', name: 'genel', position: 0, parentId: null, topic: c.description, voice: null, permissionOverwrites: [], nameAlign: null };
    const lobby = { id: s.newId(), guildId: gid, kind: 'voice', name: 'Lobi', position: 1, parentId: null, topic: null, voice: { maxUsers: null, audioProfile: 'voice', bitrateKbps: 64, path: 'server' }, permissionOverwrites: [], nameAlign: null };
    const everyone = { id: gid, guildId: gid, name: '@everyone', color: 0, position: 0, permissions: '4095', hoist: false, mentionable: false };
    const members = [world.me, ...people].map((u) => ({ user: u, member: { userId: u.id, guildId: gid, nick: null, roleIds: [], joinedAt: u.id === world.me.id ? now() : now() - 30 * DAY, avatar: null, banner: null, tag: null } }));
    const perms = BigInt(everyone.permissions).toString();
    return {
      guild: { id: gid, name: c.name, ownerId: people[0].id, plan: 'free', icon: c.icon, banner: c.banner, description: c.description, access: c.access, category: c.category, locale: c.locale, limits: null, tag: null, memberTags: true },
      channels: [general, lobby],
      roles: [everyone],
      members,
      voiceStates: [],
      permissions: perms,
      channelPermissions: [general, lobby].map((ch) => ({ channelId: ch.id, permissions: perms })),
      emojis: [],
      presences: [],
      presenceVersion: 1,
      openReports: 0,
      pendingJoinRequests: 0,
    };
  };

  const linkedOf = (world: World, guildId: string) => world.linked.get(guildId) ?? [];

  // The people an audit page names: actors, user targets and users in options and changes.
  const auditUsers = (world: World, entries: Rec[]): Rec[] => {
    const ids = new Set<string>();
    for (const e of entries) {
      if (e.actorId) ids.add(e.actorId);
      for (const t of e.targets) if ((t.kind === 'user' || t.kind === 'bot') && t.id) ids.add(t.id);
      for (const k of ['inviterId', 'userId', 'authorId', 'previousUserId']) if (typeof e.options[k] === 'string') ids.add(e.options[k]);
      for (const c of e.changes) if (c.key === 'ownerId') for (const v of [c.old, c.new]) if (typeof v === 'string') ids.add(v);
    }
    return [...ids].sort(compareIds).map((id) => world.users.get(id)).filter((u): u is Rec => !!u);
  };

  // A webhook's change as the service makes it (a rename goes through the staging first).
  const changeWebhook = (hook: Rec, entry: Rec, r: Rec) => {
    const world = w();
    const changes: Rec[] = [];
    if (r.name != null) {
      const name = nameCheck('name', r.name, 80);
      changes.push({ key: 'name', target: null, old: hook.name, new: name });
      hook.name = name;
    }
    if (r.channelId != null && r.channelId !== hook.channelId) {
      const { entry: to } = channelOf(world, r.channelId);
      if (to !== entry) throw invalid([['channelId', 'the channel is in another guild']]);
      if ((world.webhooks.get(r.channelId) ?? []).length >= 15) throw invalid([['webhooks', 'at most 15 webhooks per channel']]);
      world.webhooks.set(hook.channelId, (world.webhooks.get(hook.channelId) ?? []).filter((h) => h !== hook));
      changes.push({ key: 'channelId', target: null, old: hook.channelId, new: r.channelId });
      hook.channelId = r.channelId;
      world.webhooks.set(hook.channelId, [...(world.webhooks.get(hook.channelId) ?? []), hook]);
    }
    s.audit(entry, 'webhook.update', { targets: [{ kind: 'webhook', id: hook.id, name: hook.name }], changes });
    return hook;
  };

  return {
    // ---- webhooks ---------------------------------------------------------------
    list_webhooks(a) {
      const world = w();
      const { entry } = channelOf(world, a.channelId);
      need(world, entry, PERM.MANAGE_WEBHOOKS);
      return world.webhooks.get(String(a.channelId)) ?? [];
    },
    create_webhook(a) {
      const world = w();
      const { entry, channel } = channelOf(world, a.channelId);
      need(world, entry, PERM.MANAGE_WEBHOOKS);
      const name = nameCheck('name', a.name, 80);
      const list = world.webhooks.get(channel.id) ?? [];
      if (list.length >= 15) throw invalid([['webhooks', 'at most 15 webhooks per channel']]);
      const hook = { id: s.newId(), guildId: entry.guild.id, channelId: channel.id, name, avatar: null, creatorId: world.me.id, createdAt: now() };
      world.webhooks.set(channel.id, [...list, hook]);
      s.audit(entry, 'webhook.create', { targets: [{ kind: 'webhook', id: hook.id, name }], options: { channelId: channel.id, channelName: channel.name } });
      return { webhook: hook, token: token() };
    },
    update_webhook(a) {
      const world = w();
      const hook = webhook(a.webhookId);
      const entry = guildOf(world, hook.guildId);
      need(world, entry, PERM.MANAGE_WEBHOOKS);
      const r = (a.request ?? {}) as Rec;
      if (r.name != null) return staged(s, 'webhook', r.name, () => changeWebhook(hook, entry, r));
      return changeWebhook(hook, entry, r);
    },
    rotate_webhook_token(a) {
      const world = w();
      const hook = webhook(a.webhookId);
      const entry = guildOf(world, hook.guildId);
      need(world, entry, PERM.MANAGE_WEBHOOKS);
      s.audit(entry, 'webhook.token_rotate', { targets: [{ kind: 'webhook', id: hook.id, name: hook.name }] });
      return { webhook: hook, token: token() };
    },
    delete_webhook(a) {
      const world = w();
      const hook = webhook(a.webhookId);
      const entry = guildOf(world, hook.guildId);
      need(world, entry, PERM.MANAGE_WEBHOOKS);
      world.webhooks.set(hook.channelId, (world.webhooks.get(hook.channelId) ?? []).filter((h) => h !== hook));
      s.audit(entry, 'webhook.delete', { targets: [{ kind: 'webhook', id: hook.id, name: hook.name }] });
      return null;
    },
    send_webhook_message(a) {
      const hook = webhook(a.webhookId);
      const r = (a.request ?? {}) as Rec;
      const content = String(r.content ?? '');
      if (codePoints(content) > 4000) throw invalid([['content', 'too long']]);
      const embeds = Array.isArray(r.embeds) ? r.embeds : [];
      if (!content.trim() && embeds.length === 0) throw invalid([['content', 'required']]);
      webhookPosts.take(hook.id, now());
      const name = typeof r.username === 'string' && r.username.trim() ? r.username.trim() : hook.name;
      const author = { id: hook.id, username: name, displayName: name, avatar: null, banner: null, bio: null, bot: true, deleted: false, hdMedia: false, tier: 'free', badges: [], tag: null };
      return s.postAs(author, hook.channelId, content, { webhookId: hook.id, webhookAvatarUrl: typeof r.avatarUrl === 'string' ? r.avatarUrl : null, embeds });
    },
    edit_webhook_message(a) {
      const world = w();
      webhook(a.webhookId);
      const m = [...world.messages.values()].flat().find((x) => x.id === a.messageId && x.webhookId === a.webhookId);
      if (!m) throw refuse(C.NOT_FOUND, 'not found');
      const r = (a.request ?? {}) as Rec;
      if (r.content != null) {
        if (codePoints(String(r.content)) > 4000) throw invalid([['content', 'too long']]);
        m.content = String(r.content);
      }
      if (Array.isArray(r.embeds)) m.embeds = r.embeds;
      m.editedAt = now();
      s.bus.gateway('messageUpdate', m);
      return m;
    },
    delete_webhook_message(a) {
      const world = w();
      webhook(a.webhookId);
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
    webhook_url(a) {
      w();
      const base = String(s.session?.serverUrl ?? '').replace(/\/+$/, '');
      return `${base}/v1/webhooks/${a.webhookId}/${a.token}`;
    },
    // ---- custom emojis ---------------------------------------------------------------
    create_emoji(a) {
      const world = w();
      const h = (a.__headers ?? {}) as Record<string, string>;
      if (!h['x-guild-id']) throw refuse(C.PROTOCOL, 'emoji: x-guild-id');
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
      const type = h['x-content-type'] ?? '';
      if (!EMOJI_TYPES.includes(type)) throw invalid([['image', 'unsupported type']]);
      const body = a.__body as Uint8Array;
      if (!body?.length || body.length > 4 * 1024 * 1024) throw invalid([['image', 'must be 1 byte to 4 MiB']]);
      const slots = guildLimit(world, entry, 'custom_emoji_slots') as number;
      if (entry.emojis.length >= slots) throw refuse(C.PLAN_LIMIT_REACHED, 'plan limit reached: custom_emoji_slots', { key: 'custom_emoji_slots' });
      const emoji = { id: s.newId(), guildId: entry.guild.id, name, animated: type === 'image/gif', creatorId: world.me.id };
      registerEmoji(emoji.id, localUrl(body, type));
      entry.emojis.push(emoji);
      s.audit(entry, 'emoji.create', { targets: [{ kind: 'emoji', id: emoji.id, name }] });
      s.bus.gateway('guildEmojisUpdate', { guildId: entry.guild.id, emojis: entry.emojis });
      return emoji;
    },
    rename_emoji(a) {
      const world = w();
      const entry = guildOf(world, a.guildId);
      need(world, entry, PERM.MANAGE_EXPRESSIONS);
      const emoji = entry.emojis.find((e: Rec) => e.id === a.emojiId);
      if (!emoji) throw refuse(C.NOT_FOUND, 'not found');
      const name = String(a.name ?? '');
      if (!/^[a-z0-9_]{2,32}$/.test(name)) throw invalid([['name', 'invalid']]);
      if (entry.emojis.some((e: Rec) => e !== emoji && e.name === name)) throw invalid([['name', 'already taken']]);
      s.audit(entry, 'emoji.update', { targets: [{ kind: 'emoji', id: emoji.id, name }], changes: [{ key: 'name', target: null, old: emoji.name, new: name }] });
      emoji.name = name;
      s.bus.gateway('guildEmojisUpdate', { guildId: entry.guild.id, emojis: entry.emojis });
      return emoji;
    },
    delete_emoji(a) {
      const world = w();
      const entry = guildOf(world, a.guildId);
      need(world, entry, PERM.MANAGE_EXPRESSIONS);
      const emoji = entry.emojis.find((e: Rec) => e.id === a.emojiId);
      if (!emoji) throw refuse(C.NOT_FOUND, 'not found');
      entry.emojis = entry.emojis.filter((e: Rec) => e !== emoji);
      s.audit(entry, 'emoji.delete', { targets: [{ kind: 'emoji', id: emoji.id, name: emoji.name }] });
      s.bus.gateway('guildEmojisUpdate', { guildId: entry.guild.id, emojis: entry.emojis });
      return null;
    },
    // ---- linked external ids -----------------------------------------------------------
    linked_ids(a) {
      const world = w();
      const entry = guildOf(world, a.guildId);
      need(world, entry, PERM.MANAGE_WEBHOOKS);
      return linkedOf(world, entry.guild.id);
    },
    set_linked_id(a) {
      const world = w();
      const entry = guildOf(world, a.guildId);
      need(world, entry, PERM.MANAGE_WEBHOOKS);
      if (a.provider !== 'tessel') throw invalid([['provider', 'unknown provider']]);
      const member = memberOf(entry, a.userId);
      if (member.user.bot) throw invalid([['userId', 'bots cannot be linked']]);
      const ext = String(a.externalId ?? '').trim();
      if (!/^[A-Za-z0-9_.:-]{1,64}$/.test(ext)) throw invalid([['externalId', 'invalid']]);
      linkedWrites.take(entry.guild.id, now());
      const before = linkedOf(world, entry.guild.id);
      const replaced = before.find((l) => l.provider === 'tessel' && (l.externalId === ext || l.userId === member.user.id));
      const kept = before.filter((l) => !(l.provider === 'tessel' && (l.externalId === ext || l.userId === member.user.id)));
      if (kept.length >= 1000) throw refuse(C.PLAN_LIMIT_REACHED, 'plan limit reached: linked_ids', { key: 'linked_ids' });
      const rec = { provider: 'tessel', externalId: ext, userId: member.user.id, setBy: world.me.id, createdAt: now() };
      world.linked.set(entry.guild.id, [...kept, rec]);
      const options: Rec = { provider: 'tessel', externalId: ext };
      if (replaced) Object.assign(options, { replaced: true, previousUserId: replaced.userId, previousExternalId: replaced.externalId });
      s.audit(entry, 'linked_id.set', { targets: [{ kind: 'user', id: member.user.id, name: member.user.username }], options });
      return rec;
    },
    remove_linked_id(a) {
      const world = w();
      const entry = guildOf(world, a.guildId);
      need(world, entry, PERM.MANAGE_WEBHOOKS);
      linkedWrites.take(entry.guild.id, now());
      const list = linkedOf(world, entry.guild.id);
      const gone = list.find((l) => l.provider === a.provider && l.externalId === a.externalId);
      if (!gone) throw refuse(C.NOT_FOUND, 'not found');
      world.linked.set(entry.guild.id, list.filter((l) => l !== gone));
      const u = world.users.get(gone.userId);
      s.audit(entry, 'linked_id.remove', { targets: [{ kind: 'user', id: gone.userId, name: u?.username ?? null }], options: { provider: gone.provider, externalId: gone.externalId } });
      return null;
    },
    my_linked_ids(a) {
      const world = w();
      guildOf(world, a.guildId);
      return linkedOf(world, String(a.guildId)).filter((l) => l.userId === world.me.id);
    },
    remove_my_linked_id(a) {
      const world = w();
      const entry = guildOf(world, a.guildId);
      const list = linkedOf(world, entry.guild.id);
      const mine = list.find((l) => l.userId === world.me.id && l.provider === a.provider);
      if (!mine) return null;
      world.linked.set(entry.guild.id, list.filter((l) => l !== mine));
      s.audit(entry, 'linked_id.remove', { targets: [{ kind: 'user', id: world.me.id, name: world.me.username }], options: { provider: mine.provider, externalId: mine.externalId, bySelf: true } });
      return null;
    },
    // ---- the audit log ------------------------------------------------------------------
    audit_log(a) {
      const world = w();
      const entry = guildOf(world, a.guildId);
      need(world, entry, PERM.VIEW_AUDIT_LOG);
      auditReads.take(`${world.me.id}:${entry.guild.id}`, now());
      const q = (a.query ?? {}) as Rec;
      const limit = q.limit == null ? 50 : Number(q.limit);
      if (!Number.isInteger(limit) || limit < 1 || limit > 100) throw invalid([['limit', 'must be 1 to 100']]);
      if (q.group != null && !AUDIT_GROUPS.includes(q.group)) throw invalid([['group', 'unknown group']]);
      const since = now() - 90 * DAY;
      let list = world.audit.filter((r) => r.guildId === entry.guild.id && r.entry.at >= since).map((r) => r.entry);
      if (q.before != null) list = list.filter((e) => compareIds(e.id, String(q.before)) < 0);
      if (q.user != null) list = list.filter((e) => e.actorId === String(q.user));
      if (q.group != null) list = list.filter((e) => e.group === q.group);
      // The page holds as many entries as fit the limit counted in targets.
      const page: Rec[] = [];
      let filled = 0;
      for (const e of list) {
        const weight = Math.max(1, e.targets.length);
        if (page.length > 0 && filled + weight > limit) break;
        page.push(e);
        filled += weight;
        if (filled >= limit) break;
      }
      const seesLinks = has(world, entry, PERM.MANAGE_WEBHOOKS);
      const entries = page.map((e) => {
        if (seesLinks || !e.action.startsWith('linked_id.')) return e;
        const { externalId: _a, previousExternalId: _b, ...options } = e.options;
        return { ...e, options };
      });
      return { entries, users: auditUsers(world, entries), hasMore: list.length > page.length, days: 90 };
    },
    // ---- the directory and joining -----------------------------------------------------------
    discover_guilds(a) {
      const world = w();
      s.flags.directoryAsked++;
      if (s.flags.failNextDirectory != null && s.flags.directoryPassesFirst-- <= 0) {
        const code = s.flags.failNextDirectory;
        s.flags.failNextDirectory = null;
        throw refuse(code, 'directory unavailable');
      }
      listings.take(world.me.id, now());
      const q = (a.query ?? {}) as Rec;
      let list = directory(world);
      const text = String(q.q ?? '').trim().toLocaleLowerCase('tr-TR');
      if (text) list = list.filter((g) => `${g.name} ${g.description ?? ''}`.toLocaleLowerCase('tr-TR').includes(text));
      if (q.category != null) list = list.filter((g) => g.category === q.category);
      if (q.locale != null) list = list.filter((g) => g.locale === q.locale);
      const sort = q.sort ?? 'online';
      list.sort((x, y) => (sort === 'members' ? y.memberCount - x.memberCount : sort === 'new' ? y.createdAt - x.createdAt : y.onlineCount - x.onlineCount) || compareIds(x.id, y.id));
      const start = Math.max(0, Number(q.cursor ?? 0) || 0);
      const limit = Math.min(50, Math.max(1, Number(q.limit ?? 24) || 24));
      if (q.cursor != null && s.flags.emptyDirectoryPages > 0) {
        s.flags.emptyDirectoryPages--;
        return { guilds: [], nextCursor: String(start + 1) };
      }
      const page: Rec = { guilds: list.slice(start, start + limit) };
      if (start + limit < list.length) page.nextCursor = String(start + limit);
      return page;
    },
    guild_preview: (a) => card(w(), a.guildId),
    join_guild(a) {
      const world = w();
      const c = card(world, a.guildId);
      const existing = world.guilds.find((x) => x.guild.id === c.id);
      if (existing) return existing;
      if (c.access === 'closed') throw refuse(C.GUILD_CLOSED, 'the guild takes no new members');
      if (c.access === 'request') throw refuse(C.JOIN_REQUEST_REQUIRED, 'this guild is joined by request');
      if (c.access !== 'public') throw refuse(C.FORBIDDEN, 'missing permissions');
      const entry = joinedSnapshot(world, c);
      world.guilds.push(entry);
      s.bus.clientEvent('guild', entry);
      return entry;
    },
    request_join(a) {
      const world = w();
      const c = card(world, a.guildId);
      if (world.guilds.some((x) => x.guild.id === c.id)) throw invalid([['guildId', 'already a member']]);
      if (c.access === 'public') throw invalid([['guildId', 'public: join it']]);
      if (c.access !== 'request') throw refuse(C.GUILD_CLOSED, 'the guild takes no new members');
      const message = a.message == null ? null : String(a.message).trim() || null;
      if (message != null && codePoints(message) > 300) throw invalid([['message', 'too long']]);
      const state = world.joinState.get(c.id);
      if (state?.requested) return state.record;
      if (state?.rejectedUntil && state.rejectedUntil > now()) throw rateLimited(state.rejectedUntil - now());
      joinRequestsMade.take(world.me.id, now());
      const record = { guildId: c.id, status: 'pending', message, createdAt: now() };
      world.joinState.set(c.id, { requested: true, rejectedUntil: null, record });
      world.joinRequestUpdates = world.joinRequestUpdates.filter((u) => u.guildId !== c.id);
      return record;
    },
    withdraw_join_request(a) {
      const world = w();
      const state = world.joinState.get(String(a.guildId));
      if (!state?.requested) throw refuse(C.NOT_FOUND, 'not found');
      world.joinState.delete(String(a.guildId));
      return null;
    },
    join_requests(a) {
      const world = w();
      const entry = guildOf(world, a.guildId);
      need(world, entry, PERM.KICK_MEMBERS);
      let list = world.joinRequests.get(entry.guild.id) ?? [];
      if (a.cursor != null) list = list.filter((r) => compareIds(r.id, String(a.cursor)) > 0);
      const limit = a.limit == null ? 50 : Math.max(1, Math.min(100, Number(a.limit) || 50));
      return list.slice(0, limit);
    },
    approve_join_request(a) {
      const world = w();
      const entry = guildOf(world, a.guildId);
      need(world, entry, PERM.KICK_MEMBERS);
      const list = world.joinRequests.get(entry.guild.id) ?? [];
      const req = list.find((r) => r.userId === a.userId);
      if (!req) throw refuse(C.NOT_FOUND, 'not found');
      world.joinRequests.set(entry.guild.id, list.filter((r) => r !== req));
      const member = { user: req.user, member: { userId: req.user.id, guildId: entry.guild.id, nick: null, roleIds: [], joinedAt: now(), avatar: null, banner: null, tag: null } };
      entry.members.push(member);
      entry.pendingJoinRequests = Math.max(0, entry.pendingJoinRequests - 1);
      s.audit(entry, 'join_request.approve', { targets: [{ kind: 'user', id: req.user.id, name: req.user.username }] });
      s.bus.gateway('guildMemberAdd', { member: member.member, user: member.user });
      s.bus.gateway('joinRequestCreate', { guildId: entry.guild.id, count: entry.pendingJoinRequests });
      return null;
    },
    reject_join_request(a) {
      const world = w();
      const entry = guildOf(world, a.guildId);
      need(world, entry, PERM.KICK_MEMBERS);
      const reason = a.reason == null ? null : String(a.reason).trim() || null;
      if (reason != null && codePoints(reason) > 300) throw invalid([['reason', 'too long']]);
      const list = world.joinRequests.get(entry.guild.id) ?? [];
      const req = list.find((r) => r.userId === a.userId);
      if (!req) throw refuse(C.NOT_FOUND, 'not found');
      world.joinRequests.set(entry.guild.id, list.filter((r) => r !== req));
      entry.pendingJoinRequests = Math.max(0, entry.pendingJoinRequests - 1);
      s.audit(entry, 'join_request.reject', { targets: [{ kind: 'user', id: req.user.id, name: req.user.username }], reason });
      s.bus.gateway('joinRequestCreate', { guildId: entry.guild.id, count: entry.pendingJoinRequests });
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
      const changes = entry.guild.access !== a.access ? [{ key: 'access', target: null, old: entry.guild.access, new: a.access }] : [];
      Object.assign(entry.guild, { access: a.access, description: description || null, category: a.category ?? null, locale: a.locale ?? null });
      s.audit(entry, 'guild.update', { targets: [{ kind: 'guild', id: entry.guild.id, name: entry.guild.name }], changes });
      s.bus.gateway('guildUpdate', entry.guild);
      return null;
    },
    former_author: (a) => {
      const world = s.world;
      if (!world) return null;
      const u = world.users.get(String(a.userId));
      const entry = world.guilds.find((g) => g.guild.id === a.guildId);
      return u && entry && !entry.members.some((m: Rec) => m.user.id === u.id) ? u : null;
    },
  };
}
