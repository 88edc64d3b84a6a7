// What the window's flows share: the stand-in chat service, the WebDriver
// session on the desktop program, the program's start and restart, and the steps
// many flows take (menus, settings pages, accounts of the stand-in).
//
// `session` and `api` are live bindings: a restart gives the flows a new session.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { deflateSync } from 'node:zlib';
import { Session } from './webdriver.mjs';

const DRIVER = process.env.ORU_WEBDRIVER ?? 'WebKitWebDriver';
export const PASSWORD = 'window-test-password';

// A flow of the run: its name and its steps. `todo` names a known fault of the
// program that the flow shows: it still runs, and its result is reported, not counted.
export const flow = (name, run, todo) => ({ name, run, todo });

let ORU;
let SERVER;
let SHOTS;

let home;
let chat;
let notifier;
let tray;
let driver;
// What the driver (and the program it started, whose output it passes on) printed.
let driverLines = [];
export let session;
export let api;
let programEnv;
let driverPort;

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Every child runs in a process group of its own, so that ending it also ends
// what it started (the driver starts the program, the program its WebKit
// helpers). The groups still running are killed when this process goes,
// whatever way it goes.
const groups = new Set();

function killGroup(child, signal) {
  try {
    process.kill(-child.pid, signal);
  } catch {
    // the group is gone already
  }
}

process.on('exit', () => {
  for (const child of groups) killGroup(child, 'SIGKILL');
});
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(signal, () => {
    process.stderr.write(`window flows stopped by ${signal}\n`);
    process.exit(1);
  });
}

// Starts a child and resolves once a line of its output matches.
export function startChild(cmd, args, { env, match, timeoutMs = 20_000, input = false }) {
  const child = spawn(cmd, args, { env, stdio: [input ? 'pipe' : 'ignore', 'pipe', 'pipe'], detached: true });
  groups.add(child);
  const lines = [];
  return new Promise((resolve, reject) => {
    let settled = false;
    const fail = (error) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      // a child that did not come up is not left behind
      stop(child).then(() => reject(error));
    };
    const timer = setTimeout(() => fail(new Error(`${cmd} did not start: ${lines.join('\n')}`)), timeoutMs);
    // whole lines only: a line may come in two pieces (one partial line per stream)
    const partial = new Map();
    const take = (stream) => (chunk) => {
      const parts = ((partial.get(stream) ?? '') + String(chunk)).split('\n');
      partial.set(stream, parts.pop());
      for (const line of parts) {
        if (!line) continue;
        lines.push(line);
        const m = match ? line.match(match) : null;
        if (m && !settled) {
          settled = true;
          clearTimeout(timer);
          resolve({ child, m, lines });
        }
      }
    };
    child.stdout.on('data', take('out'));
    child.stderr.on('data', take('err'));
    child.once('error', (e) => fail(new Error(`${cmd} did not start: ${e.message}`)));
    child.once('exit', (code, signal) => fail(new Error(`${cmd} exited (${code ?? signal}): ${lines.join('\n')}`)));
    if (!match) {
      settled = true;
      clearTimeout(timer);
      resolve({ child, m: null, lines });
    }
  });
}

// The live processes of a child's group, the child itself left out: [{ pid, name }].
function groupMembers(child) {
  const members = [];
  for (const pid of readdirSync('/proc')) {
    if (!/^\d+$/.test(pid) || Number(pid) === child.pid) continue;
    let stat;
    try {
      stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    } catch {
      continue; // ended while the list was read
    }
    // "pid (name) state ppid pgrp ...": the name may hold spaces and parentheses
    const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
    const [state, , pgrp] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (state !== 'Z' && Number(pgrp) === child.pid) members.push({ pid: Number(pid), name });
  }
  return members;
}

// The program's own processes as they run now (its main process and the web
// engine's helpers, the driver left out): [{ pid, name }].
export const programProcesses = () => (driver ? groupMembers(driver) : []);

// Ends a child started here with all its group, bounded in time, and lets go
// of its output so that nothing of it keeps this process running.
export async function stop(child) {
  if (!child) return;
  if (child.exitCode === null && child.signalCode === null) {
    await new Promise((resolve) => {
      const t = setTimeout(() => killGroup(child, 'SIGKILL'), 5000);
      child.once('exit', () => (clearTimeout(t), resolve()));
      killGroup(child, 'SIGTERM');
    });
  }
  // what the child started may outlive it (the program stays in the tray
  // after its window closes)
  killGroup(child, 'SIGKILL');
  groups.delete(child);
  child.stdin?.destroy();
  child.stdout?.destroy();
  child.stderr?.destroy();
  child.unref();
}

// The stand-in's REST interface, for a second account and for checks.
export async function rest(method, path, body, token) {
  const res = await fetch(api + path, {
    method,
    headers: { 'content-type': 'application/json', ...(token ? { authorization: token } : {}) },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  const json = text ? JSON.parse(text) : null;
  if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${text}`);
  return json;
}

// Screenshots are for people to look at, not a check: the driver's capture can
// stall on some pages, so a capture that does not come is taken from the X
// screen instead (the window fills it), or noted and skipped.
export async function shot(name) {
  const file = join(SHOTS, `window-${name}.png`);
  try {
    writeFileSync(file, await session.screenshot(5_000));
  } catch (e) {
    const screen = dumpScreen();
    const png = screen ? xwdToPng(screen) : null;
    if (png) writeFileSync(file, png);
    else process.stderr.write(`screenshot ${name} not taken: ${e.message}\n`);
  }
}

// The X screen as it holds now, as an XWD dump; null when it cannot be read. Not
// xwd's own: under a window manager it leaves out a window the GPU draws inside a
// frame of another visual (see xscreen.py).
export function dumpScreen() {
  const screen = spawnSync('python3', [join(dirname(fileURLToPath(import.meta.url)), 'xscreen.py')], { maxBuffer: 64 << 20 });
  return screen.status === 0 ? screen.stdout : null;
}

// The whole X screen as it shows, native video and other windows included (a
// page screenshot holds the page alone).
export function screenShot(name) {
  const screen = dumpScreen();
  const png = screen ? xwdToPng(screen) : null;
  if (png) writeFileSync(join(SHOTS, `window-${name}.png`), png);
  else process.stderr.write(`screen ${name} not taken\n`);
}

// The CRC-32 of a PNG chunk (node:zlib has one only from Node 20.15 on).
const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 255] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// A 24-bit X screen dump (ZPixmap, 32 bits a pixel, or 24 packed as xwd writes it when
// windows of other visuals lie on the screen) as PNG; null for any other kind.
function xwdToPng(xwd) {
  if (xwd.length < 100) return null;
  const h = (i) => xwd.readUInt32BE(i * 4);
  const [headerSize, format, width, height, byteOrder, bitsPerPixel, bytesPerLine, ncolors] = [h(0), h(2), h(4), h(5), h(7), h(11), h(12), h(19)];
  const [redMask, greenMask, blueMask] = [h(14), h(15), h(16)];
  if (format !== 2 || (bitsPerPixel !== 32 && bitsPerPixel !== 24) || redMask !== 0xff0000 || greenMask !== 0xff00 || blueMask !== 0xff) return null;
  const size = bitsPerPixel / 8;
  const data = headerSize + ncolors * 12;
  if (xwd.length < data + bytesPerLine * height) return null;
  const raw = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) {
    const row = data + y * bytesPerLine;
    const out = y * (width * 3 + 1) + 1;
    for (let x = 0; x < width; x++) {
      const p = byteOrder === 0 ? xwd.readUIntLE(row + x * size, size) : xwd.readUIntBE(row + x * size, size);
      raw[out + x * 3] = (p >> 16) & 0xff;
      raw[out + x * 3 + 1] = (p >> 8) & 0xff;
      raw[out + x * 3 + 2] = p & 0xff;
    }
  }
  return encodePng(width, height, raw);
}

// An 8-bit RGB PNG of rows that each start with their filter byte.
function encodePng(width, height, raw) {
  const chunk = (type, body) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(body.length);
    const typed = Buffer.concat([Buffer.from(type, 'latin1'), body]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(typed));
    return Buffer.concat([len, typed, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', ihdr), chunk('IDAT', deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

// A picture of the given size whose pixels `colour(x, y)` gives as [r, g, b].
export function picturePng(width, height, colour) {
  const raw = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++)
    for (let x = 0; x < width; x++) raw.set(colour(x, y), y * (width * 3 + 1) + 1 + x * 3);
  return encodePng(width, height, raw);
}

// Page problems seen since the last look (script errors and rejections, and the
// program's events that did not reach a page or the page's process ending, which
// its log tells, from the program's start on: before the page's own listener is in
// place). The engine's
// note that a resize observer's notifications went to the next frame (a list measuring
// rows as pictures load in) is no fault: the browser suites leave it out too.
export async function problems() {
  const seen = await session.script('const p = window.__windowProblems || []; window.__windowProblems = []; return p;');
  return [...lostEvents(), ...seen.filter((p) => !/ResizeObserver loop/.test(p))];
}

// The program's log lines about lost events and ended pages written since the last look. Each start
// of the program begins a new log file.
let logRead = 0;
function lostEvents() {
  let log;
  try {
    log = readFileSync(join(programEnv.XDG_STATE_HOME, 'Oru', 'logs', 'oru.log'));
  } catch {
    return [];
  }
  if (log.length < logRead) logRead = 0;
  const fresh = log.subarray(logRead).toString('utf8');
  logRead = log.length;
  return fresh
    .split('\n')
    .filter(
      (l) =>
        l.includes('forwarding a client event failed') ||
        l.includes('events did not reach the page') ||
        l.includes("the page's process ended"),
    );
}

// A toast stays five seconds: on a busy machine the driver may look before and after
// one. Watching records every toast the page shows from the call on; call it before
// the action whose toast `toastShown` then waits for.
export async function watchToasts() {
  await session.script(`
    window.__toastsSeen = [];
    window.__toastWatch?.disconnect();
    const record = () => {
      for (const t of document.querySelectorAll('.toast'))
        if (!window.__toastsSeen.includes(t.textContent)) window.__toastsSeen.push(t.textContent);
    };
    window.__toastWatch = new MutationObserver(record);
    window.__toastWatch.observe(document.body, { childList: true, subtree: true, characterData: true });
    record();
    return true;`);
}

export async function toastShown(text, timeoutMs = 20_000) {
  await session.until(`return (window.__toastsSeen ?? []).some((t) => t.includes(${JSON.stringify(text)}))`, {
    timeoutMs,
    what: `the toast "${text}" (seen: see window.__toastsSeen)`,
  });
}

export async function openGuildMenu(name) {
  await session.script(
    `const el = [...document.querySelectorAll('nav.row button')].find((b) => (b.getAttribute('aria-label') || '').startsWith(arguments[0]));
     if (!el) throw new Error('no strip item ' + arguments[0]);
     const r = el.getBoundingClientRect();
     el.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: r.left + 10, clientY: r.bottom + 2, button: 2 }));`,
    name,
  );
  return session.waitFor('[role="menu"]');
}

export async function clickMenuItem(text) {
  (await session.waitFor('[role="menu"] [role="menuitem"]', { text })).click();
}

export async function retry(fn, ms) {
  const until = Date.now() + ms;
  for (;;) {
    try {
      return await fn();
    } catch (e) {
      if (Date.now() > until) throw e;
      await new Promise((r) => setTimeout(r, 250));
    }
  }
}


// Starts the driver and, through it, the program (with `args` beside the automation's
// own), and waits for its first screen.
async function startProgram(args = []) {
  const env = programEnv;
  logRead = 0;
  const port = driverPort;
  // the driver prints nothing when it is ready: the session's start waits for its port
  // (a generous bound: on a machine busy with other tests the driver comes up slowly,
  // and the wait ends as soon as it answers)
  ({ child: driver, lines: driverLines } = await startChild(DRIVER, [`--port=${port}`], { env, match: null }));
  session = await retry(() => Session.start(`http://127.0.0.1:${port}`, { 'webkitgtk:browserOptions': { binary: ORU, args: ['--test-automation', ...args] } }), 60_000);
  await session.until('return !!document.querySelector("main.signin, .main")', { what: 'the first screen', timeoutMs: 30_000 });
  await session.script(`window.__windowProblems = [];
    window.addEventListener('error', (e) => window.__windowProblems.push('error ' + e.message));
    window.addEventListener('unhandledrejection', (e) => window.__windowProblems.push('rejection ' + (e.reason && e.reason.message || e.reason)));`);
}

// Quits the program the way a user does (close-to-tray off, then the window
// closed), so that it ends in order and its web storage is written, and
// starts it again.
export async function restartProgram() {
  await openUserSettings('general');
  if (await session.script('return document.querySelector("[data-switch=closeToTray]")?.getAttribute("aria-checked") === "true"')) {
    await (await session.find('[data-switch="closeToTray"]')).click();
    await session.waitFor('[data-switch="closeToTray"][aria-checked="false"]');
  }
  // the title bar's own close button, as a user quits
  await (await session.find('.titlebar button.win.close, button.win.close')).click().catch(() => {});
  // the session ends with the program
  await retry(async () => {
    const alive = await session.script('return 1').then(() => true, () => false);
    assert.equal(alive, false);
  }, 30_000);
  // The web view's network process writes the page's storage to disk once the
  // program has ended, and then ends too. The driver's group, which it belongs to,
  // is killed only after that: killed sooner, the last changes would be lost.
  await retry(async () => {
    const writing = groupMembers(driver).filter((m) => m.name.startsWith('WebKitNetwork'));
    assert.deepEqual(writing, [], 'the network process of the ended program is still running');
  }, 15_000);
  await session.quit();
  await stop(driver);
  await startProgram();
}

// Starts the program again as the desktop's session does at login, with the stored
// choice of a hidden start, on a desktop with no tray at all: the panel's stand-in is
// ended first. Whatever still runs of the program is ended too.
export async function startHiddenAtLoginWithoutTray() {
  await session?.quit().catch(() => {});
  await stop(driver);
  await stop(tray?.child);
  tray = undefined;
  const choice = join(programEnv.XDG_CONFIG_HOME, 'com.mirotalunveks.oru', 'autostart.json');
  mkdirSync(dirname(choice), { recursive: true });
  writeFileSync(choice, '{"enabled":true,"hidden":true}');
  await startProgram(['--autostart']);
}

// Opens the user settings on one page (leaving a community's settings first).
export async function openUserSettings(page) {
  const userPanel = 'return !!document.querySelector(".frame .side .page[data-page=account]")';
  if (!(await session.script(userPanel))) {
    if (await session.script('return !!document.querySelector(".frame")')) {
      await (await session.find('.frame .back')).click();
      await session.until('return !document.querySelector(".frame")', { what: 'the community settings to close' });
    }
    await (await session.waitFor('[data-action="settings"]')).click();
  }
  await (await session.waitFor(`.frame .side .page[data-page="${page}"]`)).click();
  await session.waitFor(`.frame .side .page[data-page="${page}"][aria-current="page"]`);
}

// Turns close-to-tray on in the settings, and leaves them.
export async function turnOnCloseToTray() {
  await openUserSettings('general');
  if (await session.script('return document.querySelector("[data-switch=closeToTray]")?.getAttribute("aria-checked") !== "true"')) {
    await (await session.find('[data-switch="closeToTray"]')).click();
    await session.waitFor('[data-switch="closeToTray"][aria-checked="true"]');
  }
  await (await session.find('.frame .back')).click();
  await session.until('return !document.querySelector(".frame")', { what: 'the settings to close' });
}

// The title bar's close, with close-to-tray on and a tray to close to.
export async function closeToTray() {
  await session.script('document.querySelector("button.win.close").click()');
  await session.until('return document.visibilityState === "hidden"', { what: 'the window to close to the tray', timeoutMs: 30_000 });
}

export async function chooseLanguage(code) {
  await session.script(`const s = document.querySelector('#settings-language'); s.value = arguments[0]; s.dispatchEvent(new Event('change', { bubbles: true }));`, code);
  await session.until('return document.documentElement.lang === arguments[0]', { what: `the language ${code}` }, code);
}

// The words of a settings page: titles, labels, descriptions and buttons,
// leaving out names from the service (communities, channels, languages, emoji).
export const PAGE_WORDS = `
  const skip = (e) => e.closest('.guilds, .chips, .slots, .tags, .avatar, [aria-hidden="true"]');
  return [...document.querySelectorAll('.frame .content header h1, .frame .content header p, .frame .content h2, .frame .content .label, .frame .content .desc, .frame .content button, .frame .content .lead, .frame .content .name')]
    .filter((e) => !skip(e) && e.offsetParent !== null)
    .map((e) => e.textContent.trim())
    .filter((t) => /\\p{L}{2}/u.test(t));`;

// Starts the stand-in chat service and the program (through the driver) and waits
// for the program's first screen. `serverArgs` go to the service as well, and
// `programEnv` into the program's environment.
export async function setUp(options) {
  ({ oru: ORU, server: SERVER, shots: SHOTS } = options);
  // The desktop's notification service, on this run's session bus, before the program.
  if (options.notifications) notifier = await startChild(options.notifications, [], { env: process.env, match: /"ready":true/, input: true });
  // A panel's tray, there before the program as on a user's desktop: closing the
  // window hides it only while a host shows the icon.
  if (options.tray) tray = await startChild(options.tray, [], { env: process.env, match: /"ready":true/, input: true });
  assert.ok(ORU && SERVER, 'usage: run.mjs --oru <oru> --server <oru-chat-server>');
  mkdirSync(SHOTS, { recursive: true });
  home = mkdtempSync(join(tmpdir(), 'oru-window-'));
  const started = await startChild(SERVER, ['--listen', '127.0.0.1:0', '--data', join(home, 'chat'), '--seed-demo', '--test-mode', '--demo-password', PASSWORD, '--exit-with-parent', ...(options.serverArgs ?? [])], {
    env: process.env,
    match: /listening on (http:\/\/\S+)/,
  });
  chat = started.child;
  api = started.m[1];
  const port = await freePort();
  const env = {
    ...process.env,
    ORU_SERVER_URL: api,
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_STATE_HOME: join(home, 'state'),
    XDG_CACHE_HOME: join(home, 'cache'),
    XDG_DATA_HOME: join(home, 'data'),
    LANGUAGE: 'en',
    LANG: 'en_US.UTF-8',
    ...(options.programEnv ?? {}),
  };
  // no accessibility bus: its daemons would outlive the run
  env.NO_AT_BRIDGE = '1';
  // the window's language follows the system's: English, whatever the caller's locale
  delete env.LC_ALL;
  delete env.LC_MESSAGES;
  programEnv = env;
  driverPort = port;
  await startProgram();
}

// The program's own log as it stands ('' while there is none): what its shell and
// client wrote, for a failure's report.
export function programLog() {
  if (!home) return '';
  try {
    return readFileSync(join(home, 'state', 'Oru', 'logs', 'oru.log'), 'utf8');
  } catch {
    return '';
  }
}

// What the driver and the program printed, for a failure's report: a lost session
// ("page crash or hang") is told there when the program's log ends without a word.
export const driverOutput = () => driverLines.join('\n');

// Ends the program, the driver and the service, and removes their files.
export async function tearDown() {
  await session?.quit();
  await stop(driver);
  await stop(chat);
  await stop(notifier?.child);
  await stop(tray?.child);
  if (home) rmSync(home, { recursive: true, force: true });
}

// Whether the run has a panel's tray of its own, whose host shows the icon.
export const hasTrayHost = () => !!tray;

// The panel's host goes away (false) or comes back (true), the watcher staying.
export async function setTrayHost(on) {
  const said = `{"host":${on}}`;
  const before = tray.lines.filter((l) => l === said).length;
  tray.child.stdin.write(on ? 'host on\n' : 'host off\n');
  for (const until = Date.now() + 10_000; tray.lines.filter((l) => l === said).length === before; await new Promise((r) => setTimeout(r, 50)))
    if (Date.now() > until) throw new Error(`the tray stand-in did not turn its host ${on ? 'on' : 'off'}: ${tray.lines.join(' | ')}`);
}

// Whether the run has a notification service of its own to look at.
export const hasNotificationService = () => !!notifier;

// The notifications the program has shown so far, oldest first, as the
// notification service recorded them.
export function notificationsShown() {
  return notifier.lines.filter((l) => l.startsWith('{"notify"')).map((l) => JSON.parse(l));
}

// Waits until a notification for which `test` holds is shown; returns it.
export async function waitForNotification(test, what, timeoutMs = 30_000) {
  const until = Date.now() + timeoutMs;
  for (;;) {
    const found = notificationsShown().find(test);
    if (found) return found;
    if (Date.now() > until) throw new Error(`no notification ${what} within ${timeoutMs} ms; shown: ${JSON.stringify(notificationsShown())}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// The tray icon's tooltip, as the status notifier item the program puts on the
// session bus tells it to a panel (its title), or null while there is none.
export function trayTitle() {
  const gdbus = (args) => spawnSync('gdbus', ['call', '--session', ...args], { encoding: 'utf8', timeout: 5_000 });
  const names = gdbus(['--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus', '--method', 'org.freedesktop.DBus.ListNames']);
  for (const name of names.stdout?.match(/:\d+\.\d+/g) ?? []) {
    const r = gdbus(['--dest', name, '--object-path', '/org/ayatana/NotificationItem/oru', '--method', 'org.freedesktop.DBus.Properties.Get', 'org.kde.StatusNotifierItem', 'Title']);
    const m = r.status === 0 ? r.stdout.match(/<'(.*)'>/) : null;
    if (m) return m[1];
  }
  return null;
}

// What a click on the notification does: its action is invoked.
export function clickNotification(id, action = 'default') {
  notifier.child.stdin.write(`invoke ${id} ${action}\n`);
}

// A second account on the stand-in, signed up and verified through its REST
// interface the way the desktop signs up: the sign-up answers with the ticket
// of the mailed code, and verifying the code opens the session.
export async function secondAccount() {
  return newAccount('window2');
}

export async function newAccount(username) {
  const email = `${username}@oru.invalid`;
  const terms = '2026-11-15';
  const signup = await rest('POST', '/v1/auth/register', { username, email, password: PASSWORD, termsVersion: terms, privacyVersion: terms, abroadTransferConsent: true });
  const mail = await rest('GET', `/__control/mailbox?email=${encodeURIComponent(email)}`);
  const auth = await rest('POST', '/v1/auth/verify-email', { ticket: signup.ticket, code: mail.code });
  assert.ok(auth?.token, 'verifying the code opens a session');
  return `Bearer ${auth.token}`;
}

// The last code the stand-in mailed to an address, read where a user of the local
// demo reads it: the mail file in the service's data folder (null while none came).
export function mailedCode(email) {
  let text = '';
  try {
    text = readFileSync(join(home, 'chat', 'mail.txt'), 'utf8');
  } catch {
    return null;
  }
  const said = ` to ${email}: your code is `;
  const line = text.split('\n').filter((l) => l.includes(said)).at(-1);
  return line ? line.slice(line.indexOf(said) + said.length) : null;
}

// The channel the window shows (its id), once the message pane is up.
export async function openChannel() {
  await session.waitFor('section.message-pane[data-channel]');
  return session.script('return document.querySelector("section.message-pane").dataset.channel');
}

// A session of an account on the stand-in, signed in through its REST interface.
export async function signIn(username) {
  const auth = await rest('POST', '/v1/auth/login', { username, password: PASSWORD });
  assert.ok(auth?.token, `${username} signs in`);
  return `Bearer ${auth.token}`;
}
