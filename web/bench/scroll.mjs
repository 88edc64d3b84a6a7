// Browser benchmark of the message list on the sample adapter:
// 1. opening a channel that holds one page of 50 messages (already loaded
//    once), from the click to the next paint (goal: at most 30 ms), over 20
//    opens by default, with the thread time of the click's own task (where
//    the page builds the channel; a loaded machine stretches it less than
//    the wall time);
// 2. scrolling a channel of 10,000 messages from the bottom to the top
//    (goal: no long task over 50 ms), with frame times.
// Long tasks are counted twice: by the page's own long-task observer (wall
// time, which a loaded machine stretches) and by the thread time of the
// browser's tasks (what the page itself spent). Say the machine's load.
//
// The opening's reference, measured the same ways in the same run: a click on a
// heading of the channel list, which changes nothing (the floor of a click's way
// to the screen on this machine).
//
//   node bench/scroll.mjs --dist <built pages> [--messages 10000] [--runs 15] [--step 400]
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { startServer } from '../tools/serve.mjs';
import { arg, CHROMIUM, median } from './common.mjs';
import { FRAME_LOOP } from './frames.mjs';

const dist = arg('--dist', join(process.cwd(), 'dist'));
const count = Number(arg('--messages', '10000'));
const runs = Number(arg('--runs', '20'));
// --step <px>: how far each frame scrolls (400 by default).
const step = Number(arg('--step', '400'));
// --profile <file>: a CPU profile of the scroll, for the browser's profiler.
const profileOut = arg('--profile', null);
// --trace <file>: a timeline trace of the scroll (tasks, layout, paint).
const traceOut = arg('--trace', null);

const { server, url } = await startServer({ dist });
const profile = mkdtempSync(join(tmpdir(), 'oru-bench-'));
const context = await chromium.launchPersistentContext(profile, {
  ...CHROMIUM,
  headless: true,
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
  // Opening: a channel of one page of typical messages, loaded once, then
  // opened again and again from another channel. Two figures: the browser's
  // event timing of the click (input to the next paint; entries under 16 ms
  // are not reported and count as 16) and the click to the frame after the
  // one that shows the rows.
  const names = await page.$$eval('nav button[data-channel-name]', (bs) => bs.map((b) => [b.dataset.channelName, b.dataset.channelId]));
  const idOf = (name) => names.find(([n]) => n === name)?.[1];
  const [pageName, pageId] = names.find(([n]) => n !== 'genel' && n !== 'oyun') ?? [];
  const otherId = idOf('oyun');
  if (!pageId || !otherId || !idOf('genel')) throw new Error('bench: the sample world lacks the channels this bench opens');
  await page.evaluate(
    ([id]) => {
      const texts = [
        'Hello everyone, who wants to play **tonight**?',
        'Ayrıntılar şurada: https://vell.example/blog ve [kurallar](https://vell.example/kurallar)',
        '> En iyi takım en çok konuşan değil,\n> en iyi dinleyendir.\n\nKatılıyorum.',
        'Filmin sonunu söylemiyorum: ||kahraman aslında kötü adammış|| __altı çizili__ ~~eski~~',
        '- [x] sunucuyu güncelle\n- [ ] yeni kanal aç',
      ];
      for (let i = 0; i < 50; i++) window.__oruMock.incomingMessage(`${texts[i % texts.length]} ${i}`, id);
    },
    [pageId],
  );
  const openOnce = (name, rows = 10, target = `nav button[data-channel-id="${name}"]`) =>
    page.evaluate(
      ([n, want, at]) =>
        new Promise((resolve, reject) => {
          const button = document.querySelector(at);
          const t0 = performance.now();
          button.click();
          const wait = () => {
            if ((n === null || document.querySelector(`nav button.on[data-channel-id="${n}"]`)) && document.querySelectorAll('.message-row[data-state="sent"]').length >= want) requestAnimationFrame(() => resolve(performance.now() - t0));
            else if (performance.now() - t0 > 20_000) reject(new Error(`bench: ${n} did not open`));
            else requestAnimationFrame(wait);
          };
          requestAnimationFrame(wait);
        }),
      [name, rows, target],
    );
  await openOnce(pageId);
  await page.waitForFunction(() => document.querySelectorAll('.message-row[data-state="sent"]').length >= 10);
  await page.evaluate(() => {
    window.__clicks = [];
    new PerformanceObserver((l) => {
      for (const e of l.getEntries()) if (e.name === 'click') window.__clicks.push(e.duration);
    }).observe({ type: 'event', durationThreshold: 16 });
  });
  const opened = [];
  const openPainted = [];
  // The click tasks' thread time, from the browser's timeline.
  const ocdp = await context.newCDPSession(page);
  const openTrace = [];
  ocdp.on('Tracing.dataCollected', (e) => openTrace.push(...e.value));
  await ocdp.send('Tracing.start', { categories: 'devtools.timeline', transferMode: 'ReportEvents' });
  for (let i = 0; i < runs; i++) {
    await openOnce(otherId, 1);
    await page.waitForTimeout(100);
    const before = await page.evaluate(() => window.__clicks.length);
    await page.locator(`nav button[data-channel-id="${pageId}"]`).click();
    await page.waitForFunction(() => document.querySelectorAll('.message-row[data-state="sent"]').length >= 10);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 50)))));
    const d = await page.evaluate((n) => window.__clicks.slice(n), before);
    openPainted.push(d.length ? Math.max(...d) : 16);
    await openOnce(otherId, 1);
    await page.waitForTimeout(100);
    opened.push(await openOnce(pageId));
    await page.waitForTimeout(100);
  }
  // The reference: the same two ways, on a heading that does nothing when clicked.
  const heading = 'nav h2.guild';
  const floorPainted = [];
  const floorFrame = [];
  for (let i = 0; i < runs; i++) {
    const before = await page.evaluate(() => window.__clicks.length);
    await page.locator(heading).first().click();
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 50)))));
    const d = await page.evaluate((n) => window.__clicks.slice(n), before);
    floorPainted.push(d.length ? Math.max(...d) : 16);
    floorFrame.push(await openOnce(null, 0, heading));
    await page.waitForTimeout(100);
  }
  const openDone = new Promise((r) => ocdp.once('Tracing.tracingComplete', r));
  await ocdp.send('Tracing.end');
  await openDone;
  await ocdp.detach();
  // Each round clicks the other channel, this one by input (the event
  // timing), the other again and this one from a script (the frame). Only the
  // click by input holds the page's work for it: a script's click returns
  // before the page updates, which it does once that script has run.
  const clickTasks = openTrace
    .filter((e) => e.ph === 'X' && e.name === 'EventDispatch' && e.args?.data?.type === 'click')
    .sort((a, b) => a.ts - b.ts)
    .slice(0, 4 * runs)
    .filter((_, i) => i % 4 === 1)
    .map((e) => Math.round((e.tdur ?? e.dur) / 100) / 10);
  const rendered = await page.$$eval('.message-row', (r) => r.length);
  const open = {
    channel: pageName,
    messages: 50,
    opens: runs,
    rowsDrawn: rendered,
    inputToPaintMedian: median(openPainted),
    inputToPaintWorst: Math.max(...openPainted),
    clickToNextFrameMedian: Math.round(median(opened) * 10) / 10,
    clickToNextFrameWorst: Math.round(Math.max(...opened) * 10) / 10,
    clickTaskThreadMedian: clickTasks.length ? median(clickTasks) : null,
    clickTaskThreadWorst: clickTasks.length ? Math.max(...clickTasks) : null,
    clickTasksSeen: clickTasks.length,
    reference: {
      what: 'a click on a channel-list heading, which changes nothing',
      inputToPaintMedian: median(floorPainted),
      clickToNextFrameMedian: Math.round(median(floorFrame) * 10) / 10,
    },
  };

  // The long channel: typical messages into the channel opened next.
  await page.evaluate((n) => {
    for (let i = 0; i < n; i++) window.__oruMock.incomingMessage(`message ${i} with **some** text and a link https://vell.example/${i}`);
  }, count);
  await page.click(`nav button[data-channel-id="${idOf('genel')}"]`);
  await page.waitForFunction(() => document.querySelectorAll('.message-row').length >= 10);
  // The opening's own work (rows kept ready beyond the view, measurements)
  // ends before the trace starts: a task still running then would count
  // whole against the scroll.
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 300)))));
  // Scrolling to the top, 400 pixels a frame (--step), until the start of the channel.
  const cdp = profileOut ? await context.newCDPSession(page) : null;
  if (cdp) {
    await cdp.send('Profiler.enable');
    await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
    await cdp.send('Profiler.start');
  }
  // The browser's task list, always (light), or the full timeline for --trace.
  const tcdp = await context.newCDPSession(page);
  const traced = [];
  tcdp.on('Tracing.dataCollected', (e) => traced.push(...e.value));
  await tcdp.send('Tracing.start', {
    categories: traceOut ? 'toplevel,devtools.timeline,disabled-by-default-devtools.timeline' : 'toplevel',
    transferMode: 'ReportEvents',
  });
  const scroll = await page.evaluate(`(() => {
    ${FRAME_LOOP}
    window.__longTasks.length = 0;
    const s = document.querySelector('.scroller');
    return new Promise((resolve) =>
      frameLoop(
        (now, elapsed) => {
          if (document.querySelector('.welcome') || elapsed > 240000) return false;
          s.scrollTop = Math.max(0, s.scrollTop - ${step});
          return true;
        },
        (f) => resolve({ ...f, longTasks: window.__longTasks.length, longestTask: Math.max(0, ...window.__longTasks) }),
      ),
    );
  })()`);
  const done = new Promise((r) => tcdp.once('Tracing.tracingComplete', r));
  await tcdp.send('Tracing.end');
  await done;
  if (traceOut) writeFileSync(traceOut, JSON.stringify(traced));
  // The page's main thread: the renderer main thread that ran the most task time.
  const isTask = (e) => e.ph === 'X' && (e.name === 'ThreadControllerImpl::RunTask' || e.name === 'RunTask');
  const renderers = new Set(traced.filter((e) => e.ph === 'M' && e.name === 'thread_name' && e.args?.name === 'CrRendererMain').map((e) => `${e.pid}:${e.tid}`));
  const perThread = new Map();
  for (const e of traced) if (isTask(e) && renderers.has(`${e.pid}:${e.tid}`)) perThread.set(`${e.pid}:${e.tid}`, (perThread.get(`${e.pid}:${e.tid}`) ?? 0) + e.dur);
  const mainThread = [...perThread].sort((a, b) => b[1] - a[1])[0]?.[0];
  if (!mainThread) throw new Error('bench: the trace names no renderer main thread');
  const cpu = traced.filter((e) => isTask(e) && `${e.pid}:${e.tid}` === mainThread).map((e) => (e.tdur ?? e.dur) / 1000);
  scroll.longTasksThreadTime = cpu.filter((ms) => ms > 50).length;
  scroll.longTaskThreadTimes = cpu.filter((ms) => ms > 50).map((ms) => Math.round(ms * 10) / 10);
  scroll.longestTaskThreadTime = Math.round(Math.max(0, ...cpu) * 10) / 10;
  if (cdp) {
    const { profile } = await cdp.send('Profiler.stop');
    writeFileSync(profileOut, JSON.stringify(profile));
  }
  console.log(JSON.stringify({ open, scroll: { messages: count, step, ...scroll } }, null, 2));
} finally {
  await context.close();
  server.close();
  rmSync(profile, { recursive: true, force: true });
}
