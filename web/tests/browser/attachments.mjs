// Attachments and media in the message views, in headless Chromium on the
// sample adapter: uploading with progress and cancel, pictures in full quality
// and zoomed, files, formulas and code, outside GIFs, voice messages played,
// transcribed and recorded, and screenshots of a long channel, the composer
// and its pickers.
//
//   node tests/browser/attachments.mjs --dist <built pages> [--shots <dir>]
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { shots, WAIT } from './options.mjs';
import { open, pngWithText, composer, send, textContrast } from './message-pages.mjs';

describe('attachments and media in messages', () => {
  it('uploads with progress, cancels one upload and sends the other', async () => {
    const { page } = await open();
    const file = (name) => ({ name, mimeType: 'text/plain', buffer: Buffer.from(`contents of ${name}\n`) });
    // Whether a progress bar showed at any time: the uploads take a fraction of a second,
    // which a loaded machine may spend before the page is looked at again.
    await page.evaluate(() => {
      window.__barShown = false;
      new MutationObserver(() => {
        if (document.querySelector('.tray .bar')) window.__barShown = true;
      }).observe(document.body, { childList: true, subtree: true });
    });
    await page.locator('.composer input[type=file]').setInputFiles([file('keep.txt'), file('drop.txt')]);
    const tiles = page.locator('.tray .tile');
    await page.waitForFunction(() => document.querySelectorAll('.tray .tile').length === 2, null, WAIT);
    assert.ok(await page.evaluate(() => window.__barShown), 'progress shows while uploading');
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
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(page.url()).origin });
    await page.getByRole('button', { name: 'Text format: Plain text' }).click();
    // nobody reacts by chance: the menu's entries are those of a message without reactions
    await page.evaluate(() => window.__oruMock.answers(false));
    await composer(page).fill('Area $\\pi r^2$ of\n```js\nlet a = 1;\n```\nand\n```py\nb = 2\n```');
    await composer(page).press('Enter');
    const row = page.locator('.message-row[data-state="sent"]', { hasText: 'Area' });
    await row.waitFor(WAIT);
    await row.locator('[data-tex]').first().click({ button: 'right' });
    const entries = await page.locator('.menu [data-entry]').evaluateAll((els) => els.map((e) => e.getAttribute('data-entry')));
    assert.deepEqual(entries, ['reply', 'edit', 'copyText', 'copyCode', 'copyTex', 'delete']);
    assert.equal((await page.locator('.menu [data-entry="copyTex"]').innerText()).trim(), 'Copy TeX');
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

  it('stages a pasted picture that has no file behind it', async () => {
    const { page } = await open();
    const png = [...pngWithText(12, 8)];
    // The engine may hand the picture as an item without a file list, or not at all,
    // leaving it to be read from the clipboard.
    await page.evaluate((bytes) => {
      const picture = new Uint8Array(bytes);
      navigator.clipboard.read = async () => [new ClipboardItem({ 'image/png': new Blob([picture], { type: 'image/png' }), 'image/bmp': new Blob([picture], { type: 'image/bmp' }) })];
      const paste = (clipboardData) => {
        const e = new ClipboardEvent('paste', { bubbles: true, cancelable: true });
        Object.defineProperty(e, 'clipboardData', { value: clipboardData });
        document.querySelector('.composer textarea').dispatchEvent(e);
      };
      const file = new window.File([picture], 'shot.png', { type: 'image/png' });
      paste({ files: [], types: ['Files'], items: [{ kind: 'file', type: 'image/png', getAsFile: () => file }], getData: () => '' });
      paste({ files: [], types: [], items: [], getData: () => '' });
    }, png);
    const tiles = page.locator('.tray .tile');
    await tiles.filter({ hasText: 'shot' }).waitFor(WAIT);
    await tiles.filter({ hasText: 'image' }).waitFor(WAIT);
    // one tile per picture, not one per format the copier offered
    assert.equal(await tiles.count(), 2);
    assert.equal(await composer(page).inputValue(), '');
    await page.close();
  });

  it('a paste of text that comes with a picture inserts the text, and a refused read leaves the paste to the engine', async () => {
    const { page, errors } = await open();
    const context = page.context();
    await context.grantPermissions(['clipboard-read', 'clipboard-write']);
    try {
      const png = [...pngWithText(12, 8)];
      await page.evaluate((bytes) => {
        const picture = new Uint8Array(bytes);
        // As the window's engine hands a paste of sheet cells: no types and no text on
        // the event, while its own paste inserts the text and the clipboard holds both.
        window.addEventListener('paste', (e) => Object.defineProperty(e, 'clipboardData', { value: { files: [], types: [], items: [], getData: () => '' } }), true);
        window.__refuse = false;
        window.__reads = 0;
        navigator.clipboard.read = async () => {
          try {
            if (window.__refuse) throw new DOMException('refused', 'NotAllowedError');
            return [new ClipboardItem({ 'text/plain': new Blob(['A1\tB1'], { type: 'text/plain' }), 'image/png': new Blob([picture], { type: 'image/png' }) })];
          } finally {
            setTimeout(() => window.__reads++, 300);
          }
        };
      }, png);
      await page.evaluate(() => navigator.clipboard.writeText('A1\tB1'));
      const box = composer(page);
      for (const refuse of [false, true]) {
        await box.fill('');
        await page.evaluate((r) => (window.__refuse = r), refuse);
        const reads = await page.evaluate(() => window.__reads);
        await box.focus();
        await page.keyboard.press('Control+V');
        await page.waitForFunction((n) => window.__reads > n, reads, WAIT);
        assert.equal(await box.inputValue(), 'A1\tB1', `the text is pasted (read ${refuse ? 'refused' : 'granted'})`);
        assert.equal(await page.locator('.tray .tile').count(), 0, 'no picture staged beside the text');
      }
      assert.deepEqual(errors, []);
    } finally {
      await context.clearPermissions();
    }
    await page.close();
  });

  it('a paste of files copied in a file manager, which the page cannot read, says so and names the upload', async () => {
    const { page, errors } = await open();
    // As the window's engine hands it: the list's type alone, its addresses hidden.
    const prevented = await composer(page).evaluate((el) => {
      window.__reads = 0;
      navigator.clipboard.read = async () => (window.__reads++, []);
      const e = new ClipboardEvent('paste', { bubbles: true, cancelable: true });
      Object.defineProperty(e, 'clipboardData', { value: { files: [], types: ['text/uri-list'], items: [], getData: () => '' } });
      el.dispatchEvent(e);
      return e.defaultPrevented;
    });
    assert.equal(prevented, true);
    await page.locator('.toast', { hasText: 'Copied files can’t be pasted here: use + → Upload a file' }).waitFor(WAIT);
    assert.equal(await page.evaluate(() => window.__reads), 0, 'no picture is looked for');
    assert.equal(await page.locator('.tray .tile').count(), 0);
    assert.equal(await composer(page).inputValue(), '');
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('a file dragged in from a file manager shows the drop mark and offers the upload, never typing its path', async () => {
    const { page } = await open();
    const box = page.locator('.composer');
    const drag = (type, list, text = null) =>
      box.evaluate(
        (el, [type, list, text]) => {
          const data = new DataTransfer();
          data.setData('text/uri-list', list);
          if (text !== null) data.setData('text/plain', text);
          const e = new DragEvent(type, { dataTransfer: data, bubbles: true, cancelable: true });
          el.dispatchEvent(e);
          return e.defaultPrevented;
        },
        [type, list, text],
      );
    // A dragged link carries its text too: no promise of an attachment for it.
    assert.equal(await drag('dragover', 'https://example.com/page', 'https://example.com/page'), false, 'a link drag is not taken for files');
    assert.equal(await box.locator('.drop').count(), 0);
    assert.equal(await drag('dragover', 'file:///home/me/drop.png'), true, 'the drag of a file list is accepted');
    await box.locator('.drop', { hasText: 'Drop files to attach them' }).waitFor(WAIT);
    // A link dropped in, web or mail, stays the engine's to insert as text.
    assert.equal(await drag('drop', 'https://example.com/page'), false);
    assert.equal(await drag('drop', 'mailto:a@example.com\r\n'), false);
    assert.equal(await page.getByRole('menuitem', { name: 'Upload a file' }).count(), 0, 'a link opens no upload menu');
    // The engine hides file addresses from the page: the list reads empty. The path is
    // not typed in; the upload entry is offered, focused.
    assert.equal(await drag('drop', ''), true, 'the local path is not typed in');
    const entry = page.getByRole('menuitem', { name: 'Upload a file' });
    await entry.waitFor(WAIT);
    assert.equal(await entry.evaluate((el) => el === document.activeElement), true);
    const chooser = page.waitForEvent('filechooser', WAIT);
    await entry.click();
    await (await chooser).setFiles([{ name: 'drop.png', mimeType: 'image/png', buffer: pngWithText(12, 8) }]);
    await page.locator('.tray .tile', { hasText: 'drop' }).waitFor(WAIT);
    assert.equal(await composer(page).inputValue(), '');
    assert.equal(await box.locator('.drop').count(), 0);
    // The menu that had the keys is gone: they come back to the composer, so the
    // Enter its hint asks for sends the file.
    assert.equal(await composer(page).evaluate((el) => el === document.activeElement), true, 'the composer has the keys again');
    await page.waitForFunction(() => !document.querySelector('.tray .bar'), null, WAIT);
    await page.keyboard.press('Enter');
    await page.locator('.tray .tile', { hasText: 'drop' }).waitFor({ ...WAIT, state: 'detached' });
    await page.close();
  });

  it('without the right to attach, a dropped file is neither typed in nor attached, and the user is told why', async () => {
    const { page } = await open();
    // The channel keeps writing but loses attaching.
    await page.evaluate(() => {
      const button = document.querySelector('.preview nav button[data-channel-name="genel"]');
      const channelId = button.dataset.channelId;
      const guildId = window.__oruMock.guildId(button.title);
      const rights = '7'; // view, write, read the history
      window.__oruMock.clientEvent('permissions', { guildId, permissions: rights, channelPermissions: [{ channelId, permissions: rights }] });
    });
    const box = page.locator('.composer');
    const drop = (what) =>
      box.locator('textarea').evaluate((el, what) => {
        const data = new DataTransfer();
        if (what === 'file') data.items.add(new window.File(['x'], 'drop.txt', { type: 'text/plain' }));
        else data.setData('text/uri-list', what);
        const e = new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true });
        el.dispatchEvent(e);
        return e.defaultPrevented;
      }, what);
    // Files dragged over are taken without the drop mark: a drag nothing takes would
    // end without a drop, and without a word. The window's engine gives a file
    // manager's drag its (hidden) address list and markup, and no files.
    const over = (what) =>
      box.evaluate((el, what) => {
        const data = new DataTransfer();
        if (what === 'file') data.items.add(new window.File(['x'], 'drop.txt', { type: 'text/plain' }));
        else for (const [type, value] of Object.entries(what)) data.setData(type, value);
        const e = new DragEvent('dragover', { dataTransfer: data, bubbles: true, cancelable: true });
        el.dispatchEvent(e);
        return { taken: e.defaultPrevented, types: [...data.types] };
      }, what);
    for (const [what, shape, taken] of [
      ['a file', 'file', true],
      ['a file manager’s file', { 'text/uri-list': '', 'text/html': '<a href="">drop.png</a>' }, true],
      ['a link', { 'text/uri-list': 'https://example.com/page', 'text/plain': 'https://example.com/page' }, false],
    ]) {
      const seen = await over(shape);
      assert.equal(seen.taken, taken, `the drag of ${what} ${JSON.stringify(seen.types)}: taken ${seen.taken}`);
      assert.equal(await box.locator('.drop').count(), 0, `no drop mark for ${what} where files cannot be attached`);
    }
    for (const what of ['', 'file:///home/me/drop.png', 'file']) {
      assert.equal(await drop(what), true, `the drop of ${what || 'a hidden list'} is not typed in`);
    }
    await page.locator('.toast', { hasText: 'You don’t have permission to attach files in this channel' }).first().waitFor(WAIT);
    assert.equal(await page.locator('.tray .tile').count(), 0);
    assert.equal(await page.getByRole('menuitem', { name: 'Upload a file' }).count(), 0, 'no upload is offered');
    assert.equal(await composer(page).isDisabled(), false, 'writing stays open');
    assert.equal(await composer(page).inputValue(), '');
    // a link stays text even here
    assert.equal(await drop('https://example.com/page'), false);
    await page.close();
  });

  it('without the right to attach, pasted files are not staged and the user is told why', async () => {
    const { page } = await open();
    await page.evaluate(() => {
      const button = document.querySelector('.preview nav button[data-channel-name="genel"]');
      const channelId = button.dataset.channelId;
      const guildId = window.__oruMock.guildId(button.title);
      const rights = '7'; // view, write, read the history
      window.__oruMock.clientEvent('permissions', { guildId, permissions: rights, channelPermissions: [{ channelId, permissions: rights }] });
    });
    const refused = page.locator('.toast', { hasText: 'You don’t have permission to attach files in this channel' });
    // a file the page can read, and a file manager's list it cannot
    for (const what of ['file', 'list']) {
      const prevented = await composer(page).evaluate((el, what) => {
        const e = new ClipboardEvent('paste', { bubbles: true, cancelable: true });
        const file = new window.File(['x'], 'paste.txt', { type: 'text/plain' });
        const data = what === 'file' ? { files: [file], types: ['Files'], items: [], getData: () => '' } : { files: [], types: ['text/uri-list'], items: [], getData: () => '' };
        Object.defineProperty(e, 'clipboardData', { value: data });
        el.dispatchEvent(e);
        return e.defaultPrevented;
      }, what);
      assert.equal(prevented, true, what);
      await refused.waitFor(WAIT);
      // The same refusal is not shown twice at once: the next paste's comes after it.
      if (what === 'file') await refused.waitFor({ state: 'detached', timeout: 15_000 });
    }
    assert.equal(await page.locator('.tray .tile').count(), 0);
    assert.equal(await composer(page).inputValue(), '');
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

  for (const [name, records, button] of [
    ['an engine that records', true, 'Record a voice message'],
    ['an engine that records nothing', false, 'Send'],
  ]) {
    it(`asks which voice recording ${name} can make once the composer has painted, offering none until then`, async () => {
      // What the page had shown when the engine was first asked: a frame painted
      // since the composer came, and whether the recorder's button was there.
      const watch = (records) => {
        window.__asked = null;
        let painted = false;
        new MutationObserver((_, seen) => {
          if (!document.querySelector('.composer')) return;
          seen.disconnect();
          requestAnimationFrame(() => (painted = true));
        }).observe(document, { childList: true, subtree: true });
        const ask = MediaRecorder.isTypeSupported.bind(MediaRecorder);
        MediaRecorder.isTypeSupported = (type) => {
          window.__asked ??= { painted, offered: !!document.querySelector('.composer button[aria-label="Record a voice message"]') };
          return records && ask(type);
        };
      };
      const { page, errors } = await open('genel', 'gece', null, [watch, records]);
      await page.waitForFunction(() => window.__asked !== null, null, WAIT);
      assert.deepEqual(await page.evaluate(() => window.__asked), { painted: true, offered: false });
      const composer = page.locator('.composer');
      await composer.getByRole('button', { name: button, exact: true }).waitFor(WAIT);
      assert.equal(await composer.getByRole('button', { name: 'Record a voice message' }).count(), records ? 1 : 0);
      // a type the engine records is kept for its next launch; "records nothing" is asked again
      const kept = await page.evaluate(() => ({ held: JSON.parse(localStorage.getItem('oru.recorderType') ?? 'null'), engine: navigator.userAgent }));
      if (records) {
        assert.equal(kept.held?.engine, kept.engine);
        assert.equal(typeof kept.held.type, 'string');
      } else assert.equal(kept.held, null);
      assert.deepEqual(errors, []);
      await page.close();
    });
  }

  it('takes the recorder answer kept for this engine without asking it, and swaps the recorder and the send button as the text comes and goes', async () => {
    const watch = () => {
      window.__asked = 0;
      const ask = MediaRecorder.isTypeSupported.bind(MediaRecorder);
      MediaRecorder.isTypeSupported = (type) => (window.__asked++, ask(type));
      // after the page's own start-up script has emptied the storage
      setTimeout(() => localStorage.setItem('oru.recorderType', JSON.stringify({ engine: navigator.userAgent, type: 'audio/webm' })));
    };
    const { page, errors } = await open('genel', 'gece', null, watch);
    const composer = page.locator('.composer');
    const recorder = composer.getByRole('button', { name: 'Record a voice message' });
    const sendButton = composer.getByRole('button', { name: 'Send', exact: true });
    await recorder.waitFor(WAIT);
    await composer.locator('textarea').fill('a line');
    await sendButton.waitFor(WAIT);
    assert.equal(await recorder.count(), 0);
    await composer.locator('textarea').fill('');
    await recorder.waitFor(WAIT);
    assert.equal(await sendButton.count(), 0);
    assert.equal(await page.evaluate(() => window.__asked), 0, 'the engine was asked');
    assert.deepEqual(errors, []);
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
