// The window title, in fixed Turkish words whatever the interface language.
import type { HomePage } from './tabs';

export const HOME_TITLES: Record<HomePage, string> = { servers: 'Sunucular', friends: 'Arkadaşlar', inbox: 'Bahsedilenler', discover: 'Keşfet' };

export interface TitleInput {
  ready: boolean;
  homeOpen: boolean;
  guildName: string | null;
  // the tab: a home page, or the tab strip's title; a direct message with a deleted user is marked
  tab: { home: HomePage } | { title: string; deletedDm?: boolean } | null;
  voice: { channelName: string; muted: boolean; deafened: boolean } | null;
}

export function windowTitle(i: TitleInput): string {
  if (!i.ready) return 'Vell';
  const guild = i.homeOpen ? 'Ana sayfa' : i.guildName;
  if (!guild) return 'Vell';
  const parts = ['Vell', guild];
  if (i.tab) {
    if ('home' in i.tab) parts.push(HOME_TITLES[i.tab.home]);
    else parts.push(i.tab.deletedDm ? '@Silinmiş kullanıcı' : i.tab.title);
  }
  if (i.voice) {
    parts.push(`Seste: ${i.voice.channelName}`);
    parts.push(i.voice.deafened ? 'Ses kapalı' : i.voice.muted ? 'Mikrofon kapalı' : 'Mikrofon açık');
  }
  return parts.join(' - ');
}
