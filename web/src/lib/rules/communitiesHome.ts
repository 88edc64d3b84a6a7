// The "your communities" page: which of the user's guilds it shows, in which
// sections and order, for the search and filter chosen.
export type CommunityFilter = 'all' | 'pinned' | 'unread';
export type CommunitiesView = 'grid' | 'list';
export const VIEW_KEY = 'oru.serversView';

export const viewOf = (stored: unknown): CommunitiesView => (stored === 'list' ? 'list' : 'grid');

export interface HomeGuild {
  id: string;
  name: string;
}

export interface CommunitySections {
  counts: Record<CommunityFilter, number>;
  // with "All" and no search: pinned and the others; otherwise one list of results
  sections: Array<{ kind: 'pinned' | 'others' | 'results'; guilds: string[] }>;
}

export function communitySections(guilds: HomeGuild[], o: { query: string; filter: CommunityFilter; pinned: string[]; unread: (id: string) => boolean }): CommunitySections {
  const pins = new Set(o.pinned);
  const counts = { all: guilds.length, pinned: guilds.filter((g) => pins.has(g.id)).length, unread: guilds.filter((g) => o.unread(g.id)).length };
  const q = o.query.trim().toLocaleLowerCase('tr');
  if (!q && o.filter === 'all') {
    const others = guilds.filter((g) => !pins.has(g.id));
    // unread first, otherwise in the order of the guild list
    const ordered = [...others.filter((g) => o.unread(g.id)), ...others.filter((g) => !o.unread(g.id))];
    return {
      counts,
      sections: [
        { kind: 'pinned', guilds: guilds.filter((g) => pins.has(g.id)).map((g) => g.id) },
        { kind: 'others', guilds: ordered.map((g) => g.id) },
      ].filter((s) => s.guilds.length > 0) as CommunitySections['sections'],
    };
  }
  const shown = guilds.filter(
    (g) => (!q || g.name.toLocaleLowerCase('tr').includes(q)) && (o.filter === 'all' || (o.filter === 'pinned' ? pins.has(g.id) : o.unread(g.id))),
  );
  return { counts, sections: shown.length ? [{ kind: 'results', guilds: shown.map((g) => g.id) }] : [] };
}
