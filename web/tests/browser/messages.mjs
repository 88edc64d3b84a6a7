// The message views in headless Chromium on the sample adapter: sending,
// failing and retrying, editing, deleting, replying, reacting, voting,
// uploading with progress and cancel, older history and jumps.
//
//   node tests/browser/messages.mjs --dist <built pages> [--shots <dir>]
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { deflateSync } from 'node:zlib';
import { chromium } from 'playwright-core';
import { startServer } from '../../tools/serve.mjs';
import { dist, shots, WAIT, chromiumPath, chromiumArgs } from './options.mjs';


let server;
let base;
let context;
let profile;

before(async () => {
  ({ server, url: base } = await startServer({ dist }));
  profile = mkdtempSync(join(tmpdir(), 'oru-chromium-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    args: chromiumArgs,
    viewport: { width: 1280, height: 800 },
    locale: 'en-US',
    timezoneId: 'UTC',
  });
  mkdirSync(shots, { recursive: true });
});

after(async () => {
  await context?.close();
  server?.close();
  if (profile) rmSync(profile, { recursive: true, force: true });
});

// The preview page of one sample channel, signed in, in English.
async function open(channel = 'genel', theme = 'gece', before = null) {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => m.type() === 'error' && errors.push(m.text()));
  await page.addInitScript((theme) => {
    localStorage.clear();
    localStorage.setItem('oru.mock.session', JSON.stringify({ username: 'ada', serverUrl: 'https://api.vell.example' }));
    localStorage.setItem('oru.locale', 'en');
    localStorage.setItem('oru.appearance', JSON.stringify({ theme, accent: 'ay', fontSize: 16, compact: false, v: 2 }));
  }, theme);
  await page.goto(new URL(`/?view=messages&channel=${encodeURIComponent(channel)}`, base).href);
  if (before) await before(page);
  await page.waitForSelector('.message-row[data-state="sent"]', WAIT);
  return { page, errors };
}

// An opaque PNG with a text chunk: the text is metadata, so the picture is
// re-encoded for sending and its original is worth offering in full quality.
function pngWithText(width, height) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (b) => {
    let c = 0xffffffff;
    for (const x of b) c = crcTable[(c ^ x) & 255] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (name, data) => {
    const body = Buffer.concat([Buffer.from(name, 'latin1'), data]);
    const out = Buffer.alloc(12 + data.length);
    out.writeUInt32BE(data.length, 0);
    body.copy(out, 4);
    out.writeUInt32BE(crc(body), 8 + data.length);
    return out;
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  const rows = [];
  for (let y = 0; y < height; y++) {
    rows.push(0);
    for (let x = 0; x < width; x++) rows.push((x * 10) & 255, (y * 12) & 255, 140);
  }
  return Buffer.concat([
    Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]),
    chunk('IHDR', ihdr),
    chunk('tEXt', Buffer.from('Comment\0taken on the balcony', 'latin1')),
    chunk('IDAT', deflateSync(Buffer.from(rows))),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

const composer = (page) => page.locator('.composer textarea');
const own = (page, text) => page.locator('.message-row', { hasText: text });

async function send(page, text) {
  await composer(page).fill(text);
  await composer(page).press('Enter');
}

// The contrast of an element's text against what is painted behind it: its
// own and its ancestors' backgrounds, see-through ones laid over the next.
const textContrast = (locator) =>
  locator.evaluate((el) => {
    const probe = document.createElement('canvas').getContext('2d');
    const rgba = (css) => {
      probe.clearRect(0, 0, 1, 1);
      probe.fillStyle = '#000';
      probe.fillStyle = css;
      probe.fillRect(0, 0, 1, 1);
      const [r, g, b, a] = probe.getImageData(0, 0, 1, 1).data;
      return [r, g, b, a / 255];
    };
    const over = (top, below) => top.slice(0, 3).map((c, i) => c * top[3] + below[i] * (1 - top[3])).concat(1);
    const layers = [];
    for (let e = el; e; e = e.parentElement) layers.push(rgba(getComputedStyle(e).backgroundColor));
    let bg = [255, 255, 255, 1];
    for (const l of layers.reverse()) bg = over(l, bg);
    const fg = over(rgba(getComputedStyle(el).color), bg);
    const lum = ([r, g, b]) => {
      const f = (c) => ((c /= 255) <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
      return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
    };
    const [hi, lo] = [lum(fg), lum(bg)].sort((a, b) => b - a);
    return (hi + 0.05) / (lo + 0.05);
  });

describe('message views', () => {
  it('sends a message that shows as sending, then as sent at the bottom', async () => {
    const { page, errors } = await open();
    // The default format is plain text; the switch makes this message formatted.
    await page.getByRole('button', { name: 'Text format: Plain text' }).click();
    await send(page, 'Hello from the **test**');
    const row = own(page, 'Hello from the test');
    await row.waitFor(WAIT).catch(async (e) => {
      await page.screenshot({ path: join(shots, 'send-failure.png') });
      throw e;
    });
    await page.locator('.message-row[data-state="sent"]', { hasText: 'Hello from the test' }).waitFor(WAIT);
    assert.equal(await row.locator('strong').textContent(), 'test');
    // The author wears the community's tag; it stands next to the name.
    assert.equal(await row.locator('.header .tag-chip').count(), 1);
    assert.equal(await composer(page).inputValue(), '');
    const below = await page.evaluate(() => {
      const s = document.querySelector('.scroller');
      return s.scrollHeight - s.clientHeight - s.scrollTop;
    });
    assert.ok(below < 48, `view stays at the newest message (${below}px below)`);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('marks a failed message and sends it again on retry', async () => {
    const { page } = await open();
    await send(page, 'this one hata once');
    const failed = page.locator('.message-row[data-state="failed"]', { hasText: 'this one hata once' });
    await failed.waitFor(WAIT);
    assert.match(await failed.textContent(), /Failed to send/);
    // the failure is announced, not only drawn
    assert.match(await failed.getByRole('alert').textContent(), /^Failed to send/);
    await failed.getByRole('button', { name: 'Try again' }).click();
    await page.locator('.message-row[data-state="sent"]', { hasText: 'this one hata once' }).waitFor(WAIT);
    await page.close();
  });

  it('edits and deletes an own message', async () => {
    const { page } = await open();
    await page.getByRole('button', { name: 'Text format: Plain text' }).click();
    await send(page, '**first** words');
    const sent = page.locator('.message-row[data-state="sent"]', { hasText: 'first words' });
    await sent.waitFor(WAIT);
    const row = page.locator(`.message-row[data-message-id="${await sent.getAttribute('data-message-id')}"]`);
    await row.locator('div.text strong', { hasText: 'first' }).waitFor(WAIT);
    const edit = async (text, was) => {
      await row.hover();
      await row.getByTitle('Edit').click();
      const area = row.locator('.edit textarea');
      // The box opens on the current text, focused.
      assert.equal(await area.inputValue(), was);
      await page.waitForFunction(() => document.activeElement?.matches('.edit textarea'), null, WAIT);
      await area.fill(text);
      await area.press('Enter');
    };
    // Rendered text is kept per content: each edit must show its own text,
    // marks included, and going back to an earlier text must not keep the
    // one in between.
    await edit('second *words*', '**first** words');
    const edited = page.locator('.message-row', { hasText: 'second words' });
    await edited.locator('.edited').waitFor(WAIT);
    await row.locator('div.text em', { hasText: 'words' }).waitFor(WAIT);
    assert.equal(await row.locator('div.text strong').count(), 0);
    await edit('plain again', 'second *words*');
    await row.locator('div.text', { hasText: 'plain again' }).waitFor(WAIT);
    assert.equal(await row.locator('div.text em, div.text strong').count(), 0);
    assert.doesNotMatch(await row.locator('div.text').textContent(), /second/);
    await edit('second *words*', 'plain again');
    await row.locator('div.text em', { hasText: 'words' }).waitFor(WAIT);
    assert.doesNotMatch(await row.locator('div.text').textContent(), /plain again/);
    await edited.hover();
    await edited.getByTitle('Delete').click();
    await page.getByRole('alertdialog').getByRole('button', { name: 'Delete' }).click();
    await edited.waitFor({ state: 'detached', ...WAIT });
    await page.close();
  });

  it('replies with the author notified, and a reply jumps to its message', async () => {
    const { page } = await open();
    const target = page.locator('.message-row', { hasText: 'Ich bin heute Abend' });
    await target.hover();
    await target.getByRole('button', { name: 'Reply' }).click();
    await page.locator('.reply-bar', { hasText: 'Replying to Ece Durul' }).waitFor(WAIT);
    assert.equal(await page.locator('.rb-mention').textContent().then((t) => t.trim()), '@ ON');
    await send(page, 'me too');
    const reply = page.locator('.message-row[data-state="sent"]', { hasText: 'me too' });
    await reply.waitFor(WAIT);
    assert.match(await reply.locator('.reply').textContent(), /@Ece Durul/);
    assert.equal(await page.locator('.reply-bar').count(), 0);
    // The sample's reply to the first message of the channel jumps there.
    await page.locator('.message-row', { hasText: 'Ben de geliyorum' }).locator('.reply').click();
    await page.locator('.message-row.highlighted', { hasText: 'Selam! Bu akşam oyun var mı?' }).waitFor(WAIT);
    await page.close();
  });

  it('reacts from the hover bar and toggles the reaction off', async () => {
    const { page } = await open();
    const row = page.locator('.message-row', { hasText: '¡Hola!' });
    await row.hover();
    await row.locator('.hover-bar .hb.emoji').first().click();
    const chip = row.locator('.chip.me');
    await chip.waitFor(WAIT);
    assert.equal(await chip.locator('.n').textContent(), '1');
    await chip.click();
    await chip.waitFor({ state: 'detached', ...WAIT });
    await page.close();
  });

  it('votes in a poll and shows the choice at once', async () => {
    const { page } = await open();
    const poll = page.locator('.poll', { hasText: 'Turnuva hangi gün olsun?' });
    await poll.scrollIntoViewIfNeeded();
    const answer = poll.getByRole('radio', { name: /Cumartesi/ });
    await answer.click();
    await page.waitForFunction(() => {
      const b = [...document.querySelectorAll('.poll .answer')].find((x) => x.textContent.includes('Cumartesi'));
      return b?.getAttribute('aria-checked') === 'true';
    }, null, WAIT);
    assert.match(await poll.textContent(), /5 votes/);
    // Who voted: the user is among the voters of the chosen answer.
    await poll.getByRole('button', { name: 'See votes' }).click();
    const dialog = page.getByRole('dialog', { name: 'Votes' });
    await dialog.getByRole('tab', { name: /Cumartesi/ }).click();
    await dialog.locator('li', { hasText: '(you)' }).waitFor(WAIT);
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached', ...WAIT });
    await page.close();
  });

  it('uploads with progress, cancels one upload and sends the other', async () => {
    const { page } = await open();
    const file = (name) => ({ name, mimeType: 'text/plain', buffer: Buffer.from(`contents of ${name}\n`) });
    await page.locator('.composer input[type=file]').setInputFiles([file('keep.txt'), file('drop.txt')]);
    const tiles = page.locator('.tray .tile');
    await page.waitForFunction(() => document.querySelectorAll('.tray .tile').length === 2, null, WAIT);
    assert.ok((await page.locator('.tray .bar').count()) >= 1, 'progress shows while uploading');
    await tiles.filter({ hasText: 'drop.txt' }).getByRole('button', { name: 'Remove drop.txt' }).click();
    await page.waitForFunction(() => document.querySelectorAll('.tray .tile').length === 1, null, WAIT);
    await page.waitForFunction(() => !document.querySelector('.tray .bar'), null, WAIT);
    await send(page, 'files');
    const row = page.locator('.message-row[data-state="sent"]', { hasText: 'files' });
    await row.waitFor(WAIT);
    await row.getByText('keep.txt').first().waitFor(WAIT);
    assert.doesNotMatch(await row.textContent(), /drop\.txt/);
    await page.close();
  });

  it('sends a picture with its full-quality original, and without it after switching HD off', async () => {
    const { page, errors } = await open();
    await page.locator('.composer input[type=file]').setInputFiles([{ name: 'photo.png', mimeType: 'image/png', buffer: pngWithText(24, 16) }]);
    const tile = page.locator('.tray .tile', { hasText: 'photo' });
    const hd = tile.getByRole('checkbox');
    await hd.waitFor(WAIT);
    assert.equal(await hd.isChecked(), false, 'HD starts off the first time');
    await hd.check();
    // While the original uploads nothing can be sent.
    await page.waitForFunction(() => /HD/.test(document.querySelector('.tray .t-status')?.textContent ?? ''), null, WAIT);
    await page.waitForFunction(() => /·\s*HD/.test(document.querySelector('.tray .t-status')?.textContent ?? ''), null, WAIT);
    await send(page, 'full quality');
    const row = page.locator('.message-row[data-state="sent"]', { hasText: 'full quality' });
    await row.waitFor(WAIT);
    await row.locator('.hd').waitFor(WAIT);
    // The next picture starts with the last choice; switching it off after the
    // original went up sends the normal version alone.
    await page.locator('.composer input[type=file]').setInputFiles([{ name: 'second.png', mimeType: 'image/png', buffer: pngWithText(20, 20) }]);
    const second = page.locator('.tray .tile', { hasText: 'second' }).getByRole('checkbox');
    await second.waitFor(WAIT);
    assert.equal(await second.isChecked(), true, 'a new picture takes the last HD choice');
    await page.waitForFunction(() => /·\s*HD/.test(document.querySelector('.tray .t-status')?.textContent ?? ''), null, WAIT);
    await second.uncheck();
    await page.waitForFunction(() => {
      const t = document.querySelector('.tray .t-status')?.textContent ?? '';
      return !/HD/.test(t) && !/%/.test(t);
    }, null, WAIT);
    await send(page, 'normal quality');
    const plainRow = page.locator('.message-row[data-state="sent"]', { hasText: 'normal quality' });
    await plainRow.waitFor(WAIT);
    await plainRow.locator('img').first().waitFor(WAIT);
    assert.equal(await plainRow.locator('.hd').count(), 0);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('offers the formula under the pointer and all code blocks in the message menu', async () => {
    const { page, errors } = await open();
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(base).origin });
    await page.getByRole('button', { name: 'Text format: Plain text' }).click();
    await composer(page).fill('Area $\\pi r^2$ of\n```js\nlet a = 1;\n```\nand\n```py\nb = 2\n```');
    await composer(page).press('Enter');
    const row = page.locator('.message-row[data-state="sent"]', { hasText: 'Area' });
    await row.waitFor(WAIT);
    await row.locator('[data-tex]').first().click({ button: 'right' });
    const entries = await page.locator('.menu [data-entry]').evaluateAll((els) => els.map((e) => e.getAttribute('data-entry')));
    assert.deepEqual(entries, ['reply', 'edit', 'copyText', 'copyCode', 'copyTex', 'delete']);
    await page.locator('.menu [data-entry="copyTex"]').click();
    await page.waitForFunction(async () => (await navigator.clipboard.readText()) === '\\pi r^2', null, WAIT);
    // Elsewhere in the row there is no formula entry; the code blocks are copied together.
    await row.locator('div.text').first().click({ button: 'right', position: { x: 2, y: 2 } });
    assert.equal(await page.locator('.menu [data-entry="copyTex"]').count(), 0);
    await page.locator('.menu [data-entry="copyCode"]').click();
    await page.waitForFunction(async () => (await navigator.clipboard.readText()) === 'let a = 1;\n\nb = 2', null, WAIT);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('marks a downloaded file, offers to open or show it, and warns about programs', async () => {
    const { page, errors } = await open();
    const file = (name) => ({ name, mimeType: 'application/octet-stream', buffer: Buffer.from(`bytes of ${name}`) });
    await page.locator('.composer input[type=file]').setInputFiles([file('report.zip'), file('setup.exe')]);
    await page.waitForFunction(() => document.querySelectorAll('.tray .tile').length === 2 && !document.querySelector('.tray .bar'), null, WAIT);
    await send(page, 'two files');
    const row = page.locator('.message-row[data-state="sent"]', { hasText: 'two files' });
    await row.waitFor(WAIT);
    for (const name of ['report.zip', 'setup.exe']) {
      const card = row.locator('.file', { hasText: name });
      await card.getByRole('button', { name: 'Download' }).click();
      await card.getByText('downloaded').waitFor(WAIT);
      await card.getByRole('button', { name: 'Show in folder' }).waitFor(WAIT);
    }
    assert.equal(await row.locator('.file', { hasText: 'report.zip' }).getByRole('button', { name: 'Open' }).count(), 1);
    assert.equal(await row.locator('.file', { hasText: 'setup.exe' }).getByRole('button', { name: 'Open' }).count(), 0, 'a program is never opened from here');
    assert.equal(await row.locator('.file-card .warning').count(), 1);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('shows an outside GIF on request and opens it in the GIF viewer', async () => {
    const { page, errors } = await open();
    // The GIF service's hosts: the still picture answers, the video never
    // finishes loading, so the tile keeps showing the still.
    await page.route(/^https:\/\/media\d\.gifs\.example\//, (route) => {
      if (route.request().url().endsWith('still.webp')) return route.fulfill({ contentType: 'image/png', body: pngWithText(22, 12) });
      return new Promise(() => {});
    });
    // The list draws the rows near the view only: scroll up to the GIF (its
    // author is blocked in the sample, so its fold is opened on the way).
    await page.waitForFunction(() => {
      if (document.querySelector('.gif')) return true;
      for (const b of document.querySelectorAll('button.blocked')) if (b.textContent.trim().endsWith('· Show')) b.click();
      const list = document.querySelector('.scroller[role=log]');
      if (list) list.scrollTop = Math.max(0, list.scrollTop - 300);
      return false;
    }, null, { ...WAIT, polling: 100 });
    const tile = page.locator('.gif').first();
    await tile.scrollIntoViewIfNeeded();
    await tile.getByRole('button', { name: 'Show' }).click();
    const opener = tile.getByRole('button', { name: 'gülmek 5' });
    await opener.waitFor(WAIT);
    await tile.locator('img.still').waitFor(WAIT);
    await opener.click();
    const viewer = page.getByRole('dialog', { name: 'gülmek 5' });
    await viewer.getByText('GIF · GIF').waitFor(WAIT);
    await viewer.getByRole('button', { name: 'Open on the GIF site' }).waitFor(WAIT);
    await page.keyboard.press('Escape');
    await viewer.waitFor({ state: 'detached', ...WAIT });
    assert.deepEqual(errors.filter((e) => !/gifs\.example|ERR_/.test(e)), []);
    await page.close();
  });

  it('writes a poll whose answers carry emoji', async () => {
    const { page, errors } = await open();
    await page.getByRole('button', { name: 'More' }).click();
    await page.getByRole('menuitem', { name: 'Create a poll' }).click();
    const dialog = page.getByRole('dialog', { name: 'Create a poll' });
    await dialog.getByPlaceholder('What do you want to ask?').fill('Tea or coffee?');
    await dialog.getByPlaceholder('Answer 1').fill('Tea');
    await dialog.getByPlaceholder('Answer 2').fill('Coffee');
    await dialog.getByRole('button', { name: 'Emoji for answer 1' }).click();
    const picker = page.locator('.pop[role="dialog"]');
    await picker.waitFor(WAIT);
    await picker.locator('.grid button.cell:not([disabled])').first().waitFor(WAIT);
    assert.equal(await picker.getByRole('tab', { name: /^GIF/ }).count(), 0, 'no GIF tab for poll answers');
    await picker.locator('.grid button.cell:not([disabled])').first().click();
    await picker.waitFor({ state: 'detached', ...WAIT });
    const chosen = (await dialog.getByRole('button', { name: 'Emoji for answer 1' }).textContent()).trim();
    assert.ok(chosen.length > 0, 'the answer shows its emoji');
    await dialog.getByRole('button', { name: 'Post poll' }).click();
    const row = page.locator('.message-row', { hasText: 'Tea or coffee?' });
    await row.waitFor(WAIT);
    await row.locator('.poll .answer .emoji', { hasText: chosen }).waitFor(WAIT);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('loads older history near the top and keeps the view on the same message', async () => {
    const { page } = await open('oyun');
    // Sixty new messages in the first channel before it is opened: it opens
    // with the newest page and finds the rest while the user scrolls up.
    const genel = page.locator('nav button[data-channel-name="genel"]').first();
    const channelId = await genel.getAttribute('data-channel-id');
    await page.evaluate((id) => {
      for (let i = 0; i < 60; i++) window.__oruMock.incomingMessage(`filler ${i}`, id);
    }, channelId);
    await genel.click();
    await page.locator('.message-row', { hasText: 'filler 59' }).waitFor(WAIT).catch(async (e) => {
      await page.screenshot({ path: join(shots, 'older-failure.png') });
      throw e;
    });
    assert.equal(await page.locator('.welcome').count(), 0, 'the start of the channel is not loaded yet');
    // Each page arrives above the view; scrolling up again reaches the start.
    for (let i = 0; i < 5 && (await page.locator('.welcome').count()) === 0; i++) {
      await page.evaluate(() => (document.querySelector('.scroller').scrollTop = 0));
      await page.waitForFunction(() => document.querySelector('.scroller').scrollTop > 0 || !!document.querySelector('.welcome'), null, { timeout: 20_000 });
    }
    await page.locator('.welcome').waitFor(WAIT);
    await page.locator('.message-row', { hasText: 'Selam! Bu akşam oyun var mı?' }).waitFor(WAIT);
    await page.close();
  });

  it('keeps each channel its own unsent text while the composer moves between them', async () => {
    const { page, errors } = await open('oyun');
    const channel = (name) => page.locator(`nav button[data-channel-name="${name}"]`).first();
    const shownIn = (id) => page.waitForFunction((id) => document.querySelector('.message-pane')?.dataset.channel === id, id, WAIT);
    const go = async (name) => {
      const id = await channel(name).getAttribute('data-channel-id');
      await channel(name).click();
      await shownIn(id);
    };
    await composer(page).fill('oyun taslağı');
    // An open menu belongs to the channel it was opened in.
    await page.locator('.composer .plus-wrap button').first().click();
    await page.locator('.plus-menu').waitFor(WAIT);
    await go('genel');
    assert.equal(await composer(page).inputValue(), '', 'a channel with no draft starts empty');
    assert.equal(await page.locator('.plus-menu').count(), 0, 'the menu closed with its channel');
    await composer(page).fill('genel taslağı');
    await go('oyun');
    assert.equal(await composer(page).inputValue(), 'oyun taslağı');
    await go('genel');
    assert.equal(await composer(page).inputValue(), 'genel taslağı');
    // What is sent after coming back goes to the channel shown, and only its draft goes.
    await composer(page).press('Enter');
    await own(page, 'genel taslağı').waitFor(WAIT);
    assert.equal(await composer(page).inputValue(), '');
    await go('oyun');
    assert.equal(await composer(page).inputValue(), 'oyun taslağı');
    assert.equal(await own(page, 'genel taslağı').count(), 0, 'the message stayed in its own channel');
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('opens a channel at its newest message and comes back to the place it was left', async () => {
    const { page, errors } = await open('oyun');
    const genel = page.locator('nav button[data-channel-name="genel"]').first();
    const oyun = page.locator('nav button[data-channel-name="oyun"]').first();
    const channelId = await genel.getAttribute('data-channel-id');
    await page.evaluate((id) => {
      for (let i = 0; i < 40; i++) window.__oruMock.incomingMessage(i % 3 ? `kept ${i}` : `kept ${i}\nwith a second line\nand a third`, id);
    }, channelId);
    // Where the view is: the distance to the end, and the first message row
    // whose top is in view with its distance from the view's top.
    const place = () =>
      page.evaluate(() => {
        const s = document.querySelector('.scroller');
        const top = s.getBoundingClientRect().top;
        const rows = [...document.querySelectorAll('.vrow.msg')].map((r) => ({ key: r.dataset.key, y: r.getBoundingClientRect().top - top, bottom: r.getBoundingClientRect().bottom - top })).sort((a, b) => a.y - b.y);
        const first = rows.find((r) => r.y >= 0);
        const last = rows[rows.length - 1];
        return { below: s.scrollHeight - s.clientHeight - s.scrollTop, view: s.clientHeight, first, lastBottom: last?.bottom, lastText: document.querySelector(`.vrow[data-key="${last?.key}"]`)?.textContent };
      });
    const settle = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 50)))));
    const openGenel = async () => {
      await genel.click();
      await page.locator('.message-row', { hasText: 'kept 39' }).waitFor(WAIT);
      await settle();
    };
    const openOyun = async () => {
      await oyun.click();
      await page.locator('nav button.on[data-channel-name="oyun"]').waitFor(WAIT);
      await page.locator('.message-pane .message-row[data-state="sent"]').first().waitFor(WAIT);
    };
    for (const visit of ['first', 'again']) {
      await openGenel();
      const at = await place();
      assert.ok(at.below < 2, `${visit} visit opens at the end (${at.below}px below)`);
      assert.match(at.lastText, /kept 39/);
      assert.ok(at.lastBottom <= at.view + 1, `${visit} visit shows the newest message whole (${at.lastBottom} of ${at.view})`);
      await openOyun();
    }
    // Scrolled up into the middle of the page, away and back: the same
    // message at the same height.
    await openGenel();
    await page.evaluate(() => {
      const s = document.querySelector('.scroller');
      s.scrollTop = (s.scrollHeight - s.clientHeight) / 2;
    });
    await settle();
    const left = await place();
    assert.ok(left.below > 200 && left.first, `scrolled up (${left.below}px below)`);
    await openOyun();
    await genel.click();
    await page.locator(`.vrow[data-key="${left.first.key}"]`).waitFor(WAIT);
    await settle();
    const back = await place();
    assert.equal(back.first?.key, left.first.key);
    assert.ok(Math.abs(back.first.y - left.first.y) <= 2, `the message stays at ${left.first.y}px (now ${back.first.y}px)`);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('searches the loaded messages and jumps to a result', async () => {
    const { page } = await open();
    await page.keyboard.press('Control+k');
    const box = page.getByRole('dialog', { name: 'Quick search' }).locator('input');
    await box.fill('ABEND heute');
    const result = page.locator('.sheet .item[data-kind="message"]', { hasText: 'Ich bin heute Abend' });
    await result.waitFor(WAIT);
    assert.deepEqual(await result.locator('mark').allTextContents(), ['heute', 'Abend']);
    await box.press('Enter');
    await page.locator('.message-row.highlighted', { hasText: 'Ich bin heute Abend' }).waitFor(WAIT);
    assert.equal(await page.locator('.sheet').count(), 0);
    await page.close();
  });

  it('opens quick search with unread channels and actions, and runs an action', async () => {
    const { page } = await open();
    await page.keyboard.press('Control+k');
    const sheet = page.getByRole('dialog', { name: 'Quick search' });
    await sheet.waitFor(WAIT);
    assert.deepEqual((await sheet.locator('.g-title').allTextContents()).filter((t) => t !== 'Busy voice rooms'), ['Unread', 'Actions']);
    await sheet.locator('.item', { hasText: '#genel' }).filter({ hasText: '1 mention' }).first().waitFor(WAIT);
    await sheet.locator('input').fill('mute mic');
    await sheet.locator('.item[data-kind="action"]', { hasText: 'Mute mic' }).waitFor(WAIT);
    await sheet.locator('input').press('Enter');
    await sheet.waitFor({ state: 'detached', ...WAIT });
    await page.keyboard.press('Control+k');
    await sheet.locator('input').fill('mic');
    await sheet.locator('.item[data-kind="action"]', { hasText: 'Unmute mic' }).waitFor(WAIT);
    await page.close();
  });

  it('zooms a picture about the pointer, pans it while zoomed and closes on Escape', async () => {
    const { page } = await open();
    const pic = page.locator('.attachments button.image').first();
    await pic.scrollIntoViewIfNeeded();
    await pic.click();
    const box = page.locator('.lightbox');
    await box.waitFor(WAIT);
    const img = box.locator('.stage img');
    const transform = () => img.evaluate((el) => el.style.transform);
    assert.equal(await transform(), 'translate(0px, 0px) scale(1)');
    assert.equal(await box.getByRole('button', { name: 'Zoom out' }).isDisabled(), true);
    const r = await img.boundingBox();
    await page.mouse.move(r.x + r.width * 0.8, r.y + r.height / 2);
    await page.mouse.wheel(0, -1500);
    await page.waitForFunction(() => !document.querySelector('.lightbox .stage img').style.transform.endsWith('scale(1)'), null, WAIT);
    const zoomed = await transform();
    assert.match(zoomed, /translate\(-\d/, 'zooming right of the centre moves the picture left');
    await page.mouse.down();
    await page.mouse.move(r.x + r.width * 0.8 + 60, r.y + r.height / 2 + 10, { steps: 4 });
    await page.mouse.up();
    assert.notEqual(await transform(), zoomed, 'dragging pans');
    await box.getByRole('button', { name: 'Actual size' }).click();
    assert.equal(await transform(), 'translate(0px, 0px) scale(1)');
    await page.keyboard.press('Escape');
    await box.waitFor({ state: 'detached', ...WAIT });
    await page.close();
  });

  it('shares code as a block and a long paste as a file', async () => {
    const { page } = await open();
    await page.getByRole('button', { name: 'More' }).or(page.locator('.plus-wrap > button')).first().click();
    await page.getByRole('menuitem', { name: 'Share code' }).click();
    const dialog = page.getByRole('dialog', { name: 'Share code' });
    await dialog.waitFor(WAIT);
    assert.equal(await dialog.getByRole('button', { name: 'Send' }).isDisabled(), true, 'blank code cannot be sent');
    await dialog.getByLabel('File name').fill('hello.rs');
    await dialog.locator('textarea').fill('fn main() {\n    println!("hi");\n}');
    await dialog.getByText('Sent as a code block in the message').waitFor(WAIT);
    await dialog.getByRole('button', { name: 'Send' }).click();
    await dialog.waitFor({ state: 'detached', ...WAIT });
    const row = page.locator('.message-row[data-state="sent"]').last();
    await row.locator('pre, .code-block, code').first().waitFor(WAIT);
    assert.match(await row.textContent(), /println!\("hi"\)/);

    // A paste that makes the text longer than a message can be is offered as a file.
    await composer(page).fill('intro ');
    await composer(page).evaluate((el) => {
      const data = new DataTransfer();
      data.setData('text/plain', 'x'.repeat(4100));
      el.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
    });
    const prompt = page.getByRole('dialog', { name: 'Long text' });
    await prompt.waitFor(WAIT);
    await prompt.getByRole('button', { name: 'Attach as a file' }).click();
    await page.locator('.tray .tile', { hasText: 'mesaj.txt' }).waitFor(WAIT);
    assert.equal(await composer(page).inputValue(), 'intro ');
    await page.close();
  });

  it('formats the selection with a shortcut, switching plain text to formatted, and undoes it', async () => {
    const { page } = await open();
    const area = composer(page);
    await area.fill('make this bold');
    await area.evaluate((el) => el.setSelectionRange(10, 14));
    await area.press('Control+b');
    assert.equal(await area.inputValue(), 'make this **bold**');
    await page.getByRole('button', { name: 'Text format: Formatted' }).waitFor(WAIT);
    await area.press('Control+z');
    assert.equal(await area.inputValue(), 'make this bold');
    await page.close();
  });

  it('plays a voice message, transcribes it and folds the transcript', async () => {
    const { page } = await open();
    const voice = page.locator('.voice-msg').first();
    await voice.scrollIntoViewIfNeeded();
    await voice.getByRole('button', { name: 'Play', exact: true }).click();
    await voice.getByRole('button', { name: 'Pause', exact: true }).waitFor(WAIT);
    await voice.getByRole('button', { name: 'Pause', exact: true }).click();
    await voice.getByRole('button', { name: 'Transcribe' }).click();
    await voice.getByText('Transcribing…').first().waitFor(WAIT);
    const box = voice.locator('.transcript.done');
    await box.waitFor(WAIT);
    await page.waitForFunction(() => (document.querySelector('.transcript.done .body')?.textContent ?? '').trim().length > 10, null, WAIT);
    await box.getByRole('button', { name: 'Hide transcript' }).click();
    await voice.getByRole('button', { name: 'Show transcript' }).waitFor(WAIT);
    await page.close();
  });

  it('translates a message after consent and goes back to the original', async () => {
    const { page } = await open();
    const found = page.locator('.message-row').filter({ has: page.locator('div.text', { hasText: 'Ich bin heute Abend nicht dabei' }) }).first();
    const row = page.locator(`.message-row[data-message-id="${await found.getAttribute('data-message-id')}"]`);
    await row.scrollIntoViewIfNeeded();
    await row.locator('div.text').click({ button: 'right' });
    // Escape closes the message menu; it opens again on the next right-click.
    const menu = page.locator('.menu[role="menu"]');
    await menu.waitFor(WAIT);
    await page.keyboard.press('Escape');
    await menu.waitFor({ state: 'detached', ...WAIT });
    await row.locator('div.text').click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Translate' }).click();
    await page.getByRole('button', { name: 'Allow translation' }).click();
    await row.getByText('Translated from German').waitFor(WAIT);
    assert.doesNotMatch(await row.locator('div.text').textContent(), /^Ich bin heute Abend nicht dabei, aber morgen spielen wir$/);
    await row.getByRole('button', { name: 'Show original' }).click();
    await row.locator('div.text', { hasText: 'Ich bin heute Abend nicht dabei' }).waitFor(WAIT);
    await row.getByRole('button', { name: 'Translate' }).first().waitFor(WAIT);
    await page.close();
  });

  it('lets a moderator take one person off a reaction', async () => {
    const { page } = await open();
    const row = page.locator('.message-row', { hasText: 'yeni emojiler geldi' }).first();
    await row.scrollIntoViewIfNeeded();
    const chip = row.locator('.chip').first();
    const before = Number((await chip.locator('.n').textContent()).trim());
    await chip.click({ button: 'right' });
    const remove = page.getByRole('button', { name: /^Remove .*’s reaction$/ });
    await remove.first().waitFor(WAIT);
    const listed = await remove.count();
    await remove.first().click();
    await page.waitForFunction((n) => document.querySelectorAll('button[aria-label$="’s reaction"]').length === n - 1, listed, WAIT);
    await page.waitForFunction(
      (n) => Number(document.querySelector('.message-row[data-state="sent"] .chip .n') && [...document.querySelectorAll('.message-row')].find((r) => r.textContent.includes('yeni emojiler geldi'))?.querySelector('.chip .n')?.textContent) === n - 1,
      before,
      WAIT,
    );
    await page.close();
  });

  it('records a voice message, reviews it and sends it', async () => {
    const { page } = await open();
    await page.evaluate(() => window.__oruMock.useSyntheticMic(true));
    await page.getByRole('button', { name: 'Record a voice message' }).click();
    await page.getByRole('button', { name: 'Stop recording' }).waitFor(WAIT);
    await page.waitForTimeout(1200); // a recording needs some length
    await page.getByRole('button', { name: 'Stop recording' }).click();
    const sendVoice = page.getByRole('button', { name: 'Send voice message' });
    await sendVoice.waitFor(WAIT);
    await sendVoice.click();
    await page.locator('.composer textarea').waitFor(WAIT);
    const mine = page.locator('.message-row[data-state="sent"]').last();
    await mine.locator('.voice-msg').waitFor(WAIT);
    await page.close();
  });

  it('takes screenshots of a long channel, the composer and its pickers at two sizes in both themes', async () => {
    for (const [theme, w, h] of [['gece', 1280, 800], ['gunduz', 1280, 800], ['gece', 800, 600], ['gunduz', 800, 600]]) {
      const { page, errors } = await open('genel', theme);
      await page.setViewportSize({ width: w, height: h });
      const shot = (name) => page.screenshot({ path: join(shots, `messages-${name}-${theme}-${w}.png`) });
      await page.waitForTimeout(0);
      await shot('end');
      // small text stays readable in both themes, also on a row that mentions the user
      await page.mouse.move(1, 1);
      for (const sel of ['.mention.me', '.message-row time', '.message-row div.text']) {
        const ratio = await textContrast(page.locator(sel).first());
        assert.ok(ratio >= 4.5, `${sel} contrast ${ratio.toFixed(2)} in ${theme}`);
      }
      // the rich rows further up, met in this order while scrolling up:
      // pictures, formulas, code and a table
      for (const [name, text] of [['media', 'manzaralar'], ['formula', 'Euler'], ['code', 'maxPlayers'], ['table', 'galibiyet']]) {
        const row = page.locator('.message-row', { hasText: text }).first();
        for (let i = 0; i < 60 && !(await row.count()); i++) {
          await page.evaluate(() => (document.querySelector('.scroller').scrollTop -= 300));
          await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        }
        await row.evaluate((e) => e.scrollIntoView({ block: 'start' }));
        await shot(name);
      }
      await page.locator('.katex').first().waitFor(WAIT);
      await page.locator('nav button[data-channel-name="oyun"]').first().click();
      await page.locator('.message-row', { hasText: 'Bahar Turnuvası' }).waitFor(WAIT);
      await shot('embed');
      await page.locator('nav button[data-channel-name="genel"]').first().click();
      await page.locator('.message-row[data-state="sent"]').first().waitFor(WAIT);
      await send(page, 'this one hata once');
      await page.locator('.message-row[data-state="failed"]').waitFor(WAIT);
      await shot('failed');
      await composer(page).fill('@');
      await page.locator('.completions').waitFor(WAIT);
      await shot('mentions');
      await composer(page).fill('');
      await page.getByRole('button', { name: 'Emoji and GIFs' }).click();
      await page.getByRole('tab', { name: 'Emoji', exact: true }).waitFor(WAIT);
      await shot('emoji');
      await page.getByRole('tab', { name: 'GIF', exact: true }).click();
      await shot('gifs');
      await page.keyboard.press('Escape');
      const file = { name: 'big.bin', mimeType: 'application/octet-stream', buffer: Buffer.alloc(4 << 20) };
      await page.locator('.composer input[type=file]').setInputFiles([file]);
      await page.locator('.tray .tile').waitFor(WAIT);
      await shot('upload');
      await page.keyboard.press('Control+k');
      await page.getByRole('dialog', { name: 'Quick search' }).locator('input').fill('abend');
      await page.locator('.sheet .item[data-kind="message"]').first().waitFor(WAIT);
      await shot('search');
      await page.keyboard.press('Escape');
      // the sample GIF tiles point at hosts the test machine cannot reach
      assert.deepEqual(errors.filter((e) => !/ERR_NAME_NOT_RESOLVED/.test(e)), []);
      await page.close();
    }
  });
});
