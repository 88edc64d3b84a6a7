import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { dictionaries } from './dictionaries';
import { changeLanguage } from '../../src/lib/i18n/index.svelte';
import { CameraStore, DEVICE_KEY, QUALITY_KEY, readQuality } from '../../src/lib/state/camera.svelte';
import { ToastStore } from '../../src/lib/stores/toasts.svelte';

const en = dictionaries.en;
const on = (deviceId = 'cam1') => ({ on: true, paused: false, preview: false, deviceId });
const off = { on: false, paused: false, preview: false, deviceId: null };

function setup(over: Record<string, (...a: any[]) => any> = {}, stored: Record<string, string> = {}) {
  let handler: (e: any) => void = () => {};
  const calls: Array<[string, any[]]> = [];
  const base: Record<string, (...a: any[]) => any> = {
    onEvent: async (h: any) => ((handler = h), () => {}),
    cameraState: async () => off,
    getCameraDevice: async () => null,
    setCameraDevice: async () => off,
    listCameras: async () => [{ id: 'cam1', name: 'Front' }, { id: 'cam2', name: 'Desk', kind: 'virtual' }],
    startDesktopCamera: async (id: string) => on(id),
    stopDesktopCamera: async () => off,
    requestPermission: async () => null,
    ...over,
  };
  const adapter = new Proxy(base, { get: (t, k: string) => (...a: any[]) => (calls.push([k, a]), t[k](...a)) });
  const kv = new Map(Object.entries(stored));
  const storage = { read: (k: string) => kv.get(k) ?? null, write: (k: string, v: string) => void kv.set(k, v), remove: (k: string) => void kv.delete(k) };
  const toasts = new ToastStore();
  const camera = new CameraStore(adapter as any, toasts, storage);
  return { camera, toasts, kv, calls, emit: (type: string, data: any) => handler({ type, data }) };
}

beforeEach(() => changeLanguage('en', false));

describe('camera store', () => {
  describe('the preview picture', () => {
    beforeEach(() => vi.useFakeTimers());
    afterEach(() => vi.useRealTimers());

    it('shows each new picture the shell answers, keeps it through empty and broken answers, and is forgotten at the stop', async () => {
      const answers: Array<string | null | Error> = ['data:image/jpeg;base64,AAA', null, new Error('busy'), 'javascript:alert(1)', 'data:image/jpeg;base64,BBB'];
      const s = setup({
        setCameraPreview: async () => null,
        cameraPreviewImage: async () => {
          const next = answers.shift() ?? null;
          if (next instanceof Error) throw next;
          return next;
        },
      });
      await s.camera.load();
      await s.camera.setPreview(true);
      const stop = s.camera.followPreview(100);
      const seen: Array<string | null> = [];
      for (let i = 0; i < 5; i++) {
        await vi.advanceTimersByTimeAsync(i === 0 ? 0 : 100);
        seen.push(s.camera.previewPicture);
      }
      expect(seen).toEqual(['data:image/jpeg;base64,AAA', 'data:image/jpeg;base64,AAA', 'data:image/jpeg;base64,AAA', 'data:image/jpeg;base64,AAA', 'data:image/jpeg;base64,BBB']);
      stop();
      expect(s.camera.previewPicture).toBe(null);
      const looks = s.calls.filter(([k]) => k === 'cameraPreviewImage').length;
      await vi.advanceTimersByTimeAsync(1000);
      expect(s.calls.filter(([k]) => k === 'cameraPreviewImage').length).toBe(looks);
    });

    it('takes no picture while the preview is off', async () => {
      const s = setup({ cameraPreviewImage: async () => 'data:image/jpeg;base64,AAA' });
      await s.camera.load();
      const stop = s.camera.followPreview(100);
      await vi.advanceTimersByTimeAsync(300);
      expect(s.camera.previewPicture).toBe(null);
      stop();
    });
  });

  it('a preview still being turned on when its page closes is turned off', async () => {
    let answer: () => void = () => {};
    const s = setup({ setCameraPreview: (id: string | null) => (id ? new Promise<void>((r) => (answer = r)) : Promise.resolve()) });
    await s.camera.load();
    const starting = s.camera.setPreview(true);
    s.camera.stopPreviewOnLeave();
    answer();
    await starting;
    await Promise.resolve();
    expect(s.calls.filter(([k]) => k === 'setCameraPreview').map(([, a]) => a[0])).toEqual(['cam1', null]);
    expect(s.camera.previewOn).toBe(false);
    // with nothing on or asked, a close sends nothing
    const idle = setup();
    idle.camera.stopPreviewOnLeave();
    expect(idle.calls.some(([k]) => k === 'setCameraPreview')).toBe(false);
  });

  it('takes the device list and state from events; a lost device toasts once', async () => {
    const s = setup();
    await s.camera.attach();
    s.emit('cameras', [{ id: 'cam9', name: 'USB' }, null]);
    expect(s.camera.loadState).toBe('ready');
    expect(s.camera.list.map((c) => c.id)).toEqual(['cam9']);
    s.emit('cameraState', { ...on('cam9'), deviceLost: true });
    s.emit('cameraState', { ...on('cam9'), deviceLost: true });
    expect(s.toasts.items.map((t) => t.text)).toEqual([en.camera.lost]);
    expect(s.camera.on).toBe(true);
    expect(s.camera.current?.id).toBe('cam9');
    // other event types are not the camera's
    s.emit('voice', { state: 'idle' });
    expect(s.camera.state.deviceId).toBe('cam9');
  });

  it('attaching sends a local choice the shell lacks, or keeps the shell’s choice', async () => {
    const a = setup({}, { [DEVICE_KEY]: 'cam2' });
    await a.camera.attach();
    await a.camera.attach();
    expect(a.calls.filter(([k]) => k === 'setCameraDevice')).toEqual([['setCameraDevice', ['cam2']]]);
    expect(a.calls.filter(([k]) => k === 'onEvent')).toHaveLength(1);
    const b = setup({ getCameraDevice: async () => 'cam1' }, { [DEVICE_KEY]: 'cam2' });
    await b.camera.attach();
    expect(b.kv.get(DEVICE_KEY)).toBe('cam1');
    expect(b.calls.some(([k]) => k === 'setCameraDevice')).toBe(false);
  });

  it('starts the current camera at the stored quality and restarts it when the quality changes', async () => {
    const s = setup({}, { [QUALITY_KEY]: '720p' });
    await s.camera.load();
    await s.camera.start();
    expect(s.calls.filter(([k]) => k === 'startDesktopCamera').map(([, a]) => a)).toEqual([['cam1', '720p']]);
    await s.camera.setQuality('best');
    expect(s.kv.has(QUALITY_KEY)).toBe(false);
    expect(s.calls.filter(([k]) => k === 'startDesktopCamera' || k === 'stopDesktopCamera').map(([k, a]) => [k, ...a])).toEqual([
      ['startDesktopCamera', 'cam1', '720p'],
      ['stopDesktopCamera'],
      ['startDesktopCamera', 'cam1', null],
    ]);
    expect(s.camera.on).toBe(true);
  });

  it.each([
    [{ code: 10014 }, 'error', en.camera.permission],
    [{ code: 10011 }, 'error', en.camera.notInVoice],
    [{ code: 10015 }, 'info', en.camera.idle],
    [{ code: 10013 }, 'error', en.camera.failed],
    [{ code: 'notImplemented', message: 'command start_desktop_camera not found in this build' }, 'error', en.errors.notImplemented],
  ])('a start refused with %j shows %s %j and leaves the camera off', async (err, kind, text) => {
    const s = setup({ startDesktopCamera: async () => Promise.reject(err) });
    await s.camera.start('cam2');
    expect(s.toasts.items.map((t) => [t.kind, t.text])).toEqual([[kind, text]]);
    expect(s.camera.on).toBe(false);
    expect(s.camera.busy).toBe(false);
    expect(s.camera.selected).toBe('cam2');
  });

  it('the permission toast offers the system settings', async () => {
    const s = setup({ startDesktopCamera: async () => Promise.reject({ code: 10014 }) });
    await s.camera.start();
    s.toasts.items[0].actions![0].run();
    expect(s.calls.some(([k, a]) => k === 'requestPermission' && a[0] === 'camera')).toBe(true);
  });

  it('a failed list is empty and marked; unknown stored qualities read as best', async () => {
    const s = setup({ listCameras: async () => Promise.reject({ code: 50000 }) });
    await s.camera.load();
    expect([s.camera.loadState, s.camera.list]).toEqual(['error', []]);
    expect(['1080p', '4k', null].map(readQuality)).toEqual(['1080p', 'best', 'best']);
  });
  // The shell drops the own tile when the camera and its preview both stop; only a
  // start after such a stop must make a tile ask for the picture again.
  it.each([
    ['on when attached', on(), [], 0],
    ['off when attached, then on', off, [on()], 1],
    ['off and on again, twice', on(), [off, on(), off, on()], 2],
    ['off, the preview alone, then on', on(), [off, { ...off, preview: true }, on()], 1],
    ['stopped with the preview kept, then on', on(), [{ ...off, preview: true }, on()], 0],
    ['a repeated on, a pause and a new device', on(), [on(), { ...on(), paused: true }, on('cam2')], 0],
  ])('counts the camera\'s starts after a full stop: %s', async (_, attached, states, starts) => {
    const s = setup({ cameraState: async () => attached });
    await s.camera.attach();
    for (const state of states) s.emit('cameraState', state);
    expect(s.camera.starts).toBe(starts);
  });
});
