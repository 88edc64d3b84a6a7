// What message lists remember across visits for the life of the page: the
// place per channel, the measured row heights of recently open channels,
// the height of the list's view, and jumps that other views leave for a channel.
import { SvelteMap } from 'svelte/reactivity';

export const positions = new Map<string, { messageId: string; offset: number }>();

export const jumps = new SvelteMap<string, { messageId: string; notFound?: string }>();

export function requestJump(channelId: string, messageId: string, notFound?: string): void {
  jumps.set(channelId, { messageId, notFound });
}

// Row heights by row key, per channel, for the channels opened last: a list
// that opens again places its rows where they were measured instead of where
// estimates put them, so that the first frame needs no correction. Rows that
// changed meanwhile are measured again as they appear.
// One list at a time holds a channel's heights: a second list of the same
// channel (another pane, of another width) measures its own.
export const HEIGHT_CHANNELS = 24;
const heightsByChannel = new Map<string, Map<string, number>>();
const held = new Set<string>();

export function rowHeights(channelId: string): { heights: Map<string, number>; release: () => void } {
  if (held.has(channelId)) return { heights: new Map(), release: () => {} };
  let h = heightsByChannel.get(channelId);
  if (h) heightsByChannel.delete(channelId);
  else h = new Map();
  heightsByChannel.set(channelId, h); // the most recent last
  while (heightsByChannel.size > HEIGHT_CHANNELS) heightsByChannel.delete(heightsByChannel.keys().next().value!);
  held.add(channelId);
  let done = false;
  return {
    heights: h,
    release: () => {
      if (!done) held.delete(channelId);
      done = true;
    },
  };
}

// Forgets the heights of the rows that `keep` turns down.
export function keepHeights(heights: Map<string, number>, keep: (key: string) => boolean): void {
  for (const k of [...heights.keys()]) if (!keep(k)) heights.delete(k);
}

// The last height of a message list's view: the next list starts from it,
// so that its first frame draws the rows that will be in view.
export const lastView = { height: 600 };
