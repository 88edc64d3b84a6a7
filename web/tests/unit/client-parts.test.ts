// The client store answers for its parts: what a view writes under the
// store's name lands in the part that owns it, a part's derived state sees
// the others through the store, and a name cannot have two owners.
import { describe, expect, it } from 'vitest';
import { ClientStore } from '../../src/lib/state/client.svelte';
import { forward } from '../../src/lib/state/client/forward';
import { NavigationStore } from '../../src/lib/state/navigation.svelte';
import { ToastStore } from '../../src/lib/stores/toasts.svelte';
import { MemoryStore } from '../../src/lib/storage';

const env = { now: () => 0, setTimeout: () => 0, clearTimeout: () => {}, readText: () => null };
const store = () => new ClientStore({ markRead: async () => null } as never, new NavigationStore({ store: new MemoryStore(), tabsMode: () => 'all', setTabsMode: () => {} }), new ToastStore(), env);
const me = { id: '1', username: 'ada' };
const entry = { guild: { id: 'g', name: 'G', ownerId: '1' }, channels: [{ id: 'c', kind: 'text', position: 0, parentId: null, name: 'c' }], roles: [], members: [{ user: { id: '2', username: 'bo' }, member: { userId: '2', guildId: 'g', roleIds: [] } }], voiceStates: [], permissions: '0', channelPermissions: [], emojis: [] };

describe('client store parts', () => {
  it('writes and reads through the store reach the owning part', () => {
    const c = store();
    c.selfMute = true;
    c.me = me;
    c.guilds = [entry];
    expect(c.voiceState.selfMute).toBe(true);
    expect(c.session.me).toEqual(me);
    expect(c.guildState.guilds).toEqual([entry]);
    c.voiceState.selfDeaf = true;
    expect(c.selfDeaf).toBe(true);
  });

  it('lets a part derive from another: the people index holds the guilds’ members and the user', () => {
    const c = store();
    c.me = me;
    c.guilds = [entry];
    expect(c.user('2')?.username).toBe('bo');
    expect(c.user('1')).toEqual(me);
    expect(c.nameIn('g', '2')).toBe('bo');
    c.markRead('c');
    c.unread.set('c', { count: 3, mentions: 1 });
    expect(c.guildUnread('g')).toEqual({ count: 3, mentions: 1 });
  });

  it('clears every part on reset', () => {
    const c = store();
    c.me = me;
    c.guilds = [entry];
    c.selfMute = true;
    c.inboxUnseen = 4;
    c.knownUsers.set('3', { id: '3', username: 'cy' });
    c.resetState();
    expect([c.me, c.guilds, c.selfMute, c.inboxUnseen, c.knownUsers.size]).toEqual([null, [], false, 0, 0]);
  });

  it('refuses a name given by two parts', () => {
    class Host {
      a = { run: () => 1 };
    }
    class PartA {
      run() {
        return 1;
      }
    }
    forward(Host, 'a', PartA, ['run']);
    expect((new Host() as unknown as { run(): number }).run()).toBe(1);
    expect(() => forward(Host, 'a', PartA, ['run'])).toThrow('"run" has two owners');
  });
});
