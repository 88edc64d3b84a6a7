// What message lists remember across visits for the life of the page: the
// place per channel, and jumps that other views leave for a channel.
import { SvelteMap } from 'svelte/reactivity';

export const positions = new Map<string, { messageId: string; offset: number }>();

export const jumps = new SvelteMap<string, { messageId: string; notFound?: string }>();

export function requestJump(channelId: string, messageId: string, notFound?: string): void {
  jumps.set(channelId, { messageId, notFound });
}
