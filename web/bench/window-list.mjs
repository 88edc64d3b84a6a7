#!/usr/bin/env node
// The message list in the desktop program's real window, against the stand-in
// chat service, run on demand:
// 1. opening a channel from another one, from the click to the paint that shows
//    its rows (goal: at most 30 ms), the first time (its history fetched) and
//    again (kept);
// 2. scrolling a channel of 10,000 messages from the bottom to its start, 400
//    pixels a frame, the history fetched page by page on the way (goal: no task
//    over 50 ms).
// Each is measured twice in the same run: on a channel of typical messages
// (markdown, links, mentions, code) and, as the reference, on a channel of the
// same number of one-line plain messages, where a row is only its text.
//
// In the web view there is no long-task observer and no event timing: a task
// is seen as the gap it leaves in a 10 ms timer (a gap over 60 ms: a task over
// 50 ms), and the paint as the first task after the animation frame that shows
// the rows. Say the machine's load.
//
//   ORU_WEBDRIVER=WebKitWebDriver dbus-run-session -- sh client-core/tests/with_keyring.sh \
//     xvfb-run -a -s "-screen 0 1280x800x24" node web/bench/window-list.mjs \
//     --oru build/desktop/oru --server build/servers/chat/oru-chat-server [--messages 10000] [--runs 20] [--no-scroll]
//     [--plain-first]
import assert from 'node:assert/strict';
import { rest, session, signIn } from '../tests/window/harness.mjs';
import { arg, median } from './common.mjs';
import { FRAME_LOOP } from './frames.mjs';
import { signInAndOpen, startWindow } from './window.mjs';

const count = Number(arg('--messages', '10000'));
const runs = Number(arg('--runs', '20'));
// --no-scroll: the openings only (the scrolls take minutes).
const scrolls = !process.argv.includes('--no-scroll');
const round = (x) => Math.round(x * 10) / 10;

const RICH = [
  (i) => `Hello everyone, who wants to play **tonight**? ${i}`,
  (i) => `Details are here: https://vell.example/blog/${i} and [the rules](https://vell.example/rules)`,
  (i) => `> The best team is not the one that talks most,\n> it is the one that listens.\n\nAgreed ${i}.`,
  (i) => `I won't tell the ending: ||the hero was the villain|| __underlined__ ~~old~~ ${i}`,
  (i) => `- [x] update the server\n- [ ] open a new channel ${i}`,
  (i) => `Run \`make test\` first:\n\`\`\`js\nconst n = ${i};\nconsole.log(n * 2);\n\`\`\``,
];

// Posts the messages a few at a time, in order within each lane.
async function fill(channelId, token, text) {
  const lanes = 16;
  let next = 0;
  await Promise.all(
    Array.from({ length: lanes }, async () => {
      for (let i = next++; i < count; i = next++) await rest('POST', `/v1/channels/${channelId}/messages`, { content: text(i) }, token);
    }),
  );
}

// Opens a channel from the list and resolves with [the time from the click to
// the first task after the animation frame that shows its rows (the paint comes
// between the two), the time until its rows were in the page (seen right after
// the task that made them: the history's reply and the rows' first build), the
// web fonts that loaded meanwhile].
const OPEN = `
  const [id, want, done] = [arguments[0], arguments[1], arguments[arguments.length - 1]];
  const button = document.querySelector('[data-channel="' + id + '"]:not(section)');
  if (!button) return done(null);
  const loadedFonts = () => [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family.replace(/["']/g, ''));
  const fontsBefore = new Set(loadedFonts());
  const shown = () => {
    const pane = document.querySelector('section.message-pane');
    return !!pane && pane.dataset.channel === id && pane.querySelectorAll('.message-row').length >= want;
  };
  let inPage = null;
  const watch = new MutationObserver(() => {
    if (inPage === null && shown()) inPage = performance.now() - t0;
  });
  watch.observe(document.body, { childList: true, subtree: true });
  const t0 = performance.now();
  button.click();
  const check = () => {
    if (shown()) {
      watch.disconnect();
      const after = new MessageChannel();
      after.port1.onmessage = () => done([performance.now() - t0, inPage ?? performance.now() - t0, [...new Set(loadedFonts().filter((f) => !fontsBefore.has(f)))]]);
      after.port2.postMessage(0);
    } else if (performance.now() - t0 > 20000) done(null);
    else requestAnimationFrame(check);
  };
  requestAnimationFrame(check);`;

// Scrolls the shown channel to its start and leaves in window.__scrolled the
// frames and the gaps a 10 ms timer saw (it takes longer than a script may run).
const SCROLL = `
  ${FRAME_LOOP}
  const by = arguments[0];
  window.__scrolled = null;
  const s = document.querySelector('.scroller');
  const gaps = [];
  let tick = performance.now();
  const timer = setInterval(() => {
    const now = performance.now();
    if (now - tick > 60) gaps.push(now - tick - 10);
    tick = now;
  }, 10);
  let stalls = 0;
  let stuckSince = null;
  const step = (now, elapsed) => {
    if (document.querySelector('.welcome') || elapsed > 300000) return false;
    // At the top, with older history not loading for a second: the list waits
    // for a scroll event that a view already at the top never gets. Counted, and
    // moved by a pixel, as a user would scroll down and up again.
    const older = document.querySelector('.older');
    if (s.scrollTop === 0 && older && !older.textContent.trim()) {
      stuckSince ??= now;
      if (now - stuckSince > 1000) {
        stalls++;
        stuckSince = null;
        s.scrollTop = 1;
        return true;
      }
    } else stuckSince = null;
    s.scrollTop = Math.max(0, s.scrollTop - by);
    return true;
  };
  frameLoop(step, (f) => {
    clearInterval(timer);
    window.__scrolled = { reachedStart: !!document.querySelector('.welcome'), ...f, tasksOver50: gaps.length, longest: Math.max(0, ...gaps), rowsDrawn: document.querySelectorAll('.message-row').length, stalls };
  });`;

async function asyncScript(source, ...args) {
  return session.cmd('POST', '/execute/async', { script: source, args });
}

async function settle() {
  await asyncScript('const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 300)));');
}

const end = await startWindow();
try {
  // a community of the bench's own, filled before the window signs in (so that the
  // window does not take every message as it comes)
  const token = await signIn('demo');
  const created = await rest('POST', '/v1/guilds', { name: 'List bench' }, token);
  const guildId = (created.guild ?? created).id;
  const plain = await rest('POST', `/v1/guilds/${guildId}/channels`, { name: 'plain', kind: 'text' }, token);
  const rich = await rest('POST', `/v1/guilds/${guildId}/channels`, { name: 'typical', kind: 'text' }, token);
  const other = await rest('POST', `/v1/guilds/${guildId}/channels`, { name: 'other', kind: 'text' }, token);
  const filling = Date.now();
  await fill(plain.id, token, (i) => `message ${i}`);
  await fill(rich.id, token, (i) => RICH[i % RICH.length](i));
  await rest('POST', `/v1/channels/${other.id}/messages`, { content: 'elsewhere' }, token);
  process.stderr.write(`bench: ${2 * count} messages posted in ${Math.round((Date.now() - filling) / 1000)} s\n`);

  await signInAndOpen(guildId);
  await session.waitFor(`[data-channel="${other.id}"]:not(section)`);
  process.stderr.write('bench: signed in\n');
  const supported = await session.script('return (window.PerformanceObserver && PerformanceObserver.supportedEntryTypes) || []');

  // The floor: the window's frames with nothing changing, over two seconds.
  const idle = await asyncScript(`
    ${FRAME_LOOP}
    frameLoop((now, elapsed) => elapsed < 2000, arguments[arguments.length - 1]);`);
  const open = async (id, want = 10) => {
    const opened = await asyncScript(OPEN, id, want);
    assert.ok(opened, `the channel ${id} opened`);
    await settle();
    return opened;
  };
  const result = {};
  // --plain-first: the reference first, so that what the first rows the window
  // ever draws cost falls on it, not on the typical channel.
  const pair = [
    ['typical', rich],
    ['plain (reference)', plain],
  ];
  if (process.argv.includes('--plain-first')) pair.reverse();
  for (const [name, channel] of pair) {
    await open(other.id, 1);
    process.stderr.write(`bench: opening ${name}\n`);
    const [first, firstInPage, firstFonts] = await open(channel.id);
    const again = [];
    for (let i = 0; i < runs; i++) {
      await asyncScript(`const done = arguments[arguments.length - 1]; document.querySelector('[data-channel="' + arguments[0] + '"]:not(section)').click(); setTimeout(done, 200);`, other.id);
      again.push((await open(channel.id))[0]);
    }
    await settle();
    // the first open split: until its rows are in the page, then until the paint
    const opens = { openFirstMs: round(first), openFirstRowsInPageMs: round(firstInPage), openFirstFontsLoaded: firstFonts, openAgainMedianMs: round(median(again)), openAgainWorstMs: round(Math.max(...again)), opensAgain: again.length };
    if (!scrolls) {
      result[name] = opens;
      continue;
    }
    process.stderr.write(`bench: scrolling ${name}\n`);
    await session.script(SCROLL, 400);
    const progress = setInterval(() => {
      session
        .script('const s = document.querySelector(".scroller"); return [s && Math.round(s.scrollTop), document.querySelectorAll(".message-row").length, !!document.querySelector(".older"), document.querySelector(".older")?.textContent]')
        .then((p) => process.stderr.write(`bench: ${JSON.stringify(p)}\n`), () => {});
    }, 5000);
    const scroll = await session.until('return window.__scrolled', { timeoutMs: 320_000, what: 'the scroll to the start' }).finally(() => clearInterval(progress));
    result[name] = { ...opens, scroll: { ...scroll, p50: round(scroll.p50), p95: round(scroll.p95), max: round(scroll.max), longest: round(scroll.longest) } };
  }
  // what the history fetches got from the stand-in, by status
  const fetched = {};
  for (const r of await rest('GET', '/__control/requests')) if (r.method === 'GET' && /\/v1\/channels\/\d+\/messages$/.test(r.path)) fetched[r.status] = (fetched[r.status] ?? 0) + 1;
  console.log(JSON.stringify({ messages: count, historyFetches: fetched, runs, entryTypes: supported, idleFrames: { ...idle, p50: round(idle.p50), max: round(idle.max) }, ...result }, null, 2));
} finally {
  await end();
}
