// Two people talk in the real window: the desktop program and an oru-cli user, each
// on a private PulseAudio server, against the stand-in chat service and the stand-in
// media server. The window's user joins the demo guild's voice channel from the
// channel list, sees the voice view with both participants and the other one's
// speaking ring (a tone plays into the other one's microphone), mutes from the user
// panel, watches the other one's screen share inline (the page's hole for it shows
// the shared screen, white, on the X screen), reads the connection statistics and leaves. Run it like run.mjs, inside an X server and a D-Bus session:
//
//   node tests/window/voice.mjs --oru <oru> --server <oru-chat-server>
//        --media <oru-media-server> --cli <oru-cli> [--shots <dir>]
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { PASSWORD, api, dumpScreen, driverOutput, programLog, programProcesses, newAccount, openUserSettings, problems, rest, screenShot, session, setUp, shot, signIn, startChild, stop, tearDown } from './harness.mjs';
import { signsIn } from './account.mjs';
import { Cli, MEDIA_MS, playTone, startMedia, startPulse, startScreen, testCameras } from './peer.mjs';
import { arg } from './args.mjs';


let home;
let media;
let cli;
let tone;
let cliScreen;
const pulses = [];

// The window's X screen as it shows now: a 24-bit dump read pixel by pixel.
function xScreen() {
  const xwd = dumpScreen();
  assert.ok(xwd, 'the X screen could not be read');
  const h = (i) => xwd.readUInt32BE(i * 4);
  const [headerSize, format, width, height, byteOrder, bitsPerPixel, bytesPerLine, ncolors] = [h(0), h(2), h(4), h(5), h(7), h(11), h(12), h(19)];
  // 32 bits a pixel, or 24 packed (what xwd wrote when windows of other visuals lay on the screen)
  assert.ok(format === 2 && (bitsPerPixel === 32 || bitsPerPixel === 24), `a ZPixmap dump of 24 or 32 bits a pixel, not format ${format} at ${bitsPerPixel}`);
  const data = headerSize + ncolors * 12;
  const size = bitsPerPixel / 8;
  return {
    width,
    height,
    at(x, y) {
      const i = data + y * bytesPerLine + x * size;
      return (byteOrder === 0 ? xwd.readUIntLE(i, size) : xwd.readUIntBE(i, size)) & 0xffffff;
    },
  };
}

// Where the main window's top left corner lies on the X screen: the largest window
// shown (it fills the screen; no window manager moves it).
function windowOrigin() {
  const found = spawnSync('xdotool', ['search', '--onlyvisible', '--name', '.'], { encoding: 'utf8' });
  const ids = (found.stdout ?? '').split('\n').filter(Boolean);
  let best = null;
  for (const id of ids) {
    const geo = spawnSync('xdotool', ['getwindowgeometry', '--shell', id], { encoding: 'utf8' }).stdout ?? '';
    const v = Object.fromEntries(geo.split('\n').filter(Boolean).map((l) => l.split('=')));
    const area = Number(v.WIDTH) * Number(v.HEIGHT);
    if (!best || area > best.area) best = { x: Number(v.X), y: Number(v.Y), area };
  }
  return best ?? { x: 0, y: 0 };
}

// A page element's rectangle in the window's pixels.
const rectOf = (selector) =>
  session.script(
    `const e = document.querySelector(arguments[0]); if (!e) return null; const r = e.getBoundingClientRect(); const d = window.devicePixelRatio || 1;
     return { x: Math.round(r.left * d), y: Math.round(r.top * d), width: Math.round(r.width * d), height: Math.round(r.height * d) };`,
    selector,
  );

// The top-level windows: id → place and size (xwininfo reads names of any
// characters; xdotool's name search misses some).
function shownWindows() {
  const tree = spawnSync('xwininfo', ['-root', '-children'], { encoding: 'utf8' }).stdout ?? '';
  const out = new Map();
  for (const line of tree.split('\n')) {
    const m = line.match(/^\s*(0x[0-9a-f]+) .*\s(\d+)x(\d+)\+(-?\d+)\+(-?\d+)\s+\+-?\d+\+-?\d+\s*$/);
    if (m) out.set(m[1], { x: Number(m[4]), y: Number(m[5]), width: Number(m[2]), height: Number(m[3]) });
  }
  return out;
}
// Whether a window exists and shows.
const viewable = (id) => /Map State:\s+IsViewable/.test(spawnSync('xwininfo', ['-id', id], { encoding: 'utf8' }).stdout ?? '');
// A large window shown that was not there before (a viewer window).
function newWindow(before) {
  for (const [id, w] of shownWindows()) if (!before.has(id) && w.width > 200 && w.height > 200 && viewable(id)) return { id, ...w };
  return null;
}

// Points of a page rectangle (in the window's pixels) on the X screen, at fractions of its size.
function pointsIn(screenDump, rect, origin, fxs, fys) {
  const points = [];
  for (const fx of fxs)
    for (const fy of fys) {
      const x = origin.x + Math.round(rect.x + rect.width * fx);
      const y = origin.y + Math.round(rect.y + rect.height * fy);
      points.push(x < screenDump.width && y < screenDump.height ? screenDump.at(x, y) : -1);
    }
  return points;
}
const channels = (p) => [(p >> 16) & 0xff, (p >> 8) & 0xff, p & 0xff];
const isWhite = (p) => p >= 0 && channels(p).every((c) => c > 200);
// The test camera's grey (its bar, bright, passes over some points at times).
const isGrey = (p) => p >= 0 && channels(p).every((c) => c > 80 && c < 170) && Math.max(...channels(p)) - Math.min(...channels(p)) < 24;
// The connection chart's width in samples, one a second.
const CHART_SLOTS = 60;
const hex = (points) => points.map((p) => p.toString(16).padStart(6, '0')).join(' ');

// Without a GPU the page is drawn by the web engine itself until it shows a video,
// and composited from then on: the web process's compositor threads run only then.
const softwareGl = !existsSync('/dev/dri') || !readdirSync('/dev/dri').some((n) => n.startsWith('renderD'));
function pageComposited() {
  const webs = programProcesses().filter((p) => p.name.startsWith('WebKitWebProces'));
  assert.ok(webs.length > 0, 'the web process runs');
  const threads = (pid) => {
    try {
      return readdirSync(`/proc/${pid}/task`).map((t) => readFileSync(`/proc/${pid}/task/${t}/comm`, 'utf8').trim());
    } catch {
      return [];
    }
  };
  return webs.some((w) => threads(w.pid).some((name) => name.endsWith('Compositor')));
}

// The members the voice view shows, and which of them have the speaking ring.
const VIEW = `const seen = [...document.querySelectorAll('.person[data-user]')]
  .filter((e) => !e.closest('.voice'))
  .map((e) => ({ user: e.dataset.user, speaking: e.classList.contains('speaking') }));`;

// Waits for three looks in a row at a camera tile's hole on the X screen that
// show the camera's grey across it (`shown`), or no more than a trace of it
// anywhere in it (a picture drawn over part of what covers the hole counts).
async function cameraLooks(userId, shown, what) {
  const hole = `.room .tile[data-key="camera:${userId}"] [data-video="camera:${userId}"]`;
  let inARow = 0;
  let last = '';
  const until = Date.now() + MEDIA_MS;
  while (inARow < 3) {
    if (Date.now() > until) {
      screenShot(`camera-tile-failed-${userId}`);
      assert.fail(`${what}; last look: ${last}`);
    }
    const rect = await rectOf(hole);
    assert.ok(rect && rect.width > 40 && rect.height > 40, `the hole is ${JSON.stringify(rect)}`);
    const points = pointsIn(xScreen(), rect, windowOrigin(), [0.2, 0.4, 0.6, 0.8], shown ? [0.2, 0.45, 0.65] : [0.1, 0.3, 0.5, 0.7, 0.9]);
    last = `${JSON.stringify(rect)}: ${hex(points)}`;
    const grey = points.filter(isGrey).length;
    inARow = (shown ? grey >= 9 : grey <= 2) ? inARow + 1 : 0;
    await new Promise((r) => setTimeout(r, 300));
  }
}

// Waits for three looks in a row at the hole of a member's stream watched inline
// that show the shared screen's white at nine points inside it, away from its edges
// (the tile's labels lie along them) and from its middle (where the sharer's pointer
// is drawn): the hole alone is black.
async function shareLooks(userId, what) {
  const hole = `[data-video="stream:${userId}"]`;
  await session.waitFor(hole, { timeoutMs: MEDIA_MS });
  let inARow = 0;
  let last = '';
  const until = Date.now() + MEDIA_MS;
  while (inARow < 3) {
    if (Date.now() > until) {
      screenShot(`inline-stream-failed-${userId}`);
      assert.fail(`${what}; last look: ${last}`);
    }
    const rect = await rectOf(hole);
    assert.ok(rect && rect.width > 40 && rect.height > 40, `the hole is ${JSON.stringify(rect)}`);
    const points = pointsIn(xScreen(), rect, windowOrigin(), [0.25, 0.4, 0.75], [0.25, 0.6, 0.75]);
    last = `${JSON.stringify(rect)}: ${hex(points)}`;
    inARow = points.every(isWhite) ? inARow + 1 : 0;
    await new Promise((r) => setTimeout(r, 300));
  }
}

// A layer opened over the mini player (found by the script `find`, run in the page)
// is drawn over the player's video and takes the clicks there: at the middle of where
// they meet, the page's hit is the layer and the X screen shows the layer, not the
// share's white. Looks three times: the video may be a frame late to follow.
async function layerOverPlayer(mini, find, what) {
  const spot = await session.script(
    `const layer = (() => { ${find} })();
     if (!layer) return { layer: false };
     const m = document.querySelector(arguments[0]).getBoundingClientRect(), l = layer.getBoundingClientRect();
     const box = [Math.max(m.left, l.left) + 8, Math.max(m.top, l.top) + 8, Math.min(m.right, l.right) - 8, Math.min(m.bottom, l.bottom) - 8];
     if (box[0] >= box[2] || box[1] >= box[3]) return { layer: true, box: [l.left, l.top, l.right, l.bottom].map(Math.round), mini: [m.left, m.top, m.right, m.bottom].map(Math.round) };
     const x = (box[0] + box[2]) / 2, y = (box[1] + box[3]) / 2, d = window.devicePixelRatio || 1;
     const hit = document.elementFromPoint(x, y);
     return { layer: true, on: true, x: Math.round(x * d), y: Math.round(y * d), hit: !!hit && layer.contains(hit), player: !!hit?.closest(arguments[0]) };`,
    mini,
  );
  assert.ok(spot.layer, `${what}: it did not open`);
  assert.ok(spot.on, `${what}: it does not lie on the mini player ${JSON.stringify(spot)}`);
  assert.deepEqual({ hit: spot.hit, player: spot.player }, { hit: true, player: false }, `${what}: a click over the player goes to it`);
  const origin = windowOrigin();
  let seen = -1;
  for (let i = 0; i < 3; i++) {
    await new Promise((r) => setTimeout(r, 300));
    seen = xScreen().at(origin.x + spot.x, origin.y + spot.y);
    assert.ok(seen >= 0 && !isWhite(seen), `${what}: the share's video shows over it at ${JSON.stringify(spot)}: ${hex([seen])}`);
  }
}

// The oru-cli user shares its screen (its private X screen, white), 1280x720.
async function startScreenShare() {
  const sources = await cli.call('list_share_sources');
  const screen = sources.ok.find((source) => source.kind === 'screen');
  assert.ok(screen, JSON.stringify(sources));
  const started = await cli.call('start_screen_share', { sourceId: screen.id, kind: 'screen', fps: 15, resolution: 'source', audio: 'none' });
  assert.equal(started.ok?.width, 1280, JSON.stringify(started));
}

// Clicks an element once it is uncovered: the tiles may still glide into place.
async function clickUncovered(element) {
  for (const by = Date.now() + 5_000; ; ) {
    try {
      await element.click();
      return;
    } catch (e) {
      if (!/intercepted/.test(e.message) || Date.now() > by) throw e;
      await new Promise((r) => setTimeout(r, 200));
    }
  }
}

// The sid of a member's video track of a source (1 camera, 3 screen share) as the
// media server lists it now, or null.
const CAMERA = 1;
const SHARE = 3;
async function videoTrack(identity, source) {
  const list = await (await fetch(`${media.url}/__control/participants`)).json();
  const track = list.filter((p) => p.identity === identity).flatMap((p) => p.tracks).find((t) => t.source === source && t.type === 1);
  return track?.sid ?? null;
}
// Waits until the media server lists a video track of that source for the member
// other than `old`, and `old` no more: the room's update that names the new one has
// gone out to the others. Its sid comes back.
async function republished(identity, source, old) {
  const until = Date.now() + MEDIA_MS;
  for (;;) {
    const list = await (await fetch(`${media.url}/__control/participants`)).json();
    const tracks = list.filter((p) => p.identity === identity).flatMap((p) => p.tracks).filter((t) => t.source === source && t.type === 1);
    const fresh = tracks.find((t) => t.sid !== old);
    if (fresh && !tracks.some((t) => t.sid === old)) return fresh.sid;
    if (Date.now() > until) assert.fail(`the media server never listed a new video of source ${source} for ${identity}: ${JSON.stringify(tracks)}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Closes the connection statistics as a user does, with Escape: once their details are
// open they may lie over the connection panel's buttons.
async function closeStats() {
  await session.script('document.querySelector("[data-stats-popover]")?.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }))');
  await session.until('return !document.querySelector("[data-stats-popover]")', { what: 'the statistics to close', timeoutMs: MEDIA_MS });
}

// Holds back the media server's news of tracks taken off a connection, or tells what
// it held (in order) and holds no more.
async function holdTrackEnds(hold) {
  const answer = await fetch(`${media.url}/__control/config`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ holdRemovals: hold }) });
  assert.equal(answer.status, 200, await answer.text());
}
// Waits until the media server lists a second video track of that source for the
// member beside `old`: the new one announced while the old one is still there.
async function announcedBeside(identity, source, old) {
  const until = Date.now() + MEDIA_MS;
  for (;;) {
    const list = await (await fetch(`${media.url}/__control/participants`)).json();
    const tracks = list.filter((p) => p.identity === identity).flatMap((p) => p.tracks).filter((t) => t.source === source && t.type === 1);
    if (tracks.some((t) => t.sid === old) && tracks.some((t) => t.sid !== old)) return;
    if (Date.now() > until) assert.fail(`the media server never listed a second video of source ${source} for ${identity} beside ${old}: ${JSON.stringify(tracks)}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// What the page draws over a camera tile, as the X screen shows it: the name label
// (dark, white text: not the camera's grey), and, while the member speaks, the
// speaking ring along all four edges of the tile. The picture lies under the page:
// where it is drawn over the page instead, these show the camera. Three looks in a
// row must show them.
const OVER_CAMERA = `const cam = document.querySelector(arguments[0]); if (!cam) return null;
  const d = window.devicePixelRatio || 1;
  const px = (r) => ({ x: Math.round(r.left * d), y: Math.round(r.top * d), width: Math.round(r.width * d), height: Math.round(r.height * d) });
  const label = cam.querySelector('.label');
  const ring = getComputedStyle(cam).boxShadow.match(/rgba?\\((\\d+), (\\d+), (\\d+)/);
  return { cam: px(cam.getBoundingClientRect()), label: label && px(label.getBoundingClientRect()), speaking: cam.classList.contains('speaking'), ring: ring && ring.slice(1, 4).map(Number), changes: window.__camChanges };`;
// Counts from now on each change of a camera tile's classes (its speaking ring comes
// and goes with the member's voice, which stutters on a loaded machine).
const WATCH_CAMERAS = `window.__camChanges = 0; window.__camWatch?.disconnect();
  window.__camWatch = new MutationObserver((records) => { for (const r of records) if (r.target.classList?.contains('cam')) window.__camChanges++; });
  window.__camWatch.observe(document.body, { subtree: true, attributes: true, attributeFilter: ['class'] });`;
// What the page draws over a camera tile now, once the page has drawn two frames: what
// it shows then has reached its view. Read in one call with that wait, the look
// spans as short a time as it can.
const PAINTED_OVER_CAMERA = `const done = arguments[arguments.length - 1];
  const seen = (function () { ${OVER_CAMERA} }).apply(null, arguments);
  requestAnimationFrame(() => requestAnimationFrame(() => done(seen)));`;
async function drawnOverCamera(userId, ring, what) {
  const cam = `.room .tile[data-key="camera:${userId}"] .cam`;
  let inARow = 0;
  let last = '';
  let ringRows = '';
  const until = Date.now() + MEDIA_MS;
  // each look's label points over the picture (dark of counted), and ring points seen
  const looks = [];
  await session.script(WATCH_CAMERAS);
  while (inARow < 3) {
    if (Date.now() > until) {
      screenShot(`over-camera-failed-${userId}`);
      const layout = await session.script(`const d = window.devicePixelRatio || 1; const r = (e) => e && [...['left', 'top', 'right', 'bottom'].map((k) => Math.round(e.getBoundingClientRect()[k] * d))];
        return { window: [innerWidth, innerHeight, d], stage: r(document.querySelector('.room .stage')), tiles: [...document.querySelectorAll('.room .tile')].map(r), scrollTop: document.querySelector('.room .stage')?.scrollTop, tileChanges: window.__camChanges };`);
      assert.fail(`${what}; last look: ${last}; the page: ${JSON.stringify(layout)}; ring rows along the left edge: ${ringRows}; the looks (label dark/over the picture, ring points): ${looks.slice(-30).join(' ')}`);
    }
    // the page has drawn the tile as it is before the screen is read
    const before = await session.cmd('POST', '/execute/async', { script: PAINTED_OVER_CAMERA, args: [cam] });
    const screen = xScreen();
    const after = await session.script(OVER_CAMERA, cam);
    assert.ok(before?.label, `the camera tile ${cam} has no label`);
    // A ring is looked for only while the member speaks, with the tile unchanged from
    // before the page drew it until after the screen was read.
    if (ring && !(before.speaking && after?.speaking && before.ring && before.changes === after.changes)) {
      // a member speaking on a tile whose style draws no ring at all is the page's fault
      looks.push(!before.ring && before.speaking ? 'unstyled' : before.speaking && after?.speaking ? 'changed' : 'quiet');
      await new Promise((r) => setTimeout(r, 100));
      continue;
    }
    const origin = windowOrigin();
    // The label's dark veil over the camera's grey; where the camera's bright bar lies
    // under it (seen just above the label) the veil is as light as the grey itself, and
    // that column tells nothing.
    const fx = [0.2, 0.35, 0.5, 0.65, 0.8];
    const above = pointsIn(screen, { ...before.label, y: before.label.y - 4, height: 0 }, origin, fx, [0]);
    const labelPoints = pointsIn(screen, before.label, origin, fx, [0.3, 0.7]).filter((p, i) => isGrey(above[i % fx.length]));
    const dark = labelPoints.filter((p) => p >= 0 && Math.max(...channels(p)) < 100).length;
    let ringSeen = 20; // all of them, when no ring is looked for
    let edges = '';
    if (ring) {
      const c = before.cam;
      const near = (p) => p >= 0 && channels(p).every((v, i) => Math.abs(v - before.ring[i]) < 48);
      // one pixel inside each edge of the tile, where the inset ring lies
      const inner = { x: c.x + 1, y: c.y + 1, width: c.width - 3, height: c.height - 3 };
      const fs = [0.15, 0.3, 0.5, 0.7, 0.85];
      const top = pointsIn(screen, { ...inner, height: 0 }, origin, fs, [0]);
      const bottom = pointsIn(screen, { ...inner, y: inner.y + inner.height, height: 0 }, origin, fs, [0]);
      const left = pointsIn(screen, { ...inner, width: 0 }, origin, [0], fs);
      const right = pointsIn(screen, { ...inner, x: inner.x + inner.width, width: 0 }, origin, [0], fs);
      ringSeen = [top, bottom, left, right].flat().filter(near).length;
      // where along the left edge the ring shows, for the report
      const rows = [];
      for (let y = c.y; y < c.y + c.height; y++) {
        const at = near(screen.at(origin.x + c.x + 1, origin.y + y));
        if (!rows.length || rows[rows.length - 1].at !== at) rows.push({ at, y });
      }
      ringRows = rows.map((r) => `${r.at ? 'ring' : 'none'} from ${r.y}`).join(', ');
      edges = ` ring ${before.ring}: top ${hex(top)} bottom ${hex(bottom)} left ${hex(left)} right ${hex(right)}`;
    }
    last = `${JSON.stringify(before.cam)} label ${JSON.stringify(before.label)} (above it ${hex(above)}): ${dark}/${labelPoints.length} dark;${edges}`;
    looks.push(`${dark}/${labelPoints.length},${ringSeen}`);
    // under the bar for most of its width the label tells nothing this time
    if (labelPoints.length < 6) {
      await new Promise((r) => setTimeout(r, 100));
      continue;
    }
    inARow = dark >= Math.ceil(labelPoints.length * 0.6) && ringSeen >= 18 ? inARow + 1 : 0;
    await new Promise((r) => setTimeout(r, 300));
  }
}

// What a failed step may leave on that the next steps start without: the other one's
// camera and share, the own camera, the settings and the statistics. Each is put away
// as far as it goes, so that the next steps fail (or pass) on their own account.
async function tidyAfterFailure() {
  const quietly = (p) => p.catch(() => {});
  if (cli) {
    await quietly(cli.call('stop_desktop_camera'));
    await quietly(cli.call('stop_screen_share'));
  }
  await quietly(
    session.script(`document.querySelector("[data-stats-popover]")?.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
      document.querySelector('[data-action="camera"].live')?.click();
      document.querySelector('.frame .back')?.click();`),
  );
  await quietly(session.until('return !document.querySelector(\'.frame, [data-action="camera"].live, .room .tile[data-key^="camera:"], [data-hole]\')', { what: 'the room tidied', timeoutMs: MEDIA_MS }));
}

// The steps that failed: their report ends with the program's log.
const failed = [];
const step = (name, run) =>
  it(name, async (t) => {
    try {
      await run(t);
    } catch (e) {
      failed.push(name);
      await tidyAfterFailure();
      throw e;
    }
  });

describe('a voice call in the desktop window', () => {
  let voiceChannel;
  let guildId;
  let otherId;
  let meId;

  before(async () => {
    home = mkdtempSync(join(tmpdir(), 'oru-window-voice-'));
    const windowPulse = await startPulse(join(home, 'pulse-window'));
    const cliPulse = await startPulse(join(home, 'pulse-cli'));
    pulses.push(windowPulse.child, cliPulse.child);
    media = await startMedia(arg('--media'), home);
    // One test camera for each user.
    const cameras = testCameras(home);
    await setUp({
      oru: arg('--oru'),
      server: arg('--server'),
      shots: arg('--shots', join(process.cwd(), 'screenshots')),
      serverArgs: media.serverArgs,
      programEnv: { PULSE_SERVER: windowPulse.server, ORU_TEST_CAMERA_FOLDER: cameras },
    });
    media.tellChat(api);
    // The second participant: a new account in the demo guild, signed in on oru-cli.
    const other = await newAccount('voicemate');
    otherId = (await rest('GET', '/v1/users/@me', undefined, other)).id;
    cliScreen = await startScreen();
    cli = await Cli.start(arg('--cli'), join(home, 'cli'), cliPulse.server, cliScreen.display, cameras);
    await cli.call('login', { serverUrl: api, username: 'voicemate', password: PASSWORD });
    // Steady: the speaking ring then holds while the flow reads it off the screen. A
    // pause between bursts ends speech after 300 ms of quiet, and on a loaded machine
    // the pauses came late often enough for the ring to come and go every second.
    tone = playTone(cliPulse.server, { steady: true });
    globalThis.__otherToken = other;
  });
  after(async () => {
    if (failed.length) {
      // CI shows this run's output alone: the program's own account of the call
      // (the inline view's videos, the room's tracks) is kept beside the screenshots
      // and its end printed.
      const log = programLog();
      const shots = arg('--shots', join(process.cwd(), 'screenshots'));
      writeFileSync(join(shots, 'window-voice-oru.log'), log);
      writeFileSync(join(shots, 'window-voice-cli.log'), (cli?.lines ?? []).join('\n'));
      writeFileSync(join(shots, 'window-voice-media.log'), (media?.lines ?? []).join('\n'));
      const driven = driverOutput();
      writeFileSync(join(shots, 'window-voice-driver.log'), driven);
      process.stderr.write(`the driver's and the program's output, its last lines:\n${driven.split('\n').slice(-30).join('\n')}\n`);
      process.stderr.write(`the program's log, its last lines:\n${log.split('\n').slice(-60).join('\n')}\n`);
      // A lost driver session ("page crash or hang") is most often the program gone.
      const running = programProcesses().map((p) => p.name);
      process.stderr.write(running.includes('oru') ? `the program still runs (${running.join(', ')})\n` : `the program is no longer running: it crashed or was ended (left of it: ${running.join(', ') || 'nothing'})\n`);
    }
    tone?.kill('SIGKILL');
    await stop(cli?.child);
    await stop(cliScreen?.child);
    await tearDown();
    await stop(media?.child);
    for (const p of pulses) await stop(p);
    if (home) rmSync(home, { recursive: true, force: true });
  });

  step('signs in and the other participant joins the voice channel', async () => {
    await signsIn.run();
    guildId = await session.script('return document.querySelector(\'nav [data-guild][aria-label^="Oru Demo"]\')?.dataset.guild');
    assert.ok(guildId, 'the strip names the guild id');
    const owner = await signIn('demo');
    meId = (await rest('GET', '/v1/users/@me', undefined, owner)).id;
    const invite = await rest('POST', `/v1/guilds/${guildId}/invites`, {}, owner);
    await rest('POST', `/v1/invites/${encodeURIComponent(invite.code)}`, {}, globalThis.__otherToken);
    voiceChannel = await session.script('return document.querySelector(".voice button.row[data-channel]")?.dataset.channel');
    assert.ok(voiceChannel, 'the channel list shows a voice channel');
    // The tone is steady; the gate must not wear it down.
    await cli.call('set_audio_settings', {
      settings: { echoCancellation: false, noiseSuppression: 'off', autoGain: false, highPass: false, gate: { mode: 'manual', thresholdDb: -100 } },
    });
    const joined = await cli.call('join_voice', { channelId: voiceChannel });
    assert.equal(joined.ok?.kind, 'joined', JSON.stringify(joined));
    // Signed in before it joined the guild, the oru-cli user shows online to its members.
    await session.until(
      `const row = [...document.querySelectorAll('.member.person-row')].find((r) => (r.querySelector('button.open')?.getAttribute('aria-label') ?? '').includes('voicemate'));
       return !!row && !row.classList.contains('offline');`,
      { what: 'the oru-cli user online in the member list', timeoutMs: MEDIA_MS },
    );
  });

  step('joins from the channel list and sees both participants and the speaking ring', async () => {
    // the other participant shows in the list under the channel
    await session.waitFor(`.voice .person[data-user="${otherId}"]`, { timeoutMs: MEDIA_MS });
    await (await session.find(`.voice button.row[data-channel="${voiceChannel}"]`)).click();
    await session.until(
      `${VIEW} return seen.some((p) => p.user === arguments[0]) && seen.some((p) => p.user === arguments[1]);`,
      { what: 'both participants in the voice view', timeoutMs: MEDIA_MS },
      meId,
      otherId,
    );
    await session.waitFor('[data-action="leave-voice"]', { timeoutMs: MEDIA_MS });
    // the other one's tone reaches the window: its ring shows
    await session.until(
      `${VIEW} return seen.some((p) => p.user === arguments[0] && p.speaking);`,
      { what: 'the speaking ring of the other participant', timeoutMs: MEDIA_MS },
      otherId,
    );
    await shot('voice-view');
    assert.deepEqual(await problems(), []);
    if (softwareGl) assert.equal(pageComposited(), false, 'no video shows yet, and the page is composited on the software GL');
  });

  step('mutes from the user panel', async () => {
    const updates = async () =>
      (await rest('GET', '/__control/requests')).filter((r) => r.method === 'PATCH' && r.path === `/v1/guilds/${guildId}/voice-states/@me` && r.status === 200).length;
    const before = await updates();
    await (await session.find('[data-action="mute"]')).click();
    await session.waitFor('[data-action="mute"][aria-pressed="true"]');
    // the service is told of the own mute
    const until = Date.now() + MEDIA_MS;
    while ((await updates()) <= before) {
      if (Date.now() > until) throw new Error('the mute never reached the service');
      await new Promise((r) => setTimeout(r, 200));
    }
  });

  step('shows each camera in its own tile: the other one\'s as it arrives, the own one as a self view', async () => {
    const started = await cli.call('start_desktop_camera', { resolution: '360p' });
    assert.equal(started.ok?.on, true, JSON.stringify(started));
    // the own camera from the connection panel, on the test camera
    await (await session.waitFor('[data-action="camera"]:not([disabled])', { timeoutMs: MEDIA_MS })).click();
    await session.waitFor('[data-action="camera"].live', { timeoutMs: MEDIA_MS });
    for (const [id, who] of [[otherId, 'the other one'], [meId, 'the own']]) {
      const tile = `.room .tile[data-key="camera:${id}"]`;
      await session.waitFor(`${tile} [data-video="camera:${id}"]`, { timeoutMs: MEDIA_MS }).catch(async (e) => {
        screenShot(`camera-tile-failed-${id}`);
        const tiles = await session.script('return [...document.querySelectorAll(".room .tile")].map((t) => t.dataset.key + ": " + t.innerHTML.slice(0, 300))');
        throw new Error(`${e.message}; ${who} camera; the tiles: ${JSON.stringify(tiles)}`);
      });
      // the avatar gives way once the shell drew the camera's first picture
      await session.until('return !!document.querySelector(arguments[0]) && !document.querySelector(arguments[0] + " .face")', { what: `${who} camera's first picture`, timeoutMs: MEDIA_MS }, tile);
      // The X screen shows the camera's grey across the tile (the bright bar passes
      // over a few points at times), over three looks in a row.
      await cameraLooks(id, true, `${who} camera tile never showed the camera`);
    }
    // The first video turned the page's compositing on: the pictures above show through it.
    assert.equal(pageComposited(), true, 'the page shows video and is not composited');
    // The page's ring and label show over both pictures (the own one is muted: no ring).
    await drawnOverCamera(otherId, true, 'the other one\'s ring or label is not seen over its camera');
    await drawnOverCamera(meId, false, 'the own label is not seen over the self view');
    screenShot('camera-tiles');
    // The settings cover the room: neither camera shows through them, and both
    // come back once they close.
    await openUserSettings('voice');
    for (const id of [otherId, meId]) await cameraLooks(id, false, 'a camera showed over the settings');
    screenShot('camera-under-settings');
    await (await session.find('.frame .back')).click();
    await session.until('return !document.querySelector(".frame")', { what: 'the settings to close' });
    for (const id of [otherId, meId]) await cameraLooks(id, true, 'a camera did not come back after the settings');
    await cli.call('stop_desktop_camera');
    await (await session.find('[data-action="camera"].live')).click();
    await session.until('return !document.querySelector(\'.room .tile[data-key^="camera:"]\')', { what: 'the camera tiles to go', timeoutMs: MEDIA_MS });
    assert.deepEqual(await problems(), []);
  });

  step('shows a camera switched off and on again: the other one\'s at once and after a pause, then the own one', async () => {
    const tile = (id) => `.room .tile[data-key="camera:${id}"]`;
    // The tile shows the picture again: the avatar gave way and the X screen shows the camera.
    const showsPicture = async (id, who) => {
      await session.until('return !!document.querySelector(arguments[0]) && !document.querySelector(arguments[0] + " .face")', { what: `${who}: the picture again`, timeoutMs: MEDIA_MS }, tile(id));
      await cameraLooks(id, true, `${who}: the tile did not show the camera again`);
    };
    const started = await cli.call('start_desktop_camera', { resolution: '360p' });
    assert.equal(started.ok?.on, true, JSON.stringify(started));
    await (await session.waitFor('[data-action="camera"]:not([disabled]):not(.live)', { timeoutMs: MEDIA_MS })).click();
    await session.waitFor('[data-action="camera"].live', { timeoutMs: MEDIA_MS });
    await showsPicture(otherId, 'the other one\'s camera');
    await showsPicture(meId, 'the own camera');

    // Off and on at once: the server's update may name the new camera and drop the
    // old one together.
    let sid = await videoTrack(otherId, CAMERA);
    assert.ok(sid, 'the media server lists the other one\'s camera');
    await cli.call('stop_desktop_camera');
    assert.equal((await cli.call('start_desktop_camera', { resolution: '360p' })).ok?.on, true);
    sid = await republished(otherId, CAMERA, sid);
    await showsPicture(otherId, 'the other one\'s camera started again at once');
    screenShot('camera-restarted-at-once');

    // Off, its tile gone, and on again.
    await cli.call('stop_desktop_camera');
    await session.until('return !document.querySelector(arguments[0])', { what: 'the other one\'s camera tile to go', timeoutMs: MEDIA_MS }, tile(otherId));
    assert.equal((await cli.call('start_desktop_camera', { resolution: '360p' })).ok?.on, true);
    await republished(otherId, CAMERA, sid);
    await showsPicture(otherId, 'the other one\'s camera started again after a pause');

    // The own camera off and on from the connection panel: the self view comes back,
    // and the other one's camera still shows.
    await (await session.find('[data-action="camera"].live')).click();
    await (await session.waitFor('[data-action="camera"]:not([disabled]):not(.live)', { timeoutMs: MEDIA_MS })).click();
    await session.waitFor('[data-action="camera"].live', { timeoutMs: MEDIA_MS });
    await showsPicture(meId, 'the own camera started again');
    await showsPicture(otherId, 'the other one\'s camera after the own one started again');
    screenShot('camera-restarted');

    await cli.call('stop_desktop_camera');
    await (await session.find('[data-action="camera"].live')).click();
    await session.until('return !document.querySelector(\'.room .tile[data-key^="camera:"]\')', { what: 'the camera tiles to go', timeoutMs: MEDIA_MS });
    assert.deepEqual(await problems(), []);
  });

  step('watches the other one\'s screen share inline: the page\'s hole shows it', async () => {
    const sources = await cli.call('list_share_sources');
    const screen = sources.ok.find((source) => source.kind === 'screen');
    assert.ok(screen, JSON.stringify(sources));
    const started = await cli.call('start_screen_share', { sourceId: screen.id, kind: 'screen', fps: 15, resolution: 'source', audio: 'none' });
    assert.equal(started.ok?.width, 1280, JSON.stringify(started));
    const offered = await session.waitFor('[data-action="watch-stream"]', { timeoutMs: MEDIA_MS }).catch(async (e) => {
      await shot('inline-stream-offer');
      const room = await session.script('return document.querySelector(".room")?.innerText ?? document.body.innerText.slice(0, 2000)');
      const voice = (await rest('GET', '/__control/requests')).filter((r) => r.path.includes('voice')).slice(-8);
      throw new Error(`${e.message}; the room shows: ${room}; voice requests: ${JSON.stringify(voice)}; oru-cli: ${cli.lines.slice(-6).join(' | ')}`);
    });
    await clickUncovered(offered);
    await shareLooks(otherId, 'the hole never showed the shared screen three times in a row');
    await shot('inline-stream');

    // The page's own drawing over the video shows over the white picture: the
    // tile's LIVE badge, its bar made visible as on hover.
    const tile = `.room [data-stream="${otherId}"]`;
    const boxOf = (selector) =>
      session.script(
        `const r = document.querySelector(arguments[0]).getBoundingClientRect(); const d = window.devicePixelRatio || 1;
         return { x: Math.round(r.left * d), y: Math.round(r.top * d), width: Math.round(r.width * d), height: Math.round(r.height * d) };`,
        selector,
      );
    await session.script('document.querySelector(arguments[0]).style.setProperty("opacity", "1", "important");', `${tile} .bar.top`);
    const rgbOf = (text) => (text.match(/\d+(\.\d+)?/g) ?? []).slice(0, 3).map(Number);
    const live = rgbOf(await session.script('return getComputedStyle(document.querySelector(arguments[0])).backgroundColor;', `${tile} .bar.top .live`));
    const near = (p, rgb, by) => p >= 0 && channels(p).every((c, i) => Math.abs(c - rgb[i]) <= by);
    let badgeLook = '';
    const badgeBy = Date.now() + 10_000;
    for (;;) {
      const badge = await boxOf(`${tile} .bar.top .live`);
      // beside its text, inside its padding
      const points = pointsIn(xScreen(), badge, windowOrigin(), [0.05, 0.95], [0.3, 0.5, 0.7]);
      badgeLook = `${JSON.stringify(badge)} rgb(${live}): ${hex(points)}`;
      if (points.filter((q) => near(q, live, 40)).length >= 5) break;
      if (Date.now() > badgeBy) {
        screenShot('inline-stream-badge-failed');
        assert.fail(`the LIVE badge over the video never showed; last look: ${badgeLook}`);
      }
      await new Promise((r) => setTimeout(r, 300));
    }
    await session.script('document.querySelector(arguments[0]).style.removeProperty("opacity");', `${tile} .bar.top`);

    // Outside the holes the stage shows its background as without video: the
    // colour its styles give it, at points clear of every tile.
    const stage = await session.script(`
      const stage = document.querySelector('.room .stage');
      const d = window.devicePixelRatio || 1;
      let colour = null;
      for (let e = stage; e && !colour; e = e.parentElement) {
        const saved = e.getAttribute('style');
        e.style.removeProperty('background-color');
        e.style.removeProperty('background-image');
        const c = getComputedStyle(e).backgroundColor;
        if (saved === null) e.removeAttribute('style'); else e.setAttribute('style', saved);
        if (c !== 'transparent' && !c.replace(/ /g, '').endsWith(',0)')) colour = c;
      }
      const s = stage.getBoundingClientRect();
      const spots = [];
      for (const fx of [0.01, 0.25, 0.5, 0.75, 0.99])
        for (const fy of [0.01, 0.5, 0.99]) {
          const x = s.left + s.width * fx, y = s.top + s.height * fy;
          // the stage itself there, clear of every tile and of anything over the stage
          const hit = document.elementFromPoint(x, y);
          const near = [...stage.querySelectorAll('.tile')].some((t) => { const r = t.getBoundingClientRect(); return x > r.left - 6 && x < r.right + 6 && y > r.top - 6 && y < r.bottom + 6; });
          if (hit && stage.contains(hit) && !hit.closest('.tile') && !near) spots.push({ x: Math.round(x * d), y: Math.round(y * d) });
        }
      return { colour, spots };`);
    assert.ok(stage.colour && stage.spots.length >= 2, JSON.stringify(stage));
    const around = rgbOf(stage.colour);
    const origin = windowOrigin();
    const dump = xScreen();
    const seenAround = stage.spots.map((q) => dump.at(origin.x + q.x, origin.y + q.y));
    assert.ok(
      seenAround.every((q) => near(q, around, 6)),
      `the stage around the video is not its own ${stage.colour}: ${JSON.stringify(stage.spots)} ${hex(seenAround)}`,
    );
    assert.deepEqual(await problems(), []);
  });

  step('offers a screen share started again after a pause, and shows it inline once watched', async () => {
    // Off: the watch ends with it. On again after that, it is offered to watch again.
    const sid = await videoTrack(otherId, SHARE);
    assert.ok(sid, 'the media server lists the other one\'s share');
    await cli.call('stop_screen_share');
    await session.until('return !document.querySelector(arguments[0])', { what: 'the watched share to go', timeoutMs: MEDIA_MS }, `[data-video="stream:${otherId}"]`);
    await startScreenShare();
    await republished(otherId, SHARE, sid);
    await clickUncovered(await session.waitFor('[data-action="watch-stream"]', { timeoutMs: MEDIA_MS }));
    await shareLooks(otherId, 'the share started again after a pause did not show inline once watched');
    assert.deepEqual(await problems(), []);
  });

  step('keeps the watched share playing in the mini player away from the room, also once it grew', async () => {
    const mini = `[data-mini-player="${otherId}"]`;
    // a text channel in the room's place: the room goes out of sight. It holds more
    // talk than one view shows, so that older messages can pass under the player.
    const text = '.side button.row[data-channel]:not(.voice button)';
    const textChannel = await session.script('return document.querySelector(arguments[0])?.dataset.channel', text);
    assert.ok(textChannel, 'the guild lists a text channel');
    for (let i = 1; i <= 30; i++) await rest('POST', `/v1/channels/${textChannel}/messages`, { content: `line ${i} of the talk beside the call` }, globalThis.__otherToken);
    await (await session.find(text)).click();
    await session.waitFor(mini, { timeoutMs: MEDIA_MS });
    await shareLooks(otherId, 'the mini player never showed the shared screen three times in a row');
    screenShot('mini-player');
    // The newest message rests above the player in its corner; scrolled back, older
    // ones pass under it.
    // (the channel opens where it was left, before the talk came: to its end first)
    await session.until(
      `const list = document.querySelector('.list-wrap .scroller');
       if (list) list.scrollTop = list.scrollHeight;
       return [...document.querySelectorAll('.message-row')].at(-1)?.textContent.includes('line 30 of the talk');`,
      { what: 'the newest message to show', timeoutMs: MEDIA_MS },
    );
    const ends = await session.script(
      `const last = [...document.querySelectorAll('.message-row')].at(-1).getBoundingClientRect();
       const m = document.querySelector(arguments[0]).getBoundingClientRect();
       return [Math.round(last.bottom), Math.round(m.top)];`,
      mini,
    );
    assert.ok(ends[0] <= ends[1] + 1, `the newest message lies under the mini player: it ends at ${ends[0]}, the player starts at ${ends[1]}`);
    await session.script(
      `const list = document.querySelector('.list-wrap .scroller');
       list.scrollTop = Math.max(0, list.scrollTop - document.querySelector(arguments[0]).getBoundingClientRect().height - 120);`,
      mini,
    );
    await new Promise((r) => setTimeout(r, 400));
    // A message's hover bar that falls on the player is not drawn over its video,
    // and a click there goes to the player: what shows there is what is clicked.
    // (the pointer rests on each of the last messages in turn, at its left, off the player)
    const rows = await session.script(
      `return [...document.querySelectorAll('.message-row')].map((r, i) => { const b = r.getBoundingClientRect(); return [Math.round(b.left + 40), Math.round((b.top + b.bottom) / 2), i]; }).filter(([, y]) => y > 0 && y < innerHeight);`,
    );
    let spot = null;
    const bars = [];
    for (const [x, y, i] of rows) {
      await session.cmd('POST', '/actions', { actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [{ type: 'pointerMove', duration: 0, origin: 'viewport', x, y }] }] });
      await new Promise((r) => setTimeout(r, 200));
      const found = await session.script(
        `const m = document.querySelector(arguments[0]).getBoundingClientRect();
         const bar = document.querySelectorAll('.message-row')[arguments[1]]?.querySelector('.hover-bar')?.getBoundingClientRect();
         if (!bar) return { bar: null };
         const x = Math.max(bar.left, m.left + 8) + 4, y = (bar.top + bar.bottom) / 2;
         const d = window.devicePixelRatio || 1;
         const on = bar.width > 0 && x < Math.min(bar.right, m.right - 8) && y > m.top + 40 && y < m.bottom - 8;
         return { bar: [bar.left, bar.top, bar.right, bar.bottom].map(Math.round), on, x: Math.round(x * d), y: Math.round(y * d), hit: !!document.elementFromPoint(x, y)?.closest(arguments[0]) };`,
        mini,
        i,
      );
      bars.push(found.bar);
      if (found.on) {
        spot = found;
        break;
      }
    }
    // the last messages lie under the player in its corner, their bars on it
    assert.ok(spot, `no message hover bar fell on the mini player ${JSON.stringify(await rectOf(mini))}: ${JSON.stringify(bars)}`);
    assert.equal(spot.hit, true, 'a click on the hover bar over the player goes to the player');
    const origin = windowOrigin();
    let seen = -1;
    for (let i = 0; i < 3 && !isWhite(seen); i++) {
      await new Promise((r) => setTimeout(r, 300));
      seen = xScreen().at(origin.x + spot.x, origin.y + spot.y);
    }
    assert.ok(isWhite(seen), `the hover bar shows over the player's video at ${JSON.stringify(spot)}: ${hex([seen])}`);
    screenShot('mini-player-hover-bar');
    // The panes are cut around the player while it shows; what opens from them
    // over its corner is drawn over its video and takes the clicks there.
    assert.match(await session.script(`return document.querySelector('.main').style.clipPath;`), /^path\(/, 'the panes are cut around the mini player');
    const dialogNamed = (names) => `return [...document.querySelectorAll('[role="dialog"]')].find((d) => ${JSON.stringify(names)}.includes(d.getAttribute('aria-label')));`;
    const picker = dialogNamed(['Emoji and GIFs', 'Emoji']);
    await session.script(`document.querySelector('.composer button[aria-label="Emoji and GIFs"]').click();`);
    await session.until(`return !!(() => { ${picker} })();`, { what: 'the emoji picker to open' });
    await layerOverPlayer(mini, picker, 'the composer\'s emoji picker');
    screenShot('mini-player-picker');
    await session.script(`(() => { ${picker} })().previousElementSibling.click();`);
    await session.until(`return !(() => { ${picker} })();`, { what: 'the emoji picker to close' });
    const poll = dialogNamed(['Create a poll']);
    await session.script(`document.querySelector('.composer .plus-wrap > button').click();`);
    await session.script(`[...document.querySelectorAll('.plus-menu [role="menuitem"]')].find((b) => b.textContent.includes('Create a poll')).click();`);
    await session.until(`return !!(() => { ${poll} })();`, { what: 'the poll dialog to open' });
    await layerOverPlayer(mini, poll, 'the poll dialog');
    screenShot('mini-player-poll');
    await session.script(`(() => { ${poll} })().previousElementSibling.click();`);
    await session.until(`return !(() => { ${poll} })();`, { what: 'the poll dialog to close' });
    // The composer's suggestion list spans its width just above it, where the
    // player's corner sits.
    const area = await session.find('.composer textarea');
    await area.click();
    await area.type(':gri');
    await session.until(`return !!document.querySelector('.completions [role="option"]');`, { what: 'the emoji suggestions to open' });
    await layerOverPlayer(mini, `return document.querySelector('.completions');`, 'the composer\'s suggestion list');
    screenShot('mini-player-suggestions');
    await area.type('\uE003'.repeat(4));
    await session.until(`return !document.querySelector('.completions');`, { what: 'the emoji suggestions to close' });
    // To a top corner by the keys: the video glides along with the player; where
    // the e-mail consent card lies over it, the card is both what shows and what
    // takes the clicks, and once the card is put off the share shows in all of it.
    const bottom = await rectOf(mini);
    await session.script(`document.querySelector(arguments[0]).dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowUp', bubbles: true }));`, mini);
    await session.until(`return document.querySelector(arguments[0]).getBoundingClientRect().top < arguments[1] / (window.devicePixelRatio || 1) - 100;`, { what: 'the mini player to move up', timeoutMs: MEDIA_MS }, mini, bottom.y);
    const consentCard = `document.querySelector('[aria-labelledby="consent-card-title"]')`;
    await layerOverPlayer(mini, `return ${consentCard};`, 'the e-mail consent card');
    screenShot('mini-player-top');
    await session.script(`${consentCard}.querySelector('.close').click();`);
    await session.until(`return !${consentCard};`, { what: 'the consent card to close' });
    await shareLooks(otherId, 'the mini player moved to a top corner never showed the shared screen three times in a row');
    await session.script(`document.querySelector(arguments[0]).dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowDown', bubbles: true }));`, mini);
    await session.until(`return Math.abs(document.querySelector(arguments[0]).getBoundingClientRect().top - arguments[1] / (window.devicePixelRatio || 1)) < 2;`, { what: 'the mini player to move back down', timeoutMs: MEDIA_MS }, mini, bottom.y);
    await shareLooks(otherId, 'the mini player moved back to its corner never showed the shared screen three times in a row');
    // larger: the player glides to its new size and the video follows it there
    await session.script('document.querySelector(arguments[0]).click();', `${mini} [data-action="mini-size"]`);
    await session.until('return Math.round(document.querySelector(arguments[0])?.getBoundingClientRect().width ?? 0) === 480;', { what: 'the mini player to grow', timeoutMs: MEDIA_MS }, mini);
    await shareLooks(otherId, 'the grown mini player never showed the shared screen three times in a row');
    screenShot('mini-player-large');
    await session.script('document.querySelector(arguments[0]).click();', `${mini} [data-action="mini-size"]`);
    // back to the room: the stream is on the stage again
    await session.script('document.querySelector(arguments[0]).click();', `${mini} [data-action="mini-back"]`);
    await session.waitFor(`.room [data-stream="${otherId}"]`, { timeoutMs: MEDIA_MS });
    await shareLooks(otherId, 'the share did not show on the stage again after the mini player');
    // with the player gone nothing is cut out of the panes any more
    assert.deepEqual(
      await session.script(`return [...document.querySelectorAll('[data-inline-beneath]')].map((e) => e.style.clipPath).filter(Boolean);`),
      [],
      'a clip is left after the mini player closed',
    );
    assert.deepEqual(await problems(), []);
  });

  step('puts the sharer\'s camera on the stream: the corner shows the camera, swapped the stream; a viewer window draws it too', async () => {
    const tile = `.room [data-stream="${otherId}"]`;
    const streamHole = `[data-video="stream:${otherId}"]`;
    const cameraHole = `[data-video="camera:${otherId}"]`;
    // The tile's controls (its bars show on hover; the click is the user's).
    const press = (selector) => session.script('document.querySelector(arguments[0]).click();', selector);
    // The statistics panel over the stream, with its three groups.
    await press(`${tile} [data-action="stream-stats"]`);
    // (the page's text, read from the document: the native video lies over the panel)
    const stat = (name) => `return document.querySelector(arguments[0] + ' [data-stream-stats] [data-stat="${name}"]')?.textContent ?? null;`;
    await session
      .until(`${stat('fps').replace('return ', 'const t = ')} return /^\\d+ fps$/.test(t ?? '');`, { what: 'the frame rate in the statistics', timeoutMs: MEDIA_MS }, tile)
      .catch(async (e) => {
        const panel = await session.script('return document.querySelector(arguments[0] + " [data-stream-stats]")?.textContent ?? "no panel";', tile);
        const sample = await session.script('return JSON.stringify(window.__oruLastStats ?? null);');
        throw new Error(`${e.message}; the panel reads: ${panel}; ${sample}`);
      });
    await session.until(
      'return [...document.querySelectorAll(arguments[0])].map((e) => e.dataset.statsGroup).join(",") === "sharer,server,me";',
      { what: 'the three groups of the statistics', timeoutMs: MEDIA_MS },
      `${tile} [data-stream-stats] [data-stats-group]`,
    );
    await session.until(`${stat('resolution').replace('return ', 'const t = ')} return t === '1280×720';`, { what: 'the decoded size in the statistics', timeoutMs: MEDIA_MS }, tile);
    await session.until(`${stat('dropped').replace('return ', 'const t = ')} return /frames? dropped in the last 60 samples$/.test(t ?? '');`, { what: 'the dropped frames', timeoutMs: MEDIA_MS }, tile);
    assert.equal(await session.script(stat('mode'), tile), 'Through the server');
    screenShot('stream-stats-panel');
    await shot('stream-stats-panel-page');
    await press(`${tile} [data-action="stream-stats"]`);

    const started = await cli.call('start_desktop_camera', { resolution: '360p' });
    assert.equal(started.ok?.on, true, JSON.stringify(started));
    // apart by default: a tile of its own beside the stream
    await session.waitFor(`.room .tile[data-key="camera:${otherId}"]`, { timeoutMs: MEDIA_MS });
    // The stream tile's camera toggle (its bar shows on hover; the click is the user's).
    await session.waitFor(`${tile} [data-action="stream-camera"]`, { timeoutMs: MEDIA_MS });
    await press(`${tile} [data-action="stream-camera"]`);
    await session.waitFor(`${streamHole} [data-corner-camera] ${cameraHole}`, { timeoutMs: MEDIA_MS });
    await session.until('return !document.querySelector(arguments[0])', { what: 'the camera tile to go', timeoutMs: MEDIA_MS }, `.room .tile[data-key="camera:${otherId}"]`);

    // What the X screen shows in the corner and in the rest of the stream, over three looks in a row.
    const looks = async (what, test) => {
      let inARow = 0;
      let last = '';
      const until = Date.now() + MEDIA_MS;
      while (inARow < 3) {
        if (Date.now() > until) {
          screenShot('corner-camera-failed');
          assert.fail(`${what} never held three times in a row; last look: ${last}`);
        }
        const corner = await rectOf(`${tile} [data-corner-camera]`);
        const main = await rectOf(`${tile} > .hole, ${tile} [data-hole]`);
        const seen = test(xScreen(), windowOrigin(), corner, main);
        last = seen.points;
        inARow = seen.ok ? inARow + 1 : 0;
        await new Promise((r) => setTimeout(r, 300));
      }
    };
    // the corner: mostly the one picture's colour, never the other's. The tile's control
    // bar, shown while the pointer rests on the tile, may cross its bottom row of points.
    const cornerIs = (is) => (dump, origin, corner) => {
      const points = pointsIn(dump, corner, origin, [0.2, 0.4, 0.6, 0.8], [0.25, 0.5, 0.75]);
      return { ok: points.filter(is).length >= 8, points: `corner ${JSON.stringify(corner)}: ${hex(points)}` };
    };
    // the main picture beside the corner (the corner sits bottom right): its top left quarter
    const mainIs = (is) => (dump, origin, corner, main) => {
      const points = pointsIn(dump, main, origin, [0.15, 0.3], [0.2, 0.35]);
      return { ok: points.filter(is).length >= (is === isGrey ? 3 : 4), points: `main ${JSON.stringify(main)}: ${hex(points)}` };
    };
    await looks('the camera in the corner', cornerIs(isGrey));
    await looks('the stream around it', mainIs(isWhite));
    screenShot('stream-corner-camera');
    // With the camera received too, the statistics still tell the stream's own numbers.
    await press(`${tile} [data-action="stream-stats"]`);
    await session.until(`${stat('resolution').replace('return ', 'const t = ')} return t === '1280×720';`, { what: 'the stream’s size beside the camera', timeoutMs: MEDIA_MS }, tile);
    await session.until(`${stat('fps').replace('return ', 'const t = ')} return /^\\d+ fps$/.test(t ?? '');`, { what: 'the stream’s frame rate beside the camera', timeoutMs: MEDIA_MS }, tile);
    await press(`${tile} [data-action="stream-stats"]`);

    // swapped: the camera fills the tile and the stream sits in the corner
    await press(`${tile} [data-action="camera-swap"]`);
    await session.waitFor(`${cameraHole} [data-corner-camera] ${streamHole}`, { timeoutMs: MEDIA_MS });
    await looks('the stream in the corner', cornerIs(isWhite));
    await looks('the camera in the main place', mainIs(isGrey));
    screenShot('stream-corner-swapped');
    await press(`${tile} [data-action="camera-swap"]`);
    await session.waitFor(`${streamHole} [data-corner-camera] ${cameraHole}`, { timeoutMs: MEDIA_MS });

    // Popped out: the viewer window draws the camera in its corner.
    const windowsBefore = shownWindows();
    await press(`${tile} [data-action="stream-popout"]`);
    await session.until('return !document.querySelector(arguments[0])', { what: 'the inline tile to go', timeoutMs: MEDIA_MS }, streamHole);
    let viewer = null;
    const until = Date.now() + MEDIA_MS;
    let last = '';
    for (let inARow = 0; inARow < 3; ) {
      if (Date.now() > until) {
        screenShot('viewer-camera-failed');
        const tree = spawnSync('xwininfo', ['-root', '-children'], { encoding: 'utf8' }).stdout ?? '';
        assert.fail(`the viewer window never showed the camera in its corner; last look: ${last}; windows before ${JSON.stringify([...windowsBefore])} now ${JSON.stringify([...shownWindows()])}; ${tree.slice(0, 3000)}`);
      }
      viewer = newWindow(windowsBefore);
      if (viewer) {
        const dump = xScreen();
        // The 16:9 picture in the window; in its bottom right corner at the middle size, the camera.
        const scale = Math.min(viewer.width / 1280, viewer.height / 720);
        const picture = { width: 1280 * scale, height: 720 * scale };
        picture.x = (viewer.width - picture.width) / 2;
        picture.y = (viewer.height - picture.height) / 2;
        const corner = pointsIn(dump, picture, viewer, [0.84, 0.89, 0.94], [0.84, 0.89, 0.94]);
        const rest = pointsIn(dump, picture, viewer, [0.2, 0.3], [0.25, 0.35]);
        last = `${JSON.stringify(viewer)}: corner ${hex(corner)} rest ${hex(rest)}`;
        inARow = corner.filter(isGrey).length >= 6 && rest.every(isWhite) ? inARow + 1 : 0;
      }
      await new Promise((r) => setTimeout(r, 300));
    }
    screenShot('viewer-window-camera');

    // The share ends: the viewer closes and no hole is left; the camera goes too.
    await cli.call('stop_screen_share');
    await cli.call('stop_desktop_camera');
    await session.until('return !document.querySelector("[data-hole]")', { what: 'every hole to go', timeoutMs: MEDIA_MS });
    const closedBy = Date.now() + MEDIA_MS;
    while (viewable(viewer.id)) {
      if (Date.now() > closedBy) assert.fail('the viewer window stayed after the share ended');
      await new Promise((r) => setTimeout(r, 200));
    }
    assert.deepEqual(await problems(), []);
  });

  step(
    'keeps watching a screen share switched off and on again at once',
    async () => {
      await startScreenShare();
      await clickUncovered(await session.waitFor('[data-action="watch-stream"]', { timeoutMs: MEDIA_MS }));
      // The pointer left where the click was would show a tile's tooltip over the
      // picture once the stage takes the stream: it rests over the member list instead.
      spawnSync('xdotool', ['mousemove', '1150', '760']);
      await shareLooks(otherId, 'the share did not show inline');
      try {
        // Off and on at once, while it is watched inline: the server may announce the
        // new share before the old one's end, and the watch goes on with the new one.
        // That order is held here: on its own it depends on which of the sharer's two
        // requests the server takes up first.
        const sid = await videoTrack(otherId, SHARE);
        await holdTrackEnds(true);
        try {
          await cli.call('stop_screen_share');
          await startScreenShare();
          await announcedBeside(otherId, SHARE, sid);
        } finally {
          await holdTrackEnds(false);
        }
        await republished(otherId, SHARE, sid);
        await shareLooks(otherId, 'the share started again at once did not show inline again');
        screenShot('inline-stream-restarted');
        // Still moving: the statistics count the new share's frames, not the old one's
        // last picture left in the tile.
        const tile = `.room [data-stream="${otherId}"]`;
        const fps = `return document.querySelector(arguments[0] + ' [data-stream-stats] [data-stat="fps"]')?.textContent ?? null;`;
        const toggleStats = () => session.script('document.querySelector(arguments[0]).click();', `${tile} [data-action="stream-stats"]`);
        await toggleStats();
        await session
          .until(`${fps.replace('return ', 'const t = ')} return /^[1-9]\\d* fps$/.test(t ?? '');`, { what: 'frames of the share started again at once', timeoutMs: MEDIA_MS }, tile)
          .catch(async (e) => {
            throw new Error(`${e.message}; the frame rate reads ${await session.script(fps, tile)}`);
          });
        await toggleStats();
        // Then off and on after a pause: the watch ends with the share, and the new one
        // is offered and shown once watched.
        const again = await videoTrack(otherId, SHARE);
        await cli.call('stop_screen_share');
        await session.until('return !document.querySelector(arguments[0])', { what: 'the watched share to go', timeoutMs: MEDIA_MS }, `[data-video="stream:${otherId}"]`);
        await startScreenShare();
        await republished(otherId, SHARE, again);
        await clickUncovered(await session.waitFor('[data-action="watch-stream"]', { timeoutMs: MEDIA_MS }));
        await shareLooks(otherId, 'the share started again after a pause, after one started again at once, did not show inline once watched');
      } finally {
        await cli.call('stop_screen_share');
        await session.until('return !document.querySelector("[data-hole]")', { what: 'every hole to go', timeoutMs: MEDIA_MS });
      }
      assert.deepEqual(await problems(), []);
    },
  );

  step('opens the connection statistics: a real sample, the chart filling; the opened details stay open after a reload', async () => {
    const openStats = async () => {
      await (await session.find('[data-action="voice-stats"]')).click();
      await session.waitFor('[data-stats-popover]', { timeoutMs: MEDIA_MS });
    };
    await openStats();
    // the round trip the voice connection measured, and the loss of the same sample
    await session.waitFor('[data-stats-popover] [data-figure="ping"] dd', { text: /^\d+ ms$/, timeoutMs: MEDIA_MS });
    await session.waitFor('[data-stats-popover] [data-figure="loss"] dd', { text: /^\d+(\.\d)?%$/ });
    // one sample a second: the lines grow from the right, so the oldest mark moves
    // left. The slots it spans are the samples shown, whether or not each sample
    // had a round trip or a loss figure (one without breaks a line into runs, and a
    // run of one is a dot): counting marks would take a loaded machine's samples
    // without a round trip for a chart that stopped.
    const slots = `const xs = [...document.querySelectorAll("[data-stats-chart] [data-run]")].flatMap((e) => e.localName === "circle" ? [Number(e.getAttribute("cx"))] : (e.getAttribute("points") ?? "").split(" ").filter(Boolean).map((p) => Number(p.split(",")[0])));
      if (!xs.length) return 0;
      const step = (276 - 4) / (${CHART_SLOTS} - 1);
      return ${CHART_SLOTS} - Math.round((Math.min(...xs) - 2) / step);`;
    let first = await session.script(slots);
    // A call older than the chart's minute (a slow run of the flows before) shows it
    // full, where growth cannot be seen: the page loaded again starts it empty.
    if (first >= CHART_SLOTS - 2) {
      await session.cmd('POST', '/refresh', {});
      await session.waitFor('[data-action="voice-stats"]', { timeoutMs: MEDIA_MS });
      await openStats();
      await session.waitFor('[data-stats-popover] [data-figure="ping"] dd', { text: /^\d+ ms$/, timeoutMs: MEDIA_MS });
      first = await session.script(slots);
    }
    assert.ok(first < CHART_SLOTS - 2, `the chart already spans ${first} samples`);
    await session.until(`${slots.replace('return ' + CHART_SLOTS, 'const n = ' + CHART_SLOTS)} return n >= arguments[0] + 2;`, { what: 'the chart to fill', timeoutMs: MEDIA_MS }, first);
    // the details: the rates of the room's own sample
    await (await session.find('[data-stats-popover] [data-fold="details"]')).click();
    await session.waitFor('[data-stats-popover] dl.details', { text: /\d+ kbps \/ \d+ kbps|Mbps/ });
    assert.equal(await session.script('return localStorage.getItem("oru.stats.details")'), '1');
    await shot('voice-stats');
    // the page is loaded again; the call goes on in the program and the details are still open
    await session.cmd('POST', '/refresh', {});
    await session.waitFor('[data-action="voice-stats"]', { timeoutMs: MEDIA_MS });
    await openStats();
    await session.waitFor('[data-stats-popover] [data-fold="details"][aria-expanded="true"]', { timeoutMs: MEDIA_MS });
    await session.waitFor('[data-stats-popover] [data-figure="ping"] dd', { text: /^\d+ ms$/, timeoutMs: MEDIA_MS });
    assert.deepEqual(await problems(), []);
  });

  step('leaves', async () => {
    await closeStats();
    await (await session.find('[data-action="leave-voice"]')).click();
    await session.until('return !document.querySelector(\'[data-action="leave-voice"]\')', { what: 'the connection panel to go', timeoutMs: MEDIA_MS });
    // the media server no longer has the window's user in the room
    const until = Date.now() + MEDIA_MS;
    for (;;) {
      const list = await (await fetch(`${media.url}/__control/participants`)).json();
      if (!list.some((p) => p.identity === meId)) break;
      if (Date.now() > until) throw new Error(`still in the room: ${JSON.stringify(list)}`);
      await new Promise((r) => setTimeout(r, 200));
    }
    assert.deepEqual(await problems(), []);
  });
  step('in a direct room the statistics show the path and the pair with the other one', async () => {
    const owner = await signIn('demo');
    const room = await rest('POST', `/v1/guilds/${guildId}/channels`, { kind: 'voice', name: 'Direct', voice: { audioProfile: 'voice', maxBitrateKbps: 64, forcePushToTalk: false, path: 'direct' } }, owner);
    assert.ok(room?.id, JSON.stringify(room));
    await cli.call('set_direct_voice_consent', { accepted: true });
    const joined = await cli.call('join_voice', { channelId: room.id });
    assert.equal(joined.ok?.kind, 'joined', JSON.stringify(joined));
    // the window's user took note of direct rooms before
    await session.script('localStorage.setItem("oru.directVoiceNotice", "1")');
    await (await session.waitFor(`.voice button.row[data-channel="${room.id}"]`, { timeoutMs: MEDIA_MS })).click();
    await session.waitFor('[data-action="leave-voice"]', { timeoutMs: MEDIA_MS });
    await (await session.find('[data-action="voice-stats"]')).click();
    await session.waitFor('[data-stats-popover] [data-figure="ping"] small', { text: 'Round trip to the others, on average' });
    // the details (kept open from before, opened here when that test did not get so far):
    // the path and the pair once it is connected
    const fold = await session.find('[data-stats-popover] [data-fold="details"]');
    if ((await session.script('return document.querySelector(\'[data-stats-popover] [data-fold="details"]\').getAttribute("aria-expanded")')) !== 'true')
      await fold.click();
    await session.waitFor('[data-stats-popover] [data-detail="path"]', { text: /Direct · 1 of 1 connected/, timeoutMs: MEDIA_MS });
    // the pair's line: the other one's name, the round trip and the loss
    await session.until(
      `const li = document.querySelector('[data-stats-popover] [data-detail="pairs"] li[data-peer="' + arguments[0] + '"]');
       return !!li && /^voicemate\\d+ ms · \\d+(\\.\\d)?%$/.test(li.textContent);`,
      { what: 'the pair with the other one', timeoutMs: MEDIA_MS },
      otherId,
    );
    assert.equal(await session.script('return document.querySelectorAll("[data-stats-popover] [data-detail=server]").length'), 0);
    await shot('voice-stats-direct');
    await closeStats();
    await (await session.find('[data-action="leave-voice"]')).click();
    await session.until('return !document.querySelector(\'[data-action="leave-voice"]\')', { what: 'the connection panel to go', timeoutMs: MEDIA_MS });
    await cli.call('leave_voice');
    assert.deepEqual(await problems(), []);
  });
  step('the voice, keybind and overlay settings read the program: its devices, the input permission and the overlay', async () => {
    await openUserSettings('voice');
    // the private PulseAudio server's microphone, and no permission banner on an X display
    await session.until('return document.querySelectorAll("[data-select=inputDevice] option").length > 1', { what: 'the PulseAudio devices', timeoutMs: MEDIA_MS });
    const inputs = await session.script('return [...document.querySelectorAll("[data-select=inputDevice] option")].map((o) => o.textContent)');
    // the system default names the server's default source: a null sink's monitor
    assert.match(inputs[0], /^System default \(Monitor of Null Output\)$/, JSON.stringify(inputs));
    await (await session.find('[data-segmented="gateMode"] [data-value="pushToTalk"]')).click();
    await session.waitFor('[data-segmented="gateMode"] [data-value="pushToTalk"][aria-checked="true"]');
    await session.waitFor('#set-pttHere-desc', { text: 'The key works in every application while Vell runs.' });
    await session.waitFor('[data-segmented="streamCamera"] [data-value="separate"][aria-checked="true"]');
    await openUserSettings('shortcuts');
    await session.waitFor('.frame .content .intro', { text: 'These keys work in every application while Vell runs.' });
    assert.equal(await session.script('return document.querySelectorAll("[data-banner=input-permission]").length'), 0);
    // the overlay page: the note on full-screen games and the preview of five people, two talking
    await openUserSettings('overlay');
    await session.waitFor('.frame .content .intro', { text: /exclusive full screen/ });
    assert.deepEqual(
      await session.script('return [...document.querySelectorAll(".preview .overlay-list li")].map((li) => li.classList.contains("speaking"))'),
      [true, false, false, true, false],
    );
    await shot('settings-overlay');
    await openUserSettings('voice');
    await (await session.find('[data-segmented="gateMode"] [data-value="auto"]')).click();
    assert.deepEqual(await problems(), []);
  });
});
