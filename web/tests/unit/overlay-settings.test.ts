import { describe, expect, it } from 'vitest';
import { overlayMessage, overlayRoster, previewAlign, readOverlayConfig, OVERLAY_DEFAULTS } from '../../src/lib/rules/overlaySettings';
import { OverlaySettingsStore } from '../../src/lib/state/overlaySettings.svelte';

describe('overlay settings as stored', () => {
  it.each([
    ['an opacity of 0.1', { opacity: 0.1 }, { opacity: 0.3 }],
    ['an opacity of 0.876', { opacity: 0.876 }, { opacity: 0.88 }],
    ['a size of huge', { size: 'huge' }, { size: 'small' }],
    ['an x of 1.7 and a y of -2', { x: 1.7, y: -2 }, { x: 1, y: 0 }],
    ['enabled as text', { enabled: 'yes' }, { enabled: false }],
    ['an unknown anchor', { anchor: 'left' }, { anchor: 'topLeft' }],
  ])('%s', (_n, stored, want) => expect(readOverlayConfig(JSON.stringify(stored))).toMatchObject(want));

  it.each([['not json'], ['[1]'], [null]])('%s reads as the defaults', (raw) => expect(readOverlayConfig(raw)).toEqual(OVERLAY_DEFAULTS));

  it.each([
    [{ anchor: 'bottomRight' }, ['end', 'end']],
    [{ anchor: 'middleLeft' }, ['start', 'center']],
    [{ anchor: 'topCenter' }, ['center', 'start']],
    [{ anchor: 'custom', x: 0.2, y: 0.9 }, ['start', 'end']],
    [{ anchor: 'custom', x: 0.5, y: 0.5 }, ['center', 'center']],
  ])('%o is aligned %o', (c, want) => expect(previewAlign({ ...OVERLAY_DEFAULTS, ...(c as object) })).toEqual(want));

  it('the message carries the look in its view, with the default ring colour', () => {
    const m = overlayMessage({ ...OVERLAY_DEFAULTS, enabled: true, opacity: 0.5 }, '', { placing: 'p', done: 'd', sample: ['a'] });
    expect(m).toMatchObject({ enabled: true, anchor: 'topLeft', view: { opacity: 0.5, ring: '#5ee6b0', labels: { done: 'd' } } });
    expect('opacity' in m).toBe(false);
  });

  it('the roster marks muted and deafened people by either flag', () => {
    const r = overlayRoster([{ userId: '1', name: 'Ada', state: { serverMute: true } }, { userId: '2', name: 'Bo', state: { selfDeaf: true } }], { initials: (n) => n[0], fill: () => '#000', avatar: () => null });
    expect(r.map((p) => [p.id, p.initials, p.muted, p.deaf])).toEqual([['1', 'A', true, false], ['2', 'B', false, true]]);
  });
});

describe('overlay settings store', () => {
  function setup(supported = true) {
    const calls: Array<[string, any[]]> = [];
    const stored = new Map<string, string>();
    const toasts: boolean[] = [];
    let placed: ((p: any) => void) | null = null;
    const adapter = {
      setOverlay: async (...a: any[]) => calls.push(['setOverlay', a]),
      setOverlayRoster: async (...a: any[]) => calls.push(['setOverlayRoster', a]),
      setOverlayPlacing: async (...a: any[]) => calls.push(['setOverlayPlacing', a]),
      onOverlayPlaced: async (h: any) => (placed = h),
    };
    const store = new OverlaySettingsStore(adapter, { read: (k) => stored.get(k) ?? null, write: (k, v) => stored.set(k, v), supported: () => supported, toast: (on) => toasts.push(on) });
    return { store, calls, stored, toasts, place: (p: any) => placed!(p) };
  }

  it('the keybind toggles it with a toast, and does nothing on a host without the overlay', () => {
    const s = setup();
    s.store.toggle();
    expect(s.store.settings.enabled).toBe(true);
    expect(s.toasts).toEqual([true]);
    expect(JSON.parse(s.stored.get('oru.overlay')!).enabled).toBe(true);
    const none = setup(false);
    none.store.toggle();
    expect(none.store.settings.enabled).toBe(false);
    expect(none.toasts).toEqual([]);
  });

  it('placing needs the overlay on; turning it off ends placing; a drop stores a custom spot', async () => {
    const s = setup();
    await s.store.start();
    s.store.setPlacing(true);
    expect(s.store.placing).toBe(false);
    s.store.set({ enabled: true });
    s.store.setPlacing(true);
    expect(s.store.placing).toBe(true);
    s.place({ x: 0.4, y: 3 });
    expect(s.store.placing).toBe(false);
    expect(s.store.settings).toMatchObject({ anchor: 'custom', x: 0.4, y: 1 });
    s.store.setPlacing(true);
    s.store.set({ enabled: false });
    expect(s.store.placing).toBe(false);
    expect(s.calls.filter(([k]) => k === 'setOverlayPlacing').map(([, a]) => a[0])).toEqual([true, true, false]);
  });

  it('sends the message and the roster only when they change, and the roster again after re-enabling', () => {
    const s = setup();
    s.store.set({ enabled: true });
    const roster = [{ id: '1' }];
    s.store.sync({ a: 1 }, roster);
    s.store.sync({ a: 1 }, roster);
    s.store.set({ enabled: false });
    s.store.sync({ a: 2 }, roster);
    s.store.set({ enabled: true });
    s.store.sync({ a: 3 }, roster);
    expect(s.calls.map(([k]) => k)).toEqual(['setOverlay', 'setOverlayRoster', 'setOverlay', 'setOverlay', 'setOverlayRoster']);
  });
});
