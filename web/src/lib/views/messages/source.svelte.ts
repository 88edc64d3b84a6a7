// What the message views read about the world around a channel: the user,
// guilds, channels, members, conversations and blocks, all from the client
// store, in the shapes the message views use.
import { adapter } from '../../adapter';
import { texts } from '../../i18n/index.svelte';
import { client } from '../../state/app.svelte';
import { emojiUse } from '../../rules/shared';
import { contrast } from '../../rules/colors';
import { appearance } from '../../state/appearance.svelte';
import deploy from '../../../../deploy.json';
import { PERMISSION_BITS } from '../../rules/permissionBits';
import { dmDisplayName, type Dm } from '../../state/client/model';

/* eslint-disable @typescript-eslint/no-explicit-any */
type Rec = Record<string, any>;

export const PERM = PERMISSION_BITS;
// What a direct conversation withholds while the user may not write there.
const DM_WRITE_BITS = PERM.SEND_MESSAGES | PERM.ATTACH_FILES | PERM.EMBED_LINKS | PERM.ADD_REACTIONS;

export interface ChannelPlace {
  channel: Rec;
  guild: Rec | null; // the guild snapshot entry; null for a direct conversation
  dm: Rec | null;
}

class ChatSource {
  get me(): Rec | null {
    return client.me;
  }
  get guilds(): Rec[] {
    return client.guilds;
  }
  get dms(): Rec[] {
    return client.dms;
  }
  get relationships(): Rec[] {
    return client.relationships;
  }
  get ready(): boolean {
    return client.phase === 'ready';
  }

  typingIn(channelId: string): string[] {
    return client.typingIn(channelId);
  }

  get meId(): string | null {
    return client.meId;
  }

  place(channelId: string): ChannelPlace | null {
    for (const g of this.guilds) {
      const channel = (g.channels ?? []).find((c: Rec) => c.id === channelId);
      if (channel) return { channel, guild: g, dm: null };
    }
    const dm = this.dms.find((d) => d.id === channelId);
    // The one channel of a conversation bears the conversation's own name, so a
    // group reads as all of its other members, not the first of them.
    if (dm) return { channel: { id: dm.id, name: dmDisplayName({ ...dm, recipients: dm.recipients ?? [] } as Dm, this.meId), kind: 'dm', topic: null }, guild: null, dm };
    return null;
  }

  channelById(channelId: string): Rec | null {
    return this.place(channelId)?.channel ?? null;
  }

  guildOf(guildId: string | null | undefined): Rec | null {
    return client.guild(guildId);
  }


  member(guildId: string | null | undefined, userId: string): Rec | null {
    return guildId ? client.member(guildId, userId) : null;
  }


  user(userId: string): Rec | null {
    return client.user(userId);
  }


  // The name of a person in a guild, or null for someone nobody knows.
  nameIn(guildId: string | null | undefined, userId: string): string | null {
    const m = this.member(guildId, userId);
    const u = m?.user ?? this.user(userId);
    if (!u) return null;
    if (u.deleted) return texts.safety.deletedUser;
    return client.nameIn(guildId ?? null, userId);
  }


  roleColor(guildId: string | null | undefined, userId: string): string | null {
    const g = this.guildOf(guildId);
    const m = this.member(guildId, userId);
    if (!g || !m) return null;
    const roles = (g.roles ?? []).filter((r: Rec) => m.member.roleIds.includes(r.id) && r.color).sort((a: Rec, b: Rec) => b.position - a.position);
    return roles.length ? readableColor(roles[0].color) : null;
  }

  role(guildId: string | null | undefined, roleId: string): Rec | null {
    return (this.guildOf(guildId)?.roles ?? []).find((r: Rec) => r.id === roleId) ?? null;
  }

  presenceOf(userId: string): string {
    return client.presenceOf(userId);
  }


  isBlocked(userId: string): boolean {
    return client.isBlocked(userId);
  }


  // The user's permissions in a guild channel (a direct conversation grants
  // everything but managing others' messages, and writing, attaching, embedding
  // and new reactions only to someone the user may reach: the notice in place
  // of the composer says why not).
  can(channelId: string, perm: bigint): boolean {
    const p = this.place(channelId);
    if (!p) return false;
    if (!p.guild) {
      if ((perm & DM_WRITE_BITS) !== 0n && p.dm && client.dmSendBlock(p.dm as never)) return false;
      return perm !== PERM.MANAGE_MESSAGES;
    }
    const entry = (p.guild.channelPermissions ?? []).find((c: Rec) => c.channelId === channelId);
    const bits = BigInt(entry?.permissions ?? p.guild.permissions ?? '0');
    return (bits & perm) === perm;
  }

  // What the user may do with a channel's reactions. In a guild channel joining
  // one already there takes only reading the channel; in a direct conversation
  // it takes the same right as adding a new one, so a conversation that takes
  // no new reactions takes no one joining an old one either (taking one's own
  // back stays open: the reaction bar allows that without any right).
  reactPerms(channelId: string): { react: boolean; addNew: boolean; manage: boolean } {
    const read = PERM.VIEW_CHANNEL | PERM.READ_MESSAGE_HISTORY;
    const addNew = this.can(channelId, read | PERM.ADD_REACTIONS);
    const p = this.place(channelId);
    return { react: p && !p.guild ? addNew : this.can(channelId, read), addNew, manage: this.can(channelId, PERM.MANAGE_MESSAGES) };
  }

  emojiUrl(id: string): string | null {
    if (!/^\d{1,20}$/.test(id)) return null;
    if (adapter.pictures) return adapter.pictures.emoji(id);
    return `${deploy.serviceWebOrigin.replace(/\/+$/, '')}/v1/emojis/${id}`;
  }

  // Whether a server's emoji may be used in the guild the user writes in.
  emojiUsable(emojiGuildId: string, hereGuildId: string | null | undefined): boolean {
    const external = client.entitlements?.limits?.external_emoji === true;
    return emojiUse(client.isMemberOf(emojiGuildId), emojiGuildId === hereGuildId, external) === 'usable';
  }

  customEmoji(id: string): { emoji: Rec; guild: Rec } | null {
    for (const g of this.guilds) {
      const e = (g.emojis ?? []).find((x: Rec) => x.id === id);
      if (e) return { emoji: e, guild: g };
    }
    return null;
  }
}

// A role colour as text colour: a pale one on the light theme is darkened
// until it reads.
export function readableColor(n: number): string | null {
  const hex = hexColor(n);
  if (hex && appearance.effectiveTheme === 'gunduz' && contrast(n, 0xffffff) < 3) return `color-mix(in srgb, ${hex} 45%, #000)`;
  return hex;
}

export function hexColor(n: number): string | null {
  return Number.isInteger(n) && n >= 0 && n <= 0xffffff ? `#${n.toString(16).padStart(6, '0')}` : null;
}

export const source = new ChatSource();

// The message logs are the client store's.
export const messages = client.messages;
