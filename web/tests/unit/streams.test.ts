import { beforeEach, describe, expect, it } from 'vitest';
import { dictionaries } from './dictionaries';
import { changeLanguage } from '../../src/lib/i18n/index.svelte';
import { ClientStore, type ClientEnv } from '../../src/lib/state/client.svelte';
import { NavigationStore } from '../../src/lib/state/navigation.svelte';
import { ToastStore } from '../../src/lib/stores/toasts.svelte';
import { MemoryStore } from '../../src/lib/storage';

const en = dictionaries.en;
const member = (id: string) => ({ user: { id, username: `u${id}` }, member: { userId: id, guildId: 'g1', roleIds: [] } });
const live = (userId: string, mode = 'server') => ({ guildId: 'g1', userId, channelId: 'v1', stream: { mode, since: 0 } });

// A store in voice in "v1" with people 5, 6 and 7 streaming; every adapter
// call is recorded, and timers run when the test says so.
function setup(opts: { adapter?: Record<string, (...a: any[]) => any>; stored?: Record<string, string>; inline?: boolean; mode?: string } = {}) {
  const calls: string[] = [];
  const base: Record<string, (...a: any[]) => any> = { playSound: async () => null, ...opts.adapter };
  const adapter = new Proxy(base, {
    get: (t, k: string) => (...a: any[]) => {
      calls.push(`${k}(${a.map((x) => JSON.stringify(x)).join(',')})`);
      return t[k] ? t[k](...a) : Promise.resolve(null);
    },
  });
  let timers: Array<() => void> = [];
  const stored = { ...opts.stored };
  const env: ClientEnv = { now: () => 0, setTimeout: (fn) => (timers.push(fn), timers.length), clearTimeout: () => {}, readText: (k) => stored[k] ?? null };
  const nav = new NavigationStore({ store: new MemoryStore(), tabsMode: () => 'all', setTabsMode: () => {} });
  const toasts = new ToastStore();
  const client = new ClientStore(adapter as never, nav, toasts, env);
  const frames: string[] = [];
  client.frames = { expect: (k) => frames.push(`expect ${k}`), cancel: (k) => frames.push(`cancel ${k}`) };
  client.inlineCapable = () => opts.inline ?? true;
  client.stageMode = () => opts.mode ?? 'auto';
  client.ask = async () => true;
  client.me = { id: '1', username: 'ada' } as never;
  client.guilds = [
    { guild: { id: 'g1', name: 'G', ownerId: '1' }, channels: [{ id: 'v1', kind: 'voice', position: 0, parentId: null, name: 'Lounge' }], roles: [], members: ['1', '5', '6', '7'].map(member), voiceStates: [live('5'), live('6'), live('7')], permissions: '0', channelPermissions: [], emojis: [] },
  ] as never;
  client.handle({ type: 'voice', data: { state: 'connected', channelId: 'v1' } } as never);
  calls.length = 0;
  const runTimers = () => {
    const due = timers;
    timers = [];
    due.forEach((f) => f());
  };
  const toastTexts = () => toasts.items.map((t) => t.text);
  return { client, calls, frames, runTimers, toastTexts, stored, nav };
}

const tick = () => new Promise((r) => setTimeout(r, 0));

beforeEach(() => changeLanguage('en', false));

describe('own share', () => {
  it('a start records the size and settings; sound asked for but not captured is told', async () => {
    const s = setup({ adapter: { startScreenShare: async () => ({ width: 1280, height: 720, audio: false }) } });
    expect(await s.client.startShare('42', 'window', '720p', 30, 'motion', true, 'app', 'server')).toBe(true);
    expect(s.client.share).toEqual({ sharing: true, width: 1280, height: 720 });
    expect(s.client.shareSettings).toEqual({ sourceId: '42', kind: 'window', resolution: '720p', fps: 30, content: 'motion', cursor: true, audio: 'app', mode: 'server' });
    expect(s.calls).toEqual(['startScreenShare("42","window","720p",30,"motion",true,"app","server")']);
    expect(s.toastTexts()).toEqual([en.share.audioFailed]);
  });

  it('a refused start shows the caller’s text, or the error’s, and records nothing', async () => {
    const s = setup({ adapter: { startScreenShare: async () => Promise.reject({ code: 10011, message: 'not in voice' }) } });
    expect(await s.client.startShare('1', 'screen', '1080p', 30, 'motion', true, 'none', 'p2p', 'picked nothing')).toBe(false);
    expect(await s.client.startShare('1', 'screen', '1080p', 30, 'motion', true, 'none', 'p2p')).toBe(false);
    expect(s.client.share.sharing).toBe(false);
    expect(s.client.shareSettings).toBeNull();
    expect(s.toastTexts()[0]).toBe('picked nothing');
    expect(s.toastTexts()[1]).not.toBe('picked nothing');
  });

  it('a change keeps the route, says it was applied, and is refused while nothing is shared', async () => {
    const s = setup({ adapter: { startScreenShare: async () => ({ width: 1920, height: 1080, audio: true }), updateScreenShare: async () => ({ width: 1280, height: 720, audio: true }) } });
    const change = { sourceId: '42', kind: 'window', resolution: '720p', fps: 60, content: 'detail', cursor: false, audio: 'app' };
    expect(await s.client.updateShare(change)).toBe(false);
    expect(s.calls).toEqual([]);
    await s.client.startShare('42', 'window', '1080p', 30, 'motion', true, 'app', 'p2p');
    expect(await s.client.updateShare(change)).toBe(true);
    expect(s.calls.at(-1)).toBe(`updateScreenShare(${JSON.stringify(change)})`);
    expect(s.client.shareSettings).toEqual({ ...change, mode: 'p2p' });
    expect(s.client.share.height).toBe(720);
    expect(s.toastTexts().at(-1)).toBe(en.share.applied);
  });

  it('the end of the share, as the shell reports it, clears the settings and takes the own tile off the stage', async () => {
    const s = setup({ adapter: { startScreenShare: async () => ({ width: 1920, height: 1080, audio: true }) } });
    await s.client.startShare('42', 'window', '1080p', 30, 'motion', true, 'app', 'server');
    await s.client.watchInline('1');
    expect(s.client.inlineStreams).toEqual(['1']);
    s.client.handle({ type: 'shareState', data: { sharing: false, width: null, height: null } } as never);
    expect(s.client.shareSettings).toBeNull();
    expect(s.client.inlineStreams).toEqual([]);
    expect(s.calls.at(-1)).toBe('hideInlineStream("1")');
  });
});

describe('watching', () => {
  it('a stream in a viewer window moves inline: that watch ends first, the first frame is awaited, the only stream is focused', async () => {
    const s = setup();
    await s.client.watch('5');
    expect(s.client.watching.has('5')).toBe(true);
    s.calls.length = 0;
    await s.client.watchInline('5');
    expect(s.calls).toEqual(['stopWatching("5")', 'watchStream("5",false)', 'showInlineStream("5")']);
    expect(s.frames).toEqual(['expect stream:5']);
    expect(s.client.inlineStreams).toEqual(['5']);
    expect(s.client.focusedStream).toBe('5');
    // a second stream in "auto" takes no focus on its own
    await s.client.watchInline('6');
    expect(s.client.focusedStream).toBe('5');
  });

  it('outside the "auto" mode nothing is focused unless asked; a failed show gives up the wait', async () => {
    const s = setup({ mode: 'equal', adapter: { showInlineStream: async (id: string) => (id === '6' ? Promise.reject({ code: 10101, message: 'x' }) : null) } });
    await s.client.watchInline('5');
    expect(s.client.focusedStream).toBeNull();
    await s.client.watchInline('6');
    expect(s.client.inlineStreams).toEqual(['5']);
    expect(s.frames.slice(-2)).toEqual(['expect stream:6', 'cancel stream:6']);
    expect(s.toastTexts()).toHaveLength(1);
  });

  it('without inline video the stream opens in a viewer window', async () => {
    const s = setup({ inline: false });
    await s.client.watchInline('5');
    expect(s.calls).toEqual(['watchStream("5",true)']);
    expect(s.client.inlineStreams).toEqual([]);
  });

  it('a stream of an unknown kind is refused; a direct stream asks once per device', async () => {
    const s = setup();
    s.client.guilds[0].voiceStates.push(live('8', 'future'), live('9', 'p2p'));
    let asked = 0;
    s.client.ask = async () => (asked++, true);
    await s.client.watchInline('8');
    expect(s.toastTexts()).toEqual([en.share.updateToWatch]);
    await s.client.watchInline('9');
    expect(asked).toBe(1);
    expect(s.calls.filter((c) => c.startsWith('watchStream'))).toEqual(['watchStream("9",false)']);
  });

  // The shell tells a direct watch's end (with the sharer's reason) before the watch
  // command fails on it: one toast, the reason's, whether the watch was inline or not.
  it('a watch that fails on a direct end already told shows that end only', async () => {
    const voice = { code: 10007, message: 'voice: the direct stream could not be reached' };
    const cases = [
      { ended: { userId: '5', reason: 'full', failed: false }, error: voice, want: [en.share.directFull(8)] },
      { ended: { userId: '5', reason: 'unreachable', failed: true }, error: voice, want: [en.share.directFailed] },
      // an end with no toast of its own says what happened, not that voice failed
      // ("replaced" reaches a viewer when the sharer's other device took the voice over)
      ...['left', 'stopped', 'expired', 'replaced', 'other'].map((reason) => ({ ended: { userId: '5', reason, failed: false }, error: voice, want: [en.share.directGone] })),
      { ended: { userId: '5', reason: 'permission', failed: false }, error: voice, want: [en.errors.forbidden] },
      // a watch the viewer ended itself needs no word
      { ended: { userId: '5', reason: 'unwatched', failed: false }, error: voice, want: [] },
      // a failed end's own toast wins over the reason's words
      { ended: { userId: '5', reason: 'left', failed: true }, error: voice, want: [en.share.directFailed] },
      // another member's end is no answer to this watch
      { ended: { userId: '6', reason: 'full', failed: false }, error: voice, want: [en.share.directFull(8), en.errors.voiceFailed] },
      // a failure of another kind is its own news
      { ended: { userId: '5', reason: 'refused', failed: false }, error: { code: 40401, message: 'gone' }, want: [en.share.directRefused, en.share.directGone] },
    ];
    for (const inline of [true, false]) {
      for (const c of cases) {
        const s = setup({
          inline,
          adapter: {
            watchStream: async () => {
              s.client.handle({ type: 'p2pWatchEnded', data: c.ended } as never);
              return Promise.reject(c.error);
            },
          },
        });
        await s.client.watchInline('5');
        expect(s.toastTexts(), `${inline} ${JSON.stringify(c.ended)}`).toEqual(c.want);
        expect(s.client.watching.has('5')).toBe(false);
      }
    }
  });

  it('an end told for an earlier watch does not silence a later watch\'s failure', async () => {
    let fail = false;
    const s = setup({ adapter: { watchStream: async () => (fail ? Promise.reject({ code: 10007, message: 'voice: x' }) : null) } });
    await s.client.watchInline('5');
    s.client.handle({ type: 'p2pWatchEnded', data: { userId: '5', reason: 'unreachable', failed: true } } as never);
    s.client.handle({ type: 'watching', data: { userId: '5', watching: false } } as never);
    fail = true;
    await s.client.watchInline('5');
    expect(s.toastTexts()).toEqual([en.share.directFailed, en.errors.voiceFailed]);
  });

  it('stopping an inline stream lets its tile leave for 200 ms; a second stop meanwhile does nothing', async () => {
    const s = setup();
    await s.client.watchInline('5');
    s.calls.length = 0;
    const first = s.client.stopWatching('5');
    const second = s.client.stopWatching('5');
    await second;
    expect(s.client.leavingStreams.has('5')).toBe(true);
    expect(s.calls).toEqual([]);
    s.runTimers();
    await first;
    expect(s.calls).toEqual(['stopWatching("5")']);
    expect(s.client.inlineStreams).toEqual([]);
    expect(s.client.watching.has('5')).toBe(false);
    expect(s.client.focusedStream).toBeNull();
  });
});

describe('away from the room', () => {
  async function threeInline(stored: Record<string, string> = {}) {
    const s = setup({ stored, mode: 'pin' });
    for (const id of ['5', '6', '7']) await s.client.watchInline(id, id === '6');
    s.calls.length = 0;
    return s;
  }

  it('"mini" keeps the focused stream playing and parks the other two; coming back shows them again with the focus', async () => {
    const s = await threeInline();
    await s.client.parkInline();
    expect(s.client.miniStream).toBe('6');
    expect(s.client.inlineStreams).toEqual(['6']);
    expect(s.client.parkedStreams).toEqual({ userIds: ['5', '7'], focused: '6', channelId: 'v1' });
    expect(s.calls).toEqual(['hideInlineStream("5")', 'hideInlineStream("7")', 'stopWatching("5")', 'stopWatching("7")']);
    expect([...s.client.watching].sort()).toEqual(['6']);
    s.client.miniStream = null;
    await s.client.resumeInline();
    expect(s.client.parkedStreams).toBeNull();
    expect([...s.client.inlineStreams].sort()).toEqual(['5', '6', '7']);
    expect(s.client.focusedStream).toBe('6');
  });

  it('"stop" parks every stream; coming back starts them again, but not one that ended meanwhile', async () => {
    const s = await threeInline({ 'oru.streamAway': 'stop' });
    await s.client.parkInline();
    expect(s.client.miniStream).toBeNull();
    expect(s.client.inlineStreams).toEqual([]);
    expect(s.client.watching.size).toBe(0);
    expect(s.client.parkedStreams?.userIds).toEqual(['5', '6', '7']);
    s.client.handle({ type: 'gateway', data: { t: 'voiceStateUpdate', d: { guildId: 'g1', userId: '7', channelId: 'v1' } } } as never);
    s.calls.length = 0;
    await s.client.resumeInline();
    expect(s.calls.filter((c) => c.startsWith('watchStream'))).toEqual(['watchStream("5",false)', 'watchStream("6",false)']);
    expect(s.client.focusedStream).toBe('6');
  });

  it('a second parking in the same room keeps what the first parked', async () => {
    const s = await threeInline();
    await s.client.parkInline();
    await s.client.watchInline('5');
    s.client.focusStream('5');
    await s.client.parkAround('5', ['6']);
    expect(s.client.parkedStreams).toEqual({ userIds: ['7', '6'], focused: '6', channelId: 'v1' });
    expect(s.client.miniStream).toBe('5');
  });
});

describe('full screen', () => {
  it('needs a focus, is asked for once, and outside "auto" clears a focus it brought', async () => {
    const s = setup({ mode: 'pin' });
    s.client.setStageFullscreen(true);
    expect(s.nav.stageFullscreen).toBe(false);
    await s.client.watchInline('5');
    s.calls.length = 0;
    s.client.setStageFullscreen(true, '5');
    s.client.setStageFullscreen(true, '5');
    expect(s.nav.stageFullscreen).toBe(true);
    expect(s.client.focusedStream).toBe('5');
    await tick();
    expect(s.calls).toEqual(['setFullscreen(true)']);
    s.client.setStageFullscreen(false);
    expect(s.nav.stageFullscreen).toBe(false);
    expect(s.client.focusedStream).toBeNull();
  });
});

describe('cameras', () => {
  it('two views hold one camera: closing the inline one hides the tile and keeps receiving; closing the other lets it go', async () => {
    const s = setup();
    const stage = {};
    const viewer = {};
    expect(await s.client.watchCamera('5', 'high', stage, true)).toBe(true);
    expect(await s.client.watchCamera('5', 'medium', viewer, false)).toBe(true);
    expect(s.calls).toEqual(['watchCamera("5","high")', 'showInlineCamera("5")', 'watchCamera("5","medium")']);
    expect(s.client.cameras.get('5')).toBe('medium');
    s.calls.length = 0;
    await s.client.unwatchCamera('5', stage);
    expect(s.calls).toEqual(['hideInlineCamera("5")']);
    expect(s.client.cameras.has('5')).toBe(true);
    await s.client.unwatchCamera('5', viewer);
    expect(s.calls).toEqual(['hideInlineCamera("5")', 'unwatchCamera("5")']);
    expect(s.client.cameras.has('5')).toBe(false);
  });

  it('operations of one user run in order: a holder gone before its turn sends nothing; a refused watch is not kept', async () => {
    let release!: () => void;
    const held = new Promise<null>((r) => (release = () => r(null)));
    const s = setup({ adapter: { watchCamera: (id: string) => (id === '6' ? Promise.reject({ code: 10011, message: 'not in voice' }) : held) } });
    const a = {};
    const b = {};
    const first = s.client.watchCamera('5', 'low', a);
    const second = s.client.watchCamera('5', 'low', b);
    void s.client.unwatchCamera('5', b);
    release();
    expect(await first).toBe(true);
    expect(await second).toBe(false);
    expect(s.calls.filter((c) => c.startsWith('watchCamera'))).toEqual(['watchCamera("5","low")']);
    expect(await s.client.watchCamera('6', 'low', a)).toBe(false);
    expect(s.client.cameras.has('6')).toBe(false);
  });

  it('leaving voice forgets every received camera and stream', async () => {
    const s = setup();
    await s.client.watchCamera('5', 'low');
    await s.client.watchInline('6');
    s.client.handle({ type: 'voice', data: { state: 'idle', channelId: null } } as never);
    expect(s.client.cameras.size).toBe(0);
    expect(s.client.inlineStreams).toEqual([]);
    expect(s.client.focusedStream).toBeNull();
    expect(s.client.selfView).toBe(true);
  });
});
