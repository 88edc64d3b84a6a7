import { describe, expect, it } from 'vitest';
import { tierLimits } from '../../src/lib/rules/plans';
import {
  cameraForRoute,
  directRoomLimit,
  failedPeers,
  fitShareSettings,
  defaultFpsFor,
  isLive,
  isStreaming,
  noticeAccepted,
  pairNote,
  directBar,
  pickShareRoute,
  readShareRoute,
  routeAllows,
  streamOf,
  streamSince,
  trackPair,
  voicePath,
  withinDirectLimit,
} from '../../src/lib/rules/streamRoutes';

const free = tierLimits('free', null);

describe('a member’s stream', () => {
  it.each([
    ['its own stream record', { channelId: '1', stream: { mode: 'p2p', since: 5 }, streaming: true, streamingSince: 3 }, { mode: 'p2p', since: 5 }, true, true, 5],
    ['a state that only says it streams goes through the server', { channelId: '1', streaming: true, streamingSince: 3 }, { mode: 'server', since: 3 }, true, true, 3],
    ['a stream of another kind is not live', { channelId: '1', stream: { mode: 'watch', since: null }, streamingSince: 9 }, { mode: 'watch', since: null }, true, false, 9],
    ['out of a channel nothing streams', { channelId: null, streaming: true }, { mode: 'server', since: null }, false, true, null],
    ['no stream', { channelId: '1' }, null, false, false, null],
  ])('%s', (_name, state, stream, streaming, live, since) => {
    expect(streamOf(state)).toEqual(stream);
    expect(isStreaming(state)).toBe(streaming);
    expect(isLive(state)).toBe(live);
    expect(streamSince(state)).toBe(since);
  });
});

describe('the route of a share', () => {
  it.each([
    [{ server: true, p2p: true }, 'server', 'server'],
    [{ server: true, p2p: true }, 'p2p', 'p2p'],
    [{ server: true, p2p: true }, null, 'p2p'],
    [{ server: true, p2p: false }, 'p2p', 'server'],
    [{ server: false, p2p: false }, 'server', 'p2p'],
  ] as const)('available %o with %s stored picks %s', (available, stored, route) => {
    expect(pickShareRoute(available, stored)).toBe(route);
  });

  it('reads only the two route names', () => {
    expect([readShareRoute('p2p'), readShareRoute('server'), readShareRoute('P2P'), readShareRoute(null)]).toEqual(['p2p', 'server', null, null]);
  });

  it('lets the direct route carry anything and holds the server route to the plan and the client', () => {
    expect(routeAllows('p2p', free, '2160p', 120)).toBe(true);
    expect(routeAllows('server', free, '720p', 30)).toBe(true);
    expect(routeAllows('server', free, '720p', 60)).toBe(false);
    expect(routeAllows('server', free, '1080p', 15)).toBe(false);
    expect(defaultFpsFor('p2p', free, '1080p')).toBe(60);
    expect(defaultFpsFor('server', free, '720p')).toBe(30);
  });

  it('fits wanted settings to the route', () => {
    expect(fitShareSettings('server', free, { resolution: '1080p', fps: 60 })).toEqual({ resolution: 'auto', fps: 30 });
    expect(fitShareSettings('server', free, { resolution: '720p', fps: 60 })).toEqual({ resolution: '720p', fps: 30 });
    expect(fitShareSettings('server', free, { resolution: '720p', fps: 15 })).toEqual({ resolution: '720p', fps: 15 });
    expect(fitShareSettings('p2p', free, { resolution: '1440p', fps: 60 })).toEqual({ resolution: '1440p', fps: 60 });
    expect([cameraForRoute('p2p', '720p'), cameraForRoute('server', '720p')]).toEqual(['1080p', '720p']);
  });
});

describe('direct voice', () => {
  it('reads the path, the room limit and the notice', () => {
    expect([voicePath({ voice: { path: 'direct' } }), voicePath({}), voicePath(null)]).toEqual(['direct', 'server', 'server']);
    expect([directRoomLimit({ directVoiceMaxMembers: 8 }), directRoomLimit({ directVoiceMaxMembers: 0 }), directRoomLimit({ directVoiceMaxMembers: '8' }), directRoomLimit(null)]).toEqual([8, null, null, null]);
    expect([withinDirectLimit(8, 8), withinDirectLimit(9, 8), withinDirectLimit(500, null)]).toEqual([true, false, true]);
    expect([noticeAccepted('1'), noticeAccepted('true'), noticeAccepted(1)]).toEqual([true, false, false]);
  });

  it('follows a pair through connecting, connected, a drop and a failure', () => {
    const pair = (state: string, pairId = 'a') => ({ pairId, peerId: 'u1', state });
    let t = trackPair(null, pair('connecting'), 1000);
    expect(t).toMatchObject({ since: 1000, wasConnected: false });
    // the note waits two seconds before it says anything
    expect(pairNote(t, 2999)).toBeNull();
    expect(pairNote(t, 3000)).toBe('connecting');
    t = trackPair(t, pair('connecting'), 2500);
    expect(t!.since).toBe(1000);
    t = trackPair(t, pair('connected'), 4000);
    expect(t).toMatchObject({ since: 4000, wasConnected: true });
    expect(pairNote(t, 9000)).toBeNull();
    t = trackPair(t, pair('connecting'), 5000);
    expect(pairNote(t, 7000)).toBe('reconnecting');
    t = trackPair(t, pair('failed'), 8000);
    expect(pairNote(t, 8000)).toBe('failed');
    // a new pair with the same person starts afresh
    t = trackPair(t, pair('connecting', 'b'), 9000);
    expect(t).toMatchObject({ pairId: 'b', since: 9000, wasConnected: false });
    // a closed pair is dropped
    expect(trackPair(t, { ...pair('connected', 'b'), closed: 'left' }, 9500)).toBeNull();
    expect(pairNote(null, 0)).toBeNull();
  });

  it.each([
    ['a reset of this room shows the switch, even outside a direct room', { resetChannelId: 'v1', direct: false, here: true }, { kind: 'switching' }],
    ['a reset of another room does not', { resetChannelId: 'v2', direct: true, here: true }, { kind: 'direct', failed: ['9', '12'] }],
    ['a direct room the user is in', { resetChannelId: null, direct: true, here: true }, { kind: 'direct', failed: ['9', '12'] }],
    ['a direct room the user is not in', { resetChannelId: null, direct: true, here: false }, null],
    ['a server room', { resetChannelId: null, direct: false, here: true }, null],
  ])('the direct bar: %s', (_name, x, want) => {
    const at = (peerId: string, state: string) => ({ pairId: peerId, peerId, state, since: 0, wasConnected: false });
    expect(directBar({ channelId: 'v1', pairs: [at('12', 'failed'), at('3', 'connecting'), at('9', 'failed')], ...x })).toEqual(want);
  });

  it('names the peers of failed pairs in order', () => {
    const at = (peerId: string, state: string) => ({ pairId: peerId, peerId, state, since: 0, wasConnected: false });
    expect(failedPeers([at('12', 'failed'), at('3', 'connected'), at('9', 'failed'), at('100', 'failed')])).toEqual(['9', '12', '100']);
  });
});
