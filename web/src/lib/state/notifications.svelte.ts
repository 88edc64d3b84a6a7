// Notification settings (defaults, levels per guild, category and channel,
// mutes), the channel in view told to the shell, the attention summary for
// the tray, and the routing of deep links.
import type { Adapter, ErrorReply } from '../adapter';
import { formatter, texts } from '../i18n/index.svelte';
import { errorText } from '../rules/errors';
import type { ClientStore } from './client.svelte';
import type { NotifyTarget } from './navigation.svelte';

export type Level = 'inherit' | 'all' | 'mentions' | 'none';
export interface Scope {
  level: Level;
  muteUntil: string | null;
}
export interface GuildScope extends Scope {
  categories: Record<string, Scope>;
  channels: Record<string, Scope>;
}
export interface NotificationSettings {
  global: {
    desktop: boolean;
    mobilePush: boolean;
    types: Record<'message' | 'mention' | 'reply' | 'dm' | 'friendRequest' | 'nudge' | 'reaction', boolean>;
    previews: boolean;
    sound: boolean;
    quietWhenDnd: boolean;
    quietPhoneOnDesktop: boolean;
  };
  guilds: Record<string, GuildScope>;
  dms: Record<string, { muteUntil: string | null }>;
}
export type MuteDuration = 'm15' | 'h1' | 'tomorrow' | 'forever';
export type DeepLink =
  | { kind: 'channel'; guildId: string; channelId: string; messageId?: string | null }
  | { kind: 'dm'; channelId: string; messageId?: string | null }
  | { kind: 'friendRequests' };

export const FOREVER = '9999-12-31T23:59:59Z';
export const LARGE_GUILD = 100;
const NO_SCOPE: Scope = { level: 'inherit', muteUntil: null };

export function defaultSettings(): NotificationSettings {
  return {
    global: {
      desktop: true,
      mobilePush: true,
      types: { message: true, mention: true, reply: true, dm: true, friendRequest: true, nudge: true, reaction: true },
      previews: true,
      sound: true,
      quietWhenDnd: true,
      quietPhoneOnDesktop: true,
    },
    guilds: {},
    dms: {},
  };
}

const isoSeconds = (ms: number) => new Date(ms).toISOString().replace(/\.\d{3}Z$/, 'Z');

export function muteEnd(duration: MuteDuration, now: Date): string {
  switch (duration) {
    case 'm15':
      return isoSeconds(now.getTime() + 15 * 60_000);
    case 'h1':
      return isoSeconds(now.getTime() + 3_600_000);
    case 'tomorrow': {
      const at = new Date(now);
      at.setHours(8, 0, 0, 0);
      if (at.getTime() <= now.getTime()) at.setDate(at.getDate() + 1);
      return isoSeconds(at.getTime());
    }
    default:
      return FOREVER;
  }
}

// The text shown next to a muted target: "until you unmute" for a mute without
// end, the time alone today, "tomorrow at" the time tomorrow, else date and time.
export function muteText(until: string, now: Date): string {
  if (until === FOREVER) return texts.time.untilUnmuted;
  const end = new Date(until);
  const fmt = formatter();
  const time = fmt.date(end, { hour: '2-digit', minute: '2-digit' });
  const tomorrow = new Date(now);
  tomorrow.setDate(tomorrow.getDate() + 1);
  if (end.toDateString() === now.toDateString()) return time;
  if (end.toDateString() === tomorrow.toDateString()) return texts.time.tomorrowAt(time);
  return `${fmt.date(end, { day: 'numeric', month: 'numeric', year: 'numeric' })} ${time}`;
}

const emptyScope = (s: Scope) => s.level === 'inherit' && !s.muteUntil;
/* eslint-disable @typescript-eslint/no-explicit-any */
type Patch = Record<string, any>;

function scopeFrom(patch: Patch, old: Scope | undefined): Scope {
  return {
    level: 'level' in patch ? ((patch.level ?? 'inherit') as Level) : (old?.level ?? 'inherit'),
    muteUntil: 'muteUntil' in patch ? (patch.muteUntil ?? null) : (old?.muteUntil ?? null),
  };
}

function mergeScopes(old: Record<string, Scope>, patch: Record<string, Patch | null> | undefined): Record<string, Scope> {
  const out = { ...old };
  for (const [id, p] of Object.entries(patch ?? {})) {
    if (p == null) {
      delete out[id];
      continue;
    }
    const next = scopeFrom(p, out[id]);
    if (emptyScope(next)) delete out[id];
    else out[id] = next;
  }
  return out;
}

// The local merge of a patch, as the shell will store it.
export function mergeSettings(settings: NotificationSettings, patch: Patch): NotificationSettings {
  const next: NotificationSettings = { global: { ...settings.global, types: { ...settings.global.types } }, guilds: { ...settings.guilds }, dms: { ...settings.dms } };
  if (patch.global) {
    const { types, ...rest } = patch.global;
    Object.assign(next.global, rest);
    if (types) Object.assign(next.global.types, types);
  }
  for (const [id, p] of Object.entries((patch.guilds ?? {}) as Record<string, Patch | null>)) {
    if (p == null) {
      delete next.guilds[id];
      continue;
    }
    const old = next.guilds[id] ?? { level: 'inherit', muteUntil: null, categories: {}, channels: {} };
    const own = scopeFrom(p, old);
    const entry: GuildScope = { ...own, categories: mergeScopes(old.categories ?? {}, p.categories), channels: mergeScopes(old.channels ?? {}, p.channels) };
    if (emptyScope(entry) && !Object.keys(entry.categories).length && !Object.keys(entry.channels).length) delete next.guilds[id];
    else next.guilds[id] = entry;
  }
  for (const [id, p] of Object.entries((patch.dms ?? {}) as Record<string, Patch | null>)) {
    if (p && p.muteUntil) next.dms[id] = { muteUntil: p.muteUntil };
    else delete next.dms[id];
  }
  return next;
}

// The patch of one target's scope fields; "inherit" is sent as null.
export function scopePatch(target: NotifyTarget, fields: Patch | null): Patch {
  const f = fields && 'level' in fields && fields.level === 'inherit' ? { ...fields, level: null } : fields;
  switch (target.kind) {
    case 'guild':
      return { guilds: { [target.guildId]: f } };
    case 'category':
      return { guilds: { [target.guildId]: { categories: { [target.id]: f } } } };
    case 'channel':
      return { guilds: { [target.guildId]: { channels: { [target.id]: f } } } };
    default:
      return { dms: { [target.id]: f == null ? null : { muteUntil: f.muteUntil ?? null } } };
  }
}

export function sizeDefault(memberCount: number): Level {
  return memberCount > LARGE_GUILD ? 'mentions' : 'all';
}

export interface Attention {
  mentions: number;
  dms: number;
  requests: number;
  unread: number;
}

export function attentionSummary(unread: Iterable<[string, { count: number; mentions: number }]>, isDm: (id: string) => boolean, isGuildChannel: (id: string) => boolean, requests: number): Attention {
  const a: Attention = { mentions: 0, dms: 0, requests, unread: 0 };
  for (const [id, u] of unread) {
    if (isDm(id)) a.dms += u.count;
    else if (isGuildChannel(id)) {
      a.mentions += u.mentions;
      a.unread += Math.max(0, u.count - u.mentions);
    }
  }
  return a;
}

export interface NotificationEnv {
  now(): Date;
}

export class NotificationStore {
  settings = $state<NotificationSettings>(defaultSettings());
  jump = $state<{ channelId: string; messageId: string } | null>(null);
  private lastViewing: string | null | undefined = undefined;
  private lastAttention: Attention | null = null;
  private started = false;
  private pendingTaken = false;

  constructor(
    private readonly adapter: Adapter,
    private readonly client: ClientStore,
    private readonly env: NotificationEnv = { now: () => new Date() },
  ) {}

  async init(): Promise<void> {
    if (this.started) return;
    this.started = true;
    await this.adapter.onEvent((e: { type: string; data: any }) => {
      if (e?.type === 'notificationSettings' && e.data) this.settings = e.data;
      else if (e?.type === 'snapshot' && e.data?.me) void this.reload();
    });
    await this.adapter.onDeepLink((link: DeepLink) => this.openTarget(link));
    await this.reload();
  }

  async reload(): Promise<void> {
    try {
      const s = await this.adapter.getNotificationSettings();
      if (s) this.settings = s;
    } catch {
      // the current settings stay
    }
  }

  // Called when the client store is first ready: a link that started the program.
  async takePending(): Promise<void> {
    if (this.pendingTaken) return;
    this.pendingTaken = true;
    let link: DeepLink | null = null;
    try {
      link = await this.adapter.takePendingDeepLink();
    } catch {
      link = null;
    }
    if (link) this.openTarget(link);
  }

  setViewing(channelId: string | null): void {
    if (channelId === this.lastViewing) return;
    this.lastViewing = channelId;
    this.adapter.setViewingChannel(channelId).catch(() => {});
  }

  sendAttention(a: Attention): void {
    const l = this.lastAttention;
    if (l && l.mentions === a.mentions && l.dms === a.dms && l.requests === a.requests && l.unread === a.unread) return;
    this.lastAttention = a;
    this.adapter.setAttention(a).catch(() => {});
  }

  async update(patch: Patch): Promise<void> {
    this.settings = mergeSettings(this.settings, patch);
    try {
      const answer = await this.adapter.updateNotificationSettings(patch);
      if (answer) this.settings = answer;
    } catch (e) {
      this.client.toasts.show('error', texts.notify.saveFailed, errorText(e as ErrorReply));
      await this.reload();
    }
  }

  setGlobal(p: Partial<NotificationSettings['global']>): Promise<void> {
    return this.update({ global: p });
  }
  setLevel(target: NotifyTarget, level: Level): Promise<void> {
    return this.update(scopePatch(target, { level }));
  }
  mute(target: NotifyTarget, duration: MuteDuration): Promise<void> {
    return this.update(scopePatch(target, { muteUntil: muteEnd(duration, this.env.now()) }));
  }
  unmute(target: NotifyTarget): Promise<void> {
    return this.update(scopePatch(target, { muteUntil: null }));
  }
  reset(target: NotifyTarget): Promise<void> {
    return this.update(scopePatch(target, null));
  }

  scope(target: NotifyTarget): Scope {
    const s = this.settings;
    if (target.kind === 'dm') return { level: 'inherit', muteUntil: s.dms?.[target.id]?.muteUntil ?? null };
    const g = s.guilds?.[target.guildId];
    if (!g) return NO_SCOPE;
    const found = target.kind === 'guild' ? g : target.kind === 'category' ? g.categories?.[target.id] : g.channels?.[target.id];
    // the shell may leave out fields that hold their defaults
    return found ? { level: found.level ?? 'inherit', muteUntil: found.muteUntil ?? null } : NO_SCOPE;
  }

  mutedUntil(target: NotifyTarget): string | null {
    const until = this.scope(target).muteUntil;
    return until && Date.parse(until) > this.env.now().getTime() ? until : null;
  }

  level(guildId: string, categoryId: string | null, channelId: string | null, memberCount: number): Level {
    const g = this.settings.guilds?.[guildId];
    const chain = [channelId ? g?.channels?.[channelId]?.level : undefined, categoryId ? g?.categories?.[categoryId]?.level : undefined, g?.level];
    return chain.find((l): l is Level => !!l && l !== 'inherit') ?? sizeDefault(memberCount);
  }

  inherited(target: NotifyTarget, categoryId: string | null, memberCount: number): Level {
    if (target.kind === 'dm') return 'all';
    if (target.kind === 'guild') return sizeDefault(memberCount);
    if (target.kind === 'category') return this.level(target.guildId, null, null, memberCount);
    return this.level(target.guildId, categoryId, null, memberCount);
  }

  quiet(guildId: string, categoryId: string | null, channelId: string | null, memberCount: number): boolean {
    const muted =
      this.mutedUntil({ kind: 'guild', guildId }) ||
      (categoryId && this.mutedUntil({ kind: 'category', guildId, id: categoryId })) ||
      (channelId && this.mutedUntil({ kind: 'channel', guildId, id: channelId }));
    return !!muted || this.level(guildId, categoryId, channelId, memberCount) === 'none';
  }

  async test(): Promise<void> {
    try {
      await this.adapter.testNotification();
      this.client.toasts.show('success', texts.notify.testSent);
    } catch (e) {
      this.client.toasts.show('error', texts.notify.testFailed, errorText(e as ErrorReply));
    }
  }

  openTarget(link: DeepLink): void {
    const c = this.client;
    const nav = c.nav;
    if (!link) return;
    if (link.kind === 'friendRequests') {
      nav.openHome('friends');
      return;
    }
    if (link.kind === 'channel') {
      const hit = c.channelIndex.get(link.channelId);
      if (!hit || hit.guild.guild.id !== link.guildId) {
        c.toasts.show('info', texts.notify.unavailable);
        return;
      }
      nav.homeOpen = false;
      nav.selectChannel(link.guildId, link.channelId);
    } else {
      if (!c.dms.some((d) => d.id === link.channelId)) {
        c.toasts.show('info', texts.notify.unavailable);
        return;
      }
      nav.openDm(link.channelId);
    }
    nav.closeSettings();
    if (link.messageId) this.jump = { channelId: link.channelId, messageId: link.messageId };
  }
}
