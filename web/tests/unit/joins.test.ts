import { beforeAll, describe, expect, it } from 'vitest';
import { SvelteMap } from 'svelte/reactivity';
import { changeLanguage } from '../../src/lib/i18n/index.svelte';
import { JoinController, type DirectoryCard } from '../../src/lib/state/joins.svelte';
import type { JoinRequestState } from '../../src/lib/state/client.svelte';

const NOW = 1_700_000_000_000;

// A world of stand-ins: the adapter's answers, the store's notes, the shown
// preview and every toast.
function world(answers: Record<string, (...a: any[]) => Promise<unknown>> = {}) {
  const calls: string[] = [];
  const toasts: Array<[string, string]> = [];
  const joined: string[] = [];
  const client = {
    members: new Set<string>(),
    joinRequests: new SvelteMap<string, JoinRequestState>(),
    isMemberOf(id: string) {
      return this.members.has(id);
    },
    joinedGuild(entry: { guild: { id: string } }) {
      joined.push(entry.guild.id);
      this.members.add(entry.guild.id);
    },
    noteJoinRequest(id: string, patch: JoinRequestState) {
      this.joinRequests.set(id, { ...(this.joinRequests.get(id) ?? {}), ...patch });
    },
  };
  const nav = { guildPreview: null as Record<string, unknown> | null, selected: null as string | null, selectGuild(id: string) { this.selected = id; } };
  const call = (name: string) => async (...a: any[]) => {
    calls.push(name);
    const answer = answers[name];
    if (!answer) throw new Error(`unexpected ${name}`);
    return answer(...a);
  };
  const adapter = { joinGuild: call('joinGuild'), requestJoin: call('requestJoin'), withdrawJoinRequest: call('withdrawJoinRequest'), guildPreview: call('guildPreview') };
  const joins = new JoinController(adapter, client, nav, { show: (kind: string, text: string) => (toasts.push([kind, text]), 0) } as never, () => NOW);
  return { joins, client, nav, calls, toasts, joined };
}

const card = (access: string, extra: Partial<DirectoryCard> = {}): DirectoryCard => ({ id: '500', name: 'Gece', access, ...extra });

beforeAll(async () => {
  await changeLanguage('en', false);
});

describe('join controller', () => {
  it('joins a public guild once however often it is pressed, and closes its preview', async () => {
    let release!: () => void;
    const w = world({ joinGuild: () => new Promise((r) => (release = () => r({ guild: { id: '500' } }))) });
    w.nav.guildPreview = { id: '500' };
    const first = w.joins.join(card('public'));
    void w.joins.join(card('public'));
    expect(w.joins.busy.has('500')).toBe(true);
    release();
    await first;
    expect(w.calls).toEqual(['joinGuild']);
    expect(w.joined).toEqual(['500']);
    expect(w.nav.guildPreview).toBeNull();
    expect(w.toasts).toEqual([['success', 'You joined Gece.']]);
    expect(w.joins.stateOf(card('public')).kind).toBe('open');
  });

  it('a request sends the trimmed note, and a refusal for asking too soon sets the cool-down from the wait', async () => {
    const sent: unknown[] = [];
    const w = world({ requestJoin: async (_id, message) => void sent.push(message) });
    await w.joins.request(card('request'), '  merhaba  ');
    expect(sent).toEqual(['merhaba']);
    expect(w.joins.stateOf(card('request')).kind).toBe('requested');

    const later = world({ requestJoin: async () => Promise.reject({ code: 42900, message: 'slow down', retryAfterMs: 3_600_000 }) });
    await later.joins.request(card('request'), '   ');
    expect(later.joins.stateOf(card('request'))).toEqual({ kind: 'cooldown', until: NOW + 3_600_000 });
    expect(later.toasts[0][0]).toBe('info');
  });

  it('a guild that closed meanwhile is told and shown fresh in the open preview', async () => {
    const fresh = { id: '500', name: 'Gece', access: 'closed' };
    const w = world({ joinGuild: async () => Promise.reject({ code: 40304, message: 'closed' }), guildPreview: async () => fresh });
    w.nav.guildPreview = card('public');
    await w.joins.join(card('public'));
    expect(w.toasts).toEqual([['info', 'This community is not taking new members.']]);
    expect(w.nav.guildPreview).toEqual(fresh);
    expect(w.joins.changed).toEqual(fresh);
    expect(w.joins.stateOf(fresh).kind).toBe('closed');
  });

  it.each([
    [40301, 'error', 'This community is full.'],
    [40300, 'error', 'You cannot join this community.'],
    [40400, 'info', 'This community is no longer listed.'],
  ])('a join refused with %i is told as %s', async (code, kind, text) => {
    const w = world({ joinGuild: async () => Promise.reject({ code, message: 'no' }) });
    w.nav.guildPreview = card('public');
    await w.joins.join(card('public'));
    expect(w.toasts).toEqual([[kind, text]]);
    // only a guild that is gone closes its preview
    expect(w.nav.guildPreview === null).toBe(code === 40400);
  });

  it('withdrawing a request that is already gone forgets it without a word', async () => {
    const w = world({ withdrawJoinRequest: async () => Promise.reject({ code: 40400, message: 'gone' }) });
    w.client.noteJoinRequest('500', { requested: true });
    await w.joins.withdraw(card('request'));
    expect(w.toasts).toEqual([]);
    expect(w.joins.stateOf(card('request')).kind).toBe('request');
  });
});
