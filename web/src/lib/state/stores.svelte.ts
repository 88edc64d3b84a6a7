// The main window's stores are a chunk of their own: the first screen (the
// restore's progress and the sign-in form) paints without them. They load once
// that screen is shown, or at once when a stored session was restored; the
// sign-in form's actions wait for them. What they show needs the whole
// dictionary, which comes with them.
import { adapter } from '../adapter';
import { wholeTexts } from '../i18n/index.svelte';
import { chunkLoader } from '../loader';
import { FirstScreen } from './first.svelte';

export type Stores = typeof import('./app.svelte');

// The start-up restore, asked before the stores are there.
export const first = new FirstScreen(adapter);

let stores = $state<Stores | null>(null);

export const loadStores = chunkLoader(
  () =>
    Promise.all([import('./app.svelte'), wholeTexts()]).then(([m]) => {
      stores = m;
      return m;
    }),
  (e) => console.error('stores', e),
);

// The stores once loaded (reactive), else null.
export function loadedStores(): Stores | null {
  return stores;
}

// The stores, loading them if need be, once the client store has taken the
// start-up restore's answer; a failed load is an error of the action that needed
// them (the next action tries again).
export async function needStores(): Promise<Stores> {
  const loaded = await loadStores();
  if (!loaded) throw new Error('the stores could not be loaded');
  await loaded.client.session.restoreTaken;
  return loaded;
}
