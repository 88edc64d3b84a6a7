// Every on-demand import goes through here. The build's dynamic import loads
// a chunk's style sheets before the chunk resolves; a chunk that fails to load
// leaves its feature unavailable (null) and the rest of the page working, and
// the next use tries again.

export type ChunkLoader<T> = () => Promise<T | null>;

export function chunkLoader<T>(load: () => Promise<T>, onError: (e: unknown) => void = () => {}): ChunkLoader<T> {
  let pending: Promise<T | null> | null = null;
  return () => {
    pending ??= load().then(
      (value) => value,
      (e) => {
        pending = null;
        onError(e);
        return null;
      },
    );
    return pending;
  };
}

// Tries `load` until it answers, waiting longer after each failure (up to 5 s
// between tries), and hands the answer to `done`; stops once `alive` says no.
// The returned function starts the tries; calling it again does nothing.
export function keepTrying<T>(alive: () => boolean, load: () => Promise<T | null>, done: (value: T) => void): () => void {
  let tries = 0;
  let started = false;
  return function attempt() {
    if (started) return;
    started = true;
    void (async function again() {
      const value = await load();
      if (!alive()) return;
      if (value) return done(value);
      tries++;
      setTimeout(again, Math.min(5000, 250 * 2 ** tries));
    })();
  };
}
