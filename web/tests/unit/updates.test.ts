import { describe, expect, it, vi } from 'vitest';
import { confirmDialog } from '../../src/lib/stores/confirm.svelte';
import { ToastStore } from '../../src/lib/stores/toasts.svelte';
import { UpdatesStore, updateScreen } from '../../src/lib/state/updates.svelte';

describe('update screens', () => {
  it.each([
    [{ state: 'installing' }, { kind: 'installing', progress: null }],
    [{ state: 'ready', startup: true }, { kind: 'installing', progress: null }],
    [{ state: 'ready', startup: false }, null],
    [{ state: 'downloading', startup: true, progress: 0.4 }, { kind: 'downloading', progress: 0.4 }],
    [{ state: 'downloading', startup: false, progress: 0.4 }, null],
    [{ state: 'checking', startup: true }, { kind: 'checking', progress: null }],
    [{ state: 'available' }, null],
  ] as const)('%j', (status, expected) => expect(updateScreen(status as never)).toEqual(expected));
});

describe('updates store', () => {
  function setup(inVoice: boolean, installUpdate = vi.fn(async () => null)) {
    const adapter = { installUpdate, deferUpdate: vi.fn(async () => null), checkForUpdates: vi.fn(async () => { throw { code: 10001, message: '' }; }) } as any;
    const toasts = new ToastStore();
    return { store: new UpdatesStore(adapter, toasts, () => inVoice, 'https://w.example'), adapter, toasts };
  }

  it('installs only when ready, and asks first while in voice', async () => {
    const { store, adapter } = setup(true);
    await store.install();
    expect(adapter.installUpdate).not.toHaveBeenCalled();
    store.status = { state: 'ready', version: '2.0.0' };
    const done = store.install();
    expect(confirmDialog.current?.title).toBeTruthy();
    confirmDialog.answer(false);
    await done;
    expect(adapter.installUpdate).not.toHaveBeenCalled();
    const again = store.install();
    confirmDialog.answer(true);
    await again;
    expect(adapter.installUpdate).toHaveBeenCalledTimes(1);
  });

  it('deferring forgets the planned restart; a failed check is a toast', async () => {
    const { store, adapter, toasts } = setup(false);
    store.status = { state: 'ready', restartIn: 30 };
    store.defer();
    expect(store.status.restartIn).toBeNull();
    expect(adapter.deferUpdate).toHaveBeenCalled();
    await store.check();
    expect(toasts.items.map((t) => t.kind)).toEqual(['error']);
  });
});
