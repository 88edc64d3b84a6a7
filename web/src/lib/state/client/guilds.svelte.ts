// The guilds the user is in, with their channels, roles, members and voice
// states; what is selected among them; joining, leaving and the guild
// operations that change an entry in place.
import { SvelteMap } from 'svelte/reactivity';
import type { ErrorReply } from '../../adapter';
import { texts } from '../../i18n/index.svelte';
import { addPermissionLocks, applyPositionUpdates, firstTextChannel, isTextLike, type PositionUpdate } from '../../rules/channels';
import { errorText } from '../../rules/errors';
import { displayName } from '../../rules/names';
import { parseTab } from '../../rules/tabs';
import type { ClientStore } from '../client.svelte';
import { JOIN_REJECTION_MS, type Channel, type GuildEntry, type JoinRequestState, type Member, type Rec } from './model';

export class GuildsPart {
  guilds = $state<GuildEntry[]>([]);
  joinRequests = new SvelteMap<string, JoinRequestState>();

  readonly memberIndex = $derived.by(() => {
    const m = new Map<string, Map<string, Member>>();
    for (const g of this.guilds) m.set(g.guild.id, new Map(g.members.map((x) => [x.user.id, x])));
    return m;
  });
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
    this.joinRequests.clear();
  }

  // ---- lookups ----

  guild(guildId: string | null | undefined): GuildEntry | null {
    return guildId ? (this.guilds.find((g) => g.guild.id === guildId) ?? null) : null;
  }
  isMemberOf(guildId: string): boolean {
    return this.guilds.some((g) => g.guild.id === guildId);
  }
  member(guildId: string, userId: string): Member | null {
    return this.memberIndex.get(guildId)?.get(userId) ?? null;
  }
  knows(guildId: string, userId: string): boolean {
    return !!this.member(guildId, userId) || this.c.userIndex.has(userId);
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
    if (this.guilds.some((g) => g.members.some((m) => changed(m.user))))
      this.guilds = this.guilds.map((g) => (g.members.some((m) => changed(m.user)) ? { ...g, members: g.members.map((m) => ({ ...m, user: fix(m.user) })) } : g));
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
  'guilds', 'joinRequests', 'memberIndex', 'channelIndex', 'activeGuild', 'activeChannel',
  'guild', 'isMemberOf', 'member', 'knows', 'nameIn', 'onlineCount', 'ensureSelection', 'showChannel',
  'upsertGuild', 'removeGuild', 'patchGuild', 'reorderChannels', 'refreshGuild', 'transferGuild', 'deleteGuild',
  'joinedGuild', 'noteJoinRequest', 'onJoinRequestUpdate', 'wearTag', 'retag', 'banMember',
] as const satisfies readonly (keyof GuildsPart)[];
