// Which recording the engine can make, kept across launches. Asking starts the
// engine's media framework in the page's process, which then holds its memory
// for as long as the page lives; the answer changes only with the engine, so
// a type it can record is asked once per engine and read back after that. "Records
// nothing" is not kept: an engine that gains a recorder (its media plugins put in
// later, with the same engine name) would otherwise never show the recorder again,
// and nothing could undo it. A recording that cannot start with the kept type
// forgets it, and the next composer asks again.
import { defaultStore, readText, removeKey, writeText, type KeyValueStore } from '../../storage';

const KEY = 'oru.recorderType';

// The type kept for this engine, or undefined when none is kept for it.
export function keptRecorderType(engine: string, store: KeyValueStore | null = defaultStore()): string | undefined {
  const text = readText(KEY, store);
  if (!text) return undefined;
  try {
    const held = JSON.parse(text);
    if (held?.engine !== engine) return undefined;
    return typeof held.type === 'string' && held.type ? held.type : undefined;
  } catch {
    return undefined;
  }
}

// Keeps a type the engine records; "records nothing" forgets what was kept.
export function keepRecorderType(engine: string, type: string | null, store: KeyValueStore | null = defaultStore()): void {
  if (type) writeText(KEY, JSON.stringify({ engine, type }), store);
  else removeKey(KEY, store);
}

export function forgetRecorderType(store: KeyValueStore | null = defaultStore()): void {
  removeKey(KEY, store);
}
