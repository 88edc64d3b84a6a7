// What the user has not read yet: the counters per channel, the inbox of
// mentions, and which channel counts as being read right now.
import { SvelteMap } from 'svelte/reactivity';
import { isTextLike } from '../../rules/channels';
import type { ClientStore } from '../client.svelte';
import { soundOfNotification, type Rec, type Unread } from './model';

export class UnreadPart {
  unread = new SvelteMap<string, Unread>();
  inbox = $state<Array<{ message: Rec; at: number }>>([]);
  inboxUnseen = $state(0);

  // The channel whose messages the user sees now: a focused window showing it
  // with no settings or full-screen stage over it.
  readonly viewingChannelId = $derived.by(() => {
    const c = this.c;
    const nav = c.nav;
    if (c.phase !== 'ready' || !nav.windowFocused) return null;
    if (nav.settingsOpen || nav.guildSettingsOpen || nav.stageFullscreen) return null;
    const dm = nav.dmChannelId;
    if (dm) return c.dms.some((d) => d.id === dm) ? dm : null;
    const ch = c.activeChannel;
    return ch && isTextLike(ch) ? ch.id : null;
  });

  constructor(private readonly c: ClientStore) {}

  reset(): void {
    this.unread.clear();
    this.inbox = [];
    this.inboxUnseen = 0;
  }

  applyReadState(rs: Rec): void {
    const count = Number(rs?.unreadCount) || 0;
    const mentions = Number(rs?.mentionCount) || 0;
    const id = String(rs?.channelId ?? '');
    if (!id) return;
    if (count === 0 && mentions === 0) {
      this.unread.delete(id);
      return;
    }
    if (id === this.viewingChannelId) {
      this.markRead(id);
      return;
    }
    const old = this.unread.get(id);
    if (!old || old.count !== count || old.mentions !== mentions) this.unread.set(id, { count, mentions });
  }

  markRead(channelId: string): void {
    this.unread.delete(channelId);
    this.c.adapter.markRead(channelId).catch(() => {});
  }

  guildUnread(guildId: string): Unread {
    const g = this.c.guild(guildId);
    let count = 0;
    let mentions = 0;
    for (const ch of g?.channels ?? []) {
      const u = this.unread.get(ch.id);
      if (u) {
        count += u.count;
        mentions += u.mentions;
      }
    }
    return { count, mentions };
  }

  onNotification(data: Rec): void {
    if (!data?.sound) return;
    const sound = soundOfNotification(data.kind);
    if (sound) this.c.sound(sound);
  }

  markInboxSeen(): void {
    this.inboxUnseen = 0;
  }
}

export const UNREAD_SURFACE = [
  'unread', 'inbox', 'inboxUnseen', 'viewingChannelId', 'applyReadState', 'markRead', 'guildUnread', 'onNotification', 'markInboxSeen',
] as const satisfies readonly (keyof UnreadPart)[];
