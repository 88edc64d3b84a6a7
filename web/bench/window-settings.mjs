#!/usr/bin/env node
// The community settings' first opening in the desktop program's real window,
// against the stand-in chat service, run on demand: from the click on
// "Community settings" in a community's menu to
//   - the first frame that shows the settings (their frame, or its place with
//     loading lines), and
//   - the first frame that shows the overview page's controls,
// measured once per program start (the settings' code is loaded once per
// program), over --runs starts. The reference, in the same run: the second
// opening in the same program (everything loaded).
//
// The paint is taken as the first task after the animation frame that shows the
// element (the paint comes between the two). Say the machine's load.
//
//   ORU_WEBDRIVER=WebKitWebDriver dbus-run-session -- sh client-core/tests/with_keyring.sh \
//     xvfb-run -a -s "-screen 0 1280x800x24" node web/bench/window-settings.mjs \
//     --oru build/desktop/oru --server build/servers/chat/oru-chat-server [--runs 5]
import { clickMenuItem, openGuildMenu, rest, restartProgram, session, signIn } from '../tests/window/harness.mjs';
import { arg, median } from './common.mjs';
import { signInAndOpen, startWindow } from './window.mjs';

const runs = Number(arg('--runs', '5'));

// Set up before the click; leaves in window.__settingsOpen the times (ms after
// the click) of the first painted frame with the settings' place and with the
// overview's name field.
const WATCH = `
  const w = { t0: 0, frame: null, ready: null };
  window.__settingsOpen = w;
  document.addEventListener('click', (e) => {
    if (!(e.target instanceof Element) || !e.target.closest('[role="menuitem"]')?.textContent?.includes('Community settings')) return;
    w.t0 = performance.now();
    const painted = (key) => {
      const after = new MessageChannel();
      after.port1.onmessage = () => (w[key] = performance.now() - w.t0);
      after.port2.postMessage(0);
    };
    let frameSeen = false;
    const look = () => {
      if (!frameSeen && document.querySelector('.frame, [data-settings-loading]')) { frameSeen = true; painted('frame'); }
      if (document.querySelector('.frame input[data-setting="guildName"]')) painted('ready');
      else requestAnimationFrame(look);
    };
    requestAnimationFrame(look);
  }, { capture: true, once: true });`;

async function openOnce(name) {
  await session.script(WATCH);
  await openGuildMenu(name);
  await clickMenuItem('Community settings');
  await session.until('return window.__settingsOpen.ready !== null && window.__settingsOpen.frame !== null', { what: 'the settings to show', timeoutMs: 30_000 });
  return session.script('return window.__settingsOpen');
}

async function closeSettings() {
  await session.script('document.querySelector(".frame .back")?.click()');
  await session.until('return !document.querySelector(".frame, [data-settings-loading]")', { what: 'the settings to close' });
}

const end = await startWindow();
const first = [];
const again = [];
try {
  const token = await signIn('demo');
  const created = await rest('POST', '/v1/guilds', { name: 'Settings bench' }, token);
  const guildId = (created.guild ?? created).id;
  await signInAndOpen(guildId);
  for (let i = 0; i < runs; i++) {
    if (i > 0) {
      await restartProgram();
      await session.waitFor(`nav [data-guild="${guildId}"]`, { timeoutMs: 30_000 });
    }
    // the start-up's own work out of the way, as a user opens the settings later
    await session.cmd('POST', '/execute/async', { script: 'const done = arguments[arguments.length - 1]; setTimeout(done, 2000);', args: [] });
    first.push(await openOnce('Settings bench'));
    await closeSettings();
    again.push(await openOnce('Settings bench'));
    await closeSettings();
    process.stderr.write(`bench: round ${i + 1}: first ${first[i].frame.toFixed(0)}/${first[i].ready.toFixed(0)} ms, again ${again[i].frame.toFixed(0)}/${again[i].ready.toFixed(0)} ms\n`);
  }
} finally {
  await end();
}
const f = (xs, k) => median(xs.map((x) => x[k])).toFixed(0);
console.log(`community settings in the window, medians of ${runs} program starts (click to the painted frame)`);
console.log(`first opening      settings shown ${f(first, 'frame').padStart(5)} ms   overview shown ${f(first, 'ready').padStart(5)} ms`);
console.log(`again (reference)  settings shown ${f(again, 'frame').padStart(5)} ms   overview shown ${f(again, 'ready').padStart(5)} ms`);
