// Which recording the engine can make, kept across launches. Asking starts the
// engine's media framework in the page's process, which then holds its memory
// for as long as the page lives; the answer changes only with the engine, so
// it is asked once per engine and read back after that. A recording that
// cannot start with the kept type forgets it, and the next composer asks again.
import { defaultStore, readText, removeKey, writeText, type KeyValueStore } from '../../storage';

const KEY = 'oru.recorderType';

// The kept answer for this engine: the type, null for "records nothing", or
// undefined when none is kept for it.
export function keptRecorderType(engine: string, store: KeyValueStore | null = defaultStore()): string | null | undefined {
  const text = readText(KEY, store);
  if (!text) return undefined;
  try {
    const held = JSON.parse(text);
    if (held?.engine !== engine) return undefined;
    return typeof held.type === 'string' ? held.type : held.type === null ? null : undefined;
  } catch {
    return undefined;
  }
}

export function keepRecorderType(engine: string, type: string | null, store: KeyValueStore | null = defaultStore()): void {
  writeText(KEY, JSON.stringify({ engine, type }), store);
}

export function forgetRecorderType(store: KeyValueStore | null = defaultStore()): void {
  removeKey(KEY, store);
}
