// The user's settings pages in headless Chromium on the sample adapter:
// every page in every interface language, and the sound effects of the voice
// page.
//
//   node tests/browser/settings.mjs --dist <built pages> [--shots <dir>]
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { shots, WAIT } from './options.mjs';
import { browserSuite, openSignedIn } from './suite.mjs';

const suite = browserSuite();

const benign = (p) => !/ResizeObserver loop/.test(p);
const PNG_4X2 = 'iVBORw0KGgoAAAANSUhEUgAAAAQAAAACCAIAAADwyuo0AAAAEUlEQVR4nGP4z8AARwxI7P8AZ7IH+SY4448AAAAASUVORK5CYII=';

const signedIn = () => openSignedIn(suite, { ready: 'aside.side .list', wait: WAIT });

async function openPage(page, id) {
  await page.click(`.frame .side [data-page="${id}"]`);
  await page.waitForSelector(`.frame .side [data-page="${id}"][aria-current="page"]`, WAIT);
  // the page's own loads (devices, presets, credits) settle before its words are read
  await page.waitForFunction(() => !document.querySelector('.frame .content .wait'), null, WAIT);
}

// The words of the open page the dictionary gives: headings, labels,
// descriptions, buttons and notes; people's names, pictures and chosen keys aside.
const pageWords = (page) =>
  page.evaluate(() => {
    const skip = (e) => e.closest('.guilds, .chips, .slots, .tags, .avatar, .packages, [aria-hidden="true"], kbd, code');
    const words = new Set();
    for (const e of document.querySelectorAll('.frame .content :is(h1, h2, h3, p, label, button, .label, .desc, .hint, .lead)')) {
      if (skip(e) || e.offsetParent === null) continue;
      // a container's own words, not its children's again
      const own = [...e.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => n.textContent).join(' ').replace(/\s+/g, ' ').trim();
      if (/\p{L}{2}/u.test(own)) words.add(own);
    }
    return [...words];
  });

// Names and words a language shares with English: the product's and the
// sample data's names, units and words spelt the same way.
const SHARED = {
  all: [
    'Vell', 'Velmora', 'Moribel', 'ada', '@ada', 'OLED', 'GIF',
    // the sample adapter's devices
    'Dahili mikrofon', 'USB mikrofon', 'Kulaklık mikrofonu', 'Bağlantısı kesik mikrofon', 'Hoparlör', 'Kulaklık', 'HDMI çıkışı', 'Dahili kamera', 'Sanal kamera',
  ],
  tr: ['Avatar', 'Pastel'],
  de: ['Online', 'Offline', 'Orange', 'Avatar', 'Banner', 'Chat', 'Test', 'Tabs', 'Version', 'Design', 'Status', 'Community', 'Streams', 'Stream', 'Standard', 'Pastel', 'Name', 'Updates'],
  fr: ['Avatar', 'Messages', 'Notifications', 'Mentions', 'Version', 'Session', 'Pastel', 'Orange', 'Compact', 'Turquoise', 'Graphite', 'Stream', 'Streams', 'Direct', 'Mention', 'Notification', 'Message', 'Image', 'Microphone'],
  es: ['General', 'Chat', 'Pastel', 'Avatar', 'Banner', 'Generales', 'Normal', 'Original', 'Error'],
};

describe('settings pages', () => {
  it('show no English text in the other languages', async () => {
    const { page, errors } = await signedIn();
    await page.keyboard.press('Control+,');
    await page.waitForSelector('.frame .side [data-page]', WAIT);
    const pages = await page.$$eval('.frame .side [data-page]', (list) => list.map((e) => e.getAttribute('data-page')).filter((id) => id !== 'admin'));
    assert.ok(pages.length >= 12, `pages: ${pages.join(' ')}`);
    const english = {};
    for (const id of pages) {
      await openPage(page, id);
      english[id] = new Set(await pageWords(page));
    }
    const left = [];
    for (const code of ['tr', 'de', 'fr', 'es']) {
      await openPage(page, 'appearance');
      await page.selectOption('#settings-language', code);
      await page.waitForFunction((c) => document.documentElement.lang === c, code, WAIT);
      await page.screenshot({ path: join(shots, `settings-appearance-${code}.png`) });
      const shared = new Set([...SHARED.all, ...SHARED[code]]);
      for (const id of pages) {
        await openPage(page, id);
        for (const word of await pageWords(page)) {
          // the product's name with its version
          if (english[id].has(word) && !shared.has(word) && !/^Vell \d/.test(word)) left.push(`${code} ${id}: ${word}`);
        }
      }
    }
    assert.deepEqual(left, [], `texts left in English:\n${left.join('\n')}`);
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('the voice page chooses the sound set with the arrow keys and switches sounds by family', async () => {
    const { page, errors } = await signedIn();
    await page.keyboard.press('Control+,');
    await openPage(page, 'voice');
    await page.waitForSelector('#sec-effects [data-sound-set="klasik"][aria-checked="true"]', WAIT);
    // volumes are held as fractions and read in percent
    const volumes = await page.$$eval('#sec-effects [data-slider="effectsVolume"], #sec-speaker [data-slider="outputVolume"]', (list) => list.map((e) => [Number(e.value), e.getAttribute('aria-valuetext')]));
    assert.equal(volumes.length, 2);
    for (const [value, text] of volumes) assert.equal(text, `${Math.round(value * 100)}%`);
    await page.locator('#set-soundSet').evaluate((e) => e.scrollIntoView({ block: 'center' }));
    await page.screenshot({ path: join(shots, 'settings-voice-sets.png') });
    await page.focus('#sec-effects [data-sound-set="klasik"]');
    await page.keyboard.press('ArrowLeft');
    // wrapping from the first set to the last, and the focus follows the choice
    await page.waitForSelector('#sec-effects [data-sound-set="sade"][aria-checked="true"]', WAIT);
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('data-sound-set')), 'sade');
    assert.equal(await page.locator('#sec-effects [role="radio"][aria-checked="true"]').count(), 1);
    // the family switch turns all its sounds off; one sound back on turns the family on again
    await page.click('[data-switch="effectsMic"]');
    for (const e of ['soundMute', 'soundUnmute', 'soundDeafen', 'soundUndeafen']) await page.waitForSelector(`[data-switch="${e}"][aria-checked="false"]`, WAIT);
    assert.equal(await page.getAttribute('[data-switch="soundJoin"]', 'aria-checked'), 'true');
    await page.click('[data-switch="soundUnmute"]');
    await page.waitForSelector('[data-switch="effectsMic"][aria-checked="true"]', WAIT);
    assert.equal(await page.getAttribute('[data-switch="soundMute"]', 'aria-checked'), 'false');
    await page.screenshot({ path: join(shots, 'settings-voice-effects.png') });
    // what the service keeps comes back when the page opens again
    await page.keyboard.press('Escape');
    await page.waitForSelector('.frame', { state: 'detached', ...WAIT });
    await page.keyboard.press('Control+,');
    await page.waitForSelector('#sec-effects [data-sound-set="sade"][aria-checked="true"]', WAIT);
    assert.equal(await page.getAttribute('[data-switch="soundDeafen"]', 'aria-checked'), 'false');
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });
  it('a refused profile text keeps its field open, and leaving the field does not send it again; Enter does', async () => {
    const { page, errors } = await signedIn();
    await page.keyboard.press('Control+,');
    await page.waitForSelector('.frame .side [data-page]', WAIT);
    await openPage(page, 'profile');
    const sent = () => page.evaluate(() => window.__oruMock.renames.sent('profile'));
    const long = 'ç'.repeat(191);
    await page.locator('#set-bio button.shown').click();
    const bio = page.locator('#set-bio textarea');
    await bio.fill(long);
    await bio.press('Enter');
    await page.locator('.toast').first().waitFor(WAIT);
    await bio.blur();
    await bio.focus();
    await bio.blur();
    await bio.focus();
    await bio.press('Enter');
    await page.waitForFunction(() => window.__oruMock.renames.sent('profile').length === 2, null, WAIT);
    await bio.fill('Kısa bir yazı');
    await bio.blur();
    await page.locator('#set-bio button.shown', { hasText: 'Kısa bir yazı' }).waitFor(WAIT);
    assert.deepEqual(await sent(), [long, long, 'Kısa bir yazı']);
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('the community profile tab sets a banner, an avatar and an own tag, and shows them', async () => {
    const { page, errors } = await signedIn();
    await page.keyboard.press('Control+,');
    await openPage(page, 'profile');
    await page.click('#ptab-servers');
    const card = '[data-guild-profile]';
    await page.waitForSelector(card, WAIT);
    const guild = await page.getAttribute(card, 'data-guild-profile');
    assert.equal(await page.locator(`${card} .banner.has`).count(), 0, 'no banner before one is set');
    // A 4 by 2 picture, cropped before it goes up.
    const png = { name: 'picture.png', mimeType: 'image/png', buffer: Buffer.from(PNG_4X2, 'base64') };
    for (const [kind, title] of [['member-banner', 'Crop your banner'], ['member-avatar', 'Crop your picture']]) {
      await page.setInputFiles(`input[data-file="${kind}"]`, png);
      await page.waitForSelector(`.dialog:has-text("${title}") [data-crop-stage] img`, WAIT);
      await page.click('.dialog button.primary');
      await page.waitForSelector(`[data-remove="${kind}"]`, WAIT);
    }
    await page.waitForSelector(`${card} .banner.has`, WAIT);
    assert.match(await page.locator(`${card} .banner`).evaluate((e) => getComputedStyle(e).backgroundImage), /^url\(/);
    assert.ok(await page.locator(`${card} .avatar img`).count(), 'the card shows the community avatar');
    // The row of the community in the select says the profile is its own now.
    assert.match(await page.locator(`#set-guildProfileServer option[value="${guild}"]`).textContent(), /own profile/);

    // An own tag, from the designer; the card shows it while it is designed and after.
    await page.click('[data-action="tag-design"]');
    await page.fill('[data-tag-designer] input.input', 'A-B');
    await page.waitForSelector('#own-tag-problem:has-text("letters")', WAIT);
    assert.equal(await page.isDisabled('[data-action="tag-save"]'), true, 'a tag with a dash is not saved');
    await page.fill('[data-tag-designer] input.input', 'ADA');
    await page.waitForSelector(`${card} [data-own-tag="ADA"]`, WAIT);
    await page.click('[data-action="tag-save"]');
    await page.waitForSelector('[data-tag-designer]', { state: 'detached', ...WAIT });
    await page.waitForSelector('.toast:has-text("Your tag was saved.")', WAIT);
    await page.waitForSelector(`${card} [data-own-tag="ADA"]`, WAIT);
    await page.waitForSelector('[data-remove="tag"]', WAIT);
    await page.screenshot({ path: join(shots, 'settings-guild-profile-dark.png') });
    await page.evaluate(() => (document.documentElement.dataset.theme = 'gunduz'));
    await page.screenshot({ path: join(shots, 'settings-guild-profile-light.png') });
    await page.evaluate(() => (document.documentElement.dataset.theme = 'gece'));

    // Back to the Vell banner: asked first, then the card has none.
    await page.click('[data-remove="member-banner"]');
    await page.click('.dialog button.danger');
    await page.waitForSelector('[data-remove="member-banner"]', { state: 'detached', ...WAIT });
    assert.equal(await page.locator(`${card} .banner.has`).count(), 0);
    assert.ok(await page.locator('[data-remove="member-avatar"]').count(), 'the avatar stays');
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('quick search opened from a settings page gives the focus back there, where the frame still holds it, or to the conversation it opens', async () => {
    const { page, errors } = await signedIn();
    await page.keyboard.press('Control+,');
    await page.waitForSelector('.frame .side [data-page]', WAIT);
    const search = page.locator('.frame input[type="search"]').first();
    const sheet = page.getByRole('dialog', { name: 'Quick search' });
    const closes = {
      Escape: () => page.keyboard.press('Escape'),
      'a click beside it': () => page.mouse.click(5, 400),
      // an action that opens nothing that would take the focus (chosen by a click: the
      // query also finds people)
      'the mute action': async () => {
        await sheet.locator('input').fill('mute');
        await sheet.locator('.item[data-kind="action"]', { hasText: 'Mute' }).first().click();
      },
    };
    for (const [how, close] of Object.entries(closes)) {
      await search.click();
      await page.keyboard.press('Control+k');
      await sheet.waitFor(WAIT);
      await close();
      await sheet.waitFor({ state: 'detached', ...WAIT });
      // (given back once the palette has gone)
      await page.waitForFunction(() => document.activeElement !== document.body, null, WAIT).catch(() => {});
      assert.equal(await search.evaluate((el) => el === document.activeElement), true, `${how}: the focus is on ${await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 80))}`);
      // Once round the frame and over its end: Tab stays inside it.
      const stops = await page.locator('.frame').evaluate((f) => f.querySelectorAll('button, input, select, textarea, a[href], [tabindex]:not([tabindex="-1"])').length);
      for (let i = 0; i <= stops; i++) {
        await page.keyboard.press('Tab');
        assert.ok(await page.evaluate(() => !!document.activeElement?.closest('.frame')), `${how}: Tab ${i + 1} left the settings`);
      }
      assert.equal(await page.locator('.frame').count(), 1, `${how}: the settings closed`);
    }
    // A person with no conversation yet: the conversation opens in front, as a known one
    // does, and its composer has the focus (chosen by Enter: the focus is in the
    // palette's field as it closes).
    await search.click();
    await page.keyboard.press('Control+k');
    await sheet.waitFor(WAIT);
    await sheet.locator('input').fill('umut');
    await sheet.locator('.item[data-kind="person"]').first().waitFor(WAIT);
    await sheet.locator('input').press('Enter');
    const composer = page.locator('.composer textarea[placeholder="Message Umut Selvi"]');
    await composer.waitFor(WAIT);
    await page.locator('.frame').waitFor({ state: 'detached', ...WAIT });
    await page.waitForFunction(() => document.activeElement?.matches('.composer textarea'), null, WAIT).catch(() => {});
    assert.equal(await composer.evaluate((el) => el === document.activeElement), true, `the focus is on ${await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 80))}`);
    await page.keyboard.type('merhaba');
    assert.equal(await composer.inputValue(), 'merhaba');
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });
  it('switches, on and off, and sliders stand out from their surface and their knob from its track by at least 3 to 1, in every theme and accent', async () => {
    const { page, errors } = await signedIn();
    await page.keyboard.press('Control+,');
    await page.waitForSelector('.frame .side [data-page]', WAIT);
    await openPage(page, 'appearance');
    const themes = await page.$$eval('[data-theme-choice]', (list) => list.map((e) => e.getAttribute('data-theme-choice')));
    const accents = await page.$$eval('[data-accent-choice]', (list) => list.map((e) => e.getAttribute('data-accent-choice')));
    assert.ok(themes.includes('gunduz') && themes.includes('lacivert'), `themes: ${themes.join(' ')}`);
    assert.ok(accents.includes('ay') && accents.includes('mor'), `accents: ${accents.join(' ')}`);
    const low = [];
    const seen = new Set();
    for (const theme of themes) {
      for (const accent of accents) {
        await openPage(page, 'appearance');
        await page.click(`[data-theme-choice="${theme}"]`);
        await page.click(`[data-accent-choice="${accent}"]`);
        await page.waitForFunction(([t, a]) => document.documentElement.dataset.theme === t && document.documentElement.dataset.accent === a, [theme, accent], WAIT);
        for (const pageId of ['notifications', 'voice']) {
          await openPage(page, pageId);
          const pairs = await page.evaluate(() => {
            for (const a of document.getAnimations()) a.finish();
            const rgba = (text) => {
              const m = text.match(/rgba?\(([^)]+)\)/);
              const [r, g, b, a = 1] = m ? m[1].split(/[ ,/]+/).filter(Boolean).map(Number) : [0, 0, 0, 0];
              return { r, g, b, a };
            };
            const lum = ({ r, g, b }) => {
              const f = (c) => ((c /= 255) <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
              return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
            };
            const ratio = (x, y) => {
              const [l1, l2] = [lum(x), lum(y)].sort((p, q) => q - p);
              return (l1 + 0.05) / (l2 + 0.05);
            };
            // the first opaque background behind the element
            const behind = (el) => {
              for (let e = el.parentElement; e; e = e.parentElement) {
                const c = rgba(getComputedStyle(e).backgroundColor);
                if (c.a === 1) return c;
              }
              return { r: 255, g: 255, b: 255, a: 1 };
            };
            const out = [];
            for (const el of document.querySelectorAll('.frame .content [role="switch"]')) {
              const state = el.getAttribute('aria-checked') === 'true' ? 'on' : 'off';
              const track = rgba(getComputedStyle(el).backgroundColor);
              const knob = rgba(getComputedStyle(el.firstElementChild).backgroundColor);
              const id = `${el.getAttribute('data-switch')} ${state}`;
              out.push({ kind: `switch ${state}`, id: `${id} track`, ratio: ratio(track, behind(el)) });
              out.push({ kind: `switch ${state}`, id: `${id} knob`, ratio: ratio(knob, track) });
            }
            for (const el of document.querySelectorAll('.frame .content input[type="range"]')) {
              // the gradient's two stops: the filled part and the rest of the track
              const stops = [...getComputedStyle(el).backgroundImage.matchAll(/rgba?\([^)]+\)/g)].map((m) => rgba(m[0]));
              const id = el.getAttribute('data-slider');
              if (stops.length < 2) out.push({ kind: 'slider', id: `${id} has no two-part track`, ratio: 0 });
              else {
                out.push({ kind: 'slider', id: `${id} filled`, ratio: ratio(stops[0], behind(el)) });
                out.push({ kind: 'slider', id: `${id} rest`, ratio: ratio(stops[stops.length - 1], behind(el)) });
              }
            }
            return out;
          });
          for (const { kind, id, ratio } of pairs) {
            seen.add(kind);
            if (ratio < 3) low.push(`${theme} ${accent} ${id}: ${ratio.toFixed(2)}`);
          }
        }
      }
    }
    // every kind of control was measured somewhere
    assert.deepEqual([...seen].sort(), ['slider', 'switch off', 'switch on']);
    assert.deepEqual(low, []);
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });
});
