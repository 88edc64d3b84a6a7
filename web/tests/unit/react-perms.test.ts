// Who may add themselves to a reaction, add a new one and clear others', in a
// guild channel (by its permission bits) and in a direct conversation (by whether
// the user may write there).
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { PERMISSION_BITS as P } from '../../src/lib/rules/permissionBits';

const world = vi.hoisted(() => ({ guilds: [] as Record<string, unknown>[], dms: [] as Record<string, unknown>[], blocked: false }));

vi.mock('../../src/lib/state/app.svelte', () => ({
  client: {
    get guilds() {
      return world.guilds;
    },
    get dms() {
      return world.dms;
    },
    meId: 'me',
    messages: {},
    dmSendBlock: () => (world.blocked ? 'blocked' : null),
  },
}));
vi.mock('../../src/lib/adapter', () => ({ adapter: {} }));

const { source } = await import('../../src/lib/views/messages/source.svelte');

const READ = P.VIEW_CHANNEL | P.READ_MESSAGE_HISTORY;
const bits = (b: bigint) => b.toString();

describe('reaction rights', () => {
  beforeEach(() => {
    world.guilds = [];
    world.dms = [];
    world.blocked = false;
  });

  // a guild channel's rights: the guild's bits, or the channel's own entry when it has one
  it.each([
    { name: 'read only', guild: READ, channel: undefined, want: { react: true, addNew: false, manage: false } },
    { name: 'read and add', guild: READ | P.ADD_REACTIONS, channel: undefined, want: { react: true, addNew: true, manage: false } },
    { name: 'add without history', guild: P.VIEW_CHANNEL | P.ADD_REACTIONS, channel: undefined, want: { react: false, addNew: false, manage: false } },
    { name: 'manage without reading', guild: P.MANAGE_MESSAGES, channel: undefined, want: { react: false, addNew: false, manage: true } },
    { name: 'everything', guild: READ | P.ADD_REACTIONS | P.MANAGE_MESSAGES, channel: undefined, want: { react: true, addNew: true, manage: true } },
    { name: 'the channel takes adding away', guild: READ | P.ADD_REACTIONS, channel: READ, want: { react: true, addNew: false, manage: false } },
    { name: 'the channel grants managing', guild: READ, channel: READ | P.MANAGE_MESSAGES, want: { react: true, addNew: false, manage: true } },
    { name: 'nothing', guild: 0n, channel: undefined, want: { react: false, addNew: false, manage: false } },
  ])('guild channel: $name', ({ guild, channel, want }) => {
    world.guilds = [
      {
        guild: { id: 'g' },
        channels: [{ id: 'c', kind: 'text' }],
        permissions: bits(guild),
        channelPermissions: channel === undefined ? [] : [{ channelId: 'c', permissions: bits(channel) }],
      },
    ];
    expect(source.reactPerms('c')).toEqual(want);
  });

  // a conversation: joining a reaction takes the same right as a new one, and nobody manages
  it.each([
    { name: 'may write', blocked: false, want: { react: true, addNew: true, manage: false } },
    { name: 'may not write', blocked: true, want: { react: false, addNew: false, manage: false } },
  ])('direct conversation: $name', ({ blocked, want }) => {
    world.dms = [{ id: 'd', recipients: [{ id: 'me' }, { id: 'u', username: 'u' }] }];
    world.blocked = blocked;
    expect(source.reactPerms('d')).toEqual(want);
  });

  it('an unknown channel grants nothing', () => {
    expect(source.reactPerms('nowhere')).toEqual({ react: false, addNew: false, manage: false });
  });
});
