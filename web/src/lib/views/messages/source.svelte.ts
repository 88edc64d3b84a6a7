// What the message views read about the world around a channel: the user,
// guilds, channels, members, conversations and blocks. It reads the shell's
// snapshot straight through the adapter and keeps the message logs fed with
// the shell's events; when the client store takes over, only this module
// changes.
import { adapter } from '../../adapter';
import { texts } from '../../i18n/index.svelte';
import { MessageStore, dictionaryMessageTexts } from '../../state/messages.svelte';
import { toasts } from '../../state/toasts.svelte';
import { emojiUsage } from '../../stores/emoji.svelte';
import { sampleEmojiUrl } from '../../adapter/mock/pictures';
import deploy from '../../../../deploy.json';

/* eslint-disable @typescript-eslint/no-explicit-any */
type Rec = Record<string, any>;

export const PERM = {
  VIEW_CHANNEL: 1n << 0n,
  SEND_MESSAGES: 1n << 1n,
  READ_MESSAGE_HISTORY: 1n << 2n,
  ATTACH_FILES: 1n << 3n,
  ADD_REACTIONS: 1n << 5n,
  MANAGE_MESSAGES: 1n << 7n,
} as const;

export interface ChannelPlace {
  channel: Rec;
  guild: Rec | null; // the guild snapshot entry; null for a direct conversation
  dm: Rec | null;
}

class ChatSource {
  me = $state<Rec | null>(null);
  guilds = $state.raw<Rec[]>([]);
  dms = $state.raw<Rec[]>([]);
  relationships = $state.raw<Rec[]>([]);
  ready = $state(false);
  typing = $state.raw<Record<string, Record<string, number>>>({});
  private authors = new Map<string, Rec>();
  private started = false;

  start(): void {
    if (this.started) return;
    this.started = true;
    adapter.onEvent((e: { type: string; data: Rec }) => this.onEvent(e)).catch(() => {});
    this.load();
  }

  private async load() {
    let snap: Rec | null = null;
    try {
      snap = await adapter.getSnapshot();
    } catch {
      snap = null;
    }
    if (!snap?.me) {
      try {
        if (await adapter.sessionRestore()) snap = await adapter.getSnapshot();
      } catch {
        // The snapshot event fills in later.
      }
    }
    this.apply(snap);
  }

  private apply(snap: Rec | null) {
    if (!snap) return;
    this.me = snap.me ?? null;
    this.guilds = snap.guilds ?? [];
    this.dms = snap.dms ?? [];
    this.relationships = snap.relationships ?? [];
    this.ready = !!snap.me;
  }

  private onEvent(e: { type: string; data: Rec }) {
    if (e.type === 'snapshot') this.apply(e.data);
    else if (e.type === 'gateway') {
      const { t, d } = e.data;
      if (t === 'typingStart') this.noteTyping(d.channelId, d.userId);
      if (t === 'messageCreate') this.stopTyping(d.channelId, d.authorId);
      if (t === 'messageCreate' || t === 'messageUpdate') this.noteAuthor(d.author);
    }
    messages.onClientEvent(e);
  }

  private noteTyping(channelId: string, userId: string) {
    const at = Date.now();
    this.typing = { ...this.typing, [channelId]: { ...(this.typing[channelId] ?? {}), [userId]: at } };
    setTimeout(() => {
      if (this.typing[channelId]?.[userId] === at) this.stopTyping(channelId, userId);
    }, 10_000);
  }

  private stopTyping(channelId: string, userId: string) {
    const here = this.typing[channelId];
    if (!here || !(userId in here)) return;
    const { [userId]: _gone, ...rest } = here;
    this.typing = { ...this.typing, [channelId]: rest };
  }

  typingIn(channelId: string): string[] {
    return Object.keys(this.typing[channelId] ?? {}).filter((id) => id !== this.me?.id && !this.isBlocked(id));
  }

  noteAuthor(user: Rec | null | undefined) {
    if (user?.id) this.authors.set(user.id, user);
  }

  get meId(): string | null {
    return this.me?.id ?? null;
  }

  place(channelId: string): ChannelPlace | null {
    for (const g of this.guilds) {
      const channel = (g.channels ?? []).find((c: Rec) => c.id === channelId);
      if (channel) return { channel, guild: g, dm: null };
    }
    const dm = this.dms.find((d) => d.id === channelId);
    if (dm) {
      const other = (dm.recipients ?? []).find((u: Rec) => u.id !== this.meId);
      return { channel: { id: dm.id, name: dm.name ?? other?.displayName ?? other?.username ?? '', kind: 'dm', topic: null }, guild: null, dm };
    }
    return null;
  }

  channelById(channelId: string): Rec | null {
    return this.place(channelId)?.channel ?? null;
  }

  guildOf(guildId: string | null | undefined): Rec | null {
    return guildId ? (this.guilds.find((g) => g.guild.id === guildId) ?? null) : null;
  }

  member(guildId: string | null | undefined, userId: string): Rec | null {
    const g = this.guildOf(guildId);
    return g ? ((g.members ?? []).find((m: Rec) => m.user.id === userId) ?? null) : null;
  }

  user(userId: string): Rec | null {
    if (this.me?.id === userId) return this.me;
    for (const g of this.guilds) {
      const m = (g.members ?? []).find((x: Rec) => x.user.id === userId);
      if (m) return m.user;
    }
    for (const d of this.dms) {
      const u = (d.recipients ?? []).find((x: Rec) => x.id === userId);
      if (u) return u;
    }
    return this.authors.get(userId) ?? null;
  }

  nameIn(guildId: string | null | undefined, userId: string): string | null {
    const m = this.member(guildId, userId);
    const u = m?.user ?? this.user(userId);
    if (!u) return null;
    if (u.deleted) return texts.safety.deletedUser;
    return m?.member?.nick || u.displayName || u.username;
  }

  roleColor(guildId: string | null | undefined, userId: string): string | null {
    const g = this.guildOf(guildId);
    const m = this.member(guildId, userId);
    if (!g || !m) return null;
    const roles = (g.roles ?? []).filter((r: Rec) => m.member.roleIds.includes(r.id) && r.color).sort((a: Rec, b: Rec) => b.position - a.position);
    return roles.length ? hexColor(roles[0].color) : null;
  }

  role(guildId: string | null | undefined, roleId: string): Rec | null {
    return (this.guildOf(guildId)?.roles ?? []).find((r: Rec) => r.id === roleId) ?? null;
  }

  isBlocked(userId: string): boolean {
    return this.relationships.some((r) => r.kind === 'blocked' && (r.user?.id ?? r.userId) === userId);
  }

  // The user's permissions in a guild channel (a direct conversation grants
  // everything but managing others' messages).
  can(channelId: string, perm: bigint): boolean {
    const p = this.place(channelId);
    if (!p) return false;
    if (!p.guild) return perm !== PERM.MANAGE_MESSAGES;
    const entry = (p.guild.channelPermissions ?? []).find((c: Rec) => c.channelId === channelId);
    const bits = BigInt(entry?.permissions ?? p.guild.permissions ?? '0');
    return (bits & perm) === perm;
  }

  emojiUrl(id: string): string | null {
    if (!/^\d{1,20}$/.test(id)) return null;
    if (adapter.kind === 'mock') return sampleEmojiUrl(id);
    return `${deploy.serviceWebOrigin.replace(/\/+$/, '')}/v1/emojis/${id}`;
  }

  customEmoji(id: string): { emoji: Rec; guild: Rec } | null {
    for (const g of this.guilds) {
      const e = (g.emojis ?? []).find((x: Rec) => x.id === id);
      if (e) return { emoji: e, guild: g };
    }
    return null;
  }
}

export function hexColor(n: number): string | null {
  return Number.isInteger(n) && n >= 0 && n <= 0xffffff ? `#${n.toString(16).padStart(6, '0')}` : null;
}

export const source = new ChatSource();

export const messages = new MessageStore({
  adapter,
  meId: () => source.meId,
  toast: (kind, text, detail) => toasts.show({ kind, text, detail }),
  recordEmoji: (e) => emojiUsage.record(e),
  texts: dictionaryMessageTexts,
});
