// Reply targets per channel, and the composer focus requests that go with them.
import { SvelteMap } from 'svelte/reactivity';

/* eslint-disable @typescript-eslint/no-explicit-any */
type Message = Record<string, any> & { id: string; channelId: string; authorId: string };

export class ReplyDraftStore {
  drafts = new SvelteMap<string, { message: Message; mention: boolean }>();
  focus = $state.raw<{ channelId: string; seq: number } | null>(null);
  private seq = 0;

  start(message: Message, mention: boolean, meId: string | null): void {
    this.drafts.set(message.channelId, { message, mention: mention && message.authorId !== meId });
    this.requestFocus(message.channelId);
  }

  requestFocus(channelId: string): void {
    this.focus = { channelId, seq: ++this.seq };
  }

  cancel(channelId: string): void {
    this.drafts.delete(channelId);
  }

  toggleMention(channelId: string): void {
    const d = this.drafts.get(channelId);
    if (d) this.drafts.set(channelId, { ...d, mention: !d.mention });
  }

  // A quoted message that changed (an update may carry only what changed)
  // or went away.
  onUpdate(message: Message): void {
    const d = this.drafts.get(message.channelId);
    if (d && d.message.id === message.id) this.drafts.set(message.channelId, { ...d, message: { ...d.message, ...message } });
  }

  onDelete(channelId: string, messageId: string): void {
    if (this.drafts.get(channelId)?.message.id === messageId) this.drafts.delete(channelId);
  }

  // Follows the client events: edits and deletions of quoted messages, and
  // sign-out (a snapshot without a user), which forgets every draft.
  onClientEvent(e: { type?: string; data?: any } | null | undefined): void {
    if (e?.type === 'snapshot' && !e.data?.me) this.reset();
    else if (e?.type === 'gateway') {
      const g = e.data;
      if (g?.t === 'messageUpdate' && g.d?.id && g.d.channelId) this.onUpdate(g.d);
      else if (g?.t === 'messageDelete' && g.d?.id && g.d.channelId) this.onDelete(g.d.channelId, g.d.id);
    }
  }

  reset(): void {
    this.drafts.clear();
    this.focus = null;
  }
}

export const replyDrafts = new ReplyDraftStore();
