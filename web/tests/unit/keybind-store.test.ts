import { describe, expect, it } from 'vitest';
import { KeybindStore, keybindRunner } from '../../src/lib/state/keybinds.svelte';

const k = (ctrl = false) => ({ ctrlKey: ctrl, altKey: false, shiftKey: false, metaKey: false });

function setup(stored: Record<string, string> = {}, focused = false) {
  const calls: Array<[string, any]> = [];
  const ran: string[] = [];
  let global: ((e: any) => void) | null = null;
  const kept = new Map(Object.entries(stored));
  const adapter = { setKeybinds: async (b: any) => calls.push(['setKeybinds', b]), onKeybind: async (h: any) => (global = h) };
  const store = new KeybindStore(adapter, { read: (x) => kept.get(x) ?? null, write: (x, v) => kept.set(x, v), windowFocused: () => focused, nativePtt: () => false }, (a, down) => ran.push(`${a}:${down ? 'down' : 'up'}`));
  return { store, calls, ran, kept, emit: (e: any) => global!(e) };
}

describe('keybind store', () => {
  it('hands the stored keys to the shell at start and again after each change', async () => {
    const s = setup({ 'oru.keybinds': '{"toggleMute":"Ctrl+KeyM"}' });
    await s.store.start();
    await s.store.start();
    s.store.set('leaveVoice', { code: 'F8', ctrl: false, alt: false, shift: false, meta: false });
    s.store.set('toggleMute', null);
    expect(s.calls.map(([, b]) => b.map((x: any) => x.action))).toEqual([['toggleMute'], ['toggleMute', 'leaveVoice'], ['leaveVoice']]);
    expect(s.kept.get('oru.keybinds')).toBe('{"leaveVoice":"F8"}');
  });

  it('runs the shell’s key events unless the window is in front or a key is being recorded; releases always', async () => {
    const s = setup();
    await s.store.start();
    s.emit({ action: 'toggleMute', down: true });
    s.emit({ action: 'unknown', down: true });
    s.store.recording = true;
    s.emit({ action: 'toggleMute', down: true });
    s.emit({ action: 'pushToMute', down: false });
    expect(s.ran).toEqual(['toggleMute:down', 'pushToMute:up']);
    const front = setup({}, true);
    await front.store.start();
    front.emit({ action: 'toggleMute', down: true });
    expect(front.ran).toEqual([]);
  });

  it('a held key is released by its own code or by the window losing the focus', () => {
    const s = setup({ 'oru.keybinds': '{"pushToMute":"KeyB","toggleMute":"Ctrl+KeyM"}' });
    expect(s.store.handleKey('KeyB', k(), true)).toBe(true);
    expect(s.store.handleKey('KeyX', k(), false)).toBe(false);
    expect(s.store.handleKey('KeyB', k(), false)).toBe(true);
    s.store.handleKey('KeyB', k(), true);
    s.store.releaseAll();
    s.store.releaseAll();
    expect(s.ran).toEqual(['pushToMute:down', 'pushToMute:up', 'pushToMute:down', 'pushToMute:up']);
    s.store.recording = true;
    expect(s.store.handleKey('KeyM', k(true), true)).toBe(false);
  });
});

describe('keybind actions', () => {
  function ctx(state: { self?: boolean; server?: boolean; deaf?: boolean; voice?: boolean; cam?: boolean; sharing?: boolean } = {}) {
    const did: string[] = [];
    const st = { self: false, server: false, deaf: false, voice: true, cam: false, sharing: false, ...state };
    const run = keybindRunner({
      inVoice: () => st.voice,
      notInVoice: () => did.push('notInVoice'),
      toggleMute: () => did.push('toggleMute'),
      toggleDeaf: () => did.push('toggleDeaf'),
      muted: () => ({ self: st.self, any: st.self || st.server || st.deaf, deaf: st.deaf }),
      setMute: (on) => {
        st.self = on;
        did.push(`mute:${on}`);
      },
      cameraOn: () => st.cam,
      toggleCamera: () => did.push('camera'),
      leave: () => did.push('leave'),
      idle: () => !st.voice,
      toggleOverlay: () => did.push('overlay'),
      sharing: () => st.sharing,
      stopShare: () => did.push('stopShare'),
      openSharePicker: () => did.push('picker'),
    });
    return { run, did, st };
  }

  it('push-to-mute mutes while held and unmutes on release only if the hold muted', () => {
    const a = ctx();
    a.run('pushToMute', true);
    a.run('pushToMute', false);
    expect(a.did).toEqual(['mute:true', 'mute:false']);
    const b = ctx({ self: true });
    b.run('pushToMute', true);
    b.run('pushToMute', false);
    expect(b.did).toEqual([]);
  });

  it('the camera and leave keys need voice; the camera key can always turn a running camera off', () => {
    const out = ctx({ voice: false });
    out.run('toggleCamera', true);
    out.run('leaveVoice', true);
    expect(out.did).toEqual(['notInVoice']);
    const on = ctx({ voice: false, cam: true });
    on.run('toggleCamera', true);
    expect(on.did).toEqual(['camera']);
    const inVoice = ctx();
    inVoice.run('leaveVoice', true);
    inVoice.run('toggleOverlay', true);
    expect(inVoice.did).toEqual(['leave', 'overlay']);
  });

  it('the share key stops a running share, else opens the picker in voice', () => {
    const out = ctx({ voice: false });
    out.run('toggleShare', true);
    expect(out.did).toEqual(['notInVoice']);
    const inVoice = ctx();
    inVoice.run('toggleShare', true);
    expect(inVoice.did).toEqual(['picker']);
    const live = ctx({ sharing: true });
    live.run('toggleShare', true);
    expect(live.did).toEqual(['stopShare']);
  });
});
