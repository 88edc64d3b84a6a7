// The one channel a direct conversation is shown through carries the
// conversation's display name: the message list's welcome, its label and the
// composer's placeholder all read it.
import { beforeEach, describe, expect, it, vi } from 'vitest';

const world = vi.hoisted(() => ({ dms: [] as Record<string, unknown>[] }));

vi.mock('../../src/lib/state/app.svelte', () => ({
  client: {
    guilds: [],
    get dms() {
      return world.dms;
    },
    meId: 'me',
    messages: {},
  },
}));
vi.mock('../../src/lib/adapter', () => ({ adapter: {} }));

const { source } = await import('../../src/lib/views/messages/source.svelte');

const me = { id: 'me', username: 'nora', displayName: null };
const demo = { id: 'd', username: 'demo', displayName: 'Demo User' };
const tess = { id: 't', username: 'tess', displayName: null };

describe('the channel of a direct conversation', () => {
  beforeEach(() => {
    world.dms = [];
  });

  it.each([
    { name: 'one to one', dm: { recipients: [me, demo] }, want: 'Demo User' },
    { name: 'a group without a name lists every other member', dm: { ownerId: 't', recipients: [demo, me, tess] }, want: 'Demo User, tess' },
    { name: 'a named group', dm: { name: 'Weekend', ownerId: 't', recipients: [demo, me, tess] }, want: 'Weekend' },
    { name: 'alone in it', dm: { ownerId: 'me', recipients: [me] }, want: 'nora' },
  ])('$name', ({ dm, want }) => {
    world.dms = [{ id: 'c', ...dm }];
    expect(source.channelById('c')).toMatchObject({ id: 'c', kind: 'dm', name: want });
  });
});
