// The guilds the user is in, with their channels, roles, members and voice
// states; what is selected among them; joining, leaving and the guild
// operations that change an entry in place.
import { untrack } from 'svelte';
import { SvelteMap } from 'svelte/reactivity';
import type { ErrorReply } from '../../adapter';
import { texts } from '../../i18n/index.svelte';
import { addPermissionLocks, applyPositionUpdates, firstTextChannel, isTextLike, type PositionUpdate } from '../../rules/channels';
import { errorText } from '../../rules/errors';
import { displayName } from '../../rules/names';
import { parseTab } from '../../rules/tabs';
import type { ClientStore } from '../client.svelte';
import { JOIN_REJECTION_MS, type Channel, type GuildEntry, type JoinRequestState, type Member, type Rec } from './model';

// The members and presences that changed, in order, for views that keep
// something worked out per member (the member list's groups) and bring it up
// to date from what changed instead of from every member. An entry names a
// guild and a user (a member added, changed or removed), or a user alone (a
// presence). A reader keeps the sequence number it has seen; one that has
// fallen behind the entries kept starts over from the whole guild.
export interface MemberChange {
  seq: number;
  guildId: string | null;
  userId: string;
}
export const MEMBER_CHANGES_KEPT = 4096;
export class MemberChanges {
  seq = $state(0);
  private entries: MemberChange[] = [];
  note(guildId: string | null, userId: string): void {
    const seq = untrack(() => this.seq) + 1;
    this.entries.push({ seq, guildId, userId });
    if (this.entries.length > 2 * MEMBER_CHANGES_KEPT) this.entries = this.entries.slice(-MEMBER_CHANGES_KEPT);
    this.seq = seq;
  }
  // The changes after `seen`, or null when some of them are no longer kept.
  since(seen: number): MemberChange[] | null {
    const e = this.entries;
    if (seen >= untrack(() => this.seq)) return [];
    if (!e.length || e[0].seq > seen + 1) return null;
    let lo = 0;
    let hi = e.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (e[mid].seq <= seen) lo = mid + 1;
      else hi = mid;
    }
    return e.slice(lo);
  }
}

export class GuildsPart {
  // Plain records, not deeply reactive: a guild of 50,000 members would carry
  // a reactive wrapper per member and per field. A change gives the guild a
  // new entry (and the list a new array); a change to one member changes the
  // member array in place and gives the guild a new entry around it.
  guilds = $state.raw<GuildEntry[]>([]);
  joinRequests = new SvelteMap<string, JoinRequestState>();
  readonly memberChanges = new MemberChanges();

  // Where each user stands in a guild's member array, worked out again only
  // when the guild's array is replaced (a snapshot, a refreshed guild, a
  // change to every member); the events on one member keep it up to date.
  private positions = new Map<string, { members: Member[]; at: Map<string, number> }>();
  // Where each guild stands in `guilds`, for the array it was worked out from.
  private places: { guilds: GuildEntry[]; at: Map<string, number> } | null = null;
  readonly channelIndex = $derived.by(() => {
    const m = new Map<string, { guild: GuildEntry; channel: Channel }>();
    for (const g of this.guilds) for (const c of g.channels) m.set(c.id, { guild: g, channel: c });
    return m;
  });
  readonly activeGuild = $derived.by(() => this.guilds.find((g) => g.guild.id === this.c.nav.activeGuildId) ?? null);
  readonly activeChannel = $derived.by(() => (this.c.nav.activeChannelId ? (this.channelIndex.get(this.c.nav.activeChannelId)?.channel ?? null) : null));

  constructor(private readonly c: ClientStore) {}

  reset(): void {
    this.guilds = [];
    this.positions.clear();
    this.joinRequests.clear();
  }

  // ---- lookups ----

  guild(guildId: string | null | undefined): GuildEntry | null {
    if (!guildId) return null;
    const guilds = this.guilds;
    let places = this.places;
    if (!places || places.guilds !== guilds) {
      const at = new Map(guilds.map((g, i) => [g.guild.id, i]));
      this.places = places = { guilds, at };
    }
    const i = places.at.get(guildId);
    if (i === undefined) return null;
    const g = guilds[i];
    if (g?.guild.id === guildId) return g;
    // The array was changed in place: look again.
    this.places = null;
    return guilds.find((x) => x.guild.id === guildId) ?? null;
  }
  isMemberOf(guildId: string): boolean {
    return this.guilds.some((g) => g.guild.id === guildId);
  }
  member(guildId: string, userId: string): Member | null {
    const g = this.guild(guildId);
    return g ? this.memberIn(g, userId) : null;
  }
  // A member of a guild entry.
  memberIn(g: GuildEntry, userId: string): Member | null {
    const members = g.members;
    const i = this.positionsOf(g.guild.id, members).get(userId);
    const m = i === undefined ? undefined : members[i];
    return m?.user.id === userId ? m : null;
  }
  private positionsOf(guildId: string, members: Member[]): Map<string, number> {
    const kept = this.positions.get(guildId);
    if (kept && kept.members === members) return kept.at;
    const at = new Map<string, number>();
    for (let i = 0; i < members.length; i++) at.set(members[i].user.id, i);
    this.positions.set(guildId, { members, at });
    return at;
  }
  // The guilds that have the user as a member.
  guildsOf(userId: string): GuildEntry[] {
    return this.guilds.filter((g) => this.memberIn(g, userId));
  }
  knows(guildId: string, userId: string): boolean {
    return !!this.member(guildId, userId) || !!this.c.user(userId);
  }

  // ---- one member, in place ----

  // Adds a member, or changes the one with the same user id; the rest of the
  // guild's members are not copied.
  putMember(guildId: string, rec: Member): void {
    this.putMembers(guildId, [rec]);
  }
  // The same for several members of one guild, the guild list renewed once for all
  // of them (a tag change reaches every wearer at once).
  putMembers(guildId: string, recs: Member[]): void {
    const g = this.guild(guildId);
    if (!g) return;
    const members = g.members;
    const at = this.positionsOf(guildId, members);
    let put = false;
    for (const rec of recs) {
      if (!rec?.user?.id) continue;
      const i = at.get(rec.user.id);
      if (i === undefined) {
        at.set(rec.user.id, members.length);
        members.push(rec);
      } else members[i] = rec;
      put = true;
    }
    if (!put) return;
    this.renew(g);
    for (const rec of recs) if (rec?.user?.id) this.memberChanges.note(guildId, rec.user.id);
  }
  // A new entry for a guild whose members changed in place, so that what
  // follows the guild sees the change.
  private renew(g: GuildEntry): void {
    const next = { ...g };
    this.guilds = this.guilds.map((x) => (x === g ? next : x));
  }
  // Changes one member's records in place; false when the user is no member.
  changeMember(guildId: string, userId: string, change: (m: Member) => Member): boolean {
    const g = this.guild(guildId);
    const m = g ? this.memberIn(g, userId) : null;
    if (!m) return false;
    this.putMember(guildId, change(m));
    return true;
  }
  // Takes a member out; the last member takes its place in the array.
  removeMember(guildId: string, userId: string): Member | null {
    const g = this.guild(guildId);
    if (!g) return null;
    const members = g.members;
    const at = this.positionsOf(guildId, members);
    const i = at.get(userId);
    if (i === undefined) return null;
    const gone = members[i];
    const last = members.length - 1;
    if (i !== last) {
      const moved = members[last];
      members[i] = moved;
      at.set(moved.user.id, i);
    }
    members.pop();
    at.delete(userId);
    this.renew(g);
    this.memberChanges.note(guildId, userId);
    return gone;
  }
  nameIn(guildId: string | null, userId: string): string {
    const m = guildId ? this.member(guildId, userId) : null;
    const u = m?.user ?? this.c.user(userId);
    if (!u) return texts.chat.unknownUser;
    return displayName(u, m?.member);
  }
  onlineCount(entry: GuildEntry): number {
    return entry.members.filter((m) => this.c.presenceOf(m.user.id) !== 'offline').length;
  }

  // ---- selection ----

  ensureSelection(): void {
    const nav = this.c.nav;
    nav.pruneTabs((key) => {
      const t = parseTab(key);
      if (!t) return false;
      if (t.kind === 'home') return true;
      if (t.kind === 'dm') return this.c.dms.some((d) => d.id === t.channelId);
      const hit = this.channelIndex.get(t.channelId);
      if (!hit || hit.guild.guild.id !== t.guildId) return false;
      return t.kind === 'voice' ? hit.channel.kind === 'voice' : isTextLike(hit.channel);
    });
    if (this.guilds.length === 0 || nav.homeOpen) return;
    let guild = this.guilds.find((g) => g.guild.id === nav.activeGuildId);
    if (!guild) {
      guild = this.guilds[0];
      nav.selectGuildId(guild.guild.id);
    }
    const shown = nav.shown;
    if (shown && (shown.kind === 'text' || shown.kind === 'voice') && shown.guildId === guild.guild.id) return;
    const last = nav.lastChannels[guild.guild.id];
    const lastChannel = last ? guild.channels.find((c) => c.id === last) : undefined;
    const target = lastChannel && isTextLike(lastChannel) ? lastChannel : firstTextChannel(guild);
    if (target) nav.selectChannel(guild.guild.id, target.id);
  }

  // Brings a channel or direct conversation known by id alone (a channel
  // mention, a person in the quick search, a user card's "Send message") into
  // view; an id the user cannot see leaves the window as it is.
  showChannel(channelId: string): boolean {
    const nav = this.c.nav;
    const hit = this.channelIndex.get(channelId);
    if (hit) {
      nav.homeOpen = false;
      if (isTextLike(hit.channel)) nav.selectChannel(hit.guild.guild.id, channelId);
      else nav.openVoiceView(hit.guild.guild.id, channelId, 'replace');
    } else if (this.c.dms.some((d) => d.id === channelId)) {
      nav.openDm(channelId);
    } else {
      this.c.toasts.show('info', texts.notify.unavailable);
      return false;
    }
    nav.closeSettings();
    return true;
  }

  // ---- entries ----

  upsertGuild(entry: GuildEntry): void {
    const i = this.guilds.findIndex((g) => g.guild.id === entry.guild.id);
    this.guilds = i >= 0 ? this.guilds.map((g, j) => (j === i ? entry : g)) : [...this.guilds, entry];
    this.c.applyGuildPresences(entry);
    for (const v of entry.voiceStates ?? []) if (v.channelId && v.streaming) this.c.live.add(v.userId);
    this.ensureSelection();
  }

  removeGuild(guildId: string): void {
    const nav = this.c.nav;
    const g = this.guild(guildId);
    if (!g) return;
    for (const c of g.channels) this.c.unread.delete(c.id);
    this.guilds = this.guilds.filter((x) => x.guild.id !== guildId);
    this.positions.delete(guildId);
    if (nav.guildSettingsOpen && nav.settingsGuildId === guildId) nav.guildSettingsOpen = false;
    if (nav.guildTransfer === guildId) nav.guildTransfer = null;
    if (nav.guildDelete === guildId) nav.guildDelete = null;
    if (nav.activeGuildId === guildId) nav.selectGuildId(this.guilds[0]?.guild.id ?? null);
    this.ensureSelection();
  }

  // Changes a guild entry in place (events and operations share it).
  patchGuild(guildId: string, change: (g: GuildEntry) => GuildEntry): void {
    this.guilds = this.guilds.map((g) => (g.guild.id === guildId ? change(g) : g));
  }

  // ---- operations ----

  async reorderChannels(guildId: string, positions: PositionUpdate[]): Promise<void> {
    const g = this.guild(guildId);
    if (!g || !this.c.me || positions.length === 0) return;
    const canSync = () => (BigInt(g.permissions || '0') & (1n << 17n)) !== 0n || g.guild.ownerId === this.c.meId;
    const full = addPermissionLocks(g.channels, positions, canSync);
    const before = g.channels;
    this.patchGuild(guildId, (x) => ({ ...x, channels: applyPositionUpdates(x.channels, full) }));
    try {
      await this.c.adapter.reorderChannels(guildId, full);
    } catch (e) {
      const moved = new Map(before.filter((c) => full.some((u) => u.id === c.id)).map((c) => [c.id, c]));
      this.patchGuild(guildId, (x) => ({ ...x, channels: x.channels.map((c) => moved.get(c.id) ?? c) }));
      this.c.toasts.show('error', texts.channels.reorderFailed, errorText(e as ErrorReply));
    }
  }

  refreshGuild(guildId: string): void {
    this.c.adapter
      .refreshGuild(guildId)
      .then((entry: GuildEntry) => entry?.guild?.id && this.upsertGuild(entry))
      .catch(() => {});
  }
  async transferGuild(guildId: string, userId: string, password: string): Promise<void> {
    await this.c.adapter.transferGuild(guildId, userId, password);
    this.patchGuild(guildId, (g) => ({ ...g, guild: { ...g.guild, ownerId: userId } }));
  }
  async deleteGuild(guildId: string, password: string): Promise<void> {
    await this.c.adapter.deleteGuild(guildId, password);
    this.removeGuild(guildId);
  }
  joinedGuild(entry: GuildEntry): void {
    const id = entry?.guild?.id;
    if (!id) return;
    if (!this.isMemberOf(id)) this.upsertGuild(entry);
    this.joinRequests.delete(id);
    this.c.nav.pinJoinedGuild(id);
    this.c.nav.selectGuildId(id);
    this.ensureSelection();
  }
  noteJoinRequest(guildId: string, patch: JoinRequestState): void {
    this.joinRequests.set(guildId, { ...(this.joinRequests.get(guildId) ?? {}), ...patch });
  }
  onJoinRequestUpdate(u: { guildId: string; guildName?: string; status: string }): void {
    if (!u?.guildId) return;
    const c = this.c;
    const rejected = u.status === 'rejected';
    this.joinRequests.set(u.guildId, { requested: false, rejectedUntil: rejected ? c.env.now() + JOIN_REJECTION_MS : null });
    const name = u.guildName ?? this.guild(u.guildId)?.guild.name ?? '';
    const n = texts.discover.notice;
    if (u.status === 'approved') {
      const open = () => {
        if (!this.isMemberOf(u.guildId)) return;
        c.nav.selectGuildId(u.guildId);
        this.ensureSelection();
      };
      c.toasts.show('success', n.approved(name), undefined, { actions: [{ label: n.open, run: open, primary: true }], ms: 12_000 });
      if (c.statusSetting !== 'doNotDisturb') c.sound('notification');
    } else if (rejected) {
      c.toasts.show('info', n.rejected(name), n.rejectedDetail, { ms: 10_000 });
    } else if (u.status === 'closed') {
      c.toasts.show('info', n.closed(name), n.closedDetail, { ms: 10_000 });
    }
  }
  async wearTag(guildId: string | null): Promise<void> {
    try {
      await this.c.adapter.wearTag(guildId);
      if (guildId) this.c.toasts.show('success', texts.guildTag.worn(this.guild(guildId)?.guild.name ?? ''));
      else this.c.toasts.show('info', texts.guildTag.takenOff);
    } catch (e) {
      this.c.toasts.show('error', errorText(e as ErrorReply));
    }
  }
  // Every user record wearing the tag of `guildId` (only `userId`'s, when
  // given) gets `tag` in its place.
  retag(guildId: string, tag: Rec | null, userId: string | null = null): void {
    const c = this.c;
    const fix = <U extends Rec>(u: U): U => (u?.tag?.guildId === guildId && (!userId || u.id === userId) ? { ...u, tag } : u);
    const changed = (u: Rec) => fix(u) !== u;
    if (c.me && changed(c.me)) c.me = fix(c.me);
    if (userId) {
      // One person's records: their member entries, not every member's.
      for (const g of this.guildsOf(userId)) {
        const m = this.memberIn(g, userId);
        if (m && changed(m.user)) this.putMember(g.guild.id, { ...m, user: fix(m.user) });
      }
    } else {
      // Everyone wearing it: each wearer's entries in place, the others not copied.
      for (const g of this.guilds) {
        const wearers = g.members.filter((m) => changed(m.user));
        if (wearers.length) this.putMembers(g.guild.id, wearers.map((m) => ({ ...m, user: fix(m.user) })));
      }
    }
    if (c.relationships.some((r) => changed(r.user))) c.relationships = c.relationships.map((r) => ({ ...r, user: fix(r.user) }));
    if (c.dms.some((d) => d.recipients.some(changed))) c.dms = c.dms.map((d) => ({ ...d, recipients: d.recipients.map(fix) }));
    for (const [id, u] of [...c.knownUsers]) if (changed(u)) c.knownUsers.set(id, fix(u));
  }
  async banMember(guildId: string, userId: string, name: string, reason: string | null): Promise<boolean> {
    try {
      await this.c.adapter.banMember(guildId, userId, reason || null);
      this.c.toasts.show('success', texts.serverSettings.banned(name));
      return true;
    } catch (e) {
      this.c.toasts.show('error', texts.serverSettings.banFailed, errorText(e as ErrorReply));
      return false;
    }
  }
}

export const GUILDS_SURFACE = [
  'guilds', 'joinRequests', 'memberChanges', 'channelIndex', 'activeGuild', 'activeChannel',
  'guild', 'isMemberOf', 'member', 'memberIn', 'guildsOf', 'putMember', 'changeMember', 'removeMember', 'knows', 'nameIn', 'onlineCount', 'ensureSelection', 'showChannel',
  'upsertGuild', 'removeGuild', 'patchGuild', 'reorderChannels', 'refreshGuild', 'transferGuild', 'deleteGuild',
  'joinedGuild', 'noteJoinRequest', 'onJoinRequestUpdate', 'wearTag', 'retag', 'banMember',
] as const satisfies readonly (keyof GuildsPart)[];
