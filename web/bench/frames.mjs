// The page-side frame loop the benches time frames with, as source text for the
// page (a browser driven by Playwright or the desktop window by WebDriver):
// `frameLoop(step, done)` calls `step(now, elapsedMs)` on each animation frame
// while it answers true, then hands `done` the frames' count and times (ms):
// { frames, p50, p95, max, seconds }.
export const FRAME_LOOP = `
  const frameLoop = (step, done) => {
    const frames = [];
    let last = performance.now();
    const started = last;
    const tick = () => {
      const now = performance.now();
      frames.push(now - last);
      last = now;
      if (step(now, now - started)) return requestAnimationFrame(tick);
      frames.sort((a, b) => a - b);
      const pick = (q) => frames[Math.min(frames.length - 1, Math.floor(q * frames.length))];
      done({ frames: frames.length, p50: pick(0.5), p95: pick(0.95), max: frames[frames.length - 1], seconds: (now - started) / 1000 });
    };
    requestAnimationFrame(tick);
  };`;

