// The device side of the voice settings in headless Chromium on the sample
// adapter: the camera rows (virtual cameras, the preview box, the phone, the
// stream camera's place), the stream-away choice, the input permission banner
// read again when the window gains focus, and key names in the interface
// language on the keybinds page.
//
//   node tests/browser/voice-settings.mjs --dist <built pages> [--shots <dir>]
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { shots } from './options.mjs';
import { browserSuite, openSignedIn } from './suite.mjs';
import { paintAt } from './paint.mjs';

const WAIT = { timeout: 60_000 };
const POLL = { ...WAIT, polling: 100 };

const suite = browserSuite();

const benign = (p) => !/ResizeObserver loop/.test(p);

const signedIn = (extra = {}, locale = 'en', theme = 'gece') => openSignedIn(suite, { theme, locale, extra, height: 900, ready: '.side .voice .row', wait: WAIT });

async function openPage(page, id) {
  await page.locator('.user [data-action="settings"]').click();
  await page.locator(`[data-page="${id}"]`).click();
  await page.locator(`[data-page="${id}"][aria-current="page"]`).waitFor(WAIT);
}

describe('voice settings: camera and voice rooms', () => {
  it('a camera preview still being turned on when the page closes is off when the page comes back', async () => {
    const { page, errors } = await openSignedIn(suite, { theme: 'gece', extra: {}, height: 900, clock: true, ready: '.side .voice .row', wait: WAIT });
    await openPage(page, 'voice');
    const device = page.locator('[data-select="cameraDevice"]');
    await device.waitFor(WAIT);
    await device.selectOption('cam-builtin');
    await page.waitForTimeout(300);
    // the camera's answer is held while the settings close
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    await page.locator('[data-switch="cameraPreview"]').click();
    await page.keyboard.press('Escape');
    await page.locator('[role="dialog"][aria-label="Settings"]').waitFor({ state: 'detached', ...WAIT });
    await page.clock.resume();
    await page.waitForTimeout(500);
    await openPage(page, 'voice');
    await device.waitFor(WAIT);
    await page.waitForTimeout(500);
    assert.equal(await page.locator('[data-camera-preview]').count(), 0, 'the preview stayed on');
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('names virtual cameras, shows the preview box, explains the phone and keeps the stream camera and stream-away choices', async () => {
    const users = { 42: { merged: true, corner: 'tl', size: 0.3 } };
    const { page, errors } = await signedIn({ 'oru.streamCamera': JSON.stringify({ mode: 'separate', users }) });
    await openPage(page, 'voice');
    const device = page.locator('[data-select="cameraDevice"]');
    await device.waitFor(WAIT);
    // a software camera reads as one
    assert.deepEqual(await device.locator('option').allTextContents(), ['Dahili kamera', 'Sanal kamera (virtual)']);
    assert.equal(await page.locator('[data-chip="virtual"]').count(), 0);
    await device.selectOption('cam-virtual');
    await page.locator('[data-chip="virtual"]').waitFor(WAIT);

    // the preview box names the camera while the preview runs, and shows what it sees
    await page.locator('[data-switch="cameraPreview"]').click();
    const box = page.locator('[data-camera-preview]');
    await box.waitFor(WAIT);
    assert.equal(await box.locator('strong').textContent(), 'Sanal kamera (virtual)');
    const picture = box.locator('img.preview-picture');
    await picture.waitFor(WAIT);
    assert.match(await picture.getAttribute('src'), /^data:image\//);
    assert.equal(await box.getByText('The picture shows here once the camera starts.').count(), 0);
    await page.locator('[data-switch="cameraPreview"]').click();
    await box.waitFor({ state: 'detached', ...WAIT });

    // no phone camera in the room: how to use one
    assert.equal(await page.locator('#set-cameraPhone-desc').textContent(), 'Open Vell on your phone, join this room and turn on its camera.');

    // the stream camera's place is written into its record, the people's choices kept
    const mode = page.locator('[data-segmented="streamCamera"]');
    assert.deepEqual(await mode.locator('[data-value]').allTextContents(), ['Separate tile', 'In the stream’s corner']);
    await mode.locator('[data-value="corner"]').click();
    assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem('oru.streamCamera'))), { mode: 'corner', users });

    // the sample host plays streams inline: the stream-away choice is offered and kept
    const away = page.locator('[data-segmented="streamAway"]');
    assert.equal(await away.locator('[data-value="mini"]').getAttribute('aria-checked'), 'true');
    await away.locator('[data-value="stop"]').click();
    assert.equal(await page.evaluate(() => localStorage.getItem('oru.streamAway')), 'stop');
    await page.locator('#sec-camera').screenshot({ path: join(shots, 'voice-settings-camera.png') });

    await page.reload();
    await page.waitForSelector('.side .voice .row', WAIT);
    await openPage(page, 'voice');
    await page.locator('[data-segmented="streamCamera"] [data-value="corner"][aria-checked="true"]').waitFor(WAIT);
    await page.locator('[data-segmented="streamAway"] [data-value="stop"][aria-checked="true"]').waitFor(WAIT);
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });
});

describe('voice settings: no sound server', () => {
  it('says the devices could not be listed, keeps the rest of the page usable and loads the devices on Retry', async () => {
    const { page, errors } = await signedIn();
    await page.evaluate(() => window.__oruMock.noSoundServer());
    await openPage(page, 'voice');
    const banner = page.locator('[data-banner="audio-load"]');
    await banner.waitFor(WAIT);
    assert.equal(await banner.textContent(), 'The audio settings could not be loaded. Retry');
    // the stored settings were read: they show and a change is saved
    const echo = page.locator('[data-switch="echo"]');
    assert.equal(await echo.getAttribute('aria-checked'), 'true');
    await echo.click();
    await page.waitForFunction(() => JSON.parse(localStorage.getItem('oru.mock.audio') ?? '{}').echoCancellation === false, null, POLL);
    for (const row of ['inputDevice', 'noiseLevel', 'outputVolume', 'cameraDevice', 'voiceJoin', 'effectsVolume']) assert.equal(await page.locator(`#set-${row}-label`).count(), 1, row);
    assert.equal(await page.locator('#sec-voice-advanced').count(), 1);

    // a retry that fails again keeps the banner in place throughout, its button off meanwhile
    const retry = banner.locator('[data-action="audio-retry"]');
    await page.evaluate(() => {
      const seen = (window.__retrySeen = { gone: false, disabled: false });
      new MutationObserver(() => {
        const b = document.querySelector('[data-banner="audio-load"]');
        if (!b) seen.gone = true;
        else if (b.querySelector('[data-action="audio-retry"]')?.disabled) seen.disabled = true;
      }).observe(document.body, { subtree: true, childList: true, attributes: true });
    });
    await retry.click();
    await page.waitForFunction(() => window.__retrySeen.disabled && !document.querySelector('[data-action="audio-retry"]')?.disabled, null, POLL);
    assert.deepEqual(await page.evaluate(() => window.__retrySeen), { gone: false, disabled: true });

    await page.evaluate(() => window.__oruMock.noSoundServer(false));
    await retry.click();
    await banner.waitFor({ state: 'detached', ...WAIT });
    await page.locator('[data-select="inputDevice"] option[value="mic-usb"]').waitFor({ state: 'attached', ...WAIT });
    // the change made meanwhile stays
    assert.equal(await echo.getAttribute('aria-checked'), 'false');
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });
  it('the error banner\'s text reads clearly in every theme', async () => {
    for (const theme of ['gece', 'lacivert', 'grafit', 'oled', 'gunduz']) {
      const { page, errors } = await signedIn({}, 'en', theme);
      await page.evaluate(() => window.__oruMock.noSoundServer());
      await openPage(page, 'voice');
      const banner = page.locator('[data-banner="audio-load"]');
      await banner.waitFor(WAIT);
      const { text } = await banner.evaluate(paintAt);
      assert.ok(text >= 4.5, `${theme}: ${text.toFixed(2)}:1`);
      await banner.screenshot({ path: join(shots, `voice-banner-${theme}.png`) });
      assert.deepEqual(errors.filter(benign), []);
      await page.close();
    }
  });
  it('the keybinds page still offers push to talk when only the device list failed', async () => {
    const { page, errors } = await signedIn();
    await page.evaluate(() => window.__oruMock.noSoundServer());
    await openPage(page, 'voice');
    await page.locator('[data-banner="audio-load"]').waitFor(WAIT);
    await page.locator('[data-page="shortcuts"]').click();
    await page.locator('[data-page="shortcuts"][aria-current="page"]').waitFor(WAIT);
    const note = page.locator('p.note', { hasText: 'Voice detection is not push to talk' });
    await note.waitFor(WAIT);
    await note.getByRole('button', { name: 'Use push to talk' }).click();
    await page.waitForFunction(() => JSON.parse(localStorage.getItem('oru.mock.audio') ?? '{}').gate?.mode === 'pushToTalk', null, POLL);
    await note.waitFor({ state: 'detached', ...WAIT });
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });
});

describe('voice settings: long device names', () => {
  it('the microphone meter\'s word ends at the right edge of its row, in line with the values of the rows around it', async () => {
    const { page, errors } = await signedIn();
    await openPage(page, 'voice');
    const word = page.locator('[data-meter-state]');
    await word.waitFor(WAIT);
    const edges = await word.evaluate((el) => {
      const range = document.createRange();
      range.selectNodeContents(el);
      return { text: range.getBoundingClientRect().right, row: el.closest('.meter-row').getBoundingClientRect().right };
    });
    assert.ok(Math.abs(edges.text - edges.row) <= 1, JSON.stringify(edges));
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('a device name too long for its drop-down ends in an ellipsis, clear of the arrow, with the whole name as its tooltip', async () => {
    const { page, errors } = await signedIn();
    await openPage(page, 'voice');
    const device = page.locator('[data-select="inputDevice"]');
    await device.waitFor(WAIT);
    // narrower than the sample names
    await page.addStyleTag({ content: '.pick, .pick .select { min-width: 0 !important; max-width: 110px !important; }' });
    for (const [value, name] of [['mic-headset', 'Kulaklık mikrofonu'], ['mic-default', 'Dahili mikrofon']]) {
      await device.selectOption(value);
      const shown = page.locator('[data-select-shown="inputDevice"]');
      await page.waitForFunction((n) => document.querySelector('[data-select-shown="inputDevice"]')?.textContent === n, name, WAIT);
      const look = await shown.evaluate((el) => {
        const select = el.parentElement.querySelector('select');
        const box = el.getBoundingClientRect();
        const outer = select.getBoundingClientRect();
        return {
          clipped: el.scrollWidth > el.clientWidth,
          ellipsis: getComputedStyle(el).textOverflow,
          ownText: getComputedStyle(select).color,
          title: select.title,
          arrowRoom: outer.right - box.right,
          inside: box.left >= outer.left && box.top >= outer.top && box.bottom <= outer.bottom,
        };
      });
      assert.equal(look.clipped, true, `${name} fits in 110 pixels: the case shows nothing`);
      assert.equal(look.ellipsis, 'ellipsis', name);
      // the drop-down's own text is not drawn under the page's label
      assert.equal(look.ownText, 'rgba(0, 0, 0, 0)', name);
      assert.equal(look.title, name);
      assert.ok(look.arrowRoom >= 30 && look.inside, `${name}: ${JSON.stringify(look)}`);
    }
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });
  it('a long device name takes the room its row leaves beside the label, and is shown whole when it fits there', async () => {
    const { page, errors } = await signedIn();
    const name = 'Monitor of Null Output';
    await page.evaluate((n) => window.__oruMock.defaultInputName(n), name);
    await openPage(page, 'voice');
    const shown = page.locator('[data-select-shown="inputDevice"]');
    await page.waitForFunction((n) => document.querySelector('[data-select-shown="inputDevice"]')?.textContent === `System default (${n})`, name, WAIT);
    const look = await shown.evaluate((el) => {
      const row = el.closest('.row').getBoundingClientRect();
      const words = el.closest('.row').querySelector('.words').getBoundingClientRect();
      const select = el.parentElement.querySelector('select').getBoundingClientRect();
      return { clipped: el.scrollWidth > el.clientWidth, free: select.left - words.left, inside: select.right <= row.right, row: row.width };
    });
    assert.equal(look.clipped, false, JSON.stringify(look));
    // the label and its description keep their share of the row
    assert.ok(look.inside && look.free >= look.row / 3, JSON.stringify(look));
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });
});

describe('voice settings: the input permission and key names', () => {
  it('push to talk: the talk key row carries the note of where the key works, the release delay its own description', async () => {
    const { page, errors } = await signedIn();
    await openPage(page, 'voice');
    await page.locator('[data-segmented="gateMode"] [data-value="pushToTalk"]').click();
    const key = page.locator('#set-pttHere');
    await key.waitFor(WAIT);
    assert.match(await key.locator('.label').textContent(), /^(No talk key is set yet\.|Talk key: .+)$/);
    assert.match(await key.locator('.desc').textContent(), /^The key works (in every application|only while the Vell window is in front)/);
    assert.equal(await page.locator('#set-pttRelease-desc').textContent(), 'How long your voice stays on after letting go');
    // the key comes before the delay, both rows of the section
    assert.equal(await page.evaluate(() => document.querySelector('#set-pttHere').nextElementSibling?.id), 'set-pttRelease');
    await key.locator('[data-action="ptt-keybinds"]').click();
    await page.locator('[data-page="shortcuts"][aria-current="page"]').waitFor(WAIT);
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('without the input permission both pages say so; granting it and coming back to the window clears the banner', async () => {
    const { page, errors } = await signedIn();
    await page.evaluate(() => window.__oruMock.denyInput());
    await openPage(page, 'voice');
    await page.locator('[data-segmented="gateMode"] [data-value="pushToTalk"]').click();
    const banner = page.locator('[data-banner="input-permission"]');
    await banner.waitFor(WAIT);
    assert.match(await banner.textContent(), /push to talk works only while Vell is in front/);

    await page.locator('[data-page="shortcuts"]').click();
    await banner.waitFor(WAIT);
    assert.match(await banner.textContent(), /global keys do not work/);
    // granted elsewhere (the system settings): read again when the window gains focus
    await page.evaluate(() => window.__oruMock.denyInput(false));
    assert.equal(await banner.count(), 1);
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await banner.waitFor({ state: 'detached', ...WAIT });
    // asking from the banner grants it at once
    await page.evaluate(() => window.__oruMock.denyInput());
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await banner.locator('button').click();
    await banner.waitFor({ state: 'detached', ...WAIT });
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('records the talk key and names keys in the interface language', async () => {
    const { page, errors } = await signedIn({}, 'de');
    await openPage(page, 'shortcuts');
    const ptt = page.locator('[data-bind="ptt"]');
    await ptt.click();
    assert.equal(await ptt.locator('.what').textContent(), 'Drücke eine Taste…');
    await page.keyboard.press('ArrowUp');
    await page.waitForFunction(() => document.querySelector('[data-bind="ptt"] .what')?.textContent === 'Pfeil nach oben', null, POLL);
    // a keybind on a side mouse button is named in German too
    const mute = page.locator('[data-bind="toggleMute"]');
    await mute.click();
    await page.mouse.move(10, 10);
    await page.evaluate(() => window.dispatchEvent(new MouseEvent('mousedown', { button: 3, bubbles: true })));
    await page.waitForFunction(() => document.querySelector('[data-bind="toggleMute"] kbd')?.textContent === 'Maus 4', null, POLL);
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });
});
