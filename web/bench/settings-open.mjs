// Browser benchmark of the community settings' first opening on the sample
// adapter: from the click on "Community settings" in a community's menu to
//   - the first frame that shows the settings' frame (its panel, or its place
//     with a loading state), and
//   - the first frame that shows the overview page's controls,
// with what happened in between: the scripts the page fetched for it, and the
// longest task and the sum of tasks over 50 ms. Each round is a fresh page in a
// fresh browser context, so nothing is cached from the round before, as in a
// window opening the settings the first time.
//
// The reference, measured the same ways in the same round: the second opening
// in the same page (everything it needs already loaded).
//
// A loaded machine is stood in for by the browser's CPU slowdown (--slowdown 4:
// the page runs four times slower). Say the machine's load beside the figures.
//
//   node bench/settings-open.mjs --dist <built pages> [--runs 7] [--slowdown 4]
import { chromium } from 'playwright-core';
import { startServer } from '../tools/serve.mjs';
import { arg, CHROMIUM, median } from './common.mjs';

const dist = arg('--dist', new URL('../dist', import.meta.url).pathname);
const runs = Number(arg('--runs', '7'));
const slowdown = Number(arg('--slowdown', '4'));
const WAIT = { timeout: 60_000 };

// In the page: times (ms after the click) of the first frame with `.frame`, and
// of the first frame with the overview's name field; the scripts fetched and the
// long tasks in between.
const WATCH = () => {
  const w = { click: null, frame: null, ready: null, scripts: [], tasks: [] };
  window.__settingsOpen = w;
  new PerformanceObserver((l) => w.tasks.push(...l.getEntries().map((e) => ({ at: e.startTime, ms: e.duration })))).observe({ type: 'longtask', buffered: true });
  document.addEventListener(
    'click',
    (e) => {
      if (!(e.target instanceof Element) || !e.target.closest('[role="menuitem"]')?.textContent?.includes('Community settings')) return;
      w.click = e.timeStamp;
      w.frame = w.ready = null;
      const look = () => {
        const now = performance.now();
        if (w.frame === null && document.querySelector('.frame, [data-settings-loading]')) w.frame = now;
        if (w.ready === null && document.querySelector('input[data-setting="guildName"]')) w.ready = now;
        if (w.ready === null) requestAnimationFrame(look);
        else w.scripts = performance.getEntriesByType('resource').filter((r) => r.startTime >= w.click && r.name.endsWith('.js')).map((r) => ({ name: r.name.split('/').pop(), ms: r.duration, kb: r.encodedBodySize / 1024 }));
      };
      requestAnimationFrame(look);
    },
    true,
  );
};

async function openOnce(page) {
  await page.locator('nav.row button[aria-label^="Gece Kulübü"]').first().click({ button: 'right' });
  await page.getByRole('menu').waitFor(WAIT);
  await page.getByRole('menuitem', { name: 'Community settings' }).click();
  await page.waitForFunction(() => window.__settingsOpen.ready !== null && window.__settingsOpen.scripts, null, WAIT);
  const w = await page.evaluate(() => window.__settingsOpen);
  const tasks = w.tasks.filter((t) => t.at >= w.click && t.at <= w.ready);
  return {
    frame: w.frame - w.click,
    ready: w.ready - w.click,
    longest: Math.max(0, ...tasks.map((t) => t.ms)),
    tasks: tasks.reduce((a, t) => a + t.ms, 0),
    scripts: w.scripts,
  };
}

const { server, url } = await startServer({ dist });
const browser = await chromium.launch({ ...CHROMIUM, headless: true });
const first = [];
const again = [];
try {
  for (let i = 0; i < runs; i++) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'en-US', timezoneId: 'UTC' });
    const page = await context.newPage();
    await page.addInitScript(() => {
      localStorage.setItem('oru.mock.session', JSON.stringify({ username: 'ada', serverUrl: 'https://api.vell.example' }));
      localStorage.setItem('oru.locale', 'en');
      localStorage.setItem('oru.appearance', JSON.stringify({ serverNav: 'serit', v: 2 }));
    });
    await page.addInitScript(WATCH);
    await page.goto(url);
    await page.waitForSelector('.members .member', WAIT);
    const cdp = await context.newCDPSession(page);
    await cdp.send('Emulation.setCPUThrottlingRate', { rate: slowdown });
    first.push(await openOnce(page));
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.querySelector('.frame'), null, WAIT);
    again.push(await openOnce(page));
    await context.close();
  }
} finally {
  await browser.close();
  server.close();
}

const f = (xs, k) => median(xs.map((x) => x[k])).toFixed(0);
const line = (label, xs) => `${label.padEnd(22)} frame ${f(xs, 'frame').padStart(5)} ms   overview ${f(xs, 'ready').padStart(5)} ms   longest task ${f(xs, 'longest').padStart(5)} ms   tasks ${f(xs, 'tasks').padStart(5)} ms`;
console.log(`community settings opened, medians of ${runs} rounds, CPU slowdown ${slowdown}x (click to the frame that shows it)`);
console.log(line('first opening', first));
console.log(line('again (reference)', again));
console.log('first opening, each round (frame/overview ms):', first.map((x) => `${x.frame.toFixed(0)}/${x.ready.toFixed(0)}`).join(' '));
console.log('scripts fetched by the first opening (last round):');
for (const s of first[first.length - 1].scripts) console.log(`  ${s.name.padEnd(40)} ${s.kb.toFixed(1).padStart(7)} KiB ${s.ms.toFixed(0).padStart(6)} ms`);
