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

// Runs `fn` once the next frame has been painted and handed on to the screen (the
// frame after it has begun): work that holds the page's thread for long, run after
// a frame only painted, would keep that frame from being shown. Returns a function
// that cancels it.
export function afterFrameShown(fn: () => void): () => void {
  let next: number | undefined;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const frame = requestAnimationFrame(() => (next = requestAnimationFrame(() => (timer = setTimeout(fn)))));
  return () => {
    cancelAnimationFrame(frame);
    if (next !== undefined) cancelAnimationFrame(next);
    clearTimeout(timer);
  };
}

// Runs `fn` once the page's first contentful paint has reached the screen (the
// engine reports it once shown); where the engine reports no paints, after the
// next painted frame; and a second after the call at the latest. Returns a
// function that cancels it.
export function afterFirstPaintShown(fn: () => void): () => void {
  let done = false;
  const stops: (() => void)[] = [];
  const run = () => {
    if (done) return;
    done = true;
    for (const stop of stops) stop();
    fn();
  };
  if (typeof PerformanceObserver !== 'undefined' && PerformanceObserver.supportedEntryTypes?.includes('paint')) {
    const seen = new PerformanceObserver((list) => {
      if (list.getEntriesByName('first-contentful-paint').length) queueMicrotask(run);
    });
    seen.observe({ type: 'paint', buffered: true });
    stops.push(() => seen.disconnect());
    const late = setTimeout(run, 1000);
    stops.push(() => clearTimeout(late));
  } else {
    stops.push(afterPaint(run));
  }
  return () => {
    done = true;
    for (const stop of stops) stop();
  };
}
