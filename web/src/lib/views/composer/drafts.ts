// Unsent texts, format choices and GIF addresses put into the text, per
// channel, for the life of the page.
/* eslint-disable @typescript-eslint/no-explicit-any */
export const drafts = {
  texts: new Map<string, string>(),
  gifs: new Map<string, { gif: any; query: string | null }>(),
  format: new Map<string, boolean>(), // channel id → plain, when it differs from the default
  get(channelId: string): string | undefined {
    return this.texts.get(channelId);
  },
  set(channelId: string, text: string): void {
    if (text) this.texts.set(channelId, text);
    else this.texts.delete(channelId);
  },
};

// A text that is nothing but the address of the GIF inserted into it goes out
// as that GIF; anything else, or with files, as a normal message.
export function gifToSend(remembered: { gif: any; query: string | null } | undefined, text: string, files: number): { gif: any; query: string | null } | null {
  if (!remembered || files > 0) return null;
  return text.trim() === String(remembered.gif?.url ?? '') ? remembered : null;
}
