import { describe, expect, it } from 'vitest';
import { tierLimits } from '../../src/lib/rules/plans';
import {
  concreteResolution, effectiveAudio, fitChoices, fpsLocked, qualityLocked, readSharePrefs, shareChanged, sourceName, startRoute, streamLimitReached, SHARE_DEFAULTS,
} from '../../src/lib/rules/sharePicker';

const free = { ...tierLimits('free', null), max_stream: ['720p30'] };
const texts = { screenName: (n: number) => `Screen ${n}`, untitled: 'Untitled', primary: 'Main' };

describe('share choices kept on this device', () => {
  it.each([
    [null, SHARE_DEFAULTS],
    ['not json', SHARE_DEFAULTS],
    ['{"resolution":"1440p","fps":60,"audio":"system"}', { ...SHARE_DEFAULTS, resolution: '1440p', fps: 60, audio: 'system' }],
    ['{"resolution":"8k","fps":45,"cursor":"yes","content":"detail"}', { ...SHARE_DEFAULTS, content: 'detail' }],
  ])('%s', (raw, want) => expect(readSharePrefs(raw)).toEqual(want));
});

describe('what a route and plan allow', () => {
  it('a free plan through the server: 1080p and above and 60 fps are locked, "auto" starts as 720p at 30', () => {
    expect(['720p', '1080p', '1440p', 'source'].map((q) => qualityLocked('server', free, q))).toEqual([false, true, true, true]);
    expect(fpsLocked('server', free, 'auto', 60)).toBe(true);
    expect(fpsLocked('server', free, 'auto', 30)).toBe(false);
    expect(concreteResolution('server', free, 'auto')).toBe('720p');
  });

  it('the same plan on the direct route: everything is open and "auto" starts as 1080p', () => {
    expect(['1080p', '2160p', 'source'].some((q) => qualityLocked('p2p', free, q))).toBe(false);
    expect(fpsLocked('p2p', free, 'source', 60)).toBe(false);
    expect(concreteResolution('p2p', free, 'auto')).toBe('1080p');
  });

  it('stored 1440p at 60 on a 720p30 plan through the server becomes "auto" at 30', () => {
    expect(fitChoices('server', free, { resolution: '1440p', fps: 60 })).toEqual({ resolution: 'auto', fps: 30 });
    expect(fitChoices('p2p', free, { resolution: '1440p', fps: 60 })).toEqual({ resolution: '1440p', fps: 60 });
  });
});

describe('the route a new share starts on', () => {
  it.each([
    ['a stored server choice while the server is on offer', { p2p: true, server: true, serverNeedsPlan: false }, 'server', false, 'server'],
    ['no stored choice and both on offer', { p2p: true, server: true, serverNeedsPlan: false }, null, false, 'p2p'],
    ['the server not on offer', { p2p: true, server: false, serverNeedsPlan: true }, 'server', false, 'p2p'],
    ['only the server', { p2p: false, server: true, serverNeedsPlan: false }, null, false, 'server'],
    ['the modes unknown', null, 'p2p', false, 'server'],
  ] as const)('%s', (_n, modes, stored, direct, want) => expect(startRoute(modes, stored, direct).route).toBe(want));

  it('a direct room shares only directly', () => {
    expect(startRoute({ p2p: true, server: true, serverNeedsPlan: true }, 'server', true)).toEqual({ route: 'p2p', modes: { p2p: true, server: false, serverNeedsPlan: false } });
  });
});

describe('sound and names', () => {
  it.each([
    ['screen', 'app', true, 'system'],
    ['window', 'app', true, 'app'],
    ['screen', 'none', true, 'none'],
    ['window', 'system', false, 'none'],
  ] as const)('%s with %s (sound capture %s) sends %s', (kind, audio, cap, want) => expect(effectiveAudio(kind, audio, cap)).toBe(want));

  it('screens are numbered among screens; a window is its title, else its program, else untitled', () => {
    const all = [
      { kind: 'window' as const, id: '9', title: '  ', app: 'Player' },
      { kind: 'screen' as const, id: '0', title: '' },
      { kind: 'screen' as const, id: '1', title: '' },
      { kind: 'window' as const, id: '8', title: '' },
    ];
    expect(all.map((s) => sourceName(s, all, texts))).toEqual(['Player', 'Screen 1', 'Screen 2', 'Untitled']);
  });
});

describe('the community’s stream limit', () => {
  const guild = (limit: unknown, streaming: string[]) => ({
    guild: { id: 'g', limits: limit === undefined ? null : { max_concurrent_streams: limit } },
    voiceStates: ['1', '2', '3', '4'].map((userId) => ({ userId, channelId: 'v', streaming: streaming.includes(userId) })),
  });
  it.each([
    ['three others streaming at a limit of 3', 3, ['2', '3', '4'], true],
    ['the own stream does not count', 3, ['1', '2', '3'], false],
    ['no limit given counts as 1', 'nonsense', ['2'], true],
    ['unlimited', 'unlimited', ['2', '3', '4'], false],
  ] as const)('%s', (_n, limit, streaming, reached) => expect(streamLimitReached(guild(limit, [...streaming]), null, '1').reached).toBe(reached));
});

describe('changing a running share', () => {
  const running = { sourceId: '1', kind: 'window', resolution: '1080p', fps: 30, content: 'motion', cursor: true, audio: 'app' };
  it('differs only when a field does', () => {
    expect(shareChanged(running, { ...running })).toBe(false);
    expect(shareChanged(running, { ...running, fps: 60 })).toBe(true);
    expect(shareChanged(running, { ...running, audio: 'none' })).toBe(true);
  });
});
