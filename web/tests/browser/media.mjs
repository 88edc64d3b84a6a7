// Screen share, streams and cameras in headless Chromium on the sample
// adapter: the share picker with its sources and settings, the own stream on
// the stage, watching another member's stream inline, the mini player when
// the room goes out of sight, full screen, and the camera with its menu.
// Screenshots of each view in both themes go to the shots folder.
//
//   node tests/browser/media.mjs --dist <built pages> [--shots <dir>]
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { shots } from './options.mjs';
import { browserSuite, openSignedIn } from './suite.mjs';

// Waits end at the event; a busy machine may take many seconds to sign in.
const WAIT = { timeout: 60_000 };
// Polled on a timer: a page that draws nothing new runs no animation frames.
const POLL = { ...WAIT, polling: 100 };
const THEMES = ['gece', 'gunduz'];

const suite = browserSuite();

const benign = (p) => !/ResizeObserver loop/.test(p);

const signedIn = (theme = 'gece', extra = {}) => openSignedIn(suite, { theme, extra, ready: '.side .voice .row', wait: WAIT });

const row = (page, name) => page.locator('.side .voice', { has: page.locator('.row .name', { hasText: new RegExp(`^${name}$`) }) });

async function joinLobby(page) {
  await row(page, 'Lobi').locator('.row').click();
  await page.waitForFunction(() => document.querySelector('[data-voice-status]')?.textContent === 'Voice connected', null, POLL);
  await page.locator('[data-action="share"]:not([disabled])').waitFor(WAIT);
}

// The places the page marks for the shell's native video.
const holes = (page) => page.evaluate(() => [...document.querySelectorAll('[data-hole]')].map((e) => e.getAttribute('data-video')).sort());
const meId = (page) => page.evaluate(() => document.querySelector('.side .voice .person[aria-label*="(you)"]')?.getAttribute('data-user') ?? null);
const shot = (page, name) => page.screenshot({ path: join(shots, `${name}.png`) });

describe('screen share', () => {
  for (const theme of THEMES)
    it(`picks a window with its sound, goes live, shows the own stream on the stage, changes and stops it (${theme})`, async () => {
      const { page, errors } = await signedIn(theme);
      await joinLobby(page);
      await page.locator('[data-action="share"]').click();
      const picker = page.locator('[data-share-picker]');
      await picker.waitFor(WAIT);
      // windows come first, each with a thumbnail from the shell
      assert.equal(await page.locator('[data-share-picker] [role="tab"][aria-selected="true"]').getAttribute('data-tab'), 'window');
      await page.waitForFunction(() => document.querySelectorAll('[data-share-picker] .source img').length === 5, null, POLL);
      assert.equal(await page.locator('[data-share-picker] .source').count(), 5);
      assert.match(await page.locator('[data-share-picker] .source img').first().getAttribute('src'), /^data:image\/svg\+xml;base64,/);
      assert.equal(await page.locator('[data-share-summary]').textContent(), 'Direct · Automatic · 30 fps');
      await shot(page, `share-picker-list-${theme}`);

      // a double click opens the window's settings with a live picture
      await page.locator('[data-source="65538"]').dblclick();
      await page.locator('[data-share-picker="settings"]').waitFor(WAIT);
      assert.equal(await page.locator('[data-chosen-name]').textContent(), 'Yıldız Savaşları — Oyun');
      await page.waitForFunction(() => document.querySelector('[data-share-picker] .thumb.big img')?.getAttribute('src')?.startsWith('blob:'), null, POLL);
      // through the server this time; the window's own sound is the stored default
      await page.locator('[data-share-choice="mode"] [data-value="server"]').click();
      assert.equal(await page.locator('[data-share-choice="audio"] [aria-checked="true"]').getAttribute('data-value'), 'app');
      await page.locator('[data-share-choice="quality"] [data-value="1080p"]').click();
      await page.locator('[data-share-choice="fps"] [data-value="60"]').click();
      await shot(page, `share-picker-settings-${theme}`);
      await page.locator('[data-action="share-start"]').click();
      await picker.waitFor({ ...WAIT, state: 'detached' });

      // live: the choices are kept; the own stream shows on the stage once its first frame is reported
      assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('oru.sharePrefs'))), { resolution: '1080p', fps: 60, content: 'motion', cursor: true, audio: 'app' });
      assert.equal(await page.evaluate(() => localStorage.getItem('oru.shareMode')), 'server');
      const me = await meId(page);
      assert.ok(me);
      const own = page.locator(`.room [data-stream="${me}"]`);
      await own.waitFor(WAIT);
      await page.waitForFunction((id) => !document.querySelector(`.room [data-stream="${id}"] .veil`), me, POLL);
      assert.deepEqual(await holes(page), [`stream:${me}`]);
      await page.locator('[data-action="share"]', { hasText: 'Stop' }).waitFor(WAIT);
      await shot(page, `share-own-stream-${theme}`);

      // the settings button opens the picker on the running share: apply stays off until something changes
      await page.locator('.panel [data-action="share-settings"]').click();
      await page.locator('[data-share-picker="edit"] .now', { hasText: 'Being shared now' }).waitFor(WAIT);
      assert.equal(await page.locator('[data-action="share-change"]').count(), 1, 'a server share can change its source');
      const apply = page.locator('[data-action="share-apply"]');
      assert.equal(await apply.isDisabled(), true);
      await page.locator('[data-share-choice="quality"] [data-value="720p"]').click();
      assert.equal(await apply.isDisabled(), false);
      await apply.click();
      await page.locator('[data-share-picker]').waitFor({ ...WAIT, state: 'detached' });
      await page.locator('.toast', { hasText: 'The stream was changed.' }).waitFor(WAIT);

      // stopping: the own stream leaves the stage and no video hole is left
      await page.locator('[data-action="share"]').click();
      await page.locator('[data-action="share"]', { hasText: 'Share' }).waitFor(WAIT);
      await own.waitFor({ ...WAIT, state: 'detached' });
      assert.deepEqual(await holes(page), []);
      assert.deepEqual(errors.filter(benign), []);
      await page.close();
    });
});

describe('a direct share on the stage', () => {
  it('marks the stream "Direct" on a dark backing, as the bar\'s other words', async () => {
    const { page, errors } = await signedIn();
    await joinLobby(page);
    await page.locator('[data-action="share"]').click();
    await page.locator('[data-share-picker]').waitFor(WAIT);
    await page.locator('[data-source="65538"]').dblclick();
    await page.locator('[data-share-picker="settings"]').waitFor(WAIT);
    await page.locator('[data-share-choice="mode"] [data-value="p2p"]').click();
    await page.locator('[data-action="share-start"]').click();
    const me = await meId(page);
    // others stream too: the own stream takes the stage when picked
    await page.locator(`.room [data-stream="${me}"] .pick`).click();
    const chip = page.locator(`.room [data-stream="${me}"] .bar.top .direct`);
    await chip.waitFor(WAIT);
    const look = await chip.evaluate((e) => ({ backing: getComputedStyle(e).backgroundColor, color: getComputedStyle(e).color }));
    assert.match(look.backing, /^rgba\(0, 0, 0, 0\.[5-9]\d*\)$/, `backing: ${look.backing}`);
    assert.equal(look.color, 'rgb(255, 255, 255)');
    // a direct share keeps its source: its settings offer no other
    await page.locator('.panel [data-action="share-settings"]').click();
    await page.locator('[data-share-picker="edit"] .now', { hasText: 'Being shared now' }).waitFor(WAIT);
    assert.equal(await page.locator('[data-action="share-change"]').count(), 0, 'a direct share offered another source');
    await page.locator('[data-action="share-advanced"]').click();
    await page.locator('[data-share-choice="content"]').waitFor(WAIT);
    assert.equal(await page.locator('[data-share-cursor]').count(), 0, 'a direct share offered to change its cursor');
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });
});

describe('streams of others', () => {
  for (const theme of THEMES)
    it(`watches a stream inline, keeps it in the mini player away from the room, comes back, goes full screen (${theme})`, async () => {
      const { page, errors } = await signedIn(theme);
      await joinLobby(page);
      // two people stream in the sample: a card each, with a watch button
      await page.waitForFunction(() => document.querySelectorAll('.room [data-stream-card] [data-action="watch-stream"]').length === 2, null, POLL);
      const card = page.locator('.room [data-stream-card]', { has: page.locator('[data-action="watch-stream"]') }).first();
      const streamer = await card.getAttribute('data-stream-card');
      await card.locator('[data-action="watch-stream"]').click();
      const tile = page.locator(`.room [data-stream="${streamer}"]`);
      await tile.waitFor(WAIT);
      await page.waitForFunction((id) => !document.querySelector(`.room [data-stream="${id}"] .veil`), streamer, POLL);
      assert.deepEqual(await holes(page), [`stream:${streamer}`]);
      // the only stream watched takes the large place
      await page.waitForFunction((id) => document.querySelector(`.room .tile[data-key="stream:${id}"]`)?.classList.contains('main'), streamer, POLL);
      // the bar fades into the picture, which may be light: its words (the name, the rate
      // once a sample came, the viewer count once someone else watches) keep a dark backing
      const someone = (await page.evaluate(() => window.__oruMock.room.members())).find((id) => id !== streamer);
      await page.evaluate(([v, s]) => window.__oruMock.room.watch(v, s), [someone, streamer]);
      await tile.hover();
      for (const word of ['.nm', '.nums', '.viewers b']) {
        await tile.locator(`.bar.top ${word}`).waitFor(WAIT);
        const backing = await tile.locator(`.bar.top ${word}`).evaluate((e) => getComputedStyle(e).backgroundColor);
        assert.match(backing, /^rgba\(0, 0, 0, 0\.[5-9]\d*\)$/, `${word}'s backing: ${backing}`);
      }
      await page.evaluate(([v, s]) => window.__oruMock.room.watch(v, s, false), [someone, streamer]);
      await shot(page, `stream-stage-${theme}`);

      // another tab: the stream keeps playing in the mini player, 320 wide
      await page.locator('.side .row', { has: page.locator('.name', { hasText: /^genel$/ }) }).first().click();
      const mini = page.locator(`[data-mini-player="${streamer}"]`);
      await mini.waitFor(WAIT);
      assert.deepEqual(await holes(page), [`stream:${streamer}`]);
      assert.equal(Math.round((await mini.boundingBox()).width), 320);
      await shot(page, `stream-mini-player-${theme}`);
      // larger, kept on this device
      await mini.hover();
      await mini.locator('[data-action="mini-size"]').click();
      await page.waitForFunction(() => JSON.parse(localStorage.getItem('oru.miniPlayer') ?? '{}').size === 'large', null, POLL);
      await page.waitForFunction(() => Math.round(document.querySelector('[data-mini-player]')?.getBoundingClientRect().width ?? 0) === 480, null, POLL);
      // back to the room: the stream is on the stage again, the mini player gone
      await mini.locator('[data-action="mini-back"]').click();
      await tile.waitFor(WAIT);
      await mini.waitFor({ ...WAIT, state: 'detached' });

      // full screen shows only that stream; Escape leaves it
      await tile.hover();
      await tile.locator('[data-action="stream-fullscreen"]').click();
      const full = page.locator('[data-stage-fullscreen] [data-stream]');
      await full.waitFor(WAIT);
      await shot(page, `stream-fullscreen-${theme}`);
      await page.keyboard.press('Escape');
      await page.locator('[data-stage-fullscreen]').waitFor({ ...WAIT, state: 'detached' });

      // stop watching: the card comes back and no video hole is left
      await tile.hover();
      await tile.locator('[data-action="stream-stop"]').click();
      await page.locator(`.room [data-stream-card="${streamer}"] [data-action="watch-stream"]`).waitFor(WAIT);
      assert.deepEqual(await holes(page), []);
      assert.deepEqual(errors.filter(benign), []);
      await page.close();
    });

  it('with the away choice "stop" leaving the room stops the stream and coming back starts it again', async () => {
    const { page, errors } = await signedIn('gece', { 'oru.streamAway': 'stop' });
    await joinLobby(page);
    await page.waitForFunction(() => document.querySelectorAll('.room [data-stream-card] [data-action="watch-stream"]').length === 2, null, POLL);
    const card = page.locator('.room [data-stream-card]', { has: page.locator('[data-action="watch-stream"]') }).first();
    const streamer = await card.getAttribute('data-stream-card');
    await card.locator('[data-action="watch-stream"]').click();
    await page.locator(`.room [data-stream="${streamer}"]`).waitFor(WAIT);
    await page.locator('.side .row', { has: page.locator('.name', { hasText: /^genel$/ }) }).first().click();
    await page.waitForFunction(() => document.querySelectorAll('[data-hole]').length === 0, null, POLL);
    assert.equal(await page.locator('[data-mini-player]').count(), 0);
    await page.locator('.panel [data-action="voice-room"]').click();
    await page.locator(`.room [data-stream="${streamer}"]`).waitFor(WAIT);
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });
});

describe('the voice room in and out of sight', () => {
  // The places for the shell's video, each with whether something lies over it.
  const holesCovered = (page) => page.evaluate(() => [...document.querySelectorAll('[data-hole]')].map((e) => [e.getAttribute('data-video'), !!e.closest('[data-inline-covered]')]).sort());
  // Two frames: what the page does about a change has reached the screen.
  const frames = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const watchFirst = async (page) => {
    await joinLobby(page);
    const card = page.locator('.room [data-stream-card]', { has: page.locator('[data-action="watch-stream"]') }).first();
    await card.waitFor(WAIT);
    const streamer = await card.getAttribute('data-stream-card');
    await card.locator('[data-action="watch-stream"]').click();
    await page.waitForFunction((id) => document.querySelector(`.room [data-stream="${id}"]`) && !document.querySelector(`.room [data-stream="${id}"] .veil`), streamer, POLL);
    return streamer;
  };
  const genel = (page) => page.locator('.side .row', { has: page.locator('.name', { hasText: /^genel$/ }) }).first();

  it('the mini player over a channel keeps the newest message in sight above it, and gives the room back when it goes', async () => {
    const { page, errors } = await signedIn();
    const streamer = await watchFirst(page);
    await genel(page).click();
    const mini = page.locator(`[data-mini-player="${streamer}"]`);
    await mini.waitFor(WAIT);
    // the newest message's foot and the player's top, once both rest
    const places = () =>
      page.evaluate(() => {
        const rows = [...document.querySelectorAll('.main .scroller .spacer > [data-key]')].map((e) => e.getBoundingClientRect());
        const player = document.querySelector('[data-mini-player]')?.getBoundingClientRect() ?? null;
        const list = document.querySelector('.main .scroller').getBoundingClientRect();
        return { newest: Math.max(...rows.map((r) => r.bottom)), list: list.bottom, player: player && { top: player.top, left: player.left } };
      });
    await page.waitForFunction(() => document.querySelectorAll('.main .scroller .spacer > [data-key]').length > 2, null, POLL);
    await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'), null, POLL);
    await page.waitForFunction(() => {
      const rows = [...document.querySelectorAll('.main .scroller .spacer > [data-key]')].map((e) => e.getBoundingClientRect().bottom);
      return Math.max(...rows) <= document.querySelector('[data-mini-player]').getBoundingClientRect().top;
    }, null, { timeout: 5_000, polling: 100 }).catch(() => {});
    let p = await places();
    assert.ok(p.newest <= p.player.top, JSON.stringify(p));
    // the player goes: the newest message comes back down to the list's foot
    await mini.hover();
    await mini.locator('[data-action="mini-close"]').click();
    await mini.waitFor({ ...WAIT, state: 'detached' });
    await page.waitForFunction(() => {
      const rows = [...document.querySelectorAll('.main .scroller .spacer > [data-key]')].map((e) => e.getBoundingClientRect().bottom);
      return document.querySelector('.main .scroller').getBoundingClientRect().bottom - Math.max(...rows) <= 24;
    }, null, { timeout: 5_000, polling: 100 }).catch(() => {});
    p = await places();
    assert.ok(p.list - p.newest <= 24, JSON.stringify(p));
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('a room in a pane the width leaves out is out of sight: the mini player keeps the stream until both panes fit', async () => {
    const { page, errors } = await signedIn();
    const streamer = await watchFirst(page);
    // #genel in a new tab beside the room, then split: the room goes to the first pane
    await genel(page).click({ modifiers: ['Control'] });
    const mini = page.locator(`[data-mini-player="${streamer}"]`);
    await mini.waitFor(WAIT);
    await page.click('button[aria-label="Split the view"]');
    await page.locator('button[aria-label="Join the panes"]').waitFor(WAIT);
    await frames(page);
    // 1280 - 12 - 306 - 254 leaves too little for two panes: only the focused #genel shows
    assert.equal(await page.locator('section.pane').count(), 1);
    assert.equal(await page.locator('section.pane .room').count(), 0);
    assert.equal(await mini.count(), 1, 'the stream stays in the mini player');
    assert.deepEqual(await holesCovered(page), [[`stream:${streamer}`, false]]);
    // the member list collapsed to its avatars leaves room for both: the room is in sight again
    await page.keyboard.press('Control+Shift+U');
    await page.waitForFunction(() => document.querySelectorAll('section.pane').length === 2, null, POLL);
    await mini.waitFor({ ...WAIT, state: 'detached' });
    await page.waitForFunction((id) => document.querySelector(`.room [data-stream="${id}"]`) && !document.querySelector(`.room [data-stream="${id}"] .veil`), streamer, POLL);
    assert.deepEqual(await holesCovered(page), [[`stream:${streamer}`, false]]);
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('the settings leave the room in sight and draw no video under them, the mini player included', async () => {
    const { page, errors } = await signedIn();
    const streamer = await watchFirst(page);
    const settings = '[role="dialog"][aria-label="Settings"] [data-page]';
    await page.keyboard.press('Control+,');
    await page.waitForSelector(settings, WAIT);
    await frames(page);
    // nothing is parked and no mini player comes up: the room's own place is only covered
    assert.equal(await page.locator('[data-mini-player]').count(), 0);
    assert.deepEqual(await holesCovered(page), [[`stream:${streamer}`, true]]);
    await page.keyboard.press('Escape');
    await page.waitForSelector(settings, { ...WAIT, state: 'detached' });
    assert.deepEqual(await holesCovered(page), [[`stream:${streamer}`, false]]);
    assert.equal(await page.locator(`.room [data-stream="${streamer}"] .veil`).count(), 0);
    // away from the room the mini player plays; the settings lie over it and its video
    await genel(page).click();
    await page.locator(`[data-mini-player="${streamer}"]`).waitFor(WAIT);
    await page.keyboard.press('Control+,');
    await page.waitForSelector(settings, WAIT);
    await frames(page);
    assert.equal(await page.locator('[data-mini-player]').count(), 1);
    assert.deepEqual(await holesCovered(page), [[`stream:${streamer}`, true]]);
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });
});

describe('the e-mail consent card and the layers around it', () => {
  // The sample asks for the consent 4 s after sign-in; the mini player is kept in
  // the top right corner, where the card comes up over it and the member list.
  it('lies over the mini player and the member list and takes the presses there; the settings cover it', async () => {
    const { page, errors } = await signedIn('gece', { 'oru.miniPlayer': '{"corner":"tr","size":"small"}' });
    await joinLobby(page);
    const stream = page.locator('.room [data-stream-card]', { has: page.locator('[data-action="watch-stream"]') }).first();
    await stream.waitFor(WAIT);
    const streamer = await stream.getAttribute('data-stream-card');
    await stream.locator('[data-action="watch-stream"]').click();
    await page.locator(`.room [data-stream="${streamer}"]`).waitFor(WAIT);
    await page.locator('.side .row', { has: page.locator('.name', { hasText: /^genel$/ }) }).first().click();
    await page.locator(`[data-mini-player="${streamer}"]`).waitFor(WAIT);
    await page.locator('aside.members .member').first().waitFor(WAIT);
    const card = page.locator('.card[role="dialog"]:has(#consent-card-title)');
    await card.waitFor({ timeout: 15_000 });
    await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'), null, POLL);
    // what a press in the middle of where the card meets `other` reaches
    const hitWhereCardMeets = (other) =>
      page.evaluate((other) => {
        const c = document.querySelector('#consent-card-title').closest('.card').getBoundingClientRect();
        const o = document.querySelector(other).getBoundingClientRect();
        const l = Math.max(c.left, o.left), r = Math.min(c.right, o.right), t = Math.max(c.top, o.top), b = Math.min(c.bottom, o.bottom);
        if (l >= r || t >= b) return 'apart';
        const at = document.elementFromPoint((l + r) / 2, (t + b) / 2);
        return at?.closest('[aria-labelledby="consent-card-title"]') ? 'card' : at?.closest('[data-mini-player]') ? 'mini player' : at?.closest('aside.members') ? 'member list' : at?.closest('[role="dialog"][aria-label="Settings"]') ? 'settings' : String(at?.className);
      }, other);
    assert.equal(await hitWhereCardMeets('[data-mini-player]'), 'card');
    assert.equal(await hitWhereCardMeets('aside.members'), 'card');
    // nothing is cut out of the card for the player's video to show through
    assert.equal(await card.evaluate((el) => el.style.clipPath), '');
    await shot(page, 'consent-card-over-mini-player');
    await page.keyboard.press('Control+,');
    await page.waitForSelector('[role="dialog"][aria-label="Settings"] [data-page]', WAIT);
    assert.equal(await card.count(), 1, 'the card waits for its answer behind the settings');
    assert.equal(await hitWhereCardMeets('[role="dialog"][aria-label="Settings"]'), 'settings');
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });
});

// The WCAG contrast of a chip's text against its background laid over a picture
// of one colour (the video under it may be anything, from black to white).
function contrastOver(text, background, under) {
  const parse = (c) => (c.match(/[\d.]+/g) ?? []).map(Number);
  const [br, bg, bb, ba = 1] = parse(background);
  const laid = [br, bg, bb].map((c, i) => c * ba + under[i] * (1 - ba));
  const lum = ([r, g, b]) => {
    const lin = (c) => ((c /= 255) <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
    return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
  };
  const [a, b] = [lum(parse(text).slice(0, 3)), lum(laid)].sort((x, y) => y - x);
  return (a + 0.05) / (b + 0.05);
}

describe('two streams watched', () => {
  for (const theme of THEMES)
    it(`the "Watching" chip reads over a white and a black picture (${theme})`, async () => {
      const { page, errors } = await signedIn(theme);
      await joinLobby(page);
      await page.waitForFunction(() => document.querySelectorAll('.room [data-stream-card] [data-action="watch-stream"]').length === 2, null, POLL);
      for (let i = 0; i < 2; i++) {
        const card = page.locator('.room [data-stream-card]', { has: page.locator('[data-action="watch-stream"]') }).first();
        const streamer = await card.getAttribute('data-stream-card');
        await card.locator('[data-action="watch-stream"]').click();
        await page.locator(`.room [data-stream="${streamer}"]`).waitFor(WAIT);
      }
      // (a stream in the strip is too small for one)
      await page.waitForFunction(() => document.querySelectorAll('.room [data-stream] .badge').length >= 1, null, POLL);
      const chips = await page.locator('.room [data-stream] .badge').evaluateAll((els) =>
        els.map((e) => ({ text: e.textContent.trim(), colour: getComputedStyle(e).color, background: getComputedStyle(e).backgroundColor })),
      );
      for (const chip of chips) {
        assert.equal(chip.text, 'Watching');
        for (const under of [[255, 255, 255], [0, 0, 0], [128, 128, 128]])
          assert.ok(contrastOver(chip.colour, chip.background, under) >= 4.5, `${JSON.stringify(chip)} over rgb(${under}): ${contrastOver(chip.colour, chip.background, under).toFixed(2)}`);
      }
      await shot(page, `streams-two-watched-${theme}`);
      assert.deepEqual(errors.filter(benign), []);
      await page.close();
    });

  it('a stream tile marks its viewer count with the eye and names it for a screen reader; the sharer\'s name and the count have a backing', async () => {
    // the equal grid keeps both watched streams in tiles of their own
    const { page, errors } = await signedIn('gece', { 'oru.stageLayout': '{"mode":"equal"}' });
    await joinLobby(page);
    await page.waitForFunction(() => document.querySelectorAll('.room [data-stream-card] [data-action="watch-stream"]').length === 2, null, POLL);
    const streamers = [];
    for (let i = 0; i < 2; i++) {
      const card = page.locator('.room [data-stream-card]', { has: page.locator('[data-action="watch-stream"]') }).first();
      const streamer = await card.getAttribute('data-stream-card');
      await card.locator('[data-action="watch-stream"]').click();
      await page.locator(`.room [data-stream="${streamer}"]`).waitFor(WAIT);
      streamers.push(streamer);
    }
    const count = page.locator(`.room [data-stream="${streamers[0]}"] .compact .seen`);
    await page.locator(`.room [data-stream="${streamers[0]}"] .compact`).waitFor(WAIT);
    assert.equal(await count.count(), 0, 'nobody else watches yet');
    // the sharer's name sits on the picture, light or dark: it has a dark backing of its own
    const backing = await page.locator(`.room [data-stream="${streamers[0]}"] .who .nm`).evaluate((e) => getComputedStyle(e).backgroundColor);
    assert.match(backing, /^rgba\(0, 0, 0, 0\.[5-9]\d*\)$/, `the name's backing: ${backing}`);
    const viewers = await page.evaluate(() => window.__oruMock.room.members());
    const others = viewers.filter((id) => !streamers.includes(id));
    for (const [n, label] of [[1, '1 viewer'], [2, '2 viewers']]) {
      await page.evaluate(([v, s]) => window.__oruMock.room.watch(v, s), [others[n - 1], streamers[0]]);
      await page.waitForFunction(([s, n]) => document.querySelector(`.room [data-stream="${s}"] .compact .seen`)?.getAttribute('data-viewers') === String(n), [streamers[0], n], POLL);
      const seen = await count.evaluate((e) => ({ text: e.textContent.trim(), label: e.getAttribute('aria-label'), role: e.getAttribute('role'), eye: !!e.querySelector('svg') }));
      assert.deepEqual(seen, { text: String(n), label, role: 'img', eye: true });
      // white on a light picture would not show: the count has the name's dark backing
      assert.match(await count.evaluate((e) => getComputedStyle(e).backgroundColor), /^rgba\(0, 0, 0, 0\.[5-9]\d*\)$/);
    }
    await shot(page, 'stream-tile-viewers');
    await page.evaluate(([v, s]) => { window.__oruMock.room.watch(v[0], s, false); window.__oruMock.room.watch(v[1], s, false); }, [others, streamers[0]]);
    await count.waitFor({ ...WAIT, state: 'detached' });
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });
});

describe('camera', () => {
  for (const theme of THEMES)
    it(`turns the own camera on and off; the menu lists the cameras; another member’s camera shows as a tile (${theme})`, async () => {
      const { page, errors } = await signedIn(theme);
      await joinLobby(page);
      await page.locator('[data-action="camera-menu"]').click();
      const menu = page.locator('[data-camera-menu]');
      await menu.locator('[data-camera-device]').first().waitFor(WAIT);
      assert.deepEqual(await menu.locator('[data-camera-device] .nm').allTextContents(), ['Dahili kamera', 'Sanal kamera']);
      // Each row's first column holds its icon (or nothing, for a camera not chosen) on
      // the menu's own surface: no shape of its own behind it, and as tall as its icon.
      const columns = await menu.locator('button > span:first-child').evaluateAll((spans) =>
        spans.map((s) => {
          const css = getComputedStyle(s);
          const icon = s.querySelector('svg');
          return { background: css.backgroundColor, radius: css.borderRadius, height: s.getBoundingClientRect().height, icon: icon ? icon.getBoundingClientRect().height : null };
        }),
      );
      assert.ok(columns.length >= 4, JSON.stringify(columns));
      for (const c of columns) {
        assert.equal(c.background, 'rgba(0, 0, 0, 0)', `an icon column is see-through: ${JSON.stringify(c)}`);
        assert.equal(c.radius, '0px', `an icon column is not shaped: ${JSON.stringify(c)}`);
        if (c.icon !== null) assert.ok(c.height >= c.icon, `an icon column holds its icon whole: ${JSON.stringify(c)}`);
      }
      await shot(page, `camera-menu-${theme}`);
      await page.keyboard.press('Escape');
      await menu.waitFor({ ...WAIT, state: 'detached' });

      await page.locator('[data-action="camera"]').click();
      await page.locator('[data-action="camera"].live').waitFor(WAIT);
      const me = await meId(page);
      await page.locator(`.room .tile[data-key="camera:${me}"] [data-hole]`).waitFor(WAIT);
      // someone else turns theirs on: a second camera tile, drawn once its first frame is reported
      await page.evaluate(() => window.__oruMock.room.camera());
      await page.waitForFunction(() => document.querySelectorAll('.room .tile[data-key^="camera:"] [data-hole]').length === 2, null, POLL);
      await shot(page, `camera-tiles-${theme}`);

      await page.locator('[data-action="camera"]').click();
      await page.locator('[data-action="camera"]:not(.live)').waitFor(WAIT);
      await page.locator(`.room .tile[data-key="camera:${me}"]`).waitFor({ ...WAIT, state: 'detached' });
      await page.waitForFunction(() => document.querySelectorAll('.room [data-camera] [data-hole]').length === 1, null, POLL);
      assert.deepEqual(errors.filter(benign), []);
      await page.close();
    });
});

describe('a paused camera', () => {
  it('shows the own avatar with the paused word in place of the standing picture, and the picture again once resumed', async () => {
    const { page, errors } = await signedIn();
    await joinLobby(page);
    await page.locator('[data-action="camera"]').click();
    await page.locator('[data-action="camera"].live').waitFor(WAIT);
    const me = await meId(page);
    const tile = page.locator(`.room .tile[data-key="camera:${me}"]`);
    await tile.locator('[data-hole]').waitFor(WAIT);
    // drawn: the picture shows, no avatar over it
    await tile.locator('.cam > .face').waitFor({ ...WAIT, state: 'detached' });
    // the menu stays open, its entry turned to the way back
    await page.locator('[data-action="camera-menu"]').click();
    const pause = (word) => page.locator('[data-camera-menu] [data-action="camera-pause"]', { hasText: word }).click();
    await pause('Pause the camera');
    await tile.locator('.cam > .face [data-camera-paused]').waitFor(WAIT);
    assert.equal((await tile.locator('[data-camera-paused]').textContent()).trim(), 'Camera paused');
    assert.equal(await tile.locator('.label [aria-label="Camera paused"]').count(), 1);
    // the camera is still on, as its button says: only its pictures stopped
    assert.equal((await page.locator('[data-action="camera"]').textContent()).trim(), 'Camera on');
    await shot(page, 'camera-paused');
    await pause('Resume the camera');
    await page.keyboard.press('Escape');
    await tile.locator('.cam > .face').waitFor({ ...WAIT, state: 'detached' });
    assert.equal(await tile.locator('[data-hole]').count(), 1);
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('shows the own avatar in the corner of the own stream while paused, and the camera there again once resumed', async () => {
    const { page, errors } = await signedIn('gece', { 'oru.streamCamera': '{"mode":"corner"}' });
    await joinLobby(page);
    await page.locator('[data-action="share"]').click();
    await page.locator('[data-source="65538"]').dblclick();
    await page.locator('[data-action="share-start"]').click();
    await page.locator('[data-share-picker]').waitFor({ ...WAIT, state: 'detached' });
    const me = await meId(page);
    await page.locator('[data-action="camera"]').click();
    await page.locator('[data-action="camera"].live').waitFor(WAIT);
    const corner = page.locator(`.room [data-stream="${me}"] [data-corner-camera="${me}"]`);
    await corner.locator(`[data-video="camera:${me}"][data-hole]`).waitFor(WAIT);
    await page.locator('[data-action="camera-menu"]').click();
    const pause = (word) => page.locator('[data-camera-menu] [data-action="camera-pause"]', { hasText: word }).click();
    await pause('Pause the camera');
    // no picture comes: the avatar stands in and the corner holds no video
    await corner.locator('.face').first().waitFor(WAIT);
    assert.equal(await corner.locator('[data-hole]').count(), 0);
    assert.equal(await corner.locator('.face').first().getAttribute('title'), 'Camera paused');
    await pause('Resume the camera');
    await page.keyboard.press('Escape');
    await corner.locator(`[data-video="camera:${me}"][data-hole]`).waitFor(WAIT);
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });
});

describe('a sharer’s camera on their stream', () => {
  const stored = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('oru.streamCamera') ?? 'null'));
  const box = (page, selector) => page.locator(selector).first().boundingBox();

  for (const theme of THEMES)
    it(`puts the camera on the stream, resizes, drags and swaps it, and takes it apart from the menu (${theme})`, async () => {
      const { page, errors } = await signedIn(theme);
      await joinLobby(page);
      await page.waitForFunction(() => document.querySelectorAll('.room [data-stream-card] [data-action="watch-stream"]').length === 2, null, POLL);
      const card = page.locator('.room [data-stream-card]', { has: page.locator('[data-action="watch-stream"]') }).first();
      const streamer = await card.getAttribute('data-stream-card');
      // the streamer turns their camera on: apart by default, a tile of its own
      await page.evaluate((id) => window.__oruMock.room.camera(id), streamer);
      const cameraTile = page.locator(`.room .tile[data-key="camera:${streamer}"]`);
      await cameraTile.waitFor(WAIT);
      // a wide camera tile names the member with the community tag they wear (the sample's first streamer wears this guild's)
      assert.ok((await cameraTile.boundingBox()).width >= 140);
      assert.equal(await cameraTile.locator('.label .nm').textContent(), 'İlke Soran');
      assert.equal(await cameraTile.locator('.label .tag-chip .text').textContent(), 'GECE');
      await card.locator('[data-action="watch-stream"]').click();
      const tile = page.locator(`.room [data-stream="${streamer}"]`);
      await tile.waitFor(WAIT);
      await page.waitForFunction((id) => !document.querySelector(`.room [data-stream="${id}"] .veil`), streamer, POLL);

      // on the stream: the camera tile goes, the corner holds the camera's hole inside the stream's
      await tile.hover();
      const toggle = tile.locator('[data-action="stream-camera"]');
      assert.equal(await toggle.getAttribute('aria-label'), 'Put the camera on the stream');
      await toggle.click();
      const corner = tile.locator(`[data-corner-camera="${streamer}"]`);
      await corner.waitFor(WAIT);
      await cameraTile.waitFor({ ...WAIT, state: 'detached' });
      await page.waitForFunction((id) => !!document.querySelector(`[data-video="stream:${id}"] [data-corner-camera] [data-video="camera:${id}"][data-hole]`), streamer, POLL);
      assert.deepEqual(await holes(page), [`camera:${streamer}`, `stream:${streamer}`]);
      assert.deepEqual((await stored(page)).users[streamer], { merged: true, corner: 'br', size: 0.22 });
      assert.equal(await toggle.getAttribute('aria-label'), 'Show the camera apart');
      // bottom right, at the middle size; over the bottom bar while it shows
      const hole = await box(page, `.room [data-video="stream:${streamer}"]`);
      let c = await box(page, `[data-corner-camera="${streamer}"]`);
      assert.equal(await corner.getAttribute('data-corner'), 'br');
      assert.ok(c.x + c.width > hole.x + hole.width * 0.8 && c.y + c.height > hole.y + hole.height * 0.6, JSON.stringify({ hole, c }));
      const middle = c.width;

      // the size button cycles m → l, kept on this device
      await corner.hover();
      const size = corner.locator('[data-action="camera-size"]');
      assert.equal(await size.textContent(), 'M');
      assert.equal(await size.getAttribute('title'), 'Camera size: medium');
      await size.click();
      await page.waitForFunction((id) => document.querySelector(`[data-corner-camera="${id}"]`)?.getAttribute('data-size') === 'l', streamer, POLL);
      assert.equal((await stored(page)).users[streamer].size, 0.3);
      await page.waitForFunction(([id, w]) => document.querySelector(`[data-corner-camera="${id}"]`).getBoundingClientRect().width > w * 1.3, [streamer, middle], POLL);
      await corner.hover();
      await shot(page, `stream-corner-camera-${theme}`);

      // dragged to the middle and let go a little up and left of it: the top left corner
      c = await box(page, `[data-corner-camera="${streamer}"]`);
      await page.mouse.move(c.x + c.width / 2, c.y + c.height / 2);
      await page.mouse.down();
      await page.mouse.move(c.x + c.width / 2 - 20, c.y + c.height / 2 - 10, { steps: 3 });
      await page.mouse.move(hole.x + hole.width / 2 - 30, hole.y + hole.height / 2 - 20, { steps: 8 });
      await page.mouse.up();
      await page.waitForFunction((id) => document.querySelector(`[data-corner-camera="${id}"]`)?.getAttribute('data-corner') === 'tl', streamer, POLL);
      assert.equal((await stored(page)).users[streamer].corner, 'tl');
      // the drag selected nothing: the stream is still the large one, not back in the grid
      assert.ok(await page.locator(`.room .tile.main[data-key="stream:${streamer}"]`).count());

      // swapped: the camera fills the tile, the stream goes to the corner
      await corner.hover();
      await corner.locator('[data-action="camera-swap"]').click();
      await page.waitForFunction((id) => document.querySelector(`.room [data-stream="${id}"]`)?.hasAttribute('data-swapped'), streamer, POLL);
      await page.waitForFunction((id) => !!document.querySelector(`[data-video="camera:${id}"] [data-corner-camera] [data-video="stream:${id}"]`), streamer, POLL);

      // the menu: swap back, then apart; the camera tile returns and the choice is stored
      await tile.click({ button: 'right', position: { x: 40, y: 120 } });
      const menu = page.locator('[role="menu"]');
      assert.deepEqual(
        (await menu.locator('[data-menu^="camera-"]').allTextContents()).map((t) => t.trim()),
        ['Show the camera apart', 'Swap camera and stream'],
      );
      await menu.locator('[data-menu="camera-swap"]').click();
      await page.waitForFunction((id) => !document.querySelector(`.room [data-stream="${id}"]`)?.hasAttribute('data-swapped'), streamer, POLL);
      await tile.click({ button: 'right', position: { x: 40, y: 120 } });
      await menu.locator('[data-menu="camera-merge"]').click();
      await corner.waitFor({ ...WAIT, state: 'detached' });
      await cameraTile.waitFor(WAIT);
      assert.equal((await stored(page)).users[streamer].merged, false);
      await tile.click({ button: 'right', position: { x: 40, y: 120 } });
      assert.deepEqual((await menu.locator('[data-menu^="camera-"]').allTextContents()).map((t) => t.trim()), ['Put the camera on the stream']);
      await page.keyboard.press('Escape');
      assert.deepEqual(errors.filter(benign), []);
      await page.close();
    });

  // The stage leaves a merged camera's tile out only while the stream that would
  // hold it in its corner is watched: here, or in its own window.
  it('a merged camera keeps its tile while its stream is not watched, and has none while it is watched here or in its own window', async () => {
    const { page, errors } = await signedIn('gece', { 'oru.streamCamera': '{"mode":"corner"}' });
    await joinLobby(page);
    await page.waitForFunction(() => document.querySelectorAll('.room [data-stream-card] [data-action="watch-stream"]').length === 2, null, POLL);
    const card = page.locator('.room [data-stream-card]', { has: page.locator('[data-action="watch-stream"]') }).first();
    const streamer = await card.getAttribute('data-stream-card');
    const cameraTile = page.locator(`.room .tile[data-key="camera:${streamer}"]`);
    const twoFrames = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await page.evaluate((id) => window.__oruMock.room.camera(id), streamer);
    // not watched: the card has no corner to hold the camera, so the camera has its own tile
    await cameraTile.waitFor(WAIT);
    await card.locator('[data-action="watch-stream"]').click();
    const tile = page.locator(`.room [data-stream="${streamer}"]`);
    await tile.locator(`[data-corner-camera="${streamer}"]`).waitFor(WAIT);
    assert.equal(await cameraTile.count(), 0);
    // in its own window: that window shows the camera in its corner, the stage nowhere
    await tile.hover();
    await tile.locator('[data-action="stream-popout"]').click();
    await page.locator(`.room [data-stream-card="${streamer}"]`).waitFor(WAIT);
    await tile.waitFor({ ...WAIT, state: 'detached' });
    await twoFrames();
    assert.equal(await cameraTile.count(), 0);
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  // The shell draws the corner's video under the page: where the page's corner goes, the
  // video must go too, and the bar must not come over either.
  it('the corner picture makes way for the bottom bar while it shows, and its video goes with it', async () => {
    const { page, errors } = await signedIn('gece', { 'oru.streamCamera': '{"mode":"corner"}' });
    await joinLobby(page);
    const card = page.locator('.room [data-stream-card]', { has: page.locator('[data-action="watch-stream"]') }).first();
    await card.waitFor(WAIT);
    const streamer = await card.getAttribute('data-stream-card');
    await page.evaluate((id) => window.__oruMock.room.camera(id), streamer);
    await card.locator('[data-action="watch-stream"]').click();
    const tile = page.locator(`.room [data-stream="${streamer}"]`);
    await tile.locator(`[data-corner-camera="${streamer}"][data-corner="br"] [data-hole]`).waitFor(WAIT);
    await page.waitForFunction((id) => !document.querySelector(`.room [data-stream="${id}"] .veil`), streamer, POLL);
    // The page's places once nothing moves any more, and the place the shell was last given
    // for the camera's video.
    const places = async () => {
      await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'), null, POLL);
      await page.evaluate(() => new Promise((r) => setTimeout(r, 400)));
      return page.evaluate((id) => {
        const r = (sel) => {
          const b = document.querySelector(sel).getBoundingClientRect();
          return { x: Math.round(b.x), y: Math.round(b.y), width: Math.round(b.width), height: Math.round(b.height) };
        };
        const bar = document.querySelector(`.room [data-stream="${id}"] .bar.bottom`);
        const video = window.__oruMock.room.viewports().find((t) => t.camera && t.userId === id);
        return {
          stream: r(`.room [data-video="stream:${id}"]`),
          corner: r(`[data-corner-camera="${id}"] [data-hole]`),
          bar: { ...r(`.room [data-stream="${id}"] .bar.bottom`), shown: getComputedStyle(bar).opacity === '1' },
          video: video?.rect ?? null,
        };
      }, streamer);
    };
    const bottom = (b) => b.y + b.height;
    // away from the tile: no bar, the corner 12 above the picture's foot
    await page.mouse.move(2, 2);
    let p = await places();
    assert.equal(p.bar.shown, false);
    assert.equal(bottom(p.corner), bottom(p.stream) - 12, JSON.stringify(p));
    assert.deepEqual(p.video, p.corner);
    // over the tile: the bar shows and the corner has moved up above it, its video with it
    await page.mouse.move(p.stream.x + 80, p.stream.y + p.stream.height / 2);
    p = await places();
    assert.equal(p.bar.shown, true);
    assert.ok(bottom(p.corner) <= p.bar.y, JSON.stringify(p));
    assert.deepEqual(p.video, p.corner);
    // and back down once the pointer leaves
    await page.mouse.move(2, 2);
    p = await places();
    assert.equal(p.bar.shown, false);
    assert.equal(bottom(p.corner), bottom(p.stream) - 12, JSON.stringify(p));
    assert.deepEqual(p.video, p.corner);
    // A button the mouse clicked is no keyboard focus: the bar goes with the pointer still.
    await page.mouse.move(p.stream.x + 80, p.stream.y + p.stream.height / 2);
    const stats = tile.locator('[data-action="stream-stats"]');
    await stats.click();
    await stats.click();
    await page.mouse.move(2, 2);
    p = await places();
    assert.equal(p.bar.shown, false, 'the bar stayed up after a click, the pointer gone');
    assert.equal(bottom(p.corner), bottom(p.stream) - 12, JSON.stringify(p));
    // Focus moved on from the keyboard shows it, and the corner makes way.
    await page.keyboard.press('Tab');
    p = await places();
    assert.equal(p.bar.shown, true, 'the bar did not show for the keyboard focus');
    assert.ok(bottom(p.corner) <= p.bar.y, JSON.stringify(p));
    assert.deepEqual(p.video, p.corner);
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  // A finger has no hover to show the bars first: the bars hidden, a tap where one of
  // their buttons lies shows them and presses nothing; only a tap on a shown button does.
  // The main tile's bars and a smaller tile's hover buttons alike.
  for (const [mode, variant] of [['auto', 'stage'], ['equal', 'tile']])
    it(`a tap on a stream with its bars hidden shows them and presses nothing under it; the next tap presses the shown button (${variant})`, async () => {
      const extra = { 'oru.stageLayout': JSON.stringify({ mode }) };
      const { page, errors } = await openSignedIn(suite, { theme: 'gece', extra, touch: true, ready: '.side .voice .row', wait: WAIT });
      await joinLobby(page);
      const card = page.locator('.room [data-stream-card]', { has: page.locator('[data-action="watch-stream"]') }).first();
      await card.waitFor(WAIT);
      const streamer = await card.getAttribute('data-stream-card');
      await card.locator('[data-action="watch-stream"]').click();
      const tile = page.locator(`.room [data-stream="${streamer}"]`);
      await tile.waitFor(WAIT);
      assert.match(await tile.getAttribute('class'), new RegExp(`\\bv-${variant}\\b`));
      const stop = tile.locator('[data-action="stream-stop"]');
      const barShown = () => stop.evaluate((b) => getComputedStyle(b.closest('.bar, .hover')).opacity);
      const settle = () => page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'), null, POLL);
      await page.mouse.move(2, 2);
      await settle();
      assert.equal(await barShown(), '0');
      const focused = await page.locator('.room .tile.focused').count();
      const box = await stop.boundingBox();
      const at = [box.x + box.width / 2, box.y + box.height / 2];
      // the first tap: the bars show and stay once the finger is up; the stream is still
      // watched, and the tile was not selected either
      await page.touchscreen.tap(...at);
      await settle();
      assert.equal(await barShown(), '1', 'the bars did not stay up after the tap');
      assert.equal(await tile.count(), 1, 'the hidden stop button was pressed');
      assert.equal(await page.locator('.room .tile.focused').count(), focused);
      // a tap elsewhere hides them again, and the next tap there only shows them
      await page.touchscreen.tap(2, 400);
      await settle();
      assert.equal(await barShown(), '0');
      await page.touchscreen.tap(...at);
      await settle();
      assert.equal(await barShown(), '1');
      assert.equal(await tile.count(), 1);
      // a tap on the shown button presses it
      await page.touchscreen.tap(...at);
      await tile.waitFor({ ...WAIT, state: 'detached' });
      assert.deepEqual(errors.filter(benign), []);
      await page.close();
    });

  it('the corner mode merges a camera without a stored entry; the stats panel shows its three groups', async () => {
    const { page, errors } = await signedIn('gece', { 'oru.streamCamera': '{"mode":"corner"}' });
    await joinLobby(page);
    await page.waitForFunction(() => document.querySelectorAll('.room [data-stream-card] [data-action="watch-stream"]').length === 2, null, POLL);
    const card = page.locator('.room [data-stream-card]', { has: page.locator('[data-action="watch-stream"]') }).first();
    const streamer = await card.getAttribute('data-stream-card');
    await page.evaluate((id) => window.__oruMock.room.camera(id), streamer);
    await card.locator('[data-action="watch-stream"]').click();
    const tile = page.locator(`.room [data-stream="${streamer}"]`);
    await tile.locator(`[data-corner-camera="${streamer}"][data-corner="br"][data-size="m"]`).waitFor(WAIT);
    assert.equal(await page.locator(`.room .tile[data-key="camera:${streamer}"]`).count(), 0);

    // the statistics from the menu: the sharer, the server with its region, this side
    await tile.click({ button: 'right', position: { x: 40, y: 120 } });
    await page.locator('[role="menu"] button', { hasText: 'Stream statistics' }).click();
    const panel = page.locator('[data-stream-stats]');
    await panel.locator('[data-stat="fps"]', { hasText: '30 fps' }).waitFor(WAIT);
    const name = (await tile.locator('.bar.top .nm').textContent()).trim();
    assert.deepEqual(
      (await panel.locator('[data-stats-group] h4').allTextContents()).map((t) => t.trim()),
      [`Sharer: ${name.toLocaleUpperCase('en')}`, 'Server · İSTANBUL', 'Your side'],
    );
    assert.equal(await panel.locator('[data-stat="resolution"]').textContent(), '1920×1080');
    assert.equal(await panel.locator('[data-stat="mode"]').textContent(), 'Through the server');
    assert.equal(await panel.locator('[data-stat="freezes"]').textContent(), '0');
    assert.match(await panel.locator('[data-stat="dropped"]').textContent(), /^0 frames dropped in the last 60 samples$/);
    assert.equal(await panel.locator('.note').textContent(), 'What the sharer sends');
    // full screen, with the camera dragged to the top left and the numbers beside it
    await page.mouse.move(600, 300);
    await tile.hover();
    await tile.locator('[data-action="stream-fullscreen"]').click();
    const full = page.locator(`[data-stage-fullscreen] [data-stream="${streamer}"]`);
    await full.waitFor(WAIT);
    // the camera glides to its place in the larger view: it is taken once it stays put
    const corner = full.locator('[data-corner-camera]');
    let c = await corner.boundingBox();
    for (let i = 0; i < 40; i++) {
      await page.waitForTimeout(50);
      const now = await corner.boundingBox();
      if (now && c && now.x === c.x && now.y === c.y && now.width === c.width && now.height === c.height) break;
      c = now;
    }
    await page.mouse.move(c.x + c.width / 2, c.y + c.height / 2);
    await page.mouse.down();
    await page.mouse.move(300, 250, { steps: 8 });
    await page.mouse.up();
    await full.locator('[data-corner-camera][data-corner="tl"]').waitFor(WAIT);
    await full.locator('[data-action="stream-stats"]').click();
    await full.locator('[data-stream-stats] [data-stat="dropped"]').waitFor(WAIT);
    await page.mouse.move(640, 700);
    await shot(page, 'stream-stats-panel-gece');
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('the panel gives a stream\'s loss in percent as the sample has it', async () => {
    // On a poor line the sample adapter loses 13 to 20 % of a stream's packets.
    const { page, errors } = await signedIn('gece', { 'oru.mock.net': '"poor"' });
    await joinLobby(page);
    const card = page.locator('.room [data-stream-card]', { has: page.locator('[data-action="watch-stream"]') }).first();
    await card.waitFor(WAIT);
    const streamer = await card.getAttribute('data-stream-card');
    await card.locator('[data-action="watch-stream"]').click();
    const tile = page.locator(`.room [data-stream="${streamer}"]`);
    await tile.click({ button: 'right', position: { x: 40, y: 120 } });
    await page.locator('[role="menu"] button', { hasText: 'Stream statistics' }).click();
    const loss = page.locator('[data-stream-stats] [data-stat="loss"]', { hasText: '%' });
    await loss.waitFor(WAIT);
    const value = Number((await loss.textContent()).replace(/[^0-9.]/g, ''));
    assert.ok(value >= 13 && value <= 20, `loss shown as ${await loss.textContent()}`);
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });
});
