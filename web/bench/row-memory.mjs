#!/usr/bin/env node
// The web process's anonymous memory while the message list only scrolls: a
// channel of one-line messages is scrolled to its start and back to its end,
// round after round, in the desktop program's real window against the stand-in
// chat service. Nothing is sent and no message arrives, so what grows comes from
// drawing rows as they come into view and dropping them as they leave it (the
// memory that typing and sending gain per line is mostly this: each line sent
// adds a row drawn at the end). Run on demand:
//
//   ORU_WEBDRIVER=WebKitWebDriver dbus-run-session -- sh client-core/tests/with_keyring.sh \
//     xvfb-run -a -s "-screen 0 1280x800x24" node web/bench/row-memory.mjs \
//     --oru build/desktop/oru --server build/servers/chat/oru-chat-server [--messages 45] [--rounds 6]
import { readdirSync, readFileSync } from 'node:fs';
import { basename } from 'node:path';
import { rest, session, signIn } from '../tests/window/harness.mjs';
import { arg } from './common.mjs';
import { programPath, signInAndOpen, startWindow } from './window.mjs';

const count = Number(arg('--messages', '45'));
const rounds = Number(arg('--rounds', '6'));
const oru = programPath('--oru');

const read = (path) => {
  try {
    return readFileSync(path, 'utf8');
  } catch {
    return '';
  }
};
// The anonymous PSS of the web processes under this run's program (its name is
// looked for among each process's ancestors), in MiB.
function webAnonMiB() {
  let kb = 0;
  for (const pid of readdirSync('/proc')) {
    if (!/^\d+$/.test(pid) || !read(`/proc/${pid}/cmdline`).includes('WebKitWebProcess')) continue;
    let up = pid;
    let ours = false;
    for (let depth = 0; depth < 6 && up && up !== '1' && !ours; depth++) {
      up = /PPid:\s+(\d+)/.exec(read(`/proc/${up}/status`))?.[1];
      ours = !!up && read(`/proc/${up}/cmdline`).split('\0')[0] === oru;
    }
    const anon = ours ? /Pss_Anon:\s+(\d+)/.exec(read(`/proc/${pid}/smaps_rollup`)) : null;
    if (anon) kb += Number(anon[1]);
  }
  return Math.round(kb / 102.4) / 10;
}

const asyncScript = (source, ...args) => session.cmd('POST', '/execute/async', { script: source, args });
// Scrolls 200 px a frame, `steps` frames up (-1) or down (1), then lets the list settle.
const SCROLL = `
  const [dir, steps, done] = arguments;
  const el = document.querySelector('.scroller');
  let i = 0;
  const step = () => {
    el.scrollTop += dir * 200;
    if (++i < steps) requestAnimationFrame(step);
    else setTimeout(done, 500);
  };
  step();`;
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

const end = await startWindow();
try {
  const token = await signIn('demo');
  const created = await rest('POST', '/v1/guilds', { name: 'Row memory' }, token);
  const guildId = (created.guild ?? created).id;
  const channel = await rest('POST', `/v1/guilds/${guildId}/channels`, { name: 'rows', kind: 'text' }, token);
  for (let i = 0; i < count; i++) await rest('POST', `/v1/channels/${channel.id}/messages`, { content: `line ${i}` }, token);

  await signInAndOpen(guildId);
  await (await session.waitFor(`[data-channel="${channel.id}"]:not(section)`)).click();
  await session.waitFor('.message-row');
  await pause(3000);
  // enough frames to pass every row of the channel each way
  const steps = Math.ceil((count * 64) / 200) + 5;
  const figures = { program: basename(oru), messages: count, start: webAnonMiB(), rounds: [] };
  for (let r = 0; r < rounds; r++) {
    await asyncScript(SCROLL, -1, steps);
    await asyncScript(SCROLL, 1, steps);
    figures.rounds.push(webAnonMiB());
  }
  await pause(5000);
  figures.settled = webAnonMiB();
  figures.grownMiB = Math.round((figures.settled - figures.start) * 10) / 10;
  console.log(JSON.stringify(figures, null, 2));
} finally {
  await end();
}
