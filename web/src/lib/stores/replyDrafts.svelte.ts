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

  // A quoted message that changed or went away.
  onUpdate(message: Message): void {
    const d = this.drafts.get(message.channelId);
    if (d && d.message.id === message.id) this.drafts.set(message.channelId, { ...d, message });
  }

  onDelete(channelId: string, messageId: string): void {
    if (this.drafts.get(channelId)?.message.id === messageId) this.drafts.delete(channelId);
  }

  reset(): void {
    this.drafts.clear();
    this.focus = null;
  }
}

export const replyDrafts = new ReplyDraftStore();
