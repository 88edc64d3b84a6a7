// What a tab shows: its kind, title, second line, picture and marks.
import { texts } from '../../i18n/index.svelte';
import { parseTab, type HomePage } from '../../rules/tabs';
import { isOneToOne, type ClientStore, type Dm, type GuildEntry, type User } from '../../state/client.svelte';

export interface TabFace {
  id: string;
  kind: 'text' | 'voice' | 'dm' | 'home';
  title: string;
  sub: string;
  guild: GuildEntry | null;
  user: User | null;
  conversation: Dm | null;
  page: HomePage | null;
  here: boolean;
  unread: boolean;
  live: boolean;
  topic: string | null;
  tooltip: string;
}

const HOME_TITLE: Record<HomePage, () => string> = {
  servers: () => texts.home.servers,
  friends: () => texts.home.friends,
  inbox: () => texts.home.inbox,
  discover: () => texts.home.discover,
};

export function tabFace(c: ClientStore, id: string): TabFace | null {
  const t = parseTab(id);
  if (!t) return null;
  const base = { id, guild: null, user: null, conversation: null, page: null, here: false, unread: false, live: false, topic: null };
  if (t.kind === 'home') {
    const title = HOME_TITLE[t.page]();
    return { ...base, kind: 'home', title, sub: texts.home.title, page: t.page, tooltip: title };
  }
  if (t.kind === 'dm') {
    const dm = c.dms.find((d) => d.id === t.channelId);
    if (!dm) return null;
    const others = dm.recipients.filter((u) => u.id !== c.meId);
    const one = isOneToOne(dm) && others.length === 1 ? others[0] : null;
    const title = one ? `@${c.dmName(dm)}` : c.dmName(dm);
    return { ...base, kind: 'dm', title, sub: others.length > 1 ? texts.dms.members(dm.recipients.length) : texts.tabs.dm, user: one, conversation: dm, unread: c.unread.has(dm.id), tooltip: title };
  }
  const hit = c.channelIndex.get(t.channelId);
  if (!hit || hit.guild.guild.id !== t.guildId) return null;
  const { guild, channel } = hit;
  if (t.kind === 'text') {
    const title = `#${channel.name}`;
    const topic = channel.topic ? String(channel.topic) : null;
    return { ...base, kind: 'text', title, sub: guild.guild.name, guild, unread: c.unread.has(channel.id), topic, tooltip: `${guild.guild.name} · ${title}${topic ? `\n${topic}` : ''}` };
  }
  const occupants = guild.voiceStates.filter((v) => v.channelId === channel.id);
  const here = c.voice.state !== 'idle' && c.voice.channelId === channel.id;
  return {
    ...base,
    kind: 'voice',
    title: channel.name,
    sub: here ? texts.tabs.voiceHere(occupants.length) : texts.tabs.voice(occupants.length),
    guild,
    here,
    live: occupants.some((v) => c.live.has(v.userId)),
    tooltip: `${guild.guild.name} · ${channel.name}`,
  };
}
