import { afterEach, describe, expect, it, vi } from 'vitest';
import { legacySoundChange } from '../../src/lib/rules/shared';
import { MemoryStore } from '../../src/lib/storage';
import {
  applyPersonalPatch,
  CapabilitiesStore,
  CLOSE_TO_TRAY_KEY,
  EDIT_WAIT_MS,
  normalizeColor,
  OLD_SOUNDS_KEY,
  PersonalSettingsStore,
  SoundPlayer,
  WindowBehaviourStore,
  type PersonalPatch,
  type PersonalSettings,
} from '../../src/lib/stores/personal.svelte';

type Handler = (e: { type: string; data: any }) => void;

function root() {
  const vars = new Map<string, string>();
  return { vars, style: { setProperty: (k: string, v: string) => void vars.set(k, v), removeProperty: (k: string) => void vars.delete(k) } };
}

function personalSetup(initial: PersonalSettings = { sounds: { set: 'klasik' } }) {
  let handler: Handler = () => {};
  let server: PersonalSettings = initial;
  const sent: PersonalPatch[] = [];
  const toasts: string[] = [];
  const adapter = {
    onEvent: async (h: Handler) => void (handler = h),
    getPersonalSettings: vi.fn(async () => server),
    refreshPersonalSettings: vi.fn(async () => server),
    updatePersonalSettings: vi.fn(async (patch: PersonalPatch) => {
      sent.push(patch);
      server = applyPersonalPatch(server, patch);
      return server;
    }),
    statusColorPresets: vi.fn(async () => [{ name: 'pastel', colors: { online: '#aabbcc' } }]),
  };
  const store = new MemoryStore();
  const r = root();
  const personal = new PersonalSettingsStore(adapter, {
    store,
    root: r,
    toastError: (t) => toasts.push(t),
    saveFailedText: (d) => `failed: ${d}`,
    errorText: (e) => String((e as Error).message),
  });
  return { personal, adapter, sent, toasts, store, vars: r.vars, emit: (type: string, data: any) => handler({ type, data }), setServer: (s: PersonalSettings) => (server = s) };
}

type Setup = ReturnType<typeof personalSetup>;

describe('personal settings', () => {
  it('normalises colours and applies patches the way the service stores them', () => {
    expect(['#ABCDEF', 'abcdef', ' #abcdef ', '#abc', 'zzzzzz', 12].map(normalizeColor)).toEqual(['#abcdef', '#abcdef', '#abcdef', null, null, null]);
    const s = applyPersonalPatch({ sounds: { set: 'klasik', off: ['mention'] }, statusColors: { idle: '#111111' } }, {
      sounds: { set: 'ahsap', events: { join: false, mention: true, message: false } },
      statusColors: { online: 'AABBCC', idle: 'nope' },
    });
    // the off list keeps the events' own order; invalid colours drop out
    expect(s).toEqual({ sounds: { set: 'ahsap', off: ['join', 'message'] }, statusColors: { online: '#aabbcc' } });
    expect(applyPersonalPatch(s, { statusColors: {} }).statusColors).toBeUndefined();
  });

  it('takes the personalSettings event and writes the status colours onto the page', async () => {
    const t = personalSetup();
    await t.personal.init();
    t.emit('personalSettings', { sounds: { set: 'sade', off: [] }, statusColors: { online: '#00ff00', doNotDisturb: '#ff0000' } });
    expect(t.personal.settings.sounds.set).toBe('sade');
    expect([...t.vars]).toEqual([['--user-status-online', '#00ff00'], ['--user-status-dnd', '#ff0000']]);
    t.emit('personalSettings', { sounds: { set: 'sade' } });
    expect(t.vars.size).toBe(0);
  });

  it('carries the old sound toggles over once, only into untouched settings', async () => {
    const t = personalSetup();
    t.store.setItem(OLD_SOUNDS_KEY, JSON.stringify({ voice: false, toggles: false, messages: true }));
    await t.personal.init();
    expect(t.sent).toEqual([{ sounds: { events: { join: false, leave: false, userJoin: false, userLeave: false, mute: false, unmute: false, deafen: false, undeafen: false } } }]);
    expect(t.store.getItem(OLD_SOUNDS_KEY)).toBeNull();
    expect(t.personal.isOff('mute')).toBe(true);
    expect(t.personal.isOff('message')).toBe(false);
    // a second snapshot in the same sign-in does not carry again
    t.store.setItem(OLD_SOUNDS_KEY, JSON.stringify({ voice: false }));
    t.emit('snapshot', { me: { id: '1' } });
    await t.personal.signedIn();
    expect(t.sent).toHaveLength(1);
  });

  it('keeps the old toggles when the carry-over fails, and leaves changed settings alone', async () => {
    const t = personalSetup();
    t.store.setItem(OLD_SOUNDS_KEY, JSON.stringify({ share: false }));
    t.adapter.updatePersonalSettings.mockRejectedValueOnce(new Error('down'));
    await t.personal.init();
    expect(t.store.getItem(OLD_SOUNDS_KEY)).not.toBeNull();
    // signed out and in again: the carry-over runs again, now against changed settings
    t.setServer({ sounds: { set: 'kristal' } });
    t.emit('snapshot', {});
    t.emit('snapshot', { me: { id: '1' } });
    await t.personal.signedIn();
    expect(t.adapter.updatePersonalSettings).toHaveBeenCalledTimes(1);
    expect(t.store.getItem(OLD_SOUNDS_KEY)).toBeNull();
  });

  // The carry-over's answer was made before the user's edit reached the
  // service: it must not flip the edit back until the edit's own answer.
  it('keeps an edit made while the carry-over of the old toggles is out', async () => {
    const t = personalSetup();
    t.store.setItem(OLD_SOUNDS_KEY, JSON.stringify({ share: false }));
    let carried!: () => void;
    t.adapter.updatePersonalSettings.mockImplementationOnce(
      (patch: PersonalPatch) =>
        new Promise((r) => {
          const settled = applyPersonalPatch({ sounds: { set: 'klasik' } }, patch);
          t.setServer(settled);
          carried = () => r(settled);
        }),
    );
    const init = t.personal.init();
    await vi.waitFor(() => expect(t.adapter.updatePersonalSettings).toHaveBeenCalledTimes(1));
    let answerEdit!: () => void;
    t.adapter.updatePersonalSettings.mockImplementationOnce(
      (patch: PersonalPatch) =>
        new Promise((r) => {
          answerEdit = () => {
            const settled = applyPersonalPatch({ sounds: { set: 'klasik', off: ['shareStart', 'shareStop', 'shareViewerJoin'] } }, patch);
            t.setServer(settled);
            r(settled);
          };
        }),
    );
    const edit = t.personal.update({ sounds: { set: 'kristal' } });
    carried();
    await init;
    expect(t.personal.settings.sounds.set).toBe('kristal');
    answerEdit();
    await edit;
    expect(t.personal.settings.sounds).toEqual({ set: 'kristal', off: ['shareStart', 'shareStop', 'shareViewerJoin'] });
    expect(t.store.getItem(OLD_SOUNDS_KEY)).toBeNull();
  });

  it('applies an update at once, ignores a stale answer and reloads after a refusal', async () => {
    const t = personalSetup();
    await t.personal.init();
    let release!: (s: PersonalSettings) => void;
    t.adapter.updatePersonalSettings.mockImplementationOnce(() => new Promise((r) => (release = r)));
    const first = t.personal.update({ sounds: { set: 'ahsap' } });
    expect(t.personal.settings.sounds.set).toBe('ahsap');
    const second = t.personal.update({ sounds: { set: 'sade' } });
    await second;
    release({ sounds: { set: 'ahsap' } });
    await first;
    expect(t.personal.settings.sounds.set).toBe('sade');

    t.adapter.updatePersonalSettings.mockRejectedValueOnce(new Error('refused'));
    await t.personal.update({ sounds: { set: 'kristal' } });
    expect(t.toasts).toEqual(['failed: refused']);
    expect(t.personal.settings.sounds.set).toBe('sade');
  });

  // The sign-in's refresh (or a reload) answered with the settings from before
  // an edit the user made while it was out: the edit stays on screen, and the
  // edit's own answer is what the page ends with.
  it.each([
    ['the refresh after a snapshot', 'refreshPersonalSettings', (t: Setup): void => t.emit('snapshot', { me: { id: '1' } })],
    ['a reload', 'getPersonalSettings', (t: Setup): void => void t.personal.reload()],
  ] as const)('keeps an edit made while %s was out', async (_name, method, ask) => {
    const t = personalSetup();
    await t.personal.init();
    let answer!: (s: PersonalSettings) => void;
    t.adapter[method].mockImplementationOnce(() => new Promise((r) => (answer = r)));
    ask(t);
    const before = t.personal.settings;
    const edit = t.personal.update({ sounds: { events: { mute: false, unmute: false } } });
    await edit;
    answer(before);
    await new Promise((r) => setTimeout(r, 0));
    expect(t.personal.isOff('mute')).toBe(true);
    expect(t.personal.isOff('unmute')).toBe(true);
    // with no edit in between, the answer is taken
    t.setServer({ sounds: { set: 'sade', off: [] } });
    await t.personal.reload();
    expect(t.personal.settings.sounds).toEqual({ set: 'sade', off: [] });
  });

  // Edit 1 turns the mic sounds off, edit 2 turns one back on; the shell's
  // echo of edit 1 arrives while edit 2 is out.
  it('does not let the echo of an earlier edit undo a later one', async () => {
    const t = personalSetup();
    await t.personal.init();
    const answers: Array<() => void> = [];
    t.adapter.updatePersonalSettings.mockImplementation(async (patch: PersonalPatch) => {
      await new Promise<void>((r) => answers.push(r));
      return applyPersonalPatch(t.personal.settings, patch);
    });
    const micOff = t.personal.update({ sounds: { events: { mute: false, unmute: false, deafen: false, undeafen: false } } });
    const unmuteOn = t.personal.update({ sounds: { events: { unmute: true } } });
    t.emit('personalSettings', { sounds: { set: 'klasik', off: ['mute', 'unmute', 'deafen', 'undeafen'] } });
    expect(t.personal.isOff('unmute')).toBe(false);
    answers.forEach((r) => r());
    await Promise.all([micOff, unmuteOn]);
    expect(t.personal.settings.sounds.off).toEqual(['mute', 'deafen', 'undeafen']);
    // with no edit out, the event is taken
    t.emit('personalSettings', { sounds: { set: 'sade' } });
    expect(t.personal.settings.sounds).toEqual({ set: 'sade' });
  });

  // A read asked after an edit was sent but served before the service applied
  // it holds the settings from before the edit, whenever it is answered.
  it.each([
    ['a reload', 'before the edit', 'getPersonalSettings'],
    ['a reload', 'after the edit', 'getPersonalSettings'],
    ['the sign-in refresh', 'before the edit', 'refreshPersonalSettings'],
    ['the sign-in refresh', 'after the edit', 'refreshPersonalSettings'],
  ] as const)('%s asked while an edit is out and answered %s leaves the edit on screen', async (_name, when, method) => {
    const t = personalSetup();
    await t.personal.init();
    let answerEdit!: () => void;
    t.adapter.updatePersonalSettings.mockImplementationOnce(async (patch: PersonalPatch) => {
      await new Promise<void>((r) => (answerEdit = r));
      const settled = applyPersonalPatch({ sounds: { set: 'klasik' } }, patch);
      t.setServer(settled);
      return settled;
    });
    let answerRead!: () => void;
    t.adapter[method].mockImplementationOnce(() => new Promise((r) => (answerRead = () => r({ sounds: { set: 'klasik' } }))));
    const edit = t.personal.update({ sounds: { events: { mute: false, unmute: false } } });
    if (method === 'getPersonalSettings') void t.personal.reload();
    else t.emit('snapshot', { me: { id: '1' } });
    if (when === 'before the edit') answerRead();
    await new Promise((r) => setTimeout(r, 0));
    expect(t.personal.isOff('mute')).toBe(true);
    answerEdit();
    await edit;
    if (when === 'after the edit') answerRead();
    await new Promise((r) => setTimeout(r, 0));
    expect(t.personal.settings.sounds.off).toEqual(['mute', 'unmute']);
  });

  it('reads the settings again once no edit is out after one failed', async () => {
    const t = personalSetup();
    await t.personal.init();
    let answerFirst!: () => void;
    t.adapter.updatePersonalSettings
      .mockImplementationOnce(async (patch: PersonalPatch) => {
        // the service applies the first edit only when it answers
        await new Promise<void>((r) => (answerFirst = r));
        t.setServer(applyPersonalPatch({ sounds: { set: 'klasik' } }, patch));
        return { sounds: { set: 'ahsap' } };
      })
      .mockRejectedValueOnce(new Error('refused'));
    const first = t.personal.update({ sounds: { set: 'ahsap' } });
    await t.personal.update({ sounds: { set: 'kristal' } });
    expect(t.toasts).toEqual(['failed: refused']);
    answerFirst();
    await first;
    await new Promise((r) => setTimeout(r, 0));
    expect(t.personal.settings.sounds.set).toBe('ahsap');
  });
});

// An edit whose call is never answered: once it is overdue the store takes
// the service's settings again, and its late answer does not count it twice.
describe('an edit whose answer does not come', () => {
  afterEach(() => void vi.useRealTimers());

  it.each([
    ['the echo', (t: Setup): unknown => t.emit('personalSettings', { sounds: { set: 'sade' } })],
    ['a reload', (t: Setup): Promise<void> => t.personal.reload()],
    ['the sign-in refresh', (t: Setup): unknown => t.emit('snapshot', { me: { id: '1' } })],
  ] as const)('takes %s once the edit is overdue', async (_name, news) => {
    vi.useFakeTimers();
    const t = personalSetup();
    await t.personal.init();
    t.adapter.updatePersonalSettings.mockImplementationOnce(() => new Promise(() => {}));
    void t.personal.update({ sounds: { set: 'kristal' } });
    await vi.advanceTimersByTimeAsync(EDIT_WAIT_MS - 1);
    expect(t.personal.settings.sounds.set).toBe('kristal');
    // overdue: the service's settings are read again at once
    t.setServer({ sounds: { set: 'ahsap' } });
    await vi.advanceTimersByTimeAsync(1);
    expect(t.personal.settings.sounds.set).toBe('ahsap');
    t.setServer({ sounds: { set: 'sade' } });
    await news(t);
    await vi.advanceTimersByTimeAsync(0);
    expect(t.personal.settings.sounds.set).toBe('sade');
  });

  // Signed out and in as another account while an edit of the first is out:
  // the new sign-in's refresh is dropped for the edit, and asked again once
  // the edit is answered, so the page ends with the new account's settings.
  it('asks a read dropped for an edit again once the edit is answered', async () => {
    vi.useFakeTimers();
    const t = personalSetup();
    await t.personal.init();
    let lateAnswer!: () => void;
    t.adapter.updatePersonalSettings.mockImplementationOnce(() => new Promise((r) => (lateAnswer = () => r({ sounds: { set: 'kristal' } }))));
    void t.personal.update({ sounds: { set: 'kristal' } });
    t.setServer({ sounds: { set: 'ahsap' } }); // the other account's
    t.emit('snapshot', { me: { id: '2' } });
    await vi.advanceTimersByTimeAsync(0);
    expect(t.personal.settings.sounds.set).toBe('kristal');
    lateAnswer();
    await vi.advanceTimersByTimeAsync(0);
    expect(t.personal.settings.sounds.set).toBe('ahsap');
  });

  it('keeps a later edit safe from an echo after the overdue one is answered late', async () => {
    vi.useFakeTimers();
    const t = personalSetup();
    await t.personal.init();
    let lateAnswer!: () => void;
    t.adapter.updatePersonalSettings.mockImplementationOnce(() => new Promise((r) => (lateAnswer = () => r({ sounds: { set: 'kristal' } }))));
    void t.personal.update({ sounds: { set: 'kristal' } });
    await vi.advanceTimersByTimeAsync(EDIT_WAIT_MS);
    lateAnswer();
    await vi.advanceTimersByTimeAsync(0);
    expect(t.personal.settings.sounds.set).toBe('kristal');
    // the next edit is out; an echo from before it must not undo it
    let answer!: () => void;
    t.adapter.updatePersonalSettings.mockImplementationOnce(() => new Promise((r) => (answer = () => r({ sounds: { set: 'sade' } }))));
    const next = t.personal.update({ sounds: { set: 'sade' } });
    t.emit('personalSettings', { sounds: { set: 'kristal' } });
    expect(t.personal.settings.sounds.set).toBe('sade');
    answer();
    await next;
    expect(t.personal.settings.sounds.set).toBe('sade');
    expect(t.toasts).toEqual([]);
  });
});

describe('sound player', () => {
  it.each([
    ['a second message within 1.5 s is silent', ['message', 'message'], [0, 1000], ['message']],
    ['a mention outranks a message', ['message', 'mention'], [0, 1000], ['message', 'mention']],
    ['a message after a mention waits', ['mention', 'notification', 'message'], [0, 500, 1600], ['mention', 'message']],
    ['other sounds always play', ['join', 'join', 'nudge'], [0, 10, 20], ['join', 'join', 'nudge']],
  ])('%s', (_name, sounds, times, played) => {
    const out: string[] = [];
    let now = 0;
    const player = new SoundPlayer({ playSound: async (s) => void out.push(s), previewSound: async () => {} }, () => false, () => now);
    sounds.forEach((s, i) => {
      now = times[i];
      player.play(s);
    });
    expect(out).toEqual(played);
  });

  it('keeps sounds turned off silent without counting them against the spacing', () => {
    const out: string[] = [];
    let now = 0;
    const player = new SoundPlayer({ playSound: async (s) => void out.push(s), previewSound: async () => {} }, (s) => s === 'mention', () => now);
    player.play('mention');
    now = 100;
    player.play('message');
    expect(out).toEqual(['message']);
  });
});

describe('sound set preview', () => {
  it('plays three sounds of the set 750 ms apart, and a new preview cancels the running one', () => {
    vi.useFakeTimers();
    try {
      const out: string[] = [];
      const player = new SoundPlayer({ playSound: async () => {}, previewSound: async (s, set) => void out.push(`${set}:${s}`) }, () => false);
      player.previewSet('ahsap');
      vi.advanceTimersByTime(750);
      expect(out).toEqual(['ahsap:join', 'ahsap:unmute']);
      player.previewSet('sade');
      vi.advanceTimersByTime(2000);
      expect(out).toEqual(['ahsap:join', 'ahsap:unmute', 'sade:join', 'sade:unmute', 'sade:message']);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('capabilities and window behaviour', () => {
  it('keeps the defaults until the shell answers, and after a failure', async () => {
    const c = new CapabilitiesStore({ getCapabilities: async () => ({ overlay: true, sharePicker: 'portal' }) }, 'Mozilla/5.0 (X11; Linux x86_64)');
    expect(c.caps.overlay).toBe(false);
    await c.init();
    expect(c.caps).toMatchObject({ overlay: true, sharePicker: 'portal', inlineStream: true });
    expect(c.linux).toBe(true);
    const failing = new CapabilitiesStore({ getCapabilities: async () => Promise.reject(new Error('x')) }, 'Linux; Android 14');
    await failing.init();
    expect(failing.caps.selfUpdate).toBe(true);
    expect(failing.linux).toBe(false);
  });

  it('rolls an autostart change back when the shell refuses it; close-to-tray stays local', async () => {
    const store = new MemoryStore();
    store.setItem(CLOSE_TO_TRAY_KEY, '0');
    const told: boolean[] = [];
    const shell = {
      setCloseToTray: vi.fn(async (on: boolean) => void told.push(on)),
      getAutostart: async () => false,
      setAutostart: vi.fn(async () => Promise.reject(new Error('no'))),
      getAutostartHidden: async () => Promise.reject(new Error('no')),
      setAutostartHidden: vi.fn(async () => null),
    };
    const w = new WindowBehaviourStore(shell, store);
    expect(w.closeToTray).toBe(false);
    await w.init();
    expect(told).toEqual([false]);
    expect(w.autostart).toBe(false);
    expect(w.autostartHidden).toBe(false);
    await w.setAutostart(true);
    expect(w.autostart).toBe(false);
    await w.setAutostartHidden(true);
    expect(w.autostartHidden).toBe(true);
    shell.setCloseToTray.mockRejectedValueOnce(new Error('gone'));
    w.setCloseToTray(true);
    expect(w.closeToTray).toBe(true);
    expect(store.getItem(CLOSE_TO_TRAY_KEY)).toBe('1');
    // any stored value but "0", or none, means on
    expect(new WindowBehaviourStore(shell, new MemoryStore()).closeToTray).toBe(true);
  });
});

describe('old sound toggles', () => {
  it.each([
    ['unreadable', '{', null],
    ['all on', '{"voice":true}', null],
    ['mic falls back to toggles', '{"toggles":false}', { mute: false, unmute: false, deafen: false, undeafen: false }],
    ['mic wins over toggles', '{"toggles":false,"mic":true}', null],
  ])('%s', (_n, raw, change) => {
    expect(legacySoundChange(raw, { set: 'klasik', off: [] })).toEqual(change);
  });
});
