// Browser benchmark of the message list on the sample adapter: opening a
// channel with 50 rendered messages, then scrolling a long channel from the
// bottom to the top while older pages load. Reports frame times and long tasks.
//
//   node bench/scroll.mjs --dist <built pages> [--messages 2000]
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { startServer } from '../tools/serve.mjs';

const arg = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
};
const dist = arg('--dist', join(process.cwd(), 'dist'));
const count = Number(arg('--messages', '2000'));
// --profile <file>: a CPU profile of the scroll, for the browser's profiler.
const profileOut = arg('--profile', null);
// --trace <file>: a timeline trace of the scroll (tasks, layout, paint).
const traceOut = arg('--trace', null);

const { server, url } = await startServer({ dist });
const profile = mkdtempSync(join(tmpdir(), 'oru-bench-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.ORU_CHROMIUM ?? '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu'],
  viewport: { width: 1280, height: 800 },
});
try {
  const page = await context.newPage();
  await page.addInitScript(() => {
    localStorage.setItem('oru.mock.session', JSON.stringify({ username: 'ada', serverUrl: 'https://api.vell.example' }));
    localStorage.setItem('oru.locale', 'en');
    window.__longTasks = [];
    new PerformanceObserver((l) => window.__longTasks.push(...l.getEntries().map((e) => e.duration))).observe({ type: 'longtask', buffered: true });
  });
  await page.goto(new URL('/?view=messages&channel=oyun', url).href);
  await page.waitForSelector('.message-row[data-state="sent"]', { timeout: 20_000 });
  await page.evaluate((n) => {
    for (let i = 0; i < n; i++) window.__oruMock.incomingMessage(`message ${i} with **some** text and a link https://vell.example/${i}`);
  }, count);
  // Opening: from the click to the first paint with the rows in place.
  const open = await page.evaluate(
    () =>
      new Promise((resolve) => {
        const button = [...document.querySelectorAll('nav button')].find((b) => b.textContent.trim() === 'genel');
        const t0 = performance.now();
        button.click();
        const wait = () => {
          if (document.querySelectorAll('.message-row').length >= 10) requestAnimationFrame(() => resolve(performance.now() - t0));
          else requestAnimationFrame(wait);
        };
        wait();
      }),
  );
  // Scrolling to the top, 400 pixels a frame, until the start of the channel.
  const cdp = profileOut ? await context.newCDPSession(page) : null;
  if (cdp) {
    await cdp.send('Profiler.enable');
    await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
    await cdp.send('Profiler.start');
  }
  const tcdp = traceOut ? await context.newCDPSession(page) : null;
  const traced = [];
  if (tcdp) {
    tcdp.on('Tracing.dataCollected', (e) => traced.push(...e.value));
    await tcdp.send('Tracing.start', { categories: 'devtools.timeline,disabled-by-default-devtools.timeline', transferMode: 'ReportEvents' });
  }
  const scroll = await page.evaluate(
    () =>
      new Promise((resolve) => {
        window.__longTasks.length = 0;
        const s = document.querySelector('.scroller');
        const frames = [];
        let last = performance.now();
        const started = last;
        const step = () => {
          const now = performance.now();
          frames.push(now - last);
          last = now;
          if (document.querySelector('.welcome') || now - started > 240_000) {
            frames.sort((a, b) => a - b);
            const pick = (q) => frames[Math.min(frames.length - 1, Math.floor(q * frames.length))];
            resolve({ frames: frames.length, p50: pick(0.5), p95: pick(0.95), max: frames[frames.length - 1], longTasks: window.__longTasks.length, longestTask: Math.max(0, ...window.__longTasks), seconds: (now - started) / 1000 });
            return;
          }
          s.scrollTop = Math.max(0, s.scrollTop - 400);
          requestAnimationFrame(step);
        };
        requestAnimationFrame(step);
      }),
  );
  if (tcdp) {
    const done = new Promise((r) => tcdp.once('Tracing.tracingComplete', r));
    await tcdp.send('Tracing.end');
    await done;
    writeFileSync(traceOut, JSON.stringify(traced));
  }
  if (cdp) {
    const { profile } = await cdp.send('Profiler.stop');
    writeFileSync(profileOut, JSON.stringify(profile));
  }
  console.log(JSON.stringify({ messages: count, openMs: Math.round(open), scroll }, null, 2));
} finally {
  await context.close();
  server.close();
  rmSync(profile, { recursive: true, force: true });
}
