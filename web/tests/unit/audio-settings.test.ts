import { describe, expect, it } from 'vitest';
import { AudioStore, OLD_PTT_KEY, readSettings, SAVE_DELAY_MS } from '../../src/lib/state/audio.svelte';
import { ToastStore } from '../../src/lib/stores/toasts.svelte';

function setup(over: Record<string, (...a: any[]) => any> = {}, opts: { stored?: Record<string, string>; native?: boolean } = {}) {
  const calls: Array<[string, any[]]> = [];
  let clock = 0;
  let timers: Array<{ at: number; fn: () => void }> = [];
  const stored = new Map(Object.entries(opts.stored ?? {}));
  const base: Record<string, any> = {
    getAudioSettings: async () => ({ noiseSuppression: 'light', gate: { mode: 'manual', thresholdDb: -42 } }),
    listAudioDevices: async () => ({ inputs: [{ id: 'm', name: 'Mic', isDefault: true }, null], outputs: [] }),
    getPttBinding: async () => null,
    setAudioSettings: async () => null,
    setPttBinding: async () => null,
    setPushToTalk: async () => null,
    setMicTest: async () => null,
    ...over,
  };
  const adapter = new Proxy(base, { get: (t, k: string) => (...a: any[]) => (calls.push([k, a]), t[k](...a)) });
  const toasts = new ToastStore();
  const store = new AudioStore(adapter, toasts, {
    setTimeout: (fn, ms) => (timers.push({ at: clock + ms, fn }), timers.length),
    clearTimeout: (h) => (timers = timers.filter((_, i) => i + 1 !== h).map((t) => t)),
    read: (k) => stored.get(k) ?? null,
    remove: (k) => void stored.delete(k),
    nativePtt: () => opts.native ?? false,
  });
  const advance = (ms: number) => {
    clock += ms;
    const due = timers.filter((t) => t.at <= clock);
    timers = timers.filter((t) => t.at > clock);
    due.forEach((t) => t.fn());
  };
  const saved = () => calls.filter(([k]) => k === 'setAudioSettings').map(([, a]) => a[0]);
  return { store, toasts, calls, advance, saved, stored };
}

describe('audio settings', () => {
  it('reads what the shell sent with the documented defaults', () => {
    expect(readSettings({ gate: { mode: 'manual' }, jitterMode: 'fast' })).toMatchObject({ gate: { mode: 'auto' }, highPass: true, effectsVolume: 0.6, jitterMode: 'balanced' });
    expect(readSettings(null).gate).toEqual({ mode: 'auto' });
    expect(readSettings({ gate: { mode: 'pushToTalk', releaseMs: 300 }, highPass: false }).gate).toEqual({ mode: 'pushToTalk', releaseMs: 300 });
  });

  it('keeps a change made while a load is out instead of the settings the load read', async () => {
    let answer: (v: unknown) => void = () => {};
    const s = setup({ getAudioSettings: () => new Promise((r) => (answer = r)) });
    const loading = s.store.load(true);
    s.store.update({ inputDevice: 'usb' }, true);
    answer({ inputDevice: null, noiseSuppression: 'strong' });
    await loading;
    expect(s.store.loadState).toBe('ready');
    expect(s.store.settings.inputDevice).toBe('usb');
    expect(s.saved().at(-1)?.inputDevice).toBe('usb');
    // with no change meanwhile, a load takes what it read
    const later = s.store.load(true);
    answer({ inputDevice: 'usb', noiseSuppression: 'strong' });
    await later;
    expect(s.store.settings.noiseSuppression).toBe('strong');
  });

  it('a load that starts while a slider change waits to be saved sends the change and keeps it', async () => {
    // the shell keeps what it is sent, and answers a read with what it keeps
    let held: any = { outputVolume: 0.5 };
    const s = setup({ getAudioSettings: async () => held, setAudioSettings: async (v: any) => void (held = v) });
    await s.store.load();
    s.store.update({ outputVolume: 0.9 });
    const loading = s.store.load(true);
    expect(s.saved().map((v) => v.outputVolume)).toEqual([0.9]);
    await loading;
    s.advance(SAVE_DELAY_MS);
    expect(s.store.settings.outputVolume).toBe(0.9);
    expect(s.saved().map((v) => v.outputVolume)).toEqual([0.9]);
    expect(held.outputVolume).toBe(0.9);
    // with the change saved, the next load takes what the shell holds again
    held = { ...held, outputVolume: 0.3 };
    await s.store.load(true);
    expect(s.store.settings.outputVolume).toBe(0.3);
  });

  it('loads once unless forced, dropping malformed devices; a failure says so', async () => {
    const s = setup();
    await s.store.load();
    await s.store.load();
    expect(s.calls.filter(([k]) => k === 'getAudioSettings')).toHaveLength(1);
    expect(s.store.devices.inputs.map((d) => d.id)).toEqual(['m']);
    await s.store.load(true);
    expect(s.calls.filter(([k]) => k === 'getAudioSettings')).toHaveLength(2);
    const bad = setup({ getAudioSettings: async () => Promise.reject({ code: 'network', message: 'x' }) });
    await bad.store.load();
    expect(bad.store.loadState).toBe('error');
    expect(bad.toasts.items).toHaveLength(1);
    // the load at sign-in fails quietly; the voice page's own load still tells
    const quiet = setup({ getAudioSettings: async () => Promise.reject({ code: 'network', message: 'x' }) });
    await quiet.store.load(false, true);
    expect(quiet.store.loadState).toBe('error');
    expect(quiet.toasts.items).toHaveLength(0);
    await quiet.store.load(true);
    expect(quiet.toasts.items).toHaveLength(1);
  });

  it.each([
    ['listAudioDevices', { settings: true, devices: false, binding: true }],
    ['getAudioSettings', { settings: false, devices: true, binding: true }],
    ['getPttBinding', { settings: true, devices: true, binding: false }],
  ])('a failing %s leaves the parts that did load in hand, and a retry loads the rest', async (failing, took) => {
    let fails = true;
    const answers: Record<string, unknown> = {
      getAudioSettings: { noiseSuppression: 'light' },
      listAudioDevices: { inputs: [{ id: 'm', name: 'Mic', isDefault: true }], outputs: [] },
      getPttBinding: { code: 'KeyV', label: 'V' },
    };
    const s = setup(Object.fromEntries(Object.entries(answers).map(([k, v]) => [k, async () => (k === failing && fails ? Promise.reject({ code: 10008, message: 'no sound server' }) : v)])));
    await s.store.load(true);
    expect(s.store.loadState).toBe('error');
    expect(s.toasts.items.map((t) => t.kind)).toEqual(['error']);
    expect(s.store.settingsRead).toBe(took.settings);
    expect(s.store.settings.noiseSuppression).toBe(took.settings ? 'light' : 'standard');
    expect(s.store.devices.inputs.map((d) => d.id)).toEqual(took.devices ? ['m'] : []);
    expect(s.store.pttBinding?.code ?? null).toBe(took.binding ? 'KeyV' : null);
    fails = false;
    await s.store.load(true);
    expect(s.store.loadState).toBe('ready');
    expect(s.store.settingsRead).toBe(true);
    expect(s.store.settings.noiseSuppression).toBe('light');
    expect(s.store.devices.inputs.map((d) => d.id)).toEqual(['m']);
    expect(s.store.pttBinding?.code).toBe('KeyV');
  });

  it('a slider saves the whole record once, 150 ms after the last move; a switch saves at once', async () => {
    const s = setup();
    await s.store.load();
    for (const v of [1.1, 1.3, 1.6]) {
      s.store.update({ inputGain: v });
      s.advance(100);
    }
    expect(s.saved()).toEqual([]);
    s.advance(SAVE_DELAY_MS);
    expect(s.saved()).toHaveLength(1);
    expect(s.saved()[0]).toMatchObject({ inputGain: 1.6, noiseSuppression: 'light', echoCancellation: true });
    s.store.update({ echoCancellation: false }, true);
    expect(s.saved()).toHaveLength(2);
  });

  it('switching voice detection away and back restores the last threshold and release delay', async () => {
    const s = setup();
    await s.store.load();
    s.store.setGateMode('auto');
    s.store.setGateMode('manual');
    expect(s.store.settings.gate).toEqual({ mode: 'manual', thresholdDb: -42 });
    s.store.setGateMode('pushToTalk');
    expect(s.store.settings.gate).toEqual({ mode: 'pushToTalk', releaseMs: 200 });
    s.store.setReleaseMs(2600.4);
    expect(s.store.settings.gate).toEqual({ mode: 'pushToTalk', releaseMs: 2000 });
    s.store.setThreshold(4);
    expect(s.store.settings.gate).toEqual({ mode: 'manual', thresholdDb: 0 });
    s.store.setThreshold(-90.6);
    expect(s.store.settings.gate).toEqual({ mode: 'manual', thresholdDb: -80 });
  });

  it('a refused push-to-talk key goes back to the one before; a refused mic test turns off', async () => {
    const s = setup({ setPttBinding: async () => Promise.reject({ code: 'x', message: 'no' }), setMicTest: async () => Promise.reject({ code: 'audio', message: 'busy' }) });
    s.store.pttBinding = { code: 'KeyV', label: 'V' };
    await s.store.setPttBinding({ code: 'KeyB', label: 'B' });
    expect(s.store.pttBinding).toEqual({ code: 'KeyV', label: 'V' });
    expect(s.toasts.items).toHaveLength(1);
    s.toasts.items = [];
    await s.store.setMicTest(true);
    expect(s.store.micTest).toBe(false);
    expect(s.toasts.items).toHaveLength(1);
  });

  it('a key kept by earlier versions moves to the shell when the shell has none', async () => {
    const s = setup({}, { stored: { [OLD_PTT_KEY]: JSON.stringify({ code: 'KeyT', label: 'T' }) } });
    await s.store.load();
    expect(s.store.pttBinding).toEqual({ code: 'KeyT', label: 'T' });
    expect(s.calls.find(([k]) => k === 'setPttBinding')?.[1]).toEqual([{ code: 'KeyT', label: 'T' }]);
    expect(s.stored.has(OLD_PTT_KEY)).toBe(false);
    const kept = setup({ getPttBinding: async () => ({ code: 'KeyG', label: 'G' }) }, { stored: { [OLD_PTT_KEY]: '{"code":"KeyT","label":"T"}' } });
    await kept.store.load();
    expect(kept.store.pttBinding?.code).toBe('KeyG');
    expect(kept.stored.has(OLD_PTT_KEY)).toBe(false);
  });

  it('the bound key in the window talks only in push-to-talk mode and only where the host has no hook of its own', async () => {
    const s = setup({ getAudioSettings: async () => ({ gate: { mode: 'pushToTalk', releaseMs: 100 } }), getPttBinding: async () => ({ code: 'KeyV', label: 'V' }) });
    await s.store.load();
    const ptt = () => s.calls.filter(([k]) => k === 'setPushToTalk').map(([, a]) => a[0]);
    expect(s.store.handlePttKey('KeyB', true)).toBe(false);
    expect(s.store.handlePttKey('KeyV', true)).toBe(true);
    expect(s.store.handlePttKey('KeyV', true)).toBe(true);
    s.store.releasePtt();
    s.store.releasePtt();
    expect(ptt()).toEqual([true, false]);
    s.store.setGateMode('auto');
    expect(s.store.handlePttKey('KeyV', true)).toBe(false);
    const native = setup({ getAudioSettings: async () => ({ gate: { mode: 'pushToTalk', releaseMs: 100 } }), getPttBinding: async () => ({ code: 'KeyV', label: 'V' }) }, { native: true });
    await native.store.load();
    expect(native.store.handlePttKey('KeyV', true)).toBe(false);
  });
});
