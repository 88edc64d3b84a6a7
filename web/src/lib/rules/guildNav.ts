// The guild navigation: its two layouts, the strip with pinned and transient
// guilds, pin seeding and count badges.
import type { ServerNav } from './appearance';

export const USED_BEFORE_KEYS = ['oru.appearance', 'oru.tabs', 'oru.lastGuild', 'oru.lastChannels', 'oru.pinnedGuilds', 'oru.memberList', 'oru.keybinds'];

export const isNavLayout = (v: unknown): v is ServerNav => v === 'kart' || v === 'serit';

export function pickNavLayout(stored: unknown, usedBefore: boolean): { layout: ServerNav; ask: boolean } {
  if (isNavLayout(stored)) return { layout: stored, ask: false };
  return usedBefore ? { layout: 'kart', ask: false } : { layout: 'serit', ask: true };
}

export function usedBefore(exists: (key: string) => boolean): boolean {
  return USED_BEFORE_KEYS.some((k) => {
    try {
      return exists(k);
    } catch {
      return false;
    }
  });
}

export interface Activity {
  mentions: number;
  count: number;
}

export interface StripInput {
  guildIds: string[];
  homeOpen: boolean;
  activeGuildId: string | null;
  pinned: string[];
  voiceGuildId: string | null;
  activity: (guildId: string) => Activity;
}

export interface StripItem {
  guildId: string;
  pinned: boolean;
  transient: boolean;
  active: boolean;
  mentions: number;
  unread: boolean;
  voice: boolean;
}

export function guildStrip(input: StripInput): { items: StripItem[]; rest: { unread: boolean } } {
  const active = input.homeOpen ? null : input.activeGuildId;
  const mine = new Set(input.guildIds);
  const item = (guildId: string, pinned: boolean): StripItem => {
    const a = input.activity(guildId);
    const isActive = guildId === active;
    const mentions = isActive ? 0 : Math.max(0, a.mentions);
    return {
      guildId,
      pinned,
      transient: !pinned,
      active: isActive,
      mentions,
      unread: !isActive && mentions === 0 && a.count > 0,
      voice: guildId === input.voiceGuildId,
    };
  };
  const pins = [...new Set(input.pinned)].filter((id) => mine.has(id));
  const items = pins.map((id) => item(id, true));
  const shown = new Set(pins);
  for (const id of input.guildIds) {
    if (shown.has(id)) continue;
    if (input.activity(id).mentions > 0 || id === active) {
      items.push(item(id, false));
      shown.add(id);
    }
  }
  const rest = { unread: input.guildIds.some((id) => !shown.has(id) && input.activity(id).count > 0) };
  return { items, rest };
}

export function seedPins(pinned: string[], guildIds: string[], seeded: boolean, count = 4): { pinned: string[]; seeded: true } | null {
  if (seeded) return null;
  if (pinned.length > 0) return { pinned, seeded: true };
  if (guildIds.length === 0) return null;
  return { pinned: guildIds.slice(0, count), seeded: true };
}

// A guild the user has just joined or created on this device joins the pins
// (once pins were seeded; before that, seeding takes it in), so that it stays
// in the strip after the user moves on. Null when nothing changes.
export function pinJoined(pinned: string[], guildId: string, seeded: boolean): string[] | null {
  if (!seeded || pinned.includes(guildId)) return null;
  return [...pinned, guildId];
}

export function badgeText(count: number): string {
  return count > 99 ? '99+' : String(count);
}
