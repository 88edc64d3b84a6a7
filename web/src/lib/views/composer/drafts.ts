// Unsent texts and format choices per channel, for the life of the page.
export const drafts = {
  texts: new Map<string, string>(),
  format: new Map<string, boolean>(), // channel id → plain, when it differs from the default
  get(channelId: string): string | undefined {
    return this.texts.get(channelId);
  },
  set(channelId: string, text: string): void {
    if (text) this.texts.set(channelId, text);
    else this.texts.delete(channelId);
  },
};
