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
