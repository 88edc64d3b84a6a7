// What the web process of the real window holds on the sign-in form and once signed
// in to the demo account with its channel shown, for telling what showing the guild
// costs: at each step the web process's PSS and anonymous memory by kind of mapping,
// the script heap (as the engine's last collection left it) and the C heap in use,
// and the page's elements; at the end the same after a forced collection. With
// --style, a style sheet is put into the page before signing in: a part of the
// window hidden (`.members { display: none !important }`) or the animations stopped
// (`*, *::before, *::after { animation: none !important }`) tells what that part
// costs. The form is measured --form-seconds after it shows, the signed-in window
// --seconds after its first message.
//
// Run it like run.mjs, inside an X server and a D-Bus session with a keyring:
//
//   node tests/window/signin-memory.mjs --oru <oru> --server <oru-chat-server>
//        [--style <css>] [--form-seconds 8] [--seconds 10] [--program-env NAME=VALUE,...]
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { figures, KINDS, memoryKinds, mib, pageHeaps } from './memory-kinds.mjs';
import { PASSWORD, programProcesses, session, setUp, tearDown } from './harness.mjs';
import { arg, programEnvArg } from './args.mjs';

const STYLE = arg('--style', '');
const FORM_SECONDS = Number(arg('--form-seconds', '8'));
const SECONDS = Number(arg('--seconds', '10'));
const PROGRAM_ENV = programEnvArg();
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const pageFigures = () => pageHeaps(session);

let shots;
async function run() {
  shots = mkdtempSync(join(tmpdir(), 'oru-signin-memory-'));
  await setUp({ oru: arg('--oru'), server: arg('--server'), shots, programEnv: PROGRAM_ENV });
  const web = () => programProcesses().find((p) => p.name.startsWith('WebKitWebProces')).pid;
  const take = async (label) => {
    const pid = web();
    const f = figures(pid);
    const k = memoryKinds(pid);
    const p = await pageFigures();
    console.log(
      `${label}: web PSS ${mib(f.pss)} anon ${mib(f.anon)}; script heap ${mib(p.heap)} MiB, ${p.objects} objects; C heap in use ${mib(p.cheap)}; ${p.elements} elements`,
    );
    console.log(`  the web process by kind (MiB): ${KINDS.map((n) => `${n} ${mib(k[n])}`).join(', ')}`);
  };
  await session.waitFor('main.signin');
  await sleep(FORM_SECONDS * 1000);
  await take('the sign-in form');
  if (STYLE) await session.script(`const s = document.createElement('style'); s.textContent = arguments[0]; document.head.append(s);`, STYLE);
  for (const [field, text] of [['#handle', 'demo'], ['#password', PASSWORD]]) {
    const input = await session.find(field);
    await input.clear();
    await input.type(text);
  }
  await (await session.find('main.signin form button[type="submit"]')).click();
  // (found in the document, shown or not: a style sheet may hide the messages)
  await session.until(
    `return [...document.querySelectorAll('section.message-pane [data-message-id], section.message-pane .message')].some((e) => e.textContent.includes('Welcome to the demo guild!'))`,
    { what: "the demo guild's first message", timeoutMs: 30_000 },
  );
  await sleep(SECONDS * 1000);
  await take(`signed in, ${SECONDS} s after the first message`);
  await session.script('window.__oruCollectGarbage()');
  await sleep(4_000);
  await take('then 4 s after a forced collection');
}

try {
  await run();
} catch (e) {
  console.error(`signin-memory: ${e.stack ?? e}`);
  process.exitCode = 1;
} finally {
  await tearDown();
  if (shots) rmSync(shots, { recursive: true, force: true });
}
process.exit();
