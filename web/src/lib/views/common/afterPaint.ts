// Runs `fn` once the next frame has been painted; returns a function that
// cancels it. Used to draw the part of a view that is not needed for its
// first paint (long lists below the fold).
export function afterPaint(fn: () => void): () => void {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const frame = requestAnimationFrame(() => (timer = setTimeout(fn)));
  return () => {
    cancelAnimationFrame(frame);
    clearTimeout(timer);
  };
}
