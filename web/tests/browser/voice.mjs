// The voice room in headless Chromium on the sample adapter: joining a voice
// channel from the channel list, the stage with its people and speaking
// ring, the layout menu, mute and deafen from the user panel, leaving, and
// the voice settings page.
//
//   node tests/browser/voice.mjs --dist <built pages> [--shots <dir>]
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { shots } from './options.mjs';
import { browserSuite, openSignedIn } from './suite.mjs';

// A page on a busy machine may take many seconds to sign in; waits end at the event.
const WAIT = { timeout: 60_000 };
// Page conditions are polled on a timer: a page that draws nothing new runs no
// animation frames, so a frame-driven poll may never look again.
const POLL = { ...WAIT, polling: 100 };

const suite = browserSuite();

const benign = (p) => !/ResizeObserver loop/.test(p);

// The main window, signed in as the owner of "Gece Kulübü", in English.
const signedIn = (extra = {}) => openSignedIn(suite, { theme: 'gece', extra, ready: '.side .voice .row', wait: WAIT });

const row = (page, name) => page.locator('.side .voice', { has: page.locator('.row .name', { hasText: new RegExp(`^${name}$`) }) });
const status = (page) => page.locator('[data-voice-status]');
const settled = (page) => page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'), null, POLL);

describe('voice room', () => {
  it('a click on a voice channel joins it: the stage shows everyone, a speaker gets the ring; mute, deafen and leave from the panels', async () => {
    const { page, errors } = await signedIn();
    const lobby = row(page, 'Lobi');
    assert.equal(await lobby.locator('.row').getAttribute('title'), 'Click to join');
    await lobby.locator('.row').click();

    // the room opens and connects; the own state joins the channel
    await page.locator('.room .head h2', { hasText: 'Lobi' }).waitFor(WAIT);
    await page.waitForFunction(() => document.querySelector('[data-voice-status]')?.textContent === 'Voice connected', null, POLL);
    await lobby.locator('.pill.here', { hasText: 'Connected' }).waitFor(WAIT);
    assert.equal(await page.locator('.room .join').count(), 0);
    // five people were there; now six tiles of people and two streams
    await page.waitForFunction(() => document.querySelectorAll('.room .tile.avatar').length === 6, null, POLL);
    // one stream tile per person sharing (the sample starts another share later on)
    assert.equal(await page.locator('.room .tile[data-key^="stream:"]').count(), await lobby.locator('.person .face .live-badge').count());
    const tiles = await page.locator('.room .tile').evaluateAll((els) => els.map((e) => e.getBoundingClientRect()).map((r) => [r.left, r.top, r.right, r.bottom]));
    for (let i = 0; i < tiles.length; i++)
      for (let j = i + 1; j < tiles.length; j++) {
        const [a, b] = [tiles[i], tiles[j]];
        assert.ok(a[2] <= b[0] || b[2] <= a[0] || a[3] <= b[1] || b[3] <= a[1], `tiles ${i} and ${j} overlap`);
      }
    // someone speaks: their tile and their row in the channel list ring
    await page.locator('.room .person.speaking').first().waitFor(WAIT);
    await lobby.locator('.person.speaking').first().waitFor(WAIT);
    await page.screenshot({ path: join(shots, 'voice-room.png') });

    // the connection panel: channel, signal and statistics
    const panel = page.locator('.panel[aria-label="Voice connected"]');
    await panel.locator('.room .name', { hasText: 'Lobi' }).waitFor(WAIT);
    await panel.locator('[data-action="voice-stats"]').click();
    await page.locator('[data-stats-popover] dd').first().waitFor(WAIT);
    await page.keyboard.press('Escape');

    // mute: the button turns red and the own state in the channel follows
    const mute = page.locator('.user [data-action="mute"]');
    assert.equal(await mute.getAttribute('aria-label'), 'Mute');
    await mute.click();
    assert.equal(await mute.getAttribute('aria-pressed'), 'true');
    assert.equal(await mute.getAttribute('aria-label'), 'Unmute');
    await page.waitForFunction(() => [...document.querySelectorAll('.side .voice .person')].some((e) => /^Ada \[GECE\] \(you\).* · muted/.test(e.getAttribute('aria-label') ?? '')), null, POLL);

    // deafen mutes too; undeafening brings back the mute from before
    const deaf = page.locator('.user [data-action="deafen"]');
    await deaf.click();
    assert.equal(await deaf.getAttribute('aria-pressed'), 'true');
    await page.waitForFunction(() => [...document.querySelectorAll('.side .voice .person')].some((e) => /^Ada \[GECE\] \(you\).* · deafened/.test(e.getAttribute('aria-label') ?? '')), null, POLL);
    await deaf.click();
    // the shell confirms each flag with an event of its own: wait until they settle
    const pressed = (action, want) => page.waitForFunction(([a, w]) => document.querySelector(`.user [data-action="${a}"]`)?.getAttribute('aria-pressed') === w, [action, want], POLL);
    await pressed('deafen', 'false');
    await page.waitForFunction(() => [...document.querySelectorAll('.side .voice .person')].some((e) => /^Ada \[GECE\] \(you\) · muted$/.test(e.getAttribute('aria-label') ?? '')), null, POLL);
    assert.equal(await mute.getAttribute('aria-pressed'), 'true');
    await mute.click();
    await pressed('mute', 'false');
    await page.waitForFunction(() => [...document.querySelectorAll('.side .voice .person')].some((e) => /^Ada \[GECE\] \(you\)( · speaking)?$/.test(e.getAttribute('aria-label') ?? '')), null, POLL);
    await settled(page);
    await page.screenshot({ path: join(shots, 'voice-panels.png'), clip: { x: 0, y: 520, width: 380, height: 280 } });

    // leaving: the panel goes, the room offers to join again
    await page.locator('[data-action="leave-voice"]').click();
    await page.waitForFunction(() => document.querySelector('[data-voice-status]')?.textContent === 'Not in voice', null, POLL);
    assert.equal(await panel.count(), 0);
    await page.locator('.room .join', { hasText: 'Click to enter the room' }).waitFor(WAIT);
    await page.waitForFunction(() => document.querySelectorAll('.room .tile.avatar').length === 5, null, POLL);
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('the user panel shows the whole voice status beside its buttons, in every language', async () => {
    for (const [locale, connected] of [['en', 'Voice connected'], ['de', 'Im Sprachkanal'], ['fr', 'Vocal connecté'], ['es', 'Voz conectada'], ['tr', 'Ses bağlı']]) {
      const { page, errors } = await openSignedIn(suite, { theme: 'gece', locale, ready: '.side .voice .row', wait: WAIT });
      await row(page, 'Lobi').locator('.row').click();
      await page.waitForFunction((t) => document.querySelector('[data-voice-status]')?.textContent === t, connected, POLL);
      const shown = await status(page).evaluate((e) => ({ width: e.clientWidth, needs: e.scrollWidth }));
      assert.ok(shown.needs <= shown.width, `${locale}: "${connected}" needs ${shown.needs} pixels, has ${shown.width}`);
      assert.deepEqual(errors.filter(benign), []);
      await page.close();
    }
  });

  it('a voice tab keeps its width, and the tabs beside it their places, as the user joins and leaves; its second line fits, in every language', async () => {
    for (const [locale, connected] of [['en', 'Voice connected'], ['de', 'Im Sprachkanal'], ['fr', 'Vocal connecté'], ['es', 'Voz conectada'], ['tr', 'Ses bağlı']]) {
      const { page, errors } = await openSignedIn(suite, { theme: 'gece', locale, extra: { 'oru.voiceJoin': 'double' }, ready: '.side .voice .row', wait: WAIT });
      // wide enough for the three tabs' full 220 pixels
      await page.setViewportSize({ width: 1600, height: 800 });
      const tab = page.locator('.tab', { has: page.locator('.title', { hasText: /^Lobi$/ }) });
      await row(page, 'Lobi').locator('.row').click();
      await page.locator('.room .join').waitFor(WAIT);
      // a text tab beside the voice tab, then the voice tab shown again
      await page.click('.list button[aria-label^="oyun"]', { modifiers: ['Control'] });
      await page.waitForFunction(() => document.querySelector('.tab.active .title')?.textContent === '#oyun', null, POLL);
      await tab.locator('.face').click();
      await page.locator('.room .join').waitFor(WAIT);
      const look = () =>
        tab.evaluate((el) => {
          const sub = el.querySelector('.sub');
          return {
            width: el.getBoundingClientRect().width,
            // where every tab of the strip starts: none moves
            lefts: [...document.querySelectorAll('.tab')].map((t) => t.getBoundingClientRect().left),
            sub: sub.textContent,
            cut: sub.scrollWidth > sub.clientWidth,
            layoutInTab: !!el.querySelector('[data-action="stage-layout"]'),
          };
        });
      const away = await look();
      await page.locator('.room .join').click();
      // joined and settled: connected, the green speaker, the live dot and the layout button beside the strip
      await page.waitForFunction((t) => document.querySelector('[data-voice-status]')?.textContent === t, connected, POLL);
      await tab.locator('.speaker.here').waitFor(WAIT);
      await tab.locator('.live').waitFor(WAIT);
      await page.locator('.strip-row [data-action="stage-layout"]').waitFor(WAIT);
      const here = await look();
      await page.locator('[data-action="leave-voice"]').click();
      await page.locator('.room .join').waitFor(WAIT);
      await tab.locator('.speaker.here').waitFor({ ...WAIT, state: 'detached' });
      const left = await look();
      assert.notEqual(here.sub, away.sub, locale);
      for (const [name, state] of Object.entries({ away, here, left })) {
        const seen = `${locale} ${name}: ${JSON.stringify(state)}`;
        assert.ok(state.width >= 132 && state.width <= 220, seen);
        assert.equal(state.width, away.width, seen);
        assert.deepEqual(state.lefts, away.lefts, seen);
        assert.equal(state.cut, false, seen);
        assert.equal(state.layoutInTab, false, seen);
      }
      if (locale === 'de') await page.screenshot({ path: join(shots, 'voice-tab.png'), clip: { x: 300, y: 0, width: 980, height: 60 } });
      assert.deepEqual(errors.filter(benign), []);
      await page.close();
    }
  });

  it('at 1280 pixels three tabs keep their widths whichever is shown, with or without the member list, and the voice tab\'s line with its live dot is whole', async () => {
    for (const locale of ['en', 'de']) {
      const { page, errors } = await openSignedIn(suite, { theme: 'gece', locale, extra: { 'oru.voiceJoin': 'double' }, ready: '.side .voice .row', wait: WAIT });
      await page.setViewportSize({ width: 1280, height: 800 });
      await row(page, 'Lobi').locator('.row').click();
      await page.locator('.room .join').click();
      await page.locator('.tab .speaker.here').waitFor(WAIT);
      // a home page as the third tab: the member list goes while it is shown
      await page.locator('.strip-row .new').click();
      await page.waitForFunction(() => document.querySelectorAll('.tab').length === 3, null, POLL);
      const look = () =>
        page.evaluate(() => {
          const strip = document.querySelector('.strip');
          const voice = document.querySelector('.tab:has(.speaker)');
          const sub = voice.querySelector('.sub');
          return {
            widths: [...document.querySelectorAll('.tab')].map((t) => Math.round(t.getBoundingClientRect().width)),
            members: !!document.querySelector('.main .members'),
            cut: sub.scrollWidth > sub.clientWidth,
            // every tab's title reads whole ("Communities" on the home page's)
            titles: [...document.querySelectorAll('.tab .title')].filter((t) => t.scrollWidth > t.clientWidth).map((t) => t.textContent),
            live: !!voice.querySelector('.live'),
            overflow: strip.scrollWidth - strip.clientWidth > 1,
          };
        });
      const seen = [];
      for (const i of [2, 0, 1, 2]) {
        await page.locator('.tab .face').nth(i).click();
        await page.waitForFunction((n) => document.querySelectorAll('.tab')[n]?.dataset.active === 'true', i, POLL);
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        seen.push(await look());
      }
      const all = `${locale}: ${JSON.stringify(seen)}`;
      // the home page hides the member list, the channel and the room show it
      assert.deepEqual(seen.map((s) => s.members), [false, true, true, false], all);
      for (const s of seen) {
        assert.deepEqual(s.widths, seen[0].widths, all);
        assert.ok(s.widths.every((w) => w >= 132 && w <= 220), all);
        assert.equal(s.live, true, all);
        assert.equal(s.cut, false, all);
        assert.deepEqual(s.titles, [], all);
        assert.equal(s.overflow, false, all);
      }
      if (locale === 'en') await page.screenshot({ path: join(shots, 'voice-tabs-1280.png'), clip: { x: 0, y: 0, width: 1280, height: 60 } });
      assert.deepEqual(errors.filter(benign), []);
      await page.close();
    }
  });

  it('with the double-click choice a click only opens the room; Enter on the row joins; the full room cannot be joined', async () => {
    const { page, errors } = await signedIn({ 'oru.voiceJoin': 'double' });
    const lobby = row(page, 'Lobi').locator('.row');
    assert.equal(await lobby.getAttribute('title'), 'Double-click to join');
    await lobby.click();
    await page.locator('.room .join').waitFor(WAIT);
    assert.equal(await status(page).textContent(), 'Not in voice');
    // an empty room's offer to join covers the room, its label under the room's text, not over it
    await row(page, 'Boşta').locator('.row').click();
    await page.locator('.room .head h2', { hasText: 'Boşta' }).waitFor(WAIT);
    const texts = page.locator('.room .join .empty .title, .room .join .empty .body-text, .room .join .pill');
    assert.deepEqual(await texts.allTextContents(), ['Nobody is here yet', 'Join the room to start talking.', 'Click to enter the room']);
    const boxes = await texts.evaluateAll((els) => els.map((e) => e.getBoundingClientRect()).map((r) => [r.left, r.top, r.right, r.bottom]));
    for (let i = 0; i < boxes.length; i++)
      for (let j = i + 1; j < boxes.length; j++) {
        const [a, b] = [boxes[i], boxes[j]];
        assert.ok(a[2] <= b[0] || b[2] <= a[0] || a[3] <= b[1] || b[3] <= a[1], `the empty room's text and its join offer overlap (${i}, ${j})`);
      }
    assert.equal(await page.locator('.room .join').count(), 1);
    const [cover, body] = await Promise.all(['.room .join', '.room .body'].map((q) => page.locator(q).evaluate((e) => { const r = e.getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; })));
    assert.deepEqual(cover, body, 'the offer covers the room');
    assert.equal(await page.getByRole('button', { name: 'Click to enter the room', exact: true }).count(), 1);
    // what a sighted user reads on the cover a screen reader hears as the button's description
    const cdp = await page.context().newCDPSession(page);
    const { result } = await cdp.send('Runtime.evaluate', { expression: "document.querySelector('.room .join')" });
    const { nodes } = await cdp.send('Accessibility.getPartialAXTree', { objectId: result.objectId, fetchRelatives: false });
    const offer = nodes.find((n) => !n.ignored);
    assert.deepEqual([offer?.role?.value, offer?.name?.value, offer?.description?.value], ['button', 'Click to enter the room', 'Nobody is here yet Join the room to start talking.']);
    await cdp.detach();
    await lobby.click();
    await page.locator('.room .head h2', { hasText: 'Lobi' }).waitFor(WAIT);
    await lobby.focus();
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelector('[data-voice-status]')?.textContent === 'Voice connected', null, POLL);
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('a click anywhere on the empty room\'s cover, beside its label too, joins that room', async () => {
    const { page, errors } = await signedIn({ 'oru.voiceJoin': 'double' });
    const empty = row(page, 'Boşta');
    await empty.locator('.row').click();
    await page.locator('.room .head h2', { hasText: 'Boşta' }).waitFor(WAIT);
    assert.equal(await status(page).textContent(), 'Not in voice');
    // near its top left corner: away from the room's text and the label in the middle
    await page.locator('.room .join.bare').click({ position: { x: 12, y: 12 } });
    await page.waitForFunction(() => document.querySelector('[data-voice-status]')?.textContent === 'Voice connected', null, POLL);
    await empty.locator('.pill.here', { hasText: 'Connected' }).waitFor(WAIT);
    assert.equal(await row(page, 'Lobi').locator('.pill.here').count(), 0);
    assert.equal(await page.locator('.room .join').count(), 0);
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('while the voice connection is made or comes back the channel row says so, not "Connected"', async () => {
    const { page, errors } = await signedIn();
    const lobby = row(page, 'Lobi');
    // every text the row's own pill shows during the join, in order (the join is short)
    await lobby.evaluate((el) => {
      window.__pills = [];
      new MutationObserver(() => {
        const t = el.querySelector('.pill.here')?.textContent.trim() ?? '';
        if (window.__pills.at(-1) !== t) window.__pills.push(t);
      }).observe(el, { subtree: true, childList: true, characterData: true });
    });
    await lobby.locator('.row').click();
    await lobby.locator('.pill.here', { hasText: 'Connected' }).waitFor(WAIT);
    assert.deepEqual(await page.evaluate(() => window.__pills.filter((t) => t)), ['Connecting…', 'Connected']);
    // held down until looked at
    await page.evaluate(() => window.__oruMock.dropConnection(null));
    await page.waitForFunction(() => document.querySelector('[data-voice-status]')?.textContent === 'Reconnecting…', null, POLL);
    assert.equal((await lobby.locator('.pill.here').textContent()).trim(), 'Reconnecting…');
    await page.evaluate(() => window.__oruMock.reconnect());
    await lobby.locator('.pill.here', { hasText: 'Connected' }).waitFor(WAIT);
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('a stream card\'s viewer count stays clear of the tile\'s pin button', async () => {
    const { page, errors } = await signedIn();
    await row(page, 'Lobi').locator('.row').click();
    const tile = page.locator('.room .tile', { has: page.locator('[data-stream-card].v-tile') }).first();
    await tile.waitFor(WAIT);
    await tile.hover();
    const pin = await tile.locator('.pin').boundingBox();
    const viewers = await tile.locator('.viewers').boundingBox();
    assert.ok(pin && viewers, 'the pin button and the viewer count show');
    assert.ok(viewers.x + viewers.width <= pin.x || viewers.y + viewers.height <= pin.y, `viewers ${JSON.stringify(viewers)} under the pin ${JSON.stringify(pin)}`);
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('the layout menu switches the stage to the equal grid and pinning gives a tile the large place', async () => {
    const { page, errors } = await signedIn();
    await row(page, 'Lobi').locator('.row').click();
    await page.waitForFunction(() => document.querySelectorAll('.room .tile.avatar').length === 6, null, POLL);
    await page.locator('[data-action="stage-layout"]').click();
    await page.locator('[role="menuitemradio"][data-mode="equal"]').click();
    await settled(page);
    const sizes = await page.locator('.room .tile.avatar').evaluateAll((els) => els.map((e) => `${e.style.width}x${e.style.height}`));
    assert.equal(new Set(sizes).size, 1);
    assert.equal(await page.evaluate(() => localStorage.getItem('oru.stageLayout')), '{"mode":"equal"}');
    // pin one person: their tile becomes the main one, the others a strip
    const target = page.locator('.room .tile.avatar').nth(2);
    const key = await target.getAttribute('data-key');
    await target.hover();
    await target.locator('.pin').click();
    await page.waitForFunction((k) => document.querySelector(`.room .tile[data-key="${k}"]`)?.classList.contains('main'), key, POLL);
    assert.equal(await page.locator('.room .tile.strip').count(), (await page.locator('.room .tile').count()) - 1);
    assert.equal(await page.evaluate(() => localStorage.getItem('oru.stageLayout')), '{"mode":"pin"}');
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('the layout button sits beside the tab strip while a voice room with more than one person is shown, not in the room; Escape closes its menu', async () => {
    const { page, errors } = await signedIn();
    const tab = (name) => page.locator('.strip-row .tab, .strip-row .single').filter({ hasText: name });
    const button = '[data-action="stage-layout"]';
    // alone in a room: nothing to arrange
    await row(page, 'Oyun odası').locator('.row').click();
    await page.locator('.room .head h2', { hasText: 'Oyun odası' }).waitFor(WAIT);
    await page.waitForFunction(() => document.querySelector('[data-voice-status]')?.textContent === 'Voice connected', null, POLL);
    await tab('Oyun odası').first().waitFor(WAIT);
    assert.equal(await page.locator(button).count(), 0);
    // the lobby has people and streams: the button is on its tab
    await row(page, 'Lobi').locator('.row').click();
    await page.waitForFunction(() => document.querySelectorAll('.room .tile.avatar').length === 6, null, POLL);
    const layout = page.locator(`.strip-row > .layout-slot > ${button}`);
    await layout.waitFor(WAIT);
    assert.equal(await tab('Lobi').locator(button).count(), 0);
    assert.equal(await page.locator(`.room ${button}`).count(), 0);
    assert.equal(await layout.getAttribute('title'), 'Layout · Automatic');
    await layout.click();
    const items = page.locator('[role="menu"] [role="menuitemradio"]');
    assert.deepEqual(await items.evaluateAll((els) => els.map((e) => `${e.getAttribute('data-mode')}:${e.getAttribute('aria-checked')}`)),
      ['auto:true', 'pin:false', 'speaker:false', 'equal:false', 'streams:false']);
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.querySelector('[role="menu"]'), null, POLL);
    assert.equal(await page.evaluate(() => localStorage.getItem('oru.stageLayout')), null);
    await layout.click();
    await page.locator('[role="menuitemradio"][data-mode="speaker"]').click();
    await page.waitForFunction(() => !document.querySelector('[role="menu"]'), null, POLL);
    assert.equal(await layout.getAttribute('title'), 'Layout · Active speaker');
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('in the channel list each member has a 30 px avatar; a streaming member carries LIVE at its top right, a muted one the red badge', async () => {
    const { page, errors } = await signedIn();
    const people = row(page, 'Lobi').locator('.person');
    await people.first().waitFor(WAIT);
    const seen = await people.evaluateAll((els) => els.map((e) => {
      const face = e.querySelector('.face .avatar').getBoundingClientRect();
      const live = e.querySelector('.face .live-badge')?.getBoundingClientRect();
      const badge = e.querySelector('.face .badge')?.getBoundingClientRect();
      return {
        label: e.getAttribute('aria-label'),
        size: `${face.width}x${face.height}`,
        live: live ? live.right > face.right - 4 && live.top < face.top + 4 && live.left > face.left + face.width / 2 - 12 : null,
        badge: badge ? badge.right > face.right - 4 && badge.bottom > face.bottom - 4 : null,
        liveOutside: [...e.querySelectorAll('.live, .live-badge')].some((l) => !l.closest('.face')),
      };
    }));
    assert.ok(seen.length >= 4);
    for (const p of seen) {
      assert.equal(p.size, '30x30', p.label);
      assert.equal(p.liveOutside, false, p.label);
      assert.equal(p.live != null, / · sharing/.test(p.label), p.label);
      if (p.live != null) assert.equal(p.live, true, p.label);
      if (p.badge != null) assert.equal(p.badge, true, p.label);
    }
    assert.equal(seen.filter((p) => p.live).length, 2);
    assert.ok(seen.some((p) => p.badge && / · muted/.test(p.label)));
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('a member whose camera the room delivers carries the camera badge in the row even while their voice state does not say so', async () => {
    const { page, errors } = await signedIn();
    await row(page, 'Lobi').locator('.row').click();
    await page.waitForFunction(() => document.querySelector('[data-voice-status]')?.textContent === 'Voice connected', null, POLL);
    const id = await page.evaluate(() => window.__oruMock.room.members()[0]);
    assert.ok(id);
    const cam = row(page, 'Lobi').locator(`.person[data-user="${id}"] .face .cam`);
    assert.equal(await cam.count(), 0);
    await page.evaluate((userId) => window.__oruMock.clientEvent('roomCamera', { userId, live: true, source: 'phone' }), id);
    await cam.waitFor(WAIT);
    assert.equal(await cam.getAttribute('title'), 'Phone camera on');
    await page.evaluate((userId) => window.__oruMock.clientEvent('roomCamera', { userId, live: false }), id);
    await cam.waitFor({ ...WAIT, state: 'detached' });
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('a member who pauses their camera shows their face and "Camera paused" on their tile, and the picture again once it runs', async () => {
    const { page, errors } = await signedIn();
    await row(page, 'Lobi').locator('.row').click();
    await page.waitForFunction(() => document.querySelector('[data-voice-status]')?.textContent === 'Voice connected', null, POLL);
    const id = await page.evaluate(() => window.__oruMock.room.members()[0]);
    assert.ok(id);
    const told = (extra) => page.evaluate(([userId, extra]) => window.__oruMock.clientEvent('roomCamera', { userId, live: true, source: 'desktop', ...extra }), [id, extra]);
    await page.evaluate((userId) => window.__oruMock.room.camera(userId), id);
    await told({});
    const cam = page.locator(`.room [data-camera="${id}"]`);
    await cam.waitFor(WAIT);
    // focused, the tile is large enough for the words
    await cam.click({ position: { x: 20, y: 20 } });
    await page.locator(`.room .tile.focused[data-key="camera:${id}"]`).waitFor(WAIT);
    // running: the picture, no face over it
    const face = cam.locator(':scope > .face');
    await face.waitFor({ ...WAIT, state: 'detached' });
    await told({ paused: true });
    await face.locator('[data-camera-paused]', { hasText: 'Camera paused' }).waitFor(WAIT);
    assert.equal(await cam.locator('.label [aria-label="Camera paused"]').count(), 1);
    // the others' tiles are not paused by it
    assert.equal(await page.locator('.room [data-camera-paused]').count(), 1);
    await told({});
    await face.waitFor({ ...WAIT, state: 'detached' });
    assert.equal(await cam.locator('.label [aria-label="Camera paused"]').count(), 0);
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it("keeps a member row's camera and LIVE badges inside the row and off the middle of the face", async () => {
    const { page, errors } = await signedIn();
    await row(page, 'Lobi').locator('.row').click();
    await page.waitForFunction(() => document.querySelector('[data-voice-status]')?.textContent === 'Voice connected', null, POLL);
    const ids = await page.evaluate(() => window.__oruMock.room.members());
    for (const userId of ids) await page.evaluate((u) => window.__oruMock.clientEvent('roomCamera', { userId: u, live: true, source: 'desk' }), userId);
    const both = row(page, 'Lobi').locator('.person', { has: page.locator('.face .live-badge') }).filter({ has: page.locator('.face .cam') });
    await both.first().waitFor(WAIT);
    await settled(page);
    const boxes = await both.evaluateAll((people) =>
      people.map((p) => {
        const r = (e) => e.getBoundingClientRect();
        const face = r(p.querySelector('.face'));
        return { person: r(p), face, badges: [...p.querySelectorAll('.face .cam, .face .live-badge')].map(r) };
      }),
    );
    assert.ok(boxes.length > 0);
    for (const { person, face, badges } of boxes)
      for (const b of badges) {
        assert.ok(b.top >= person.top && b.bottom <= person.bottom, `a badge at ${b.top}..${b.bottom} leaves its row ${person.top}..${person.bottom}`);
        // the middle third of the avatar, each way (its face or initials), stays uncovered
        const mid = { left: face.left + face.width / 3, right: face.right - face.width / 3, top: face.top + face.height / 3, bottom: face.bottom - face.height / 3 };
        const covers = b.left < mid.right && b.right > mid.left && b.top < mid.bottom && b.bottom > mid.top;
        assert.ok(!covers, `a badge at ${b.left},${b.top}..${b.right},${b.bottom} covers the face's middle`);
      }
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });
});

describe('stage focus', () => {
  it('a click on a camera focuses it; Escape lets the focus go unless typed into a field', async () => {
    const { page, errors } = await signedIn();
    await row(page, 'Lobi').locator('.row').click();
    await page.waitForFunction(() => document.querySelector('[data-voice-status]')?.textContent === 'Voice connected', null, POLL);
    await page.evaluate(() => window.__oruMock.room.camera());
    const cam = page.locator('.room .tile[data-key^="camera:"]').first();
    await cam.waitFor(WAIT);
    const key = await cam.getAttribute('data-key');
    await cam.click({ position: { x: 20, y: 20 } });
    await page.waitForFunction((k) => document.querySelector(`.room .tile[data-key="${k}"]`)?.classList.contains('focused'), key, POLL);
    // typed into the search field, Escape is the field's
    await page.locator('.room .tile.focused').waitFor(WAIT);
    await page.evaluate(() => {
      const input = document.createElement('input');
      input.id = 'probe';
      document.body.append(input);
      input.focus();
    });
    await page.keyboard.press('Escape');
    assert.equal(await page.locator(`.room .tile[data-key="${key}"].focused`).count(), 1);
    await page.evaluate(() => document.getElementById('probe')?.remove());
    await page.keyboard.press('Escape');
    await page.waitForFunction((k) => !document.querySelector(`.room .tile[data-key="${k}"]`)?.classList.contains('focused'), key, POLL);
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });
});

describe('video under the settings', () => {
  it('gives the shell no camera while the settings cover the room, and gives it back once they close', async () => {
    const { page, errors } = await signedIn();
    await row(page, 'Lobi').locator('.row').click();
    await page.waitForFunction(() => document.querySelector('[data-voice-status]')?.textContent === 'Voice connected', null, POLL);
    await page.evaluate(() => window.__oruMock.room.camera());
    const cameras = () => page.evaluate(() => window.__oruMock.room.viewports().filter((t) => t.camera).map((t) => t.userId));
    await page.waitForFunction(() => window.__oruMock.room.viewports().some((t) => t.camera), null, POLL);
    const shown = await cameras();
    await page.locator('.user [data-action="settings"]').click();
    await page.locator('[data-page="voice"][aria-current="page"]').waitFor(WAIT);
    // the room stays under the settings, its camera tile with it, but nothing is drawn there
    assert.equal(await page.locator('.room [data-video^="camera:"]').count() > 0, true);
    await page.waitForFunction(() => !window.__oruMock.room.viewports().some((t) => t.camera), null, POLL);
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => window.__oruMock.room.viewports().some((t) => t.camera), null, POLL);
    assert.deepEqual(await cameras(), shown);
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });
});

describe('direct voice room', () => {
  it('asks the notice once, shows a failed pair on the tile and in the bar, and a retry connects it again', async () => {
    const { page, errors } = await signedIn();
    const room = row(page, 'Doğrudan oda');
    await room.locator('.row').click();
    // the first visit asks about direct connections; the answer is kept
    const dialog = page.locator('.dialog', { hasText: 'Direct voice room' });
    await dialog.waitFor(WAIT);
    await dialog.locator('button', { hasText: /^Got it, join$/ }).click();
    await page.waitForFunction(() => document.querySelector('[data-voice-status]')?.textContent === 'Voice connected', null, POLL);
    assert.equal(await page.evaluate(() => localStorage.getItem('oru.directVoiceNotice')), '1');
    const bar = page.locator('.room [data-direct-bar]');
    await bar.locator('.chip', { hasText: 'Direct (P2P)' }).waitFor(WAIT);
    assert.equal(await bar.locator('.chip').getAttribute('title'), 'Direct room: people connect to each other');

    // the sample asks for the e-mail consent a few seconds after sign-in; it would cover the room
    const consent = page.locator('.card[role="dialog"]:has(#consent-card-title) .close');
    await consent.waitFor({ timeout: 15_000 }).then(() => consent.click(), () => {});

    // two people come in; their pairs connect without a note
    await page.evaluate(() => (window.__oruMock.room.join(), window.__oruMock.room.join()));
    await page.waitForFunction(() => document.querySelectorAll('.room .tile.avatar').length === 3, null, POLL);
    const peers = await page.evaluate(() => window.__oruMock.room.members());
    assert.equal(peers.length, 2);
    await page.waitForFunction(() => document.querySelectorAll('.room .person[data-pair]').length === 0, null, POLL);
    assert.equal(await bar.locator('.notice').count(), 0);
    const nameOf = (id) => page.locator(`.room .person[data-user="${id}"] .nm`).textContent();
    const names = [await nameOf(peers[0]), await nameOf(peers[1])];

    // both fail: the tiles say so in red with a retry; the bar names them by id order
    await page.evaluate((ids) => ids.forEach((id) => window.__oruMock.room.failPair(id)), peers);
    const tile = (id) => page.locator(`.room .person[data-user="${id}"]`);
    for (const id of peers) await tile(id).locator('.pair.bad').waitFor(WAIT);
    assert.equal(await tile(peers[0]).getAttribute('title'), `${names[0]} · No direct connection to ${names[0]}`);
    assert.equal(await tile(peers[0]).locator('.pair .why').textContent(), 'Not connected');
    const byId = peers.map((id, i) => [id, names[i]]).sort(([a], [b]) => (a.length - b.length) || (a < b ? -1 : a > b ? 1 : 0)).map(([, n]) => n);
    await bar.locator('.notice strong', { hasText: `You cannot hear each other: ${byId.join(', ')}` }).waitFor(WAIT);
    // the owner may switch the room to the server path; the toast says the same
    assert.match(await bar.locator('.notice').textContent(), /Switching the room to the server path helps\./);
    const toast = page.locator('.toast.error', { hasText: `No direct connection to ${names[0]}` });
    await toast.waitFor(WAIT);
    assert.equal(await toast.locator('.detail').textContent(), 'A network between you blocks direct connections. Switching the room to the server path helps.');
    await toast.locator('button', { hasText: 'Try again' }).waitFor(WAIT);
    await settled(page);
    await page.screenshot({ path: join(shots, 'voice-direct-failed.png') });

    // a retry on the tile connects that pair again; the other stays failed
    await tile(peers[0]).locator('[data-action="retry-pair"]').click();
    await page.waitForFunction((id) => !document.querySelector(`.room .person[data-user="${id}"]`)?.hasAttribute('data-pair'), peers[0], POLL);
    await bar.locator('.notice strong', { hasText: `You cannot hear each other: ${names[1]}` }).waitFor(WAIT);
    await page.waitForFunction((id) => window.__oruMock.room.pairs().some((p) => p.peerId === id && p.state === 'connected'), peers[0], POLL);

    // a pair that drops says nothing for two seconds, then that it reconnects
    await page.evaluate((id) => window.__oruMock.room.dropPair(id), peers[0]);
    const dropped = Date.now();
    await tile(peers[0]).locator('.pair', { hasText: 'Reconnecting directly…' }).waitFor(WAIT);
    assert.ok(Date.now() - dropped >= 1900, 'the note waited');
    await page.screenshot({ path: join(shots, 'voice-direct-reconnecting.png') });

    // the bar's button opens the channel's settings
    await bar.locator('[data-action="direct-to-server"]').click();
    await page.locator('.dialog').first().waitFor(WAIT);
    await page.keyboard.press('Escape');

    // a path change shows the switch, then the room is back with fresh pairs
    await page.evaluate(() => window.__oruMock.room.reset());
    await page.locator('.room [data-direct-bar="switching"]', { hasText: 'The room is switching its path…' }).waitFor(WAIT);
    await page.screenshot({ path: join(shots, 'voice-direct-switching.png'), clip: { x: 300, y: 0, width: 740, height: 240 } });
    await bar.locator('.chip').waitFor(WAIT);
    await page.waitForFunction(() => document.querySelectorAll('.room .person[data-pair]').length === 0, null, POLL);
    assert.equal(await bar.locator('.notice').count(), 0);
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });
});

describe('voice settings page', () => {
  it('opens from the user panel; a choice is written whole to the shell and survives a reload; the threshold follows the keys', async () => {
    const { page, errors } = await signedIn();
    await page.locator('.user [data-action="settings"]').click();
    await page.locator('[data-page="voice"][aria-current="page"]').waitFor(WAIT);
    await page.locator('#sec-mic').waitFor(WAIT);
    await page.screenshot({ path: join(shots, 'voice-settings.png') });

    // noise suppression: the description follows and the sample shell keeps the whole record
    await page.locator('[data-segmented="noiseLevel"] [data-value="strong"]').click();
    assert.equal(await page.locator('#set-noiseLevel-desc').textContent(), 'Removes loud noise too; may dull your voice a little.');
    await page.waitForFunction(() => JSON.parse(localStorage.getItem('oru.mock.audio') ?? '{}').noiseSuppression === 'strong', null, POLL);
    const kept = await page.evaluate(() => JSON.parse(localStorage.getItem('oru.mock.audio')));
    assert.equal(kept.echoCancellation, true);
    assert.deepEqual(kept.gate, { mode: 'auto' });

    // the threshold: manual mode starts at -50 dB, keys move it, switching away and back keeps it
    await page.locator('[data-segmented="gateMode"] [data-value="manual"]').click();
    const knob = page.locator('[data-threshold]');
    assert.equal(await knob.getAttribute('aria-valuenow'), '-50');
    await knob.focus();
    await page.keyboard.press('Shift+ArrowRight');
    await page.keyboard.press('ArrowRight');
    assert.equal(await knob.getAttribute('aria-valuenow'), '-44');
    await page.locator('[data-segmented="gateMode"] [data-value="auto"]').click();
    await page.locator('[data-segmented="gateMode"] [data-value="manual"]').click();
    assert.equal(await page.locator('[data-threshold]').getAttribute('aria-valuenow'), '-44');
    await page.waitForFunction(() => JSON.parse(localStorage.getItem('oru.mock.audio') ?? '{}').gate?.thresholdDb === -44, null, POLL);
    // the level meter moves while the page is open
    await page.waitForFunction(() => document.querySelector('[data-threshold]')?.style.getPropertyValue('--level') !== '0%', null, POLL);

    // the join choice is kept on this device and the channel rows follow it
    await page.locator('[data-segmented="voiceJoin"] [data-value="double"]').click();
    assert.equal(await page.evaluate(() => localStorage.getItem('oru.voiceJoin')), 'double');
    await page.reload();
    await page.waitForSelector('.side .voice .row', WAIT);
    assert.equal(await row(page, 'Lobi').locator('.row').getAttribute('title'), 'Double-click to join');
    await page.locator('.user [data-action="settings"]').click();
    await page.locator('[data-segmented="noiseLevel"] [data-value="strong"][aria-checked="true"]').waitFor(WAIT);
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });
});

describe('keybinds page', () => {
  it('records a key for an action, refuses one the window uses, and the recorded key mutes in voice', async () => {
    const { page, errors } = await signedIn();
    await row(page, 'Lobi').locator('.row').click();
    await page.waitForFunction(() => document.querySelector('[data-voice-status]')?.textContent === 'Voice connected', null, POLL);
    await page.evaluate(() => window.dispatchEvent(new KeyboardEvent('keydown', { key: ',', code: 'Comma', ctrlKey: true })));
    await page.locator('[data-page="shortcuts"]').click();
    const mute = page.locator('[data-bind="toggleMute"]');
    await mute.waitFor(WAIT);

    // Ctrl+K belongs to the quick switcher
    await mute.click();
    assert.equal(await mute.locator('.what').textContent(), 'Press a key…');
    await page.keyboard.press('Control+KeyK');
    await page.locator('#err-toggleMute', { hasText: 'Vell uses this key for “Quick switcher”.' }).waitFor(WAIT);
    assert.equal(await page.evaluate(() => localStorage.getItem('oru.keybinds')), null);

    // Alt+J is taken and kept; Left Shift alone is a key of its own
    await mute.click();
    await page.keyboard.press('Alt+KeyJ');
    assert.deepEqual(await mute.locator('kbd').allTextContents(), ['Alt', 'J']);
    await page.locator('[data-bind="pushToMute"]').click();
    await page.keyboard.down('ShiftLeft');
    await page.keyboard.up('ShiftLeft');
    assert.deepEqual(await page.locator('[data-bind="pushToMute"] kbd').allTextContents(), ['Left Shift']);
    assert.equal(await page.evaluate(() => localStorage.getItem('oru.keybinds')), '{"toggleMute":"Alt+KeyJ","pushToMute":"ShiftLeft"}');
    await page.screenshot({ path: join(shots, 'voice-keybinds.png') });

    // the key works in the window
    await page.keyboard.press('Escape');
    await page.keyboard.press('Escape');
    const muteButton = page.locator('.user [data-action="mute"]');
    await muteButton.waitFor(WAIT);
    await page.keyboard.press('Alt+KeyJ');
    await page.waitForFunction(() => document.querySelector('.user [data-action="mute"]')?.getAttribute('aria-pressed') === 'true', null, POLL);
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });
});
