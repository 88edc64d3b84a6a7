// How the web process's memory moves along the road of a channel left while reading
// further up, driven through WebDriver: a minute typing into "general" (a line every
// 3 s), its history scrolled up and the channel left for "random", a minute typing
// there while another session posts 150 messages into "general", then back and
// scrolled down. Each minute: the web process's anonymous memory by kind of mapping,
// the script heap and its live objects (after a forced collection unless
// --collect no), the C heap in use and the elements the page holds; the classes of
// live objects that grew each minute, and at the end before and after a collection;
// beside them, every process of the program with its PSS and anonymous part.
//
// Run it like send-memory.mjs:
//
//   node tests/window/road-memory.mjs --oru <oru> --server <oru-chat-server> [--minutes 6] [--collect yes|no]
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { figures, KINDS, memoryKinds, mib, pageHeaps } from './memory-kinds.mjs';
import { openChannel, programProcesses, rest, session, setUp, signIn, tearDown } from './harness.mjs';
import { signsIn } from './account.mjs';
import { arg, programEnvArg } from './args.mjs';

const MINUTES = Number(arg('--minutes', '6'));
const COLLECT = arg('--collect', 'yes') === 'yes';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const classes = (force = COLLECT) => session.script(`${force ? 'window.__oruCollectGarbage();' : ''} return window.__oruScriptHeap().objectTypeCounts`);
let shots;
async function scroll(dy, times) {
  for (let i = 0; i < times; i++) {
    await session.script(`const sc = document.querySelector('.message-pane .scroller'); sc.scrollBy(0, arguments[0]);`, dy);
    await sleep(250);
  }
}
async function go(id) {
  await (await session.find(`[data-channel="${id}"]:not(section)`)).click();
  await session.until(`return document.querySelector('section.message-pane')?.dataset.channel === arguments[0]`, {}, id);
}
async function run() {
  shots = mkdtempSync(join(tmpdir(), 'oru-road-memory-'));
  await setUp({ oru: arg('--oru'), server: arg('--server'), shots, programEnv: programEnvArg() });
  await signsIn.run();
  const general = await openChannel();
  const random = await session.script(
    `const rows = [...document.querySelectorAll('[data-channel]:not(section)')].filter((e) => e.dataset.channel !== arguments[0] && e.textContent.includes('random'));
     return rows[0]?.dataset.channel ?? null;`, general);
  const token = await signIn('demo');
  for (let i = 0; i < 300; i++) await rest('POST', `/v1/channels/${general}/messages`, { content: `a line of the history before the use, number ${i}` }, token);
  const web = programProcesses().find((p) => p.name.startsWith('WebKitWebProces')).pid;
  const take = async (label) => {
    const f = figures(web);
    const k = memoryKinds(web);
    const p = await pageHeaps(session);
    console.log(`${label}: web anon ${mib(f.anon)}; script heap ${mib(p.heap)} of ${mib(p.capacity)}, ${p.objects} objects; C heap ${mib(p.cheap)}; ${p.elements} elements, ${p.rows} rows`);
    console.log(`  kinds: ${KINDS.map((n) => `${n} ${mib(k[n])}`).join(', ')}`);
    // the main and network processes too: a run of an hour is read for what all of them hold
    const all = programProcesses().map((q) => ({ name: q.name, f: figures(q.pid) })).filter((q) => q.f);
    const sum = (key) => all.reduce((s, q) => s + q.f[key], 0);
    console.log(`  all processes: PSS ${mib(sum('pss'))}, anonymous ${mib(sum('anon'))} (${all.map((q) => `${q.name} ${mib(q.f.pss)} / ${mib(q.f.anon)}`).join(', ')})`);
  };
  await sleep(5000);
  let prev = await classes();
  const first = prev;
  await take('start');
  for (let minute = 0; minute < MINUTES; minute++) {
    const away = minute % 2 === 1;
    let posting = null;
    if (away) posting = (async () => { for (let i = 0; i < 150; i++) { await rest('POST', `/v1/channels/${general}/messages`, { content: `a line posted while away, minute ${minute} number ${i}` }, token); await sleep(400); } })();
    const area = await session.find('.composer textarea');
    for (let i = 0; i < 20; i++) {
      const t0 = Date.now();
      await area.type(`a line of the use, minute ${minute} number ${i}\uE007`);
      await sleep(Math.max(0, 3000 - (Date.now() - t0)));
    }
    if (posting) await posting;
    const now = await classes();
    await take(`minute ${minute + 1}`);
    const d = [...new Set([...Object.keys(prev), ...Object.keys(now)])].map((k) => [k, (now[k] ?? 0) - (prev[k] ?? 0)]).sort((a, b) => b[1] - a[1]);
    console.log(`  grew: ${d.slice(0, 12).map(([k, v]) => `${k} ${v > 0 ? '+' : ''}${v}`).join(', ')}`);
    prev = now;
    if (!away) { await scroll(-600, 12); await sleep(2000); await go(random); }
    else { await go(general); await sleep(1000); await scroll(800, 8); }
  }
  await take('end, before a collection');
  prev = await classes(true);
  await sleep(3000);
  await take('end, after a collection');
  const d = [...new Set([...Object.keys(first), ...Object.keys(prev)])].map((k) => [k, (prev[k] ?? 0) - (first[k] ?? 0)]).sort((a, b) => b[1] - a[1]);
  console.log(`whole: ${d.slice(0, 25).map(([k, v]) => `${k} ${v > 0 ? '+' : ''}${v}`).join(', ')}`);
}
try { await run(); } catch (e) { console.error(`road-memory: ${e.stack ?? e}`); process.exitCode = 1; }
finally { await tearDown(); if (shots) rmSync(shots, { recursive: true, force: true }); }
process.exit();
