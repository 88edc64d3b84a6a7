import { flushSync } from 'svelte';
import { describe, expect, it } from 'vitest';
import { AudioStore } from '../../src/lib/state/audio.svelte';
import { ToastStore } from '../../src/lib/stores/toasts.svelte';

// The window loads the voice settings from an effect once signed in, as App does.
describe('the voice settings loaded from an effect', () => {
  const env = { setTimeout: () => 0, clearTimeout: () => {}, read: () => null, remove: () => {}, nativePtt: () => false };
  const settle = () => new Promise((r) => setTimeout(r, 20));

  it.each([
    ['fails', true],
    ['succeeds', false],
  ])('asks the shell once when the load %s', async (_, fails) => {
    let asked = 0;
    const adapter = {
      getAudioSettings: async () => (asked++, {}),
      listAudioDevices: async () => {
        // (a retrying load gets an answer in the end, so that the test ends)
        if (fails && asked < 50) throw { code: 'audio', message: 'no sound server' };
        return { inputs: [], outputs: [] };
      },
      getPttBinding: async () => null,
    };
    const store = new AudioStore(adapter, new ToastStore(), env);
    const phase = $state({ value: 'ready' });
    const stop = $effect.root(() => {
      $effect(() => {
        if (phase.value === 'ready') void store.load(false, true);
      });
    });
    flushSync();
    for (let i = 0; i < 5; i++) {
      await settle();
      flushSync();
    }
    stop();
    expect(store.loadState).toBe(fails ? 'error' : 'ready');
    expect(asked).toBe(1);
  });
});
