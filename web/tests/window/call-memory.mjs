// How the program's memory moves over a long call in the real window, beside a
// bare WebKitGTK window left open over the same minutes: the window's user and an
// oru-cli user in a voice room of the stand-ins, both cameras on, the oru-cli
// user's screen share watched inline. Each minute the PSS, its anonymous part and
// the resident size of each of the program's processes (main, web, network) and
// of the bare window's web process, and of the oru-cli user's process (the same
// engine without the window); at the end the growth and which mappings of the web
// process and of the main process grew most, and each minute the memory of both
// web processes by the kind of mapping that holds it (the C library's heap, the
// engine's own heaps, its buffers, painted surfaces, compiled code, stacks), with
// the C library's own account of the web process's heap beside it.
//
// With --use, a user's doings come on top, once a minute: the connection
// statistics and the stream's statistics opened where they are closed, the voice
// settings opened and closed, the own camera switched off and on again, and the
// other one's camera too; --steps names the ones to take (stats, settings,
// othercam, cam; all by default), to tell which of them the growth follows.
//
// Run it like voice.mjs, inside an X server with a window manager and a D-Bus
// session with a keyring:
//
//   node tests/window/call-memory.mjs --oru <oru> --server <oru-chat-server>
//        --media <oru-media-server> --cli <oru-cli> --bare <shell_startup>
//        [--call-minutes 30] [--use [--steps stats,settings,othercam,cam]]
//        [--program-env NAME=VALUE,...] [--collect-at 20,40,60]
//
// --program-env puts variables into the program's environment only (not the
// bare window's, nor oru-cli's), to set two runs side by side that differ in one,
// e.g. how the C library's allocator is bounded.
//
// --collect-at 20,40,60 forces a full collection of the web process's script
// heap at those minutes (the page's __oruCollectGarbage, there only when the
// program runs under WebDriver) and prints the web process's anonymous memory
// just before, at once after and when its allocators have had 10 and 30 s to
// return the freed pages: what it gives back is garbage the collector had not
// taken yet; what it keeps is held. Each minute the engine's account of the
// script heap is read too (__oruScriptHeap: its size and capacity, the memory its
// objects hold outside it, the number of objects; size and objects as the
// engine's last collection left them, so garbage shows only once it is taken),
// and after each forced collection its live objects by class, to name what is
// held. (The engine's remote inspector could do the same, but it takes the
// channel the WebDriver session runs on.)
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { figures, KINDS, memoryKinds, mib } from './memory-kinds.mjs';
import { PASSWORD, api, newAccount, openUserSettings, programProcesses, rest, session, setUp, signIn, startChild, stop, tearDown } from './harness.mjs';
import { signsIn } from './account.mjs';
import { Cli, MEDIA_MS, playTone, startMedia, startPulse, startScreen, testCameras } from './peer.mjs';
import { arg, programEnvArg } from './args.mjs';

const MINUTES = Math.max(1, Number(arg('--call-minutes', '30')));
const USE = process.argv.includes('--use');
const STEPS = new Set(arg('--steps', 'stats,settings,othercam,cam').split(','));
const PROGRAM_ENV = programEnvArg();
const minutesOf = (name) =>
  new Set(
    (arg(name, '') || '')
      .split(',')
      .filter(Boolean)
      .map(Number),
  );
const COLLECT_AT = minutesOf('--collect-at');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The least-squares slope (per step) of the values from index `from` on.
function slope(values, from) {
  const pts = values.map((v, i) => [i, v]).filter(([i, v]) => i >= from && v != null);
  if (pts.length < 2) return null;
  const mx = pts.reduce((a, [x]) => a + x, 0) / pts.length;
  const my = pts.reduce((a, [, y]) => a + y, 0) / pts.length;
  const sxy = pts.reduce((a, [x, y]) => a + (x - mx) * (y - my), 0);
  const sxx = pts.reduce((a, [x]) => a + (x - mx) ** 2, 0);
  return sxy / sxx;
}

// The PSS of each mapping (MiB), by what it maps: a file's path, or the start
// address of an anonymous mapping (the heap's arenas and the engine's own pools).
function mappings(pid) {
  const out = new Map();
  let key = null;
  let text = '';
  try {
    text = readFileSync(`/proc/${pid}/smaps`, 'utf8');
  } catch {
    return out;
  }
  for (const line of text.split('\n')) {
    const head = line.match(/^([0-9a-f]+)-[0-9a-f]+ \S+ \S+ \S+ (\d+)\s*(.*)$/);
    if (head) {
      key = head[2] !== '0' ? head[3] : `${head[3] || 'anonymous'} at ${head[1]}`;
      continue;
    }
    const pss = line.match(/^Pss:\s+(\d+) kB/);
    if (pss && key) out.set(key, (out.get(key) ?? 0) + Number(pss[1]) / 1024);
  }
  return out;
}

// How many threads of each name a process runs.
function threadNames(pid) {
  const names = new Map();
  let tasks = [];
  try {
    tasks = readdirSync(`/proc/${pid}/task`);
  } catch {
    return names;
  }
  for (const task of tasks) {
    try {
      const name = readFileSync(`/proc/${pid}/task/${task}/comm`, 'utf8').trim();
      names.set(name, (names.get(name) ?? 0) + 1);
    } catch {
      // the thread ended while the list was read
    }
  }
  return names;
}

// Every process below `root` (the bare window's web engine runs in a sandbox a
// few levels down), by name.
function tree(root) {
  const children = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let stat;
    try {
      stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
    } catch {
      continue;
    }
    const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
    const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
    if (!children.has(ppid)) children.set(ppid, []);
    children.get(ppid).push({ pid: Number(entry), name });
  }
  const out = [];
  for (let queue = [root]; queue.length; ) {
    const pid = queue.shift();
    for (const c of children.get(pid) ?? []) {
      out.push(c);
      queue.push(c.pid);
    }
  }
  return out;
}

const ROLES = [
  ['main', (p) => p.name === 'oru'],
  ['web', (p) => p.name.startsWith('WebKitWebProces')],
  ['network', (p) => p.name.startsWith('WebKitNetworkPr')],
];
const pick = (procs, test) => procs.find(test)?.pid ?? null;

let home;
let media;
let cli;
let tone;
let cliScreen;
let bare;
const pulses = [];

// What a user does once a minute with --use; a step that fails is noted and the run goes on.
async function useOnce(otherId, notes) {
  const press = (selector) => session.script('const e = document.querySelector(arguments[0]); if (e) e.click(); return !!e;', selector);
  const step = async (what, run) => {
    try {
      await run();
    } catch (e) {
      notes.push(`${what}: ${e.message.slice(0, 160)}`);
    }
  };
  if (STEPS.has('stats')) await step('the statistics', async () => {
    if (!(await session.script('return !!document.querySelector("[data-stats-popover]")'))) await press('[data-action="voice-stats"]');
    const tile = `.room [data-stream="${otherId}"]`;
    if (!(await session.script('return !!document.querySelector(arguments[0])', `${tile} [data-stream-stats]`))) await press(`${tile} [data-action="stream-stats"]`);
  });
  await sleep(25_000);
  if (STEPS.has('settings')) await step('the voice settings', async () => {
    await openUserSettings('voice');
    await sleep(4_000);
    await (await session.find('.frame .back')).click();
    await session.until('return !document.querySelector(".frame")', { what: 'the settings to close' });
  });
  if (STEPS.has('othercam')) await step("the other one's camera off and on", async () => {
    await cli.call('stop_desktop_camera');
    await cli.call('start_desktop_camera', { resolution: '360p' });
  });
  if (STEPS.has('cam')) await step('the camera off and on', async () => {
    await press('[data-action="camera"].live');
    await session.until('return !document.querySelector(\'[data-action="camera"].live\')', { what: 'the camera to stop', timeoutMs: MEDIA_MS });
    await sleep(2_000);
    await press('[data-action="camera"]:not([disabled])');
    await session.waitFor('[data-action="camera"].live', { timeoutMs: MEDIA_MS });
  });
}

// The room's tiles may still glide into place (slowly on a loaded machine): a
// click waits for its button to be uncovered.
async function clickUncovered(element) {
  for (const by = Date.now() + 10_000; ; ) {
    try {
      return await element.click();
    } catch (e) {
      if (Date.now() > by) throw e;
      await sleep(200);
    }
  }
}

async function run() {
  home = mkdtempSync(join(tmpdir(), 'oru-call-memory-'));
  // The bare window first, drawn the way the program draws where there is no GPU.
  const gpu = existsSync('/dev/dri') && readdirSync('/dev/dri').some((n) => n.startsWith('renderD'));
  bare = await startChild(arg('--bare'), ['--bare-field'], {
    env: { ...process.env, NO_AT_BRIDGE: '1', ...(gpu ? {} : { WEBKIT_SKIA_ENABLE_CPU_RENDERING: '1' }) },
    match: /^painted$/,
    timeoutMs: 60_000,
  });
  const windowPulse = await startPulse(join(home, 'pulse-window'));
  const cliPulse = await startPulse(join(home, 'pulse-cli'));
  pulses.push(windowPulse.child, cliPulse.child);
  const mediaServer = await startMedia(arg('--media'), home);
  media = mediaServer.child;
  const cameras = testCameras(home);
  await setUp({
    oru: arg('--oru'),
    server: arg('--server'),
    shots: join(home, 'shots'),
    serverArgs: mediaServer.serverArgs,
    programEnv: { ...PROGRAM_ENV, PULSE_SERVER: windowPulse.server, ORU_TEST_CAMERA_FOLDER: cameras },
  });
  mediaServer.tellChat(api);
  const other = await newAccount('callmate');
  const otherId = (await rest('GET', '/v1/users/@me', undefined, other)).id;
  cliScreen = await startScreen();
  cli = await Cli.start(arg('--cli'), join(home, 'cli'), cliPulse.server, cliScreen.display, cameras);
  await cli.call('login', { serverUrl: api, username: 'callmate', password: PASSWORD });
  tone = playTone(cliPulse.server);

  // Into the call: both in the voice room, both cameras, the share watched inline.
  await signsIn.run();
  const guildId = await session.script('return document.querySelector(\'nav [data-guild][aria-label^="Oru Demo"]\')?.dataset.guild');
  const invite = await rest('POST', `/v1/guilds/${guildId}/invites`, {}, await signIn('demo'));
  await rest('POST', `/v1/invites/${encodeURIComponent(invite.code)}`, {}, other);
  const channel = await session.script('return document.querySelector(".voice button.row[data-channel]")?.dataset.channel');
  await cli.call('join_voice', { channelId: channel });
  await session.waitFor(`.voice .person[data-user="${otherId}"]`, { timeoutMs: MEDIA_MS });
  await (await session.find(`.voice button.row[data-channel="${channel}"]`)).click();
  await session.waitFor('[data-action="leave-voice"]', { timeoutMs: MEDIA_MS });
  await cli.call('start_desktop_camera', { resolution: '360p' });
  await clickUncovered(await session.waitFor('[data-action="camera"]:not([disabled])', { timeoutMs: MEDIA_MS }));
  await session.waitFor('[data-action="camera"].live', { timeoutMs: MEDIA_MS });
  const sources = await cli.call('list_share_sources');
  const screen = sources.ok.find((s) => s.kind === 'screen');
  await cli.call('start_screen_share', { sourceId: screen.id, kind: 'screen', fps: 15, resolution: 'source', audio: 'none' });
  const offered = await session.waitFor('[data-action="watch-stream"]', { timeoutMs: MEDIA_MS });
  await clickUncovered(offered);
  await session.waitFor(`[data-video="stream:${otherId}"]`, { timeoutMs: MEDIA_MS });
  await session.until(`return !!document.querySelector('.room .tile[data-key="camera:${otherId}"]') && !document.querySelector('.room .tile[data-key="camera:${otherId}"] .face')`, {
    what: "the other one's camera's first picture",
    timeoutMs: MEDIA_MS,
  });
  await sleep(5_000);

  const procs = programProcesses();
  const pids = Object.fromEntries(ROLES.map(([role, test]) => [role, pick(procs, test)]));
  const barePid = pick(tree(bare.child.pid), (p) => p.name.startsWith('WebKitWebProces'));
  const rows = [];
  const notes = [];
  const kinds = { web: [], bare: [] };
  const cHeaps = [];
  const loads = [];
  const collections = [];
  const scriptHeaps = [];
  const classesAfter = [];
  const scriptHeap = async () => {
    try {
      return await session.script(
        'const h = window.__oruScriptHeap?.(); return h && { size: h.heapSize, capacity: h.heapCapacity, extra: h.extraMemorySize, objects: h.objectCount, classes: h.objectTypeCounts }',
      );
    } catch (e) {
      notes.push(`the script heap: ${e.message.slice(0, 160)}`);
      return null;
    }
  };
  // The C library's own account of the web process's heap, in MiB (the page's
  // __oruCHeap, there only under WebDriver): what its arenas have from the system,
  // its blocks mapped one by one, what it hands out of both, what its arenas
  // hold unused (kept from the system, not given back).
  const cHeapAccount = async () => {
    try {
      const h = await session.script('const h = window.__oruCHeap?.(); return h && { arena: h.arena, mapped: h.mapped, inUse: h.inUse, free: h.free }');
      return h && Object.fromEntries(Object.entries(h).map(([k, v]) => [k, v / 1048576]));
    } catch (e) {
      notes.push(`the C heap: ${e.message.slice(0, 160)}`);
      return null;
    }
  };
  // A minute's figures; the names of the watched processes that have ended
  // instead (their X server or the driver gone): the minute is then left out.
  const take = async () => {
    const watched = { ...pids, bare: barePid, 'oru-cli': cli.child.pid };
    const row = Object.fromEntries(Object.entries(watched).map(([role, pid]) => [role, pid && figures(pid)]));
    const gone = Object.keys(row).filter((role) => watched[role] && !row[role]);
    if (gone.length) return gone;
    rows.push(row);
    kinds.web.push(pids.web ? memoryKinds(pids.web) : null);
    kinds.bare.push(barePid ? memoryKinds(barePid) : null);
    cHeaps.push(await cHeapAccount());
    loads.push(Number(readFileSync('/proc/loadavg', 'utf8').split(' ')[0]));
    const h = await scriptHeap();
    scriptHeaps.push(h && { size: h.size, capacity: h.capacity, extra: h.extra, objects: h.objects });
    // An hour is long to wait blind: each minute's figures go to the error stream
    // as they are taken, and stay there if the run is cut short.
    const brief = Object.entries(row).map(([role, v]) => `${role} ${v ? `${v.pss.toFixed(1)}/${v.anon.toFixed(1)}` : '-'}`);
    console.error(`minute ${rows.length - 1}: ${brief.join(', ')} (PSS/anon MiB); load ${loads.at(-1).toFixed(1)}`);
    return [];
  };
  // What a forced full collection gives back: the web process's anonymous memory
  // (and its C heap) just before it, at once after it, and when the engine's
  // allocators have had 10 and 30 s to return the freed pages.
  const collectNow = async (minute) => {
    const at = () => {
      const k = memoryKinds(pids.web);
      return { anon: figures(pids.web)?.anon, cheap: k?.['C heap'], kinds: k };
    };
    const entry = { minute, before: at() };
    try {
      const started = Date.now();
      await session.script('window.__oruCollectGarbage()');
      entry.took = Date.now() - started;
      entry.at0 = at();
      await sleep(10_000);
      entry.at10 = at();
      await sleep(20_000);
      entry.at30 = at();
      const h = await scriptHeap();
      if (h) {
        entry.heap = h;
        classesAfter.push({ minute, classes: h.classes });
      }
    } catch (e) {
      entry.failed = e.message.slice(0, 160);
    }
    collections.push(entry);
  };
  const gone = await take();
  if (gone.length) throw new Error(`the ${gone.join(', ')} process ended before the first minute`);
  if (COLLECT_AT.has(0)) await collectNow(0);
  const firstMaps = { web: mappings(pids.web), main: mappings(pids.main) };
  const firstThreads = { main: threadNames(pids.main), 'oru-cli': threadNames(cli.child.pid) };
  let stopped = null;
  for (let minute = 1; minute <= MINUTES; minute++) {
    const start = Date.now();
    if (USE) await useOnce(otherId, notes);
    await sleep(Math.max(0, 60_000 - (Date.now() - start)));
    // An hour of empty figures tells nothing: stop and show the minutes there are.
    const ended = await take();
    if (ended.length) {
      stopped = `the ${ended.join(', ')} process ended before minute ${minute}`;
      break;
    }
    if (COLLECT_AT.has(minute)) await collectNow(minute);
  }
  const lastMaps = { web: mappings(pids.web), main: mappings(pids.main) };
  const lastThreads = { main: threadNames(pids.main), 'oru-cli': threadNames(cli.child.pid) };
  // What the room shows at the end: whether the call still worked as it went on.
  const shown = stopped ? null : await session.script(
    `return { stream: !!document.querySelector('[data-video="stream:${otherId}"]'), camera: !!document.querySelector('.room .tile[data-key="camera:${otherId}"]') && !document.querySelector('.room .tile[data-key="camera:${otherId}"] .face'), own: !!document.querySelector('[data-action="camera"].live') }`,
  );

  const f = (v) => (v == null ? '    -' : v.toFixed(1).padStart(6));
  const cols = ['main', 'web', 'network', 'bare', 'oru-cli'];
  console.log(`a call of ${rows.length - 1} minutes: voice, both cameras, the other one's screen share watched inline${USE ? `, with use once a minute (${[...STEPS].join(', ')})` : ''}${Object.keys(PROGRAM_ENV).length ? `; the program's environment adds ${Object.entries(PROGRAM_ENV).map(([k, v]) => `${k}=${v}`).join(' ')}` : ''}`);
  console.log(`(MiB; "bare" is the web process of a bare WebKitGTK window open over the same minutes; "oru-cli" the other participant)`);
  console.log(`       ${cols.map((c) => c.padEnd(20)).join(' |')}`);
  console.log(`minute ${cols.map(() => '   PSS   anon    RSS').join(' |')} | load`);
  rows.forEach((r, i) => console.log(`${String(i).padStart(6)} ${cols.map((c) => `${f(r[c]?.pss)} ${f(r[c]?.anon)} ${f(r[c]?.rss)}`).join(' |')} | ${loads[i].toFixed(1).padStart(5)}`));
  // The first minute is left out of the rate: the engine compiles the call's views then.
  const from = rows.length > 2 ? 1 : 0;
  for (const c of cols) {
    const a = rows[from][c];
    const b = rows.at(-1)[c];
    if (!a || !b) continue;
    const span = rows.length - 1 - from;
    console.log(
      `${c.padEnd(8)} anonymous ${(b.anon - rows[0][c].anon).toFixed(1).padStart(6)} MiB over the call, ${((b.anon - a.anon) / span).toFixed(2)} MiB a minute after the first; resident ${(b.rss - rows[0][c].rss).toFixed(1)} MiB; threads ${rows[0][c].threads} -> ${b.threads}`,
    );
  }
  // The fitted rate from minute 10 on, past the call's first views and caches.
  if (rows.length > 12) {
    const fitted = cols.map((c) => [c, slope(rows.map((r) => r[c]?.anon ?? null), 10)]);
    const rate = (v) => (v == null ? '-' : v.toFixed(2));
    console.log(`fitted anonymous MiB a minute over minutes 10-${rows.length - 1}: ${fitted.map(([c, v]) => `${c} ${rate(v)}`).join(', ')}`);
    for (const role of ['web', 'bare']) {
      const byKind = KINDS.map((k) => `${k} ${rate(slope(kinds[role].map((m) => m?.[k] ?? null), 10))}`);
      console.log(`fitted MiB a minute of the ${role} process over minutes 10-${rows.length - 1}, by kind: ${byKind.join(', ')}`);
    }
  }
  for (const [role, first] of Object.entries(firstMaps)) {
    const grown = [...lastMaps[role]].map(([k, v]) => [k, v - (first.get(k) ?? 0)]).sort((a, b) => b[1] - a[1]).slice(0, 6);
    console.log(`the ${role} process's mappings that grew most (MiB): ${grown.map(([k, v]) => `${v.toFixed(1)} ${k}`).join('; ')}`);
  }
  // Each minute's memory of the two web processes by kind, and what the kinds
  // leave unnamed of the anonymous figure above (pages counted differently there).
  const k6 = (v) => (v == null ? '     -' : v.toFixed(1).padStart(6));
  const short = KINDS.map((k) => k.split(' ').map((w) => w.slice(0, 6)).join(' ').padStart(13)).join('');
  for (const role of ['web', 'bare']) {
    console.log(`the ${role} process's memory by kind (MiB):`);
    console.log(`minute${short}     unnamed`);
    kinds[role].forEach((m, i) => {
      const named = m && KINDS.filter((k) => k !== 'shared').reduce((a, k) => a + m[k], 0);
      const rest = m && rows[i][role] ? rows[i][role].anon - named : null;
      console.log(`${String(i).padStart(6)}${KINDS.map((k) => `       ${k6(m?.[k])}`).join('')}       ${k6(rest)}`);
    });
  }
  if (cHeaps.some(Boolean)) {
    const line = (key) => cHeaps.map((h) => (h ? h[key].toFixed(1) : '-')).join(' ');
    console.log(`the web process's C heap by its own account, by minute (MiB): its arenas from the system ${line('arena')}; its blocks mapped one by one ${line('mapped')}; handed out ${line('inUse')}; unused in its arenas ${line('free')}`);
  }
  for (const [who, first] of Object.entries(firstThreads)) {
    const came = [...lastThreads[who]].filter(([name, n]) => n > (first.get(name) ?? 0)).map(([name, n]) => `${name} ${first.get(name) ?? 0} -> ${n}`);
    console.log(`the threads of ${who} that grew in number: ${came.join('; ') || 'none'}`);
  }
  for (const c of collections) {
    if (c.failed) {
      console.log(`forced collection at minute ${c.minute}: failed: ${c.failed}`);
      continue;
    }
    const back = (a) => `anon ${mib(a.anon)} (given back ${mib(c.before.anon - a.anon)}), C heap ${mib(a.cheap)}`;
    const heap = c.heap ? `; the script heap then ${mib(c.heap.size / 1048576)} MiB in use of ${mib(c.heap.capacity / 1048576)}, ${mib(c.heap.extra / 1048576)} outside it, ${c.heap.objects} objects` : '';
    console.log(`forced collection at minute ${c.minute} (${c.took} ms): web anon before ${mib(c.before.anon)}, C heap ${mib(c.before.cheap)}; at once ${back(c.at0)}; after 10 s ${back(c.at10)}; after 30 s ${back(c.at30)}${heap}`);
    if (c.before.kinds && c.at30.kinds) {
      const given = KINDS.map((k) => `${k} ${mib(c.before.kinds[k])} -> ${mib(c.at30.kinds[k])}`);
      console.log(`  by kind, before -> after 30 s: ${given.join(', ')}`);
    }
  }
  if (scriptHeaps.some(Boolean)) {
    const line = (what, key, scale = 1048576) => console.log(`the script heap by minute, ${what}: ${scriptHeaps.map((h) => (h ? (scale === 1 ? String(h[key]) : mib(h[key] / scale)) : '-')).join(' ')}`);
    // The engine counts its heap's size and objects as of its last collection.
    line('MiB live at the engine\'s last collection', 'size');
    line('MiB capacity', 'capacity');
    line('MiB its objects hold outside it', 'extra');
    line('objects live at the engine\'s last collection', 'objects', 1);
  }
  for (const { minute, classes } of classesAfter) {
    const top = Object.entries(classes).sort((a, b) => b[1] - a[1]).slice(0, 25);
    console.log(`live objects by class after the collection at minute ${minute}: ${top.map(([n, k]) => `${n} ${k}`).join(', ')}`);
  }
  if (classesAfter.length > 1) {
    const [a, b] = [classesAfter[0], classesAfter.at(-1)];
    const change = [...new Set([...Object.keys(a.classes), ...Object.keys(b.classes)])].map((n) => [n, (b.classes[n] ?? 0) - (a.classes[n] ?? 0)]).sort((x, y) => y[1] - x[1]);
    const list = (l) => l.map(([n, d]) => `${n} ${d > 0 ? '+' : ''}${d}`).join(', ');
    console.log(`live objects by class from the collection at minute ${a.minute} to the one at ${b.minute}, grown most: ${list(change.slice(0, 20))}; fallen most: ${list(change.slice(-8).reverse())}`);
  }
  if (stopped) {
    console.log(`stopped early: ${stopped}`);
    process.exitCode = 1;
  } else console.log(`at the end: the stream shown ${shown.stream}, the other one's camera shown ${shown.camera}, the own camera on ${shown.own}`);
  if (notes.length) console.log(`steps of use that failed: ${notes.length}; first: ${notes[0]}`);
}

try {
  await run();
} catch (e) {
  console.error(`call-memory: ${e.stack ?? e}`);
  process.exitCode = 1;
} finally {
  tone?.kill('SIGKILL');
  await stop(cli?.child);
  await stop(cliScreen?.child);
  await tearDown();
  await stop(media);
  await stop(bare?.child);
  for (const p of pulses) await stop(p);
  if (home) rmSync(home, { recursive: true, force: true });
}
process.exit();
