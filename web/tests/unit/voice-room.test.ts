import { describe, expect, it } from 'vitest';
import { cameraPaused, channelFull, memberCamera, memberLabel, muteBadge, overflowFaces, personAvatarSize, personTileShows, readJoinChoice, rowClick, shownSpeaking, stageEntries, voiceMembers, type VoiceMember } from '../../src/lib/rules/voiceRoom';

const T = { you: '(you)', speaking: 'speaking', serverDeafened: 'Deafened by the server', deaf: 'deafened', serverMuted: 'Muted by the server', muted: 'muted', sharing: 'sharing', phone: 'on the phone', bot: 'BOT' };
const lower = (s: string) => s.toLocaleLowerCase('tr');

describe('voice channel rows', () => {
  it.each([
    ['off everywhere', 'u', { camera: false }, [], false, null],
    ['the voice state says on', 'u', { camera: true }, [], false, 'desktop'],
    ['the voice state names the phone', 'u', { camera: true, cameraSource: 'phone' }, [], false, 'phone'],
    ['only the room has the camera', 'u', { camera: false }, [['u', 'desktop']], false, 'desktop'],
    ['only the room has the phone camera', 'u', {}, [['u', 'phone']], false, 'phone'],
    ['another member’s room camera', 'u', {}, [['v', 'phone']], false, null],
    ['the own camera runs before the state tells', 'me', { camera: false }, [], true, 'desktop'],
    ['someone else while the own camera runs', 'u', undefined, [], true, null],
  ] as const)('camera: %s', (_n, userId, state, room, ownOn, want) =>
    expect(memberCamera(userId, state, { roomCameras: new Map(room as unknown as [string, string][]), meId: 'me', ownCameraOn: ownOn })).toBe(want));

  it.each([
    ['another member’s camera running', 'u', [], false, false, false],
    ['another member’s camera muted in the room', 'u', ['u'], false, false, true],
    ['a third member’s pause is not theirs', 'u', ['v'], false, false, false],
    ['the own camera paused by its switch', 'me', [], true, true, true],
    ['the own camera running, whatever the room says of the own phone', 'me', ['me'], true, false, false],
    ['the own camera off, the own phone’s muted in the room', 'me', ['me'], false, false, true],
    ['the own switch says paused but the camera is off', 'me', [], false, true, false],
  ] as const)('paused: %s', (_n, userId, paused, on, ownPaused, want) =>
    expect(cameraPaused(userId, { pausedCameras: new Set<string>(paused), meId: 'me', ownCamera: { on, paused: ownPaused } })).toBe(want));

  it.each([
    ['single', 'click', 'join'], ['single', 'double', 'none'], ['single', 'keyboard', 'join'],
    ['double', 'click', 'open'], ['double', 'double', 'join'], ['double', 'keyboard', 'join'],
  ] as const)('with the %s choice a %s does %s', (choice, kind, want) => expect(rowClick(choice, kind)).toBe(want));

  it.each([[null, 'single'], ['double', 'double'], ['triple', 'single'], ['"double"', 'single']])('the stored choice %s reads %s', (raw, want) => expect(readJoinChoice(raw)).toBe(want));

  it.each([
    ['5 of 5 and not in it', 5, 5, false, null, false, true],
    ['5 of 5 but in it', 5, 5, true, null, false, false],
    ['4 of 5', 4, 5, false, null, false, false],
    ['no limit', 40, null, false, null, false, false],
    ['a direct room at the plan’s cap', 4, null, false, 4, true, true],
  ])('%s: full is %s', (_n, count, limit, inIt, cap, direct, want) => expect(channelFull(count, limit, inIt, cap, direct)).toBe(want));

  it('sorts members by name with Turkish collation and leaves other channels out', () => {
    const states = [{ userId: 'a', channelId: 'c' }, { userId: 'b', channelId: 'c' }, { userId: 'z', channelId: 'd' }, { userId: 'i', channelId: 'c' }];
    const names: Record<string, string> = { a: 'Zeynep', b: 'Çağrı', i: 'İlke' };
    expect(voiceMembers(states, 'c', (id) => names[id]).map((m) => m.name)).toEqual(['Çağrı', 'İlke', 'Zeynep']);
  });

  it.each([
    ['plain', { selfMute: false }, false, null],
    ['self-muted', { selfMute: true }, false, { kind: 'mute', server: false }],
    ['server-muted', { serverMute: true }, false, { kind: 'mute', server: true }],
    ['deafened wins over muted', { selfMute: true, serverDeaf: true }, false, { kind: 'deaf', server: true }],
  ])('%s: badge', (_n, v, _x, want) => expect(muteBadge(v)).toEqual(want));

  it('a muted speaker does not show as speaking; the row ignores only the moderator’s deafen', () => {
    expect(shownSpeaking(true, { selfMute: true })).toBe(false);
    expect(shownSpeaking(true, { serverDeaf: true })).toBe(false);
    expect(shownSpeaking(true, { serverDeaf: true }, true)).toBe(true);
    expect(shownSpeaking(false, {})).toBe(false);
  });

  it.each([
    ['oneself speaking with a tag', { name: 'Ada', tag: 'GECE', self: true, speaking: true, state: {}, live: false, phone: false, bot: false }, 'Ada [GECE] (you) · speaking'],
    ['server-deafened over self-muted, sharing, on the phone', { name: 'Bora', self: false, speaking: false, state: { selfMute: true, serverDeaf: true }, live: true, phone: true, bot: false }, 'Bora · deafened by the server · sharing · on the phone'],
    ['a muted bot', { name: 'Ritim', self: false, speaking: false, state: { selfMute: true }, live: false, phone: false, bot: true }, 'Ritim · muted · BOT'],
  ])('label: %s', (_n, m, want) => expect(memberLabel(m, T, lower)).toBe(want));
});

describe('stage entries', () => {
  const member = (userId: string, state: Record<string, unknown> = {}): VoiceMember => ({ userId, name: userId, bot: false, state: { userId, ...state } });
  const base = {
    live: (id: string) => id === 'b',
    playing: () => false,
    streamAspect: () => 4 / 3,
    cameraOn: (m: VoiceMember) => !!m.state.camera,
    cameraAspect: () => null,
    cameraMerged: () => false,
    watched: () => false,
    inlineVideo: true,
  };

  it('puts streams first, then a camera or a person per member', () => {
    const e = stageEntries({ ...base, members: [member('a'), member('b'), member('c', { camera: true })] });
    expect(e.map((x) => x.key)).toEqual(['stream:b', 'person:a', 'person:b', 'camera:c']);
    // a stream not playing has no measured aspect yet
    expect(e[0].item.aspect).toBeNull();
  });

  it('a camera shows as the person without inline video, and a phone camera is tall until measured', () => {
    const members = [member('c', { camera: true, cameraSource: 'phone' })];
    expect(stageEntries({ ...base, members, inlineVideo: false }).map((x) => x.key)).toEqual(['person:c']);
    expect(stageEntries({ ...base, members })[0].item.aspect).toBeCloseTo(9 / 16);
  });

  it('a camera merged into its owner’s stream gets no tile of its own', () => {
    const e = stageEntries({ ...base, playing: () => true, watched: () => true, cameraMerged: (id) => id === 'b', members: [member('b', { camera: true })] });
    expect(e.map((x) => x.key)).toEqual(['stream:b']);
    expect(e[0].item.aspect).toBeCloseTo(4 / 3);
  });

  // The corner picture is drawn only on a watched stream; a stream card has none.
  it.each([
    ['watched inline', true, true, ['stream:b']],
    ['watched in its own window', false, true, ['stream:b']],
    ['not watched (its card shows)', false, false, ['stream:b', 'camera:b']],
  ])('a merged camera whose stream is %s', (_what, playing, watched, keys) => {
    const e = stageEntries({ ...base, playing: () => playing, watched: () => watched, cameraMerged: () => true, members: [member('b', { camera: true })] });
    expect(e.map((x) => x.key)).toEqual(keys);
  });

  it.each([[400, 120, 55], [100, 120, 36], [800, 400, 168], [600, 300, 112], [40, 30, 22]])('a %ix%i person tile has a %i px avatar', (w, h, want) => expect(personAvatarSize(w, h)).toBe(want));
});

describe('person and overflow tiles', () => {
  // width, height, streams, has a tag, pair note → what shows
  it.each([
    [200, 63, true, true, null, { live: false, name: false, bigName: false, tag: false, failedText: false, noteLine: false }],
    [200, 64, true, true, null, { live: true, name: false, bigName: false, tag: false, failedText: false, noteLine: false }],
    [71, 72, false, true, null, { live: false, name: true, bigName: false, tag: false, failedText: false, noteLine: false }],
    [72, 72, false, true, null, { live: false, name: true, bigName: false, tag: true, failedText: false, noteLine: false }],
    [149, 120, false, false, 'failed', { live: false, name: true, bigName: true, tag: false, failedText: false, noteLine: true }],
    [150, 120, false, false, 'failed', { live: false, name: true, bigName: true, tag: false, failedText: true, noteLine: true }],
    [300, 119, false, false, 'failed', { live: false, name: true, bigName: false, tag: false, failedText: false, noteLine: false }],
    [300, 200, false, false, 'connecting', { live: false, name: true, bigName: true, tag: false, failedText: false, noteLine: true }],
  ] as const)('a %ix%i tile (live %s, tag %s, note %s)', (w, h, live, tag, note, want) => expect(personTileShows(w, h, { live, tag, note })).toEqual(want));

  it.each([
    [63, 5, { count: 0, size: 0 }],
    [64, 5, { count: 3, size: 18 }],
    [64, 2, { count: 2, size: 18 }],
    [40 / 0.28, 9, { count: 3, size: 32 }],
    [500, 1, { count: 1, size: 32 }],
  ])('an overflow tile %d high for %d hidden shows %j', (h, n, want) => expect(overflowFaces(h, n)).toEqual(want));
});

describe('camera qualities', () => {
  it.each([
    ['720p30', ['best', '360p']],
    ['1080p30', ['best', '720p', '360p']],
    ['', ['best', '360p']],
  ])('a plan whose camera limit is %s offers %s', async (max, want) => {
    const { maxCameraQuality } = await import('../../src/lib/rules/planHints');
    const { cameraQualityOptions } = await import('../../src/lib/rules/voiceRoom');
    expect(cameraQualityOptions(maxCameraQuality({ max_camera: max } as never))).toEqual(want);
  });
});
