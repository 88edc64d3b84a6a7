import { describe, expect, it } from 'vitest';
import { communitySections, viewOf } from '../../src/lib/rules/communitiesHome';

const guilds = [
  { id: '1', name: 'Gece Kulübü' },
  { id: '2', name: 'İstanbul Kodcuları' },
  { id: '3', name: 'Küçük Masa' },
  { id: '4', name: 'Oyun Gecesi' },
];
const unread = (id: string) => id === '4' || id === '1';

describe('the communities page', () => {
  it('shows pinned ones in list order, then the rest with unread ones first', () => {
    const r = communitySections(guilds, { query: '', filter: 'all', pinned: ['3', '1'], unread });
    expect(r.sections).toEqual([
      { kind: 'pinned', guilds: ['1', '3'] },
      { kind: 'others', guilds: ['4', '2'] },
    ]);
    expect(r.counts).toEqual({ all: 4, pinned: 2, unread: 2 });
  });

  it('searches with Turkish lower case into one list of results, narrowed by the filter', () => {
    // Turkish rules: İ lowers to i, and I to ı
    expect(communitySections(guilds, { query: 'İSTANBUL', filter: 'all', pinned: [], unread }).sections).toEqual([{ kind: 'results', guilds: ['2'] }]);
    expect(communitySections(guilds, { query: 'ISTANBUL', filter: 'all', pinned: [], unread }).sections).toEqual([]);
    expect(communitySections(guilds, { query: 'gece', filter: 'unread', pinned: [], unread }).sections).toEqual([{ kind: 'results', guilds: ['1', '4'] }]);
    expect(communitySections(guilds, { query: '', filter: 'pinned', pinned: ['3'], unread }).sections).toEqual([{ kind: 'results', guilds: ['3'] }]);
  });

  it('reads the stored view, grid unless list', () => {
    expect(viewOf('list')).toBe('list');
    expect(viewOf(null)).toBe('grid');
    expect(viewOf('tiles')).toBe('grid');
  });
});
