#!/usr/bin/env node
// Front-end timings in headless Chromium, run on demand:
//   node bench/run.mjs --dist <built pages> [--runs 15] [--only fcp|switch] [--before <earlier built pages>] [--locale tr-TR]
// 1. first contentful paint of the sign-in screen next to a static page with
//    the same fonts, served the same way (goal: at most 1.3 times), and next
//    to its floor: the same page with the framework's runtime, the sign-in form
//    alone with its texts and the adapter (built here from bench/floor.html);
//    --before measures an earlier build's sign-in in the same rounds;
// 2. a guild switch to a guild of 200 channels and 1,000 members and back
//    away from it, from the click to the next paint (goal: at most 50 ms),
//    next to switches between two small guilds, three ways: the click to two
//    frames later, the browser's event timing, and the page's own main-thread
//    work up to the paint from a trace; --before measures an earlier build in
//    the same run, round by round.
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync, cpSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { build } from 'vite';
import { startServer } from '../tools/serve.mjs';
import { bigGuild } from '../tests/browser/big-guild.mjs';
import { arg, CHROMIUM, median } from './common.mjs';

const dist = arg('--dist', join(process.cwd(), 'dist'));
const runs = Number(arg('--runs', '15'));
// --only fcp | switch runs one of the two measurements.
const only = arg('--only', null);

// A copy of the built pages with one static page that uses the same fonts.
const work = mkdtempSync(join(tmpdir(), 'oru-bench-'));
cpSync(dist, work, { recursive: true });
const fonts = readdirSync(join(work, 'assets')).filter((f) => /^manrope-latin-wght/.test(f));
// The style sheet that declares the interface font (not merely the first one).
const css = readdirSync(join(work, 'assets')).find((f) => f.endsWith('.css') && /font-family:\s*['"]?Manrope Variable/.test(readFileSync(join(work, 'assets', f), 'utf8')));
if (!css) throw new Error('bench: no style sheet declares the interface font');
writeFileSync(
  join(work, 'static.html'),
  `<!doctype html><html><head><meta charset="utf-8"><title>static</title>
<link rel="stylesheet" href="/assets/${css}"></head>
<body style="background:#0b0e1a;color:#eceef7;font-family:'Manrope Variable'">
<main style="display:grid;place-items:center;height:100vh"><h1>Welcome back</h1><p>Sign in to pick up where you left off.</p></main>
</body></html>`,
);
if (!fonts.length) console.warn('bench: no Manrope font file found');

// The sign-in screen's floor, built from this tree's sources beside the pages.
const webDir = join(dirname(fileURLToPath(import.meta.url)), '..');
if (only !== 'switch') {
  await build({
    configFile: join(webDir, 'vite.config.ts'),
    logLevel: 'warn',
    plugins: [
      {
        name: 'oru-bench-floor',
        config(c) {
          c.build.rollupOptions.input = { floor: join(webDir, 'bench/floor.html') };
          c.build.outDir = work;
          c.build.emptyOutDir = false;
        },
      },
    ],
  });
}

const { server, url } = await startServer({ dist: work });
const browser = await chromium.launch(CHROMIUM);

// The browser's language: the default language's, in which the page draws the
// sign-in form's first frame itself (--locale another to measure without it).
const locale = arg('--locale', 'tr-TR');

// The first contentful paint of `path` and, with `form`, a check that what was
// painted then is the sign-in form itself (not a blank or a progress frame), and
// when the application's own form mounted.
async function fcp(path, form = false) {
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale });
  const page = await ctx.newPage();
  await page.addInitScript(() => {
    new MutationObserver((_, observer) => {
      if (!document.querySelector('main.signin form')) return;
      window.__formAt = performance.now();
      observer.disconnect();
    }).observe(document, { childList: true, subtree: true });
    window.__painted = new Promise((resolve) => {
      new PerformanceObserver((list, observer) => {
        const entry = list.getEntriesByName('first-contentful-paint')[0];
        if (!entry) return;
        observer.disconnect();
        const shown = [...document.querySelectorAll('form button[type="submit"]')].some((b) => b.getBoundingClientRect().height > 0 && getComputedStyle(b).visibility !== 'hidden');
        resolve({ t: entry.startTime, shown });
      }).observe({ type: 'paint', buffered: true });
    });
  });
  await page.goto(new URL(path, url).href, { waitUntil: 'load' });
  const { t, shown } = await page.evaluate(() => window.__painted);
  let mounted = null;
  if (form) {
    if (!shown) throw new Error(`bench: the first contentful paint of ${path} showed no sign-in form`);
    await page.waitForSelector('main.signin form', { timeout: 10_000 });
    mounted = await page.evaluate(() => window.__formAt ?? null);
  }
  await ctx.close();
  return form ? { t, mounted } : t;
}

if (only !== 'switch') {
  const app = [];
  const plain = [];
  const floor = [];
  const earlier = [];
  const before = arg('--before', null);
  const other = before ? await startServer({ dist: before }) : null;
  const mounted = [];
  for (let i = 0; i < runs; i++) {
    plain.push(await fcp('static.html'));
    floor.push(await fcp('bench/floor.html'));
    const a = await fcp('/', true);
    app.push(a.t);
    if (a.mounted != null) mounted.push(a.mounted);
    if (other) earlier.push((await fcp(other.url, true)).t);
  }
  other?.server.close();
  const spread = (xs) => `${median(xs).toFixed(1)} ms (${Math.min(...xs).toFixed(1)}-${Math.max(...xs).toFixed(1)})`;
  const ratio = median(app) / median(plain);
  // Each run's pair measured back to back: steadier than the ratio of the
  // medians when other work on the machine comes and goes.
  const paired = (xs) => median(xs.map((a, i) => a / plain[i])).toFixed(2);
  console.log(`first contentful paint (browser language ${locale}), median (min-max) of ${runs}:`);
  console.log(`  sign-in ${spread(app)}, paired ratio to the static page ${paired(app)}`);
  if (other) console.log(`  sign-in before ${spread(earlier)}, paired ratio ${paired(earlier)}`);
  console.log(`  floor (runtime, sign-in form, texts, adapter) ${spread(floor)}, paired ratio ${paired(floor)}`);
  console.log(`  static page ${spread(plain)}`);
  if (mounted.length) console.log(`  the application's own sign-in form mounted ${spread(mounted)}`);
  console.log(`first contentful paint: sign-in ${median(app).toFixed(1)} ms, static page ${median(plain).toFixed(1)} ms, ratio ${ratio.toFixed(2)}, median of paired ratios ${paired(app)} (goal ≤ 1.30)`);
}
if (only !== 'fcp') await guildSwitches();
await browser.close();
server.close();
rmSync(work, { recursive: true, force: true });

// Guild switches, on these pages and, with --before <dist>, on an earlier
// build of them in the same run, round by round, so that both see the same load.
async function guildSwitches() {
  const builds = [{ name: 'this build', url }];
  const earlier = arg('--before', null);
  let other = null;
  if (earlier) {
    other = await startServer({ dist: earlier });
    builds.unshift({ name: 'before', url: other.url });
  }
  for (const b of builds) b.bench = await switchBench(b.url);
  for (let i = 0; i < runs; i++) for (const b of builds) await b.bench.clickRound();
  for (let i = 0; i < runs; i++) for (const b of builds) await b.bench.eventRound();
  for (let i = 0; i < runs; i++) for (const b of builds) await b.bench.traceRound();
  for (const b of builds) {
    console.log(`${b.name}:`);
    await b.bench.report();
  }
  console.log('goal: to the big guild, input to next paint ≤ 50 ms');
  other?.server.close();
}

async function switchBench(at) {
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await ctx.newPage();
  await page.addInitScript(() => {
    localStorage.setItem('oru.mock.session', JSON.stringify({ username: 'ada', serverUrl: 'x' }));
    localStorage.setItem('oru.appearance', JSON.stringify({ serverNav: 'serit', v: 2 }));
  });
  await page.goto(at);
  await page.waitForSelector('aside.side .list', { timeout: 15_000 });
  const me = await page.evaluate(() => JSON.parse(localStorage.getItem('oru.mock.session')));
  await page.evaluate(
    ([g]) => {
      window.__oruMock.clientEvent('guild', g);
    },
    [bigGuild({ id: '1000', username: me.username, displayName: 'Ada' })],
  );
  // Pin the big guild from the community switcher so that the strip shows it.
  await page.click('button.all');
  await page.click('.switcher .row:has-text("Büyük Meydan") button.pin');
  await page.keyboard.press('Escape');
  const BIG = '990000000000000001';
  await page.waitForSelector(`[data-guild="${BIG}"]`, { timeout: 10_000 });
  // Four switches in turn, so that the machine's load weighs on all of them
  // alike: a small guild A to the big one ("to"), the big one back to A
  // ("away"), and A to another small guild B and back (the references: a
  // switch with the same start, and one with the same end, between small guilds).
  const smallIds = await page.$$eval('nav.row [data-guild]', (xs, big) => xs.map((x) => x.dataset.guild).filter((g) => g !== big), BIG);
  if (smallIds.length < 2) throw new Error('bench: the sample world needs two small guilds in the strip');
  const [smallA, smallB] = smallIds;
  const plan = [
    [BIG, 'to'],
    [smallA, 'away'],
    [smallB, 'fromA'],
    [smallA, 'toA'],
  ];
  // Two figures per switch: from the click to two animation frames later
  // (which also counts work scheduled right after the paint), and the
  // browser's own event timing of a real click: from the input to the paint
  // that followed it.
  await page.evaluate(() => {
    window.__clicks = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) if (e.name === 'click') window.__clicks.push(e.duration);
    }).observe({ type: 'event', durationThreshold: 16, buffered: false });
  });
  const frames = { to: [], away: [], fromA: [], toA: [] };
  const painted = { to: [], away: [], fromA: [], toA: [] };
  const work = { to: [], away: [], fromA: [], toA: [] };
  // Between switches: two frames, then until the page is idle (work drawn
  // after the paint is done), so that no switch waits for the one before.
  const settle = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => requestIdleCallback(() => r(), { timeout: 1000 })))));
  await page.click(`nav.row [data-guild="${smallA}"]`);
  await settle();
  return {
    async clickRound() {
      for (const [id, kind] of plan) {
        const ms = await page.evaluate(async (gid) => {
          const el = document.querySelector(`nav.row [data-guild="${gid}"]`);
          const start = performance.now();
          el.click();
          await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
          return performance.now() - start;
        }, id);
        frames[kind].push(ms);
        // Work deferred past the paint finishes before the next switch.
        await settle();
      }
    },
    async eventRound() {
      for (const [id, kind] of plan) {
        const before = await page.evaluate(() => window.__clicks.length);
        await page.locator(`nav.row [data-guild="${id}"]`).click();
        await settle();
        // Entries below 16 ms are not reported: such a switch counts as 16 ms.
        const d = await page.evaluate((n) => window.__clicks.slice(n), before);
        painted[kind].push(d.length ? Math.max(...d) : 16);
      }
    },
    // The page's own work from the click to the end of the paint that
    // follows, from a trace: the main thread's CPU time, which the load of
    // the machine changes far less than the time on the clock.
    async traceRound() {
      for (const [id, kind] of plan) {
        await browser.startTracing(page, { categories: ['devtools.timeline', 'blink.user_timing'] });
        await page.evaluate((gid) => {
          performance.mark('oru-switch');
          document.querySelector(`nav.row [data-guild="${gid}"]`).click();
        }, id);
        await settle();
        const events = JSON.parse((await browser.stopTracing()).toString()).traceEvents;
        const mark = events.find((e) => e.name === 'oru-switch');
        const main = events.filter((e) => e.pid === mark.pid && e.tid === mark.tid && e.ph === 'X');
        const paint = main.filter((e) => e.ts > mark.ts && (e.name === 'Paint' || e.name === 'Commit')).sort((a, b) => a.ts - b.ts)[0];
        const end = paint ? paint.ts + paint.dur : Infinity;
        // Top-level slices only (nested ones are inside them), from the task of the click on.
        let top = null;
        let cpu = 0;
        for (const e of main.filter((x) => x.ts >= mark.ts - 5000 && x.ts <= end).sort((a, b) => a.ts - b.ts || b.dur - a.dur)) {
          if (top && e.ts < top.ts + top.dur) continue;
          top = e;
          cpu += e.tdur ?? e.dur;
        }
        work[kind].push(cpu / 1000);
      }
    },
    async report() {
      await page.click(`nav.row [data-guild="${BIG}"]`);
      await settle();
      const shown = await page.$$eval('.list button[data-channel]', (rows) => rows.length);
      const members = await page.$$eval('.members .member', (rows) => rows.length);
      console.log(`  in the big guild after settling: ${shown} channel rows, ${members} member rows drawn`);
      const line = (xs) => `median ${median(xs).toFixed(1)} ms, worst ${Math.max(...xs).toFixed(1)} ms`;
      const labels = {
        to: 'A to the big guild (200 channels, 1,000 members)',
        fromA: 'A to small guild B (reference)',
        away: 'the big guild back to A',
        toA: 'small guild B back to A (reference)',
      };
      for (const kind of ['to', 'fromA', 'away', 'toA']) {
        console.log(`  switch ${labels[kind]}: click to two frames later ${line(frames[kind])}; input to next paint ${line(painted[kind])}; page work to the paint ${line(work[kind])}`);
      }
      await ctx.close();
    },
  };
}
