// People: friends, requests and blocks, direct conversations, the users met in
// messages, presence with its devices, and who is typing where.
import { untrack } from 'svelte';
import { SvelteMap, SvelteSet } from 'svelte/reactivity';
import { ErrorCode, type ErrorReply } from '../../adapter';
import { texts } from '../../i18n/index.svelte';
import { errorText } from '../../rules/errors';
import { compareNames, displayName } from '../../rules/names';
import type { ClientStore } from '../client.svelte';
import {
  dmDisplayName,
  isOneToOne,
  KEPT_KINDS,
  mobileDevice,
  presenceDevices,
  TYPING_EXPIRY_MS,
  type Device,
  type Dm,
  type GuildEntry,
  type Presence,
  type Rec,
  type Relationship,
  type User,
} from './model';

export class PeoplePart {
  dms = $state<Dm[]>([]);
  relationships = $state<Relationship[]>([]);
  knownUsers = new SvelteMap<string, User>();
  presences = new SvelteMap<string, string>();
  devices = new SvelteMap<string, Device[]>();
  refusedDms = new SvelteSet<string>();
  typing = new SvelteMap<string, Record<string, number>>();
  askedAuthors = new SvelteSet<string>();

  // the highest presence version seen per user
  private presenceGate = new Map<string, number>();
  private refreshingDms = false;
  private typingSweep: unknown = null;

  readonly blockedIds = $derived(new Set(this.relationships.filter((r) => r.kind === 'blocked').map((r) => r.user.id)));
  readonly incomingRequests = $derived(this.relationships.filter((r) => r.kind === 'incoming'));
  // The users known outside the guilds' member lists; a guild member's own
  // record is looked up in the guilds (user()), so that a member event does
  // not index every member again.
  readonly userIndex = $derived.by(() => {
    const m = new Map<string, User>();
    for (const [id, u] of this.knownUsers) m.set(id, u);
    for (const r of this.relationships) m.set(r.user.id, r.user);
    for (const d of this.dms) for (const u of d.recipients) m.set(u.id, u);
    return m;
  });

  constructor(private readonly c: ClientStore) {}

  reset(): void {
    this.askedAuthors.clear();
    this.presences.clear();
    this.devices.clear();
    this.knownUsers.clear();
    this.typing.clear();
    this.presenceGate.clear();
    this.relationships = [];
    this.dms = [];
  }

  // A one-to-one conversation whose message the service refused (FORBIDDEN)
  // cannot be written to until a message goes through again, or until the
  // refused message is discarded (the store then reports no refusal).
  noteRefusal(channelId: string, error: ErrorReply | null): void {
    if (!error) {
      this.refusedDms.delete(channelId);
      return;
    }
    if (error.code !== ErrorCode.FORBIDDEN) return;
    const dm = this.dms.find((d) => d.id === channelId);
    if (dm && isOneToOne(dm)) this.refusedDms.add(channelId);
  }

  // ---- lookups ----

  // The user's record: their own, then the latest guild's member record,
  // then the one a conversation, friendship or message author gave.
  user(userId: string): User | null {
    const c = this.c;
    if (c.me && c.me.id === userId) return c.me;
    const guilds = c.guilds;
    for (let i = guilds.length - 1; i >= 0; i--) {
      const m = c.memberIn(guilds[i], userId);
      if (m) return m.user;
    }
    return this.userIndex.get(userId) ?? null;
  }
  presenceOf(userId: string): Presence {
    const c = this.c;
    if (userId === c.meId) {
      if (c.connection.state !== 'connected' || c.statusSetting === 'invisible') return 'offline';
      if (c.statusSetting === 'online') return this.presences.get(userId) === 'idle' ? 'idle' : 'online';
      return c.statusSetting as Presence;
    }
    const p = this.presences.get(userId);
    return p === 'online' || p === 'idle' || p === 'doNotDisturb' ? p : 'offline';
  }
  knownPresenceOf(userId: string): Presence | null {
    const u = this.user(userId);
    if (u?.deleted) return null;
    if (userId !== this.c.meId && this.blockedIds.has(userId)) return null;
    return this.presenceOf(userId);
  }
  devicesOf(userId: string): Device[] {
    return this.presenceOf(userId) === 'offline' ? [] : (this.devices.get(userId) ?? []);
  }
  mobileDeviceOf(userId: string): Device | null {
    return mobileDevice(this.devicesOf(userId));
  }
  relationshipWith(userId: string): Relationship | null {
    return this.relationships.find((r) => r.user.id === userId) ?? null;
  }
  isBlocked(userId: string): boolean {
    return this.blockedIds.has(userId);
  }
  sharesGuild(userId: string): boolean {
    return this.c.guilds.some((g) => this.c.memberIn(g, userId));
  }
  dmSendBlock(dm: Dm): 'blocked' | 'refused' | 'unreachable' | null {
    if (!isOneToOne(dm)) return null;
    const other = dm.recipients.find((u) => u.id !== this.c.meId);
    if (!other) return null;
    if (this.isBlocked(other.id)) return 'blocked';
    if (this.refusedDms.has(dm.id)) return 'refused';
    if (this.relationshipWith(other.id)?.kind !== 'friend' && !this.sharesGuild(other.id)) return 'unreachable';
    return null;
  }
  dmName(dm: Dm): string {
    return dmDisplayName(dm, this.c.meId);
  }
  typingIn(channelId: string): string[] {
    const entry = this.typing.get(channelId);
    if (!entry) return [];
    const now = this.c.env.now();
    return Object.entries(entry)
      .filter(([id, until]) => until > now && id !== this.c.meId && !this.blockedIds.has(id))
      .map(([id]) => id);
  }
  sortedByName(users: User[]): User[] {
    return [...users].sort((a, b) => compareNames(displayName(a), displayName(b)));
  }

  // ---- presence ----

  applyPresence(p: Rec): void {
    const id = p?.userId;
    if (typeof id !== 'string') return;
    const version = Number(p.version) || 0;
    const seen = this.presenceGate.get(id);
    if (seen != null && version < seen) return;
    this.presenceGate.set(id, version);
    const status = String(p.status ?? 'offline');
    if (status !== (untrack(() => this.presences.get(id)) ?? 'offline')) this.c.memberChanges.note(null, id);
    if (status === 'offline') {
      this.presences.delete(id);
      this.devices.delete(id);
      return;
    }
    this.presences.set(id, status);
    this.devices.set(id, presenceDevices(p));
  }

  resetPresenceGate(): void {
    this.presenceGate.clear();
  }

  applyGuildPresences(g: GuildEntry): void {
    if (!Array.isArray(g.presences)) return;
    const byUser = new Map(g.presences.filter(Boolean).map((p) => [p.userId, p]));
    for (const m of g.members) {
      this.applyPresence(byUser.get(m.user.id) ?? { userId: m.user.id, status: 'offline', version: g.presenceVersion ?? 0 });
    }
  }

  // ---- typing ----

  noteTyping(channelId: string, userId: string): void {
    if (userId === this.c.meId) return;
    this.typing.set(channelId, { ...(this.typing.get(channelId) ?? {}), [userId]: this.c.env.now() + TYPING_EXPIRY_MS });
    this.startTypingSweep();
  }

  clearTyping(channelId: string, userId: string): void {
    const entry = this.typing.get(channelId);
    if (!entry || !(userId in entry)) return;
    const { [userId]: _gone, ...rest } = entry;
    if (Object.keys(rest).length) this.typing.set(channelId, rest);
    else this.typing.delete(channelId);
  }

  private startTypingSweep(): void {
    if (this.typingSweep != null) return;
    const env = this.c.env;
    const sweep = () => {
      const now = env.now();
      for (const [channelId, entry] of [...this.typing]) {
        const left = Object.fromEntries(Object.entries(entry).filter(([, until]) => until > now));
        if (Object.keys(left).length === 0) this.typing.delete(channelId);
        else if (Object.keys(left).length !== Object.keys(entry).length) this.typing.set(channelId, left);
      }
      this.typingSweep = this.typing.size ? env.setTimeout(sweep, 1000) : null;
    };
    this.typingSweep = env.setTimeout(sweep, 1000);
  }

  // ---- relationships and conversations ----

  upsertRelationship(r: Rec): void {
    const userId = r?.user?.id;
    if (!userId) return;
    if (!KEPT_KINDS.has(r.kind)) {
      this.relationships = this.relationships.filter((x) => x.user.id !== userId);
      return;
    }
    const i = this.relationships.findIndex((x) => x.user.id === userId);
    if (i >= 0) this.relationships = this.relationships.map((x, j) => (j === i ? (r as Relationship) : x));
    else this.relationships = [...this.relationships, r as Relationship];
    if (r.presence) this.applyPresence(r.presence);
  }

  removeRelationship(userId: string): void {
    this.relationships = this.relationships.filter((x) => x.user.id !== userId);
  }

  async addFriend(username: string): Promise<string | null> {
    const name = username.trim().toLowerCase();
    if (this.relationships.some((r) => r.kind === 'blocked' && r.user.username.toLowerCase() === name)) return texts.friends.errBlocked;
    try {
      this.upsertRelationship(await this.c.adapter.addFriend(username));
      return null;
    } catch (e) {
      const err = e as ErrorReply;
      if (err.code === ErrorCode.NOT_FOUND) return texts.friends.errUnknown;
      if (err.code === ErrorCode.VALIDATION) return name === this.c.me?.username.toLowerCase() ? texts.friends.errSelf : texts.friends.errBlocked;
      return errorText(err);
    }
  }

  async acceptFriend(userId: string): Promise<void> {
    try {
      this.upsertRelationship(await this.c.adapter.acceptFriend(userId));
    } catch (e) {
      const err = e as ErrorReply;
      this.c.toasts.show('error', err.code === ErrorCode.NOT_FOUND ? texts.friends.errRequest : err.code === ErrorCode.VALIDATION ? texts.friends.errBlocked : errorText(err));
    }
  }

  async removeFriend(userId: string): Promise<void> {
    try {
      await this.c.adapter.removeFriend(userId);
      this.removeRelationship(userId);
    } catch (e) {
      this.c.toasts.show('error', errorText(e as ErrorReply));
    }
  }

  async blockUser(userId: string, name: string): Promise<void> {
    try {
      this.upsertRelationship(await this.c.adapter.blockUser(userId));
      this.c.toasts.show('success', texts.blocking.blocked(name));
    } catch (e) {
      this.c.toasts.show('error', errorText(e as ErrorReply));
    }
  }

  async unblockUser(userId: string, name: string): Promise<void> {
    try {
      await this.c.adapter.unblockUser(userId);
      this.removeRelationship(userId);
      this.c.toasts.show('success', texts.blocking.unblocked(name));
    } catch (e) {
      this.c.toasts.show('error', errorText(e as ErrorReply));
    }
  }

  async openDm(recipientIds: string[]): Promise<void> {
    const nav = this.c.nav;
    if (recipientIds.length === 1) {
      const existing = this.dms.find((d) => isOneToOne(d) && d.recipients.some((u) => u.id === recipientIds[0]));
      if (existing) {
        nav.openDm(existing.id);
        nav.closeSettings();
        return;
      }
    }
    try {
      const dm: Dm = await this.c.adapter.openDm(recipientIds);
      if (!this.dms.some((d) => d.id === dm.id)) this.dms = [dm, ...this.dms];
      nav.openDm(dm.id);
      // as when a known conversation is shown: it opens in front, not beneath the settings
      nav.closeSettings();
    } catch (e) {
      const err = e as ErrorReply;
      this.c.toasts.show('error', err.code === ErrorCode.FORBIDDEN ? `${texts.blocking.cannotMessage}.` : errorText(err));
    }
  }

  refreshDms(): void {
    if (this.refreshingDms) return;
    this.refreshingDms = true;
    this.c.adapter
      .getSnapshot()
      .then((s: Rec) => {
        if (s?.me && Array.isArray(s.dms)) this.dms = s.dms;
      })
      .catch(() => {})
      .finally(() => (this.refreshingDms = false));
  }

  // ---- authors ----

  noteAuthors(messages: Rec[]): void {
    for (const m of messages) {
      for (const u of [m?.author, m?.referencedMessage?.author]) {
        if (!u?.id) continue;
        const known = this.knownUsers.get(u.id);
        if (known && known.deleted === u.deleted && known.username === u.username && known.displayName === u.displayName && known.avatar === u.avatar) continue;
        this.knownUsers.set(u.id, u);
      }
    }
  }
  resolveAuthor(guildId: string | null, userId: string): void {
    if (!guildId || this.user(userId)) return;
    const key = `${guildId}:${userId}`;
    if (this.askedAuthors.has(key)) return;
    this.askedAuthors.add(key);
    this.c.adapter
      .formerAuthor(guildId, userId)
      .then((u: User | null) => {
        if (u?.id && !this.user(u.id)) this.knownUsers.set(u.id, u);
      })
      .catch(() => {});
  }
}

export const PEOPLE_SURFACE = [
  'dms', 'relationships', 'knownUsers', 'presences', 'devices', 'refusedDms', 'typing', 'askedAuthors', 'blockedIds', 'incomingRequests', 'userIndex',
  'noteRefusal', 'user', 'presenceOf', 'knownPresenceOf', 'devicesOf', 'mobileDeviceOf', 'relationshipWith', 'isBlocked', 'sharesGuild', 'dmSendBlock', 'dmName', 'typingIn', 'sortedByName',
  'applyPresence', 'resetPresenceGate', 'applyGuildPresences', 'noteTyping', 'clearTyping',
  'upsertRelationship', 'removeRelationship', 'addFriend', 'acceptFriend', 'removeFriend', 'blockUser', 'unblockUser', 'openDm', 'refreshDms', 'noteAuthors', 'resolveAuthor',
] as const satisfies readonly (keyof PeoplePart)[];
