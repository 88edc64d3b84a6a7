// How the web process's memory moves while messages come into the open channel of
// the real window: signed in to the demo account with its channel open (with
// --prefill N, N messages posted first so that the view is full from the start),
// idle for --idle minutes, then for --minutes one line every --every ms, either
// typed into the composer and sent (--mode send), posted by another session of
// the same account (--mode receive), posted so into another channel of the guild,
// one the window does not show (--mode elsewhere: the events without their rows),
// or typed and erased unsent (--mode type).
// Each minute: the web process's PSS and anonymous memory by kind of mapping, the
// main process's anonymous memory, the script heap (its size and objects as the
// engine's last collection left them), the C heap in use, and the elements and
// rows the page holds; at the end the script heap's classes that grew between
// forced collections before and after.
//
// Run it like run.mjs, inside an X server and a D-Bus session with a keyring:
//
//   node tests/window/send-memory.mjs --oru <oru> --server <oru-chat-server>
//        [--mode send|receive|elsewhere|type] [--minutes 5] [--idle 1] [--every 3000]
//        [--prefill 60] [--program-env NAME=VALUE,...]
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { figures, KINDS, memoryKinds, mib, pageHeaps } from './memory-kinds.mjs';
import { openChannel, programProcesses, rest, session, setUp, signIn, tearDown } from './harness.mjs';
import { signsIn } from './account.mjs';
import { arg, programEnvArg } from './args.mjs';

const MODE = arg('--mode', 'send');
const MINUTES = Number(arg('--minutes', '5'));
const IDLE = Number(arg('--idle', '1'));
const EVERY = Number(arg('--every', '3000'));
const PREFILL = Number(arg('--prefill', '0'));
const PROGRAM_ENV = programEnvArg();
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const pageFigures = () => pageHeaps(session);
const classesAfterCollection = () => session.script('window.__oruCollectGarbage(); return window.__oruScriptHeap().objectTypeCounts');

let shots;
async function run() {
  shots = mkdtempSync(join(tmpdir(), 'oru-send-memory-'));
  await setUp({ oru: arg('--oru'), server: arg('--server'), shots, programEnv: PROGRAM_ENV });
  await signsIn.run();
  const channelId = await openChannel();
  const token = await signIn('demo');
  if (PREFILL) {
    for (let i = 0; i < PREFILL; i++) await rest('POST', `/v1/channels/${channelId}/messages`, { content: `a line of the history, number ${i}` }, token);
    await session.until(`return document.querySelectorAll('.vrow').length >= 30`, { what: 'the view to fill', timeoutMs: 60_000 });
  }
  // --mode elsewhere: the lines go to another text channel of the guild, one the
  // window does not show: what the events cost without a row drawn for them.
  const elsewhere = MODE === 'elsewhere' ? await session.script(`const mine = document.querySelector('section.message-pane').dataset.channel; return [...document.querySelectorAll('button.row[data-channel]')].map((e) => e.dataset.channel).find((id) => id !== mine)`) : null;
  if (MODE === 'elsewhere' && !elsewhere) throw new Error('the guild has no other text channel to post into');
  if (MODE === 'elsewhere') console.log(`posting into ${elsewhere}, the window showing ${channelId}`);
  const procs = programProcesses();
  const web = procs.find((p) => p.name.startsWith('WebKitWebProces')).pid;
  const main = procs.find((p) => p.name === 'oru').pid;
  const take = async (label) => {
    const f = figures(web);
    const k = memoryKinds(web);
    const p = await pageFigures();
    const load = readFileSync('/proc/loadavg', 'utf8').split(' ')[0];
    console.log(
      `${label}: web PSS ${mib(f.pss)} anon ${mib(f.anon)}; main anon ${mib(figures(main).anon)}; script heap ${mib(p.heap)} of ${mib(p.capacity)} MiB, ${p.objects} objects; C heap in use ${mib(p.cheap)}; ${p.elements} elements, ${p.rows} rows; load ${load}`,
    );
    console.log(`  the web process by kind (MiB): ${KINDS.map((n) => `${n} ${mib(k[n])}`).join(', ')}`);
  };
  await sleep(5_000);
  const before = await classesAfterCollection();
  await sleep(2_000);
  await take('start, after a collection');
  for (let i = 1; i <= IDLE; i++) {
    await sleep(60_000);
    await take(`idle minute ${i}`);
  }
  const area = await session.find('.composer textarea');
  let n = 0;
  for (let minute = 1; minute <= MINUTES; minute++) {
    const until = Date.now() + 60_000;
    while (Date.now() < until) {
      const started = Date.now();
      const text = `a line of the stretch, number ${++n}`;
      if (MODE === 'send') await area.type(`${text}\uE007`);
      else if (MODE === 'type') await area.type(text + '\uE003'.repeat(text.length));
      else await rest('POST', `/v1/channels/${elsewhere ?? channelId}/messages`, { content: text }, token);
      await sleep(Math.max(0, EVERY - (Date.now() - started)));
    }
    await take(`minute ${minute} of use, ${n} lines`);
  }
  await sleep(5_000);
  const after = await classesAfterCollection();
  await sleep(10_000);
  await take('end, 10 s after a collection');
  const change = [...new Set([...Object.keys(before), ...Object.keys(after)])].map((k) => [k, (after[k] ?? 0) - (before[k] ?? 0)]).sort((a, b) => b[1] - a[1]);
  console.log(`live objects by class, grown most from the start to the end: ${change.slice(0, 20).map(([k, d]) => `${k} ${d > 0 ? '+' : ''}${d}`).join(', ')}`);
}

try {
  await run();
} catch (e) {
  console.error(`send-memory: ${e.stack ?? e}`);
  process.exitCode = 1;
} finally {
  await tearDown();
  if (shots) rmSync(shots, { recursive: true, force: true });
}
process.exit();
