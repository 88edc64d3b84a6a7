// The message views in headless Chromium on the sample adapter: sending,
// failing and retrying, editing, deleting, replying, reacting, voting and
// polls, older history, drafts, the place a channel was left, search,
// formatting, translation and a moderator's reactions. (Attachments, pictures,
// voice messages and the screenshots are in attachments.mjs.)
//
//   node tests/browser/messages.mjs --dist <built pages> [--shots <dir>]
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { shots, WAIT } from './options.mjs';
import { open, composer, own, send } from './message-pages.mjs';

describe('message views', () => {
  it('a composer first measured in a window with no height yet takes its full line once the window has its size', async () => {
    const { page, errors } = await open();
    // as the window of a hidden start: the page comes up in a window not laid out to its size
    await page.setViewportSize({ width: 1280, height: 40 });
    await page.reload();
    const field = composer(page);
    await field.waitFor(WAIT);
    const cut = () => field.evaluate((el) => el.scrollHeight > el.clientHeight);
    assert.equal(await cut(), true, 'the field is cut in the window without height');
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.waitForFunction(() => {
      const el = document.querySelector('.composer textarea');
      return el && el.scrollHeight <= el.clientHeight;
    }, null, WAIT);
    assert.equal(await field.inputValue(), '');
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('a composer first measured in a hidden window is measured again when the window is shown', async () => {
    const { page, errors } = await open();
    // The size may come while the window is hidden, with no resize the page sees after
    // it: only the window being shown tells the field to measure itself again.
    await page.addInitScript(() => {
      window.__blockResize = true;
      window.addEventListener('resize', (e) => window.__blockResize && e.stopImmediatePropagation(), true);
    });
    await page.setViewportSize({ width: 1280, height: 40 });
    await page.reload();
    const field = composer(page);
    await field.waitFor(WAIT);
    const cut = () => field.evaluate((el) => el.scrollHeight > el.clientHeight);
    assert.equal(await cut(), true, 'the field is cut in the window without height');
    await page.setViewportSize({ width: 1280, height: 800 });
    assert.equal(await cut(), true, 'no resize reached the field');
    await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
    await page.waitForFunction(() => {
      const el = document.querySelector('.composer textarea');
      return el && el.scrollHeight <= el.clientHeight;
    }, null, WAIT);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('the composer grows with its lines up to 40% of the window, and shrinks as they go', async () => {
    const { page, errors } = await open();
    const field = composer(page);
    await field.click();
    const sizes = () => field.evaluate((el) => ({ height: el.getBoundingClientRect().height, fits: el.scrollHeight <= el.clientHeight, max: window.innerHeight * 0.4 }));
    const one = await sizes();
    let last = one.height;
    for (let i = 0; i < 30; i++) {
      await page.keyboard.type(`line ${i}`);
      await page.keyboard.press('Shift+Enter');
      const now = await sizes();
      assert.ok(now.height >= last, `line ${i}: ${now.height} after ${last}`);
      assert.ok(now.height <= now.max + 1, `line ${i}: ${now.height} over ${now.max}`);
      // Below the most, the whole text shows without scrolling.
      if (now.height < now.max - 1) assert.ok(now.fits, `line ${i} scrolls at ${now.height}`);
      last = now.height;
    }
    assert.ok(last > one.height + 40, `grew to ${last} from ${one.height}`);
    assert.ok(Math.abs(last - one.max) <= 1, `capped at ${last}, the most ${one.max}`);
    // Typing on at the most keeps the height; deleting lines shrinks it again.
    await page.keyboard.type('more');
    assert.ok(Math.abs((await sizes()).height - last) <= 1);
    for (let i = 0; i < 26; i++) {
      await page.keyboard.press('Shift+Home');
      await page.keyboard.press('Backspace');
      await page.keyboard.press('Backspace');
    }
    const fewer = await sizes();
    assert.ok(fewer.height < last - 40 && fewer.fits, `after deleting: ${fewer.height}, fits ${fewer.fits}`);
    await field.fill('');
    await field.press('a');
    await field.press('Backspace');
    assert.ok(Math.abs((await sizes()).height - one.height) <= 1, 'back to one line');
    // Lines replaced by a longer text of one line (all selected, pasted over): back to
    // one line, and typing on keeps it there.
    for (const line of ['a', 'b', 'c', 'd']) {
      await page.keyboard.type(line);
      await page.keyboard.press('Shift+Enter');
    }
    await page.keyboard.type('e');
    assert.ok((await sizes()).height > one.height + 40, 'five lines');
    await field.evaluate((el) => {
      el.select();
      el.setRangeText('twenty characters ok', 0, el.value.length, 'end');
      el.dispatchEvent(new InputEvent('input', { bubbles: true, inputType: 'insertFromPaste' }));
    });
    await page.keyboard.type('!');
    assert.ok(Math.abs((await sizes()).height - one.height) <= 1, `one line pasted over five: ${(await sizes()).height}`);
    assert.deepEqual(errors, []);
  });

  it('a long text pasted anyway over a selection leaves the caret after it, where a mention then completes', async () => {
    const { page, errors } = await open();
    const field = composer(page);
    await field.click();
    await page.keyboard.type('hello world');
    // "hello" selected, and a text too long for a message pasted over it, ending in "@".
    const pasted = `${'a'.repeat(4100)} @`;
    await field.evaluate((el, text) => {
      el.setSelectionRange(0, 5);
      const data = new DataTransfer();
      data.setData('text/plain', text);
      el.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
    }, pasted);
    await page.getByRole('button', { name: 'Paste anyway' }).click(WAIT);
    await page.waitForFunction((n) => document.querySelector('.composer textarea').value.length === n, pasted.length + ' world'.length, WAIT);
    // The caret stands after the "@": its completion opens and goes in there.
    const option = page.locator('.completions [role="option"]').first();
    await option.waitFor(WAIT);
    await page.keyboard.press('Enter');
    const after = await field.evaluate((el) => el.value);
    assert.match(after.slice(pasted.length - 1), /^@\S+  world$/);
    assert.deepEqual(errors, []);
  });

  it('completes a mention and replaces a shortcode typed in the middle of the text, where the caret is', async () => {
    const { page, errors } = await open();
    const field = composer(page);
    await field.click();
    await page.keyboard.type('hello world');
    await page.keyboard.press('Home');
    await page.keyboard.type('@');
    const option = page.locator('.completions [role="option"]').first();
    await option.waitFor(WAIT);
    await page.keyboard.press('Enter');
    const mention = await field.evaluate((el) => ({ value: el.value, caret: el.selectionStart }));
    assert.match(mention.value, /^@\S+ hello world$/);
    assert.equal(mention.caret, mention.value.length - 'hello world'.length);
    // "world" is left of the caret by its own length: the shortcode goes in before it.
    await page.keyboard.press('End');
    for (let i = 0; i < 'world'.length; i++) await page.keyboard.press('ArrowLeft');
    await page.keyboard.type(':grinn');
    await page.locator('.completions [role="option"]', { hasText: ':grinning' }).first().waitFor(WAIT);
    await page.keyboard.type('ing:');
    await page.waitForFunction(() => document.querySelector('.composer textarea').value.includes('😀'), null, WAIT);
    const emoji = await field.evaluate((el) => ({ value: el.value, caret: el.selectionStart }));
    assert.equal(emoji.value, mention.value.replace('world', '😀world'));
    assert.equal(emoji.caret, emoji.value.length - 'world'.length);
    assert.deepEqual(errors, []);
  });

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

  it('shows a line that failed on an earlier day under that day again, after the newer messages', async () => {
    const { page, errors } = await open('genel', 'gece', null, null, new Date(2026, 5, 1, 22, 0));
    await send(page, 'the evening line');
    await page.locator('.message-row[data-state="sent"]', { hasText: 'the evening line' }).waitFor(WAIT);
    await send(page, 'an evening hata line');
    await page.locator('.message-row[data-state="failed"]', { hasText: 'an evening hata line' }).waitFor(WAIT);
    // The next morning a message is sent: the unsent line stays last.
    await page.clock.setSystemTime(new Date(2026, 5, 2, 9, 0));
    await send(page, 'the morning line');
    await page.locator('.message-row[data-state="sent"]', { hasText: 'the morning line' }).waitFor(WAIT);
    // The rows from the top of the view down, as drawn: the failed line under
    // a separator of its own day again, and every row once.
    const drawn = () =>
      page.evaluate(() =>
        [...document.querySelectorAll('.scroller .spacer > div')]
          .map((el) => ({ y: new DOMMatrix(getComputedStyle(el).transform).m42, el }))
          .sort((a, b) => a.y - b.y)
          .map(({ el }) => (el.querySelector('[role="separator"]') ? `day ${el.textContent.trim()}` : (el.querySelector('.message-row')?.textContent.match(/the evening line|an evening hata line|the morning line/)?.[0] ?? '')))
          .filter(Boolean),
      );
    const rows = await drawn();
    assert.deepEqual(rows.slice(rows.indexOf('the evening line') + 1), ['day Today', 'the morning line', 'day Yesterday', 'an evening hata line']);
    // The separator drawn over the evening's lines when that day was today names it
    // anew once the page has seen the day change.
    const dayOver = (r) => r.slice(0, r.indexOf('the evening line')).findLast((x) => x.startsWith('day '));
    assert.equal(dayOver(rows), 'day Today', 'drawn the evening before');
    await page.clock.runFor(61_000);
    let later = await drawn();
    for (let i = 0; i < 50 && dayOver(later) !== 'day Yesterday'; i++) later = (await page.waitForTimeout(100), await drawn());
    assert.equal(dayOver(later), 'day Yesterday', later.join(' | '));
    // and it can still be sent again from there
    await page.locator('.message-row[data-state="failed"]', { hasText: 'an evening hata line' }).getByRole('button', { name: 'Try again' }).click();
    await page.locator('.message-row[data-state="sent"]', { hasText: 'an evening hata line' }).waitFor(WAIT);
    assert.deepEqual(errors, []);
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
      // The row is drawn anew when the service's copy of the last edit comes in, on a
      // loaded machine after its text showed: the pointer that hovered the old row
      // then hovers nothing, and the bar is hovered open again.
      for (let attempt = 1; ; attempt++) {
        await page.mouse.move(0, 0);
        await row.hover();
        try {
          await row.getByTitle('Edit').click({ timeout: 5000 });
          break;
        } catch (e) {
          if (attempt === 4) throw e;
        }
      }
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

  it('keeps the rows on screen when a line is sent or a message arrives: the line sent stays in the row that showed it sending', async () => {
    const { page, errors } = await open();
    // only the rows the test makes come: nobody answers the lines by chance
    await page.evaluate(() => window.__oruMock.answers(false));
    await send(page, 'the first line');
    await page.locator('.message-row[data-state="sent"]', { hasText: 'the first line' }).waitFor(WAIT);
    // every row node on screen, tagged, and the row of the next line while it is sending
    const tag = () =>
      page.evaluate(() => {
        window.__rows = [...document.querySelectorAll('.message-row')];
        return window.__rows.length;
      });
    assert.ok((await tag()) > 3);
    await send(page, 'the second line');
    const pending = page.locator('.message-row', { hasText: 'the second line' });
    await pending.waitFor(WAIT);
    await pending.evaluate((el) => (window.__pending = el));
    await page.locator('.message-row[data-state="sent"]', { hasText: 'the second line' }).waitFor(WAIT);
    const after = await page.evaluate(() => ({
      sameRow: [...document.querySelectorAll('.message-row')].some((el) => el === window.__pending && el.dataset.state === 'sent'),
      kept: window.__rows.filter((el) => el.isConnected).length,
      shown: window.__rows.length,
      key: window.__pending.closest('.vrow')?.dataset.key,
      id: window.__pending.dataset.messageId,
    }));
    assert.ok(after.sameRow, 'the sent line is shown in the row that showed it sending');
    // the row is known by the message's id now: heights, anchors and jumps use it
    assert.equal(after.key, after.id);
    assert.doesNotMatch(after.id, /^local:/);
    // a row may leave at the top as the view follows the end, none is built again
    assert.ok(after.kept >= after.shown - 1, `${after.kept} of ${after.shown} rows kept`);
    // a message of someone else arriving leaves the rows shown alone too
    await tag();
    await page.evaluate(() => window.__oruMock.incomingMessage('from someone else'));
    await page.locator('.message-row', { hasText: 'from someone else' }).waitFor(WAIT);
    const kept = await page.evaluate(() => window.__rows.filter((el) => el.isConnected).length);
    assert.ok(kept >= (await page.evaluate(() => window.__rows.length)) - 1, `${kept} rows kept`);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('a reply\'s jump up the log says nothing once the user left the channel', async () => {
    const { page, errors } = await open();
    const genelId = await page.locator('nav button[data-channel-name="genel"]').first().getAttribute('data-channel-id');
    const notFound = page.locator('.toast', { hasText: 'Couldn’t find the original message' });
    // Enough history that the walk up takes several pages; the view follows
    // the end, so the log keeps only the newest of it.
    await page.evaluate((id) => {
      for (let i = 0; i < 300; i++) window.__oruMock.incomingMessage(`deep-${i}-line`, id);
    }, genelId);
    await page.locator('.message-row', { hasText: 'deep-299-line' }).waitFor(WAIT);
    // a reply to a message older than all of it, which the walk will not find
    await page.evaluate((id) => {
      const m = window.__oruMock.incomingMessage('the carrier', id);
      window.__oruMock.clientEvent('gateway', { t: 'messageUpdate', d: { ...m, reply: { messageId: '1', authorId: m.authorId, snippet: 'long ago', attachmentCount: 0, deleted: false, mention: false } } });
    }, genelId);
    const carrier = page.locator('.message-row', { hasText: 'the carrier' });
    await carrier.locator('.reply').waitFor(WAIT);
    await carrier.locator('.reply').click();
    // Away at once, to a channel not opened yet: its first page is answered
    // after the page the walk asked for, so once it shows, the walk has had its answer.
    await page.locator('nav button[data-channel-name="oyun"]').first().click();
    await page.locator('nav button.on[data-channel-name="oyun"]').waitFor(WAIT);
    await page.locator('.message-pane .message-row[data-state="sent"]').first().waitFor(WAIT);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.equal(await notFound.count(), 0, 'no word of the jump over another channel');
    // The same jump while the user stays says it was not found once the walk ends.
    await page.locator('nav button[data-channel-name="genel"]').first().click();
    await carrier.locator('.reply').click();
    await notFound.waitFor({ timeout: 30_000 });
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('a long author name keeps the message header to one line: the name cut with an ellipsis from its start, the time whole after it', async () => {
    const { page, errors } = await open();
    await page.setViewportSize({ width: 900, height: 700 });
    const row = page.locator('.message-row', { hasText: 'Ich bin heute Abend' });
    await row.waitFor(WAIT);
    // a display name longer than the header (the sample's names all fit)
    const got = await row.evaluate((el) => {
      const header = el.querySelector('.header');
      const name = header.querySelector('.name');
      const time = header.querySelector('time');
      name.textContent = 'Ece the Extraordinarily Long Named Maker of Things and Stuff '.repeat(3).trim();
      const range = document.createRange();
      range.selectNodeContents(name);
      const first = range.getClientRects()[0];
      const line = parseFloat(getComputedStyle(header).lineHeight);
      const h = header.getBoundingClientRect();
      const n = name.getBoundingClientRect();
      const t = time.getBoundingClientRect();
      return {
        headerLines: h.height / line,
        textFrom: first.left - n.left,
        cut: name.scrollWidth > name.clientWidth,
        ellipsis: getComputedStyle(name).textOverflow,
        timeInside: t.right <= h.right + 0.5,
        timeLines: t.height / parseFloat(getComputedStyle(time).lineHeight),
      };
    });
    assert.ok(got.headerLines < 1.5, `the header is ${got.headerLines.toFixed(2)} lines high`);
    assert.ok(Math.abs(got.textFrom) < 1, `the name's text starts ${got.textFrom.toFixed(1)} px into its button`);
    assert.equal(got.cut, true, 'the name is cut');
    assert.equal(got.ellipsis, 'ellipsis');
    assert.equal(got.timeInside, true, 'the time stays inside the header');
    assert.ok(got.timeLines < 1.5, `the time is ${got.timeLines.toFixed(2)} lines high`);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('a long display name keeps its member to one line in the mention list: the name cut with an ellipsis, the user name whole after it', async () => {
    const { page, errors } = await open();
    await page.setViewportSize({ width: 700, height: 700 });
    await composer(page).click();
    await page.keyboard.type('@');
    const option = page.locator('.completions [role="option"]').first();
    await option.waitFor(WAIT);
    const got = await option.evaluate((el) => {
      const before = el.getBoundingClientRect().height;
      const name = el.querySelector('.c-name');
      const user = el.querySelector('.c-user');
      // longer than the list is wide (the sample's names all fit)
      name.textContent = 'Ece the Extraordinarily Long Named Maker of Things and Stuff '.repeat(3).trim();
      const box = el.getBoundingClientRect();
      const u = user.getBoundingClientRect();
      return {
        before,
        after: box.height,
        cut: name.scrollWidth > name.clientWidth,
        ellipsis: getComputedStyle(name).textOverflow,
        userInside: u.right <= box.right + 0.5,
        userWhole: user.scrollWidth <= user.clientWidth,
      };
    });
    assert.ok(Math.abs(got.after - got.before) < 0.5, `the member's row grew from ${got.before} to ${got.after} px`);
    assert.equal(got.cut, true, 'the name is cut');
    assert.equal(got.ellipsis, 'ellipsis');
    assert.equal(got.userInside, true, 'the user name stays inside the row');
    assert.equal(got.userWhole, true, 'the user name is whole');
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('R on a row reached by Tab starts a reply, Shift+R one without the mention', async () => {
    const { page, errors } = await open();
    const target = page.locator('.message-row', { hasText: 'Ich bin heute Abend' });
    // Tab reaches the row through its author's name
    await target.locator('.header .name').focus();
    await page.keyboard.press('r');
    await page.locator('.reply-bar', { hasText: 'Replying to Ece Durul' }).waitFor(WAIT);
    assert.equal(await page.locator('.rb-mention').textContent().then((t) => t.trim()), '@ ON');
    await page.waitForFunction(() => document.activeElement?.matches('.composer textarea'), null, WAIT);
    assert.equal(await composer(page).inputValue(), '', 'the key is not typed into the composer');
    await page.keyboard.press('Escape');
    await page.locator('.reply-bar').waitFor({ state: 'detached', ...WAIT });
    await target.locator('.header .name').focus();
    await page.keyboard.press('Shift+R');
    await page.locator('.reply-bar', { hasText: 'Replying to Ece Durul' }).waitFor(WAIT);
    assert.equal(await page.locator('.rb-mention').textContent().then((t) => t.trim()), '@ OFF');
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('a person without a picture shows the initials of both names beside a message and in the member list', async () => {
    const { page } = await open();
    const author = page.locator('.message-row', { hasText: 'Dünkü manzaralar' }).first().locator('.avatar.initial');
    await author.waitFor(WAIT);
    const member = page.locator('.members .member', { hasText: 'Ölke Varın' }).locator('.avatar.initial');
    // two words give the first letters of the first and the last, upper-cased by Turkish rules
    assert.deepEqual([await author.textContent(), await member.textContent()], ['ÖV', 'ÖV']);
    await page.close();
  });

  // The reaction picker of the first message, with every section drawn (jumping to the
  // last section renders them all).
  async function openReactionPickerWhole() {
    const { page } = await open();
    const row = page.locator('.message-row', { hasText: '¡Hola!' });
    await row.hover();
    await row.locator(`.hover-bar [title="Add reaction"]`).click();
    await page.locator('.picker .grid .cell').first().waitFor(WAIT);
    await page.locator('.picker .tabs button').last().click();
    return page;
  }

  it('the reaction picker keeps its nine columns inside its width in every section', async () => {
    const page = await openReactionPickerWhole();
    const layout = await page.evaluate(() => {
      const grid = document.querySelector('.picker .grid');
      const right = grid.getBoundingClientRect().right;
      const rows = [...grid.querySelectorAll('.cells')].map((c) => getComputedStyle(c).gridTemplateColumns.split(' ').length);
      return { sideways: grid.scrollWidth - grid.clientWidth, outside: [...grid.querySelectorAll('.cell')].filter((c) => c.getBoundingClientRect().right > right + 1).length, columns: [...new Set(rows)], sections: rows.length };
    });
    assert.ok(layout.sections > 8, `sections rendered: ${layout.sections}`);
    assert.deepEqual({ sideways: layout.sideways, outside: layout.outside, columns: layout.columns }, { sideways: 0, outside: 0, columns: [9] });
    await page.close();
  });

  it('the reaction picker draws joined emoji sequences as one picture, as wide as a single emoji', async () => {
    const page = await openReactionPickerWhole();
    // sequences with a joiner, with a flag's joiner and with a keycap mark, all older
    // than any colour emoji font a desktop has; a single emoji for the width
    const sequences = ['😶‍🌫️', '❤️‍🔥', '🧑‍💻', '👨‍👩‍👧', '🏳️‍🌈', '#️⃣'];
    const widths = await page.evaluate((wanted) => {
      const range = document.createRange();
      const width = (text) => {
        const cell = [...document.querySelectorAll('.picker .grid .cell')].find((c) => c.textContent.trim() === text);
        if (!cell) return null;
        range.selectNodeContents(cell);
        return Math.round(range.getBoundingClientRect().width);
      };
      // A keycap written without its variation selector is not in the picker. Drawn
      // in a cell of its own with the emoji face ahead of a text font, it must keep
      // its digit in one cell's width, not come out as a blank and an empty keycap.
      const grid = document.querySelector('.picker .grid');
      const probe = grid.querySelector('.cell').cloneNode(false);
      probe.textContent = '3\u20E3';
      probe.style.fontFamily = "'Oru Color Emoji', 'DejaVu Sans'";
      grid.append(probe);
      range.selectNodeContents(probe);
      const bare = Math.round(range.getBoundingClientRect().width);
      probe.remove();
      return { single: width('😀'), '3\u20E3': bare, ...Object.fromEntries(wanted.map((t) => [t, width(t)])) };
    }, sequences);
    assert.ok(widths.single > 10, JSON.stringify(widths));
    const drawn = [...sequences, '3\u20E3'];
    const wide = drawn.filter((t) => widths[t] === null || widths[t] > widths.single * 1.25).map((t) => `${t}: ${widths[t]}`);
    assert.deepEqual(wide, [], `a single emoji is ${widths.single} pixels wide`);
    await page.close();
  });

  // The window's tooltips are the engine's own and keep the text they had while the
  // pointer rests: a button whose menu is open carries no title, so no tooltip
  // covers the menu or names it again.
  it('a button carries no tooltip while the menu it opened is open, and gets it back when it closes', async () => {
    const { page, errors } = await open();
    // (the tab strip's conversations button: in flows.mjs)
    const cases = [
      ['.composer button[aria-label="More"]', 'More', '.plus-menu'],
    ];
    for (const [button, tip, menu] of cases) {
      const b = page.locator(button);
      assert.equal(await b.getAttribute('title'), tip, button);
      await b.click();
      await page.locator(menu).waitFor(WAIT);
      assert.equal(await b.getAttribute('title'), null, `${button} while open`);
      await b.click();
      await page.locator(menu).waitFor({ state: 'detached', ...WAIT });
      assert.equal(await b.getAttribute('title'), tip, `${button} after closing`);
    }
    assert.deepEqual(errors.filter((e) => !/ResizeObserver loop/.test(e)), []);
    await page.close();
  });

  it("the composer's plus menu closes on Escape, from its button or an item, and the focus goes back to the button", async () => {
    const { page } = await open();
    const plus = page.locator('.composer .plus-wrap button').first();
    for (const from of ['button', 'item']) {
      await plus.click();
      await page.locator('.plus-menu').waitFor(WAIT);
      if (from === 'item') await page.locator('.plus-menu [role="menuitem"]').nth(1).focus();
      await page.keyboard.press('Escape');
      await page.locator('.plus-menu').waitFor({ state: 'detached', ...WAIT });
      assert.equal(await plus.evaluate((b) => document.activeElement === b), true, `focus after Escape from the ${from}`);
    }
    await page.close();
  });

  it("the composer's plus menu closes when Tab leaves it, and the focus goes on", async () => {
    const { page } = await open();
    const plus = page.locator('.composer .plus-wrap button').first();
    const menu = page.locator('.plus-menu');
    const focused = () => page.evaluate(() => {
      const a = document.activeElement;
      return a?.matches('.composer textarea') ? 'text' : a?.closest('.plus-menu') ? `entry ${a.textContent.trim()}` : a === document.querySelector('.composer .plus-wrap button') ? 'plus' : a?.tagName;
    });
    // forward past the last entry: into the text
    await plus.focus();
    await page.keyboard.press('Enter');
    await menu.waitFor(WAIT);
    const entries = await menu.locator('[role="menuitem"]:not(:disabled)').count();
    assert.ok(entries > 1, 'the menu has entries to walk');
    for (let i = 0; i < entries; i++) await page.keyboard.press('Tab');
    assert.match(await focused(), /^entry /, 'on the last entry the menu is still walked');
    assert.equal(await menu.count(), 1);
    await page.keyboard.press('Tab');
    assert.equal(await focused(), 'text');
    await menu.waitFor({ state: 'detached', ...WAIT });
    // back from the button: the menu closes too, and the focus is no longer on "+"
    await plus.focus();
    await page.keyboard.press('Enter');
    await menu.waitFor(WAIT);
    await page.keyboard.press('Shift+Tab');
    await menu.waitFor({ state: 'detached', ...WAIT });
    assert.notEqual(await focused(), 'plus');
    // within it, Tab and Shift+Tab keep it open
    await plus.focus();
    await page.keyboard.press('Enter');
    await menu.waitFor(WAIT);
    await page.keyboard.press('Tab');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await focused(), 'plus');
    assert.equal(await menu.count(), 1);
    await page.close();
  });

  it('the emoji picker offers no emoji the colour emoji font cannot draw', async () => {
    const page = await openReactionPickerWhole();
    const { offered, boxes, reference } = await page.evaluate(async () => {
      const cells = [...document.querySelectorAll('.picker .grid .cell')].map((c) => c.textContent.trim()).filter(Boolean);
      // Each emoji drawn alone in the picker's font, against a code point no font
      // has: a drawing equal to that one (a box, or nothing) is a missing glyph.
      const font = getComputedStyle(document.querySelector('.picker .grid .cell')).fontFamily;
      await document.fonts.ready;
      const canvas = document.createElement('canvas');
      canvas.width = 48;
      canvas.height = 48;
      const ctx = canvas.getContext('2d', { willReadFrequently: true });
      const pixels = (text) => {
        ctx.clearRect(0, 0, 48, 48);
        ctx.font = `32px ${font}`;
        ctx.textBaseline = 'top';
        ctx.fillStyle = '#000';
        ctx.fillText(text, 4, 4);
        return ctx.getImageData(0, 0, 48, 48).data.join(',');
      };
      const missing = pixels('\u{1FAFF}');
      return { offered: cells.length, boxes: cells.filter((e) => pixels(e) === missing), reference: pixels('\u{1F600}') !== missing };
    });
    assert.ok(reference, 'a grinning face draws as the missing glyph: nothing to compare with');
    assert.ok(offered > 1000, `${offered} emoji offered`);
    assert.deepEqual(boxes, []);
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
    // The clicked button keeps the focus; the bar still leaves with the pointer, and
    // comes back for focus the keyboard moves within the row.
    const focusInRow = () => page.evaluate(() => document.activeElement?.closest('.message-row')?.textContent?.includes('¡Hola!') ?? false);
    assert.equal(await focusInRow(), true);
    await page.locator('.composer').hover();
    await row.locator('.hover-bar').waitFor({ state: 'hidden', ...WAIT });
    await page.keyboard.press('Shift+Tab');
    assert.equal(await focusInRow(), true);
    await row.locator('.hover-bar').waitFor({ state: 'visible', ...WAIT });
    await chip.click();
    await chip.waitFor({ state: 'detached', ...WAIT });
    await page.close();
  });

  it('the hover bar\'s quick reactions carry their shortcode and the chosen skin tone before any picker opened', async () => {
    const { page } = await open();
    // a skin tone chosen earlier (the page's own start clears the storage first, so it goes in after)
    await page.addInitScript(() => localStorage.setItem('oru.emoji.tone', '3'));
    await page.reload();
    await page.waitForSelector('.message-row[data-state="sent"]', WAIT);
    const row = page.locator('.message-row', { hasText: '¡Hola!' });
    await row.hover();
    const first = row.locator('.hover-bar .hb.emoji').first();
    await first.waitFor(WAIT);
    // the first quick reaction is the thumbs up, in the third tone (U+1F3FD)
    await page.waitForFunction(() => document.querySelector('.hover-bar .hb.emoji')?.textContent === '👍\u{1F3FD}', null, WAIT);
    const title = await first.getAttribute('title');
    assert.match(title, /^React with 👍\u{1F3FD} :[a-z0-9_+-]+:$/u);
    await first.click();
    assert.equal(await row.locator('.chip.me').first().textContent().then((t) => t.includes('👍\u{1F3FD}')), true);
    await page.close();
  });

  it('a hover bar the window lost sight of waits for the pointer to move over the list again', async () => {
    const { page } = await open();
    const row = page.locator('.message-row', { hasText: '¡Hola!' });
    await row.hover();
    await row.locator('.hover-bar').waitFor({ state: 'visible', ...WAIT });
    // a dialog of the window's own takes the focus and the pointer: the page hears
    // the blur, and no leave, and the pointer is still over the row as far as it knows
    await page.evaluate(() => window.dispatchEvent(new FocusEvent('blur')));
    await row.locator('.hover-bar').waitFor({ state: 'hidden', ...WAIT });
    assert.equal(await row.evaluate((e) => e.matches(':hover')), true);
    // the pointer moving over the list again brings the bar back
    const box = await row.boundingBox();
    await page.mouse.move(box.x + box.width / 2 + 5, box.y + box.height / 2);
    await row.locator('.hover-bar').waitFor({ state: 'visible', ...WAIT });
    await page.close();
  });

  it('votes in a poll and shows the choice at once', async () => {
    const { page } = await open();
    const poll = page.locator('.poll', { hasText: 'Turnuva hangi gün olsun?' });
    await poll.scrollIntoViewIfNeeded();
    // The header's label and badge are parted by a plain middle dot in the header's
    // own muted text, not a drawn disc.
    const parting = await poll.locator('.head > span').evaluateAll((spans) =>
      spans.filter((s) => s.textContent.trim() === '·').map((s) => {
        const css = getComputedStyle(s);
        return { background: css.backgroundColor, radius: css.borderRadius, color: css.color, head: getComputedStyle(s.parentElement).color };
      }),
    );
    assert.equal(parting.length, 1, JSON.stringify(parting));
    assert.deepEqual(parting[0], { background: 'rgba(0, 0, 0, 0)', radius: '0px', color: parting[0].head, head: parting[0].head });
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

  it('a dialog opened from the "+" menu gives the focus back to the "+" button when it closes', async () => {
    const { page, errors } = await open();
    const plus = page.locator('.composer .plus-wrap > button');
    for (const [entry, closeBy] of [['Create a poll', 'Escape'], ['Create a poll', 'Close'], ['Share code', 'Escape']]) {
      await plus.click();
      await page.getByRole('menuitem', { name: entry }).click();
      const dialog = page.getByRole('dialog', { name: entry });
      await dialog.waitFor(WAIT);
      await page.waitForFunction(() => document.activeElement?.closest('[role="dialog"]'), null, WAIT);
      if (closeBy === 'Escape') await page.keyboard.press('Escape');
      else await dialog.getByRole('button', { name: closeBy }).click();
      await dialog.waitFor({ state: 'detached', ...WAIT });
      assert.equal(await plus.evaluate((b) => b === document.activeElement), true, `${entry}, closed by ${closeBy}: the focus is on ${await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 80))}`);
    }
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('writes a poll whose answers carry emoji', async () => {
    const { page, errors } = await open();
    await page.getByRole('button', { name: 'More' }).click();
    await page.getByRole('menuitem', { name: 'Create a poll' }).click();
    const dialog = page.getByRole('dialog', { name: 'Create a poll' });
    const question = dialog.getByPlaceholder('What do you want to ask?');
    const focused = (el) => el.evaluate((e) => e === document.activeElement);
    await page.waitForFunction(() => document.activeElement?.id === 'poll-q', null, WAIT);
    await question.fill('Tea or coffee?');
    await dialog.getByPlaceholder('Answer 1').fill('Tea');
    await dialog.getByPlaceholder('Answer 2').fill('Coffee');
    // Tab goes round inside the dialog, never to the page behind it.
    const post = dialog.getByRole('button', { name: 'Post poll' });
    const close = dialog.getByRole('button', { name: 'Close' });
    await post.focus();
    await page.keyboard.press('Tab');
    assert.equal(await focused(close), true, 'Tab from the last control comes back to the first');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await focused(post), true, 'Shift+Tab from the first goes to the last');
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

  it('a clicked row scrolled out of the drawn rows hands the focus to the list, where the keys go on scrolling', async () => {
    const { page, errors } = await open('oyun');
    const genel = page.locator('nav button[data-channel-name="genel"]').first();
    const channelId = await genel.getAttribute('data-channel-id');
    await page.evaluate((id) => {
      for (let i = 0; i < 60; i++) window.__oruMock.incomingMessage(`filler ${i}`, id);
    }, channelId);
    await genel.click();
    const last = page.locator('.message-row', { hasText: 'filler 59' });
    await last.waitFor(WAIT);
    await last.locator('.text').click();
    assert.equal(await last.evaluate((el) => el === document.activeElement), true, 'the click gives the row the focus');
    // far enough up that the clicked row is no longer drawn
    await page.evaluate(() => (document.querySelector('.scroller').scrollTop = 0));
    await last.waitFor({ state: 'detached', ...WAIT });
    await page.waitForFunction(() => document.activeElement?.matches('.scroller'), null, WAIT).catch(async () => {
      throw new Error(`the focus is on ${await page.evaluate(() => document.activeElement?.tagName + '.' + document.activeElement?.className)}`);
    });
    const before = await page.evaluate(() => document.querySelector('.scroller').scrollTop);
    await page.keyboard.press('End');
    await page.waitForFunction((b) => document.querySelector('.scroller').scrollTop > b, before, WAIT);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('keeps a channel left open at its end to its newest messages, and shows the rest again above', async () => {
    const { page, errors } = await open('oyun');
    const settle = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 50)))));
    const post = (from, n) =>
      page.evaluate(([from, n]) => {
        const shownId = document.querySelector('.message-pane').dataset.channel;
        for (let i = from; i < from + n; i++) window.__oruMock.incomingMessage(`stream-${i}-line`, shownId);
      }, [from, n]);
    const shown = (i) => page.locator('.message-row', { hasText: `stream-${i}-line` });
    // What the list spans: it follows the number of messages it holds.
    const spanned = () => page.evaluate(() => parseFloat(document.querySelector('.scroller .spacer').style.height));
    await post(0, 300);
    await shown(299).waitFor(WAIT);
    await settle();
    const after300 = await spanned();
    await post(300, 300);
    await shown(599).waitFor(WAIT);
    await settle();
    const after600 = await spanned();
    assert.ok(after600 < 1.5 * after300, `twice the messages, the list spans ${after600}px against ${after300}px`);
    assert.ok(await page.evaluate(() => { const s = document.querySelector('.scroller'); return s.scrollHeight - s.clientHeight - s.scrollTop < 2; }), 'the view stays at the end');
    // Scrolling up finds the first of them again, page by page.
    for (let i = 0; i < 30 && (await shown(0).count()) === 0; i++) {
      await page.evaluate(() => (document.querySelector('.scroller').scrollTop = 0));
      await page.waitForFunction(() => document.querySelector('.scroller').scrollTop > 0 || !!document.querySelector('.welcome'), null, { timeout: 20_000 });
    }
    await shown(0).waitFor(WAIT);
    // Scrolled up, nothing is taken from under the reader, whatever arrives.
    await settle();
    const reading = () =>
      page.evaluate(() => {
        const top = document.querySelector('.scroller').getBoundingClientRect().top;
        const row = [...document.querySelectorAll('.vrow.msg')].map((r) => ({ key: r.dataset.key, y: r.getBoundingClientRect().top - top })).filter((r) => r.y >= 0).sort((a, b) => a.y - b.y)[0];
        return { ...row, spanned: parseFloat(document.querySelector('.scroller .spacer').style.height) };
      });
    const before = await reading();
    await post(600, 300);
    // All of them in, below the view: the list spans them.
    await page.waitForFunction((h) => parseFloat(document.querySelector('.scroller .spacer').style.height) > h + 3000, before.spanned, WAIT);
    await settle();
    const after = await reading();
    assert.equal(after.key, before.key);
    assert.ok(Math.abs(after.y - before.y) < 2, `the row read stays in place (${before.y} -> ${after.y})`);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('keeps a channel left while reading further up to the messages around the place read, and brings the rest back scrolling down or jumping to the present', async () => {
    const { page, errors } = await open('oyun');
    const LONG = { timeout: 30_000 };
    const genel = page.locator('nav button[data-channel-name="genel"]').first();
    const oyun = page.locator('nav button[data-channel-name="oyun"]').first();
    const genelId = await genel.getAttribute('data-channel-id');
    const post = (prefix, n) =>
      page.evaluate(([id, prefix, n]) => {
        for (let i = 0; i < n; i++) window.__oruMock.incomingMessage(`${prefix}-${i}-line`, id);
      }, [genelId, prefix, n]);
    const shown = (text) => page.locator('.message-pane .message-row', { hasText: text });
    const settle = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 50)))));
    const reading = () =>
      page.evaluate(() => {
        const s = document.querySelector('.scroller');
        const top = s.getBoundingClientRect().top;
        const row = [...document.querySelectorAll('.vrow.msg')].map((r) => ({ key: r.dataset.key, y: r.getBoundingClientRect().top - top })).filter((r) => r.y >= 0).sort((a, b) => a.y - b.y)[0];
        return { ...row, spanned: parseFloat(document.querySelector('.scroller .spacer').style.height), below: s.scrollHeight - s.clientHeight - s.scrollTop };
      });
    const away = async () => {
      await oyun.click();
      await page.locator('nav button.on[data-channel-name="oyun"]').waitFor(WAIT);
    };
    await post('deep', 400);
    await genel.click();
    await shown('deep-399-line').waitFor(WAIT);
    // Read up to the 100th of them, paging older history in.
    for (let i = 0; i < 40 && (await shown('deep-100-line').count()) === 0; i++) {
      await page.evaluate(() => (document.querySelector('.scroller').scrollTop = 0));
      await page.waitForFunction(() => document.querySelector('.scroller').scrollTop > 0 || !!document.querySelector('.welcome'), null, LONG);
    }
    await shown('deep-100-line').scrollIntoViewIfNeeded();
    await settle();
    const left = await reading();
    assert.ok(left.below > 5000, `read far up (${left.below}px below)`);
    await away();
    await post('away', 600);
    await genel.click();
    await page.locator(`.vrow[data-key="${left.key}"]`).waitFor(WAIT);
    await settle();
    const back = await reading();
    assert.equal(back.key, left.key);
    assert.ok(Math.abs(back.y - left.y) <= 2, `the row read stays at ${left.y}px (now ${back.y}px)`);
    // What the channel gathered while away is not in the list: it spans less than when it was left.
    assert.ok(back.spanned < left.spanned, `the list spans ${back.spanned}px against ${left.spanned}px when left`);
    await page.getByRole('button', { name: 'Jump to present' }).waitFor(WAIT);
    // Scrolling down brings every newer message in, up to the newest.
    for (let i = 0; i < 200 && (await shown('away-599-line').count()) === 0; i++) {
      await page.evaluate(() => {
        const s = document.querySelector('.scroller');
        s.scrollTop = s.scrollHeight;
      });
      await settle();
    }
    await shown('away-599-line').waitFor(WAIT);
    // Nothing left out on the way: scrolling back up meets the last message from before leaving.
    for (let i = 0; i < 300 && (await shown('deep-399-line').count()) === 0; i++) {
      await page.evaluate(() => {
        const s = document.querySelector('.scroller');
        s.scrollTop -= s.clientHeight;
      });
      await settle();
    }
    await shown('deep-399-line').waitFor(WAIT);
    // Away again from the same place, then straight to the present.
    await shown('away-0-line').scrollIntoViewIfNeeded();
    await settle();
    await away();
    await post('later', 300);
    await genel.click();
    await page.getByRole('button', { name: 'Jump to present' }).click();
    await shown('later-299-line').waitFor(LONG);
    await settle();
    const end = await reading();
    assert.ok(end.below < 2, `at the newest message (${end.below}px below)`);
    // At the present, what arrives shows again.
    await post('now', 1);
    await shown('now-0-line').waitFor(WAIT);
    assert.deepEqual(errors, []);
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
    // A draft of several lines comes back as tall as it was left, with all its lines shown,
    // and one of a line comes back one line high.
    const height = () => composer(page).evaluate((el) => ({ height: el.getBoundingClientRect().height, fits: el.scrollHeight <= el.clientHeight }));
    const one = await height();
    await composer(page).fill('bir\niki\nüç\ndört');
    const tall = await height();
    assert.ok(tall.height > one.height + 40 && tall.fits, `four lines: ${JSON.stringify(tall)}`);
    await go('genel');
    assert.ok(Math.abs((await height()).height - one.height) <= 1, `an empty draft: ${(await height()).height}`);
    await go('oyun');
    const back = await height();
    assert.ok(Math.abs(back.height - tall.height) <= 1 && back.fits, `four lines come back at ${JSON.stringify(back)}, left at ${tall.height}`);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('a kept draft that ends in a mention query completes as typed when its channel comes back', async () => {
    const { page, errors } = await open('oyun');
    const channel = (name) => page.locator(`nav button[data-channel-name="${name}"]`).first();
    const go = async (name) => {
      const id = await channel(name).getAttribute('data-channel-id');
      await channel(name).click();
      await page.waitForFunction((id) => document.querySelector('.message-pane')?.dataset.channel === id, id, WAIT);
    };
    const field = composer(page);
    const options = page.locator('.completions [role="option"]');
    // [draft, whether the list opens for it]
    for (const [draft, completes] of [['hi @', true], ['hi @ ', false]]) {
      await field.click();
      await page.keyboard.type(draft);
      if (completes) await options.first().waitFor(WAIT);
      assert.equal(await options.count() > 0, completes, `${JSON.stringify(draft)} typed`);
      await go('genel');
      await go('oyun');
      assert.equal(await field.inputValue(), draft);
      if (completes) await options.first().waitFor(WAIT).catch(() => {});
      assert.equal(await options.count() > 0, completes, `${JSON.stringify(draft)} kept`);
      await field.press('Enter');
      if (completes) {
        assert.match(await field.inputValue(), /^hi @\S+ $/, 'Enter picked the mention');
        await field.fill('');
      } else {
        await own(page, 'hi @').waitFor(WAIT);
        assert.equal(await field.inputValue(), '', 'Enter sent the text');
      }
    }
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

  it('quick search gives the focus back to the composer when closed by Escape or on the channel already shown', async () => {
    const { page, errors } = await open();
    const field = composer(page);
    await field.click();
    const sheet = page.getByRole('dialog', { name: 'Quick search' });
    await page.keyboard.press('Control+k');
    await sheet.waitFor(WAIT);
    await page.keyboard.press('Escape');
    await sheet.waitFor({ state: 'detached', ...WAIT });
    await page.keyboard.type('a');
    await page.keyboard.press('Control+k');
    await sheet.locator('input').fill('genel');
    await sheet.locator('.item[data-kind="channel"]', { hasText: '#genel' }).first().waitFor(WAIT);
    await sheet.locator('input').press('Enter');
    await sheet.waitFor({ state: 'detached', ...WAIT });
    await page.keyboard.type('b');
    assert.equal(await field.inputValue(), 'ab');
    assert.deepEqual(errors, []);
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

  it('the toolbar presses the formats where the caret stands, one format for another', async () => {
    const { page, errors } = await open();
    await page.getByRole('button', { name: 'Text format: Plain text' }).click();
    const area = composer(page);
    await area.fill('**bold** *it* ~~gone~~');
    const pressed = () => page.locator('.composer [data-action][aria-pressed="true"]').evaluateAll((list) => [...new Set(list.map((b) => b.dataset.action))].sort());
    // [caret, the formats pressed there]: each step swaps one format for another
    for (const [at, formats] of [[4, ['bold']], [11, ['italic']], [17, ['strike']], [3, ['bold']]]) {
      await area.evaluate((el, at) => {
        el.focus();
        el.setSelectionRange(at, at);
      }, at);
      await page.waitForFunction((want) => {
        const on = [...new Set([...document.querySelectorAll('.composer [data-action][aria-pressed="true"]')].map((b) => b.dataset.action))].sort();
        return JSON.stringify(on) === JSON.stringify(want);
      }, formats, WAIT).catch(() => {});
      assert.deepEqual(await pressed(), formats, `caret at ${at}`);
    }
    assert.deepEqual(errors, []);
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

  // Text of words, marks and links is drawn straight from its parse tree; the
  // nodes must be those the block and inline components make (these are what
  // they made), whatever path a text takes, and an edit that moves a message
  // from one path to the other leaves nothing of the first behind.
  it('draws formatted text as the text components would, and follows edits across kinds of text', async () => {
    const { page, errors } = await open();
    // The text's nodes with attributes sorted, Svelte's scoping classes,
    // markers and empty texts left out, adjacent texts joined.
    const drawnOf = (row) =>
      row.evaluate((r) => {
        const c = r.querySelector('div.text .rich').cloneNode(true);
        const w = document.createTreeWalker(c, NodeFilter.SHOW_COMMENT);
        const marks = [];
        while (w.nextNode()) marks.push(w.currentNode);
        for (const m of marks) m.remove();
        c.normalize();
        const canon = (n) => {
          if (n.nodeType === 3) return JSON.stringify(n.data);
          const attrs = [...n.attributes]
            .map((a) => [a.name, a.name === 'class' ? a.value.split(/\s+/).filter((k) => k && !k.startsWith('svelte-')).sort().join(' ') : a.value])
            .filter(([k, v]) => !(k === 'class' && !v))
            .sort();
          return `<${n.localName}${attrs.map(([k, v]) => ` ${k}=${JSON.stringify(v)}`).join('')}>${[...n.childNodes].map(canon).join('')}</${n.localName}>`;
        };
        return [...c.childNodes].map(canon).join('');
      });
    const posted = async (text) => {
      const id = await page.evaluate(async (text) => (await window.__oruMock.incomingMessage(text))?.id, text);
      const row = page.locator(`.message-row[data-message-id="${id}"][data-state="sent"]`);
      await row.locator('div.text .rich').waitFor(WAIT);
      return row;
    };
    const li = (text) => `<li>" "<span class="inline p" dir="auto">${text}</span>`;
    const cases = [
      ['two\nlines', '<p dir="auto">"two"<br></br>"lines"</p>'],
      ['**bold** *italic* __under__ ~~gone~~ and ***both*** with `code <b>`', '<p dir="auto"><strong>"bold"</strong>" "<em>"italic"</em>" "<u>"under"</u>" "<s>"gone"</s>" and "<em><strong>"both"</strong></em>" with "<code class="inline-code">"code <b>"</code></p>'],
      ['**bold with *italic* inside** then ~~__mixed__~~', '<p dir="auto"><strong>"bold with "<em>"italic"</em>" inside"</strong>" then "<s><u>"mixed"</u></s></p>'],
      ['a bare https://vell.example/path?q=1 link', '<p dir="auto">"a bare "<a class="bare link" dir="ltr" href="https://vell.example/path?q=1" rel="noreferrer noopener" title="Opens vell.example in your browser">"https://vell.example/path?q=1"</a>" link"</p>'],
      ['a [labelled **link**](https://vell.example/rules) here', '<p dir="auto">"a "<a class="link" href="https://vell.example/rules" rel="noreferrer noopener" title="https://vell.example/rules">"labelled "<strong>"link"</strong></a>" here"</p>'],
      ['# Heading one\n## Heading *two*\n### Three', '<h1 dir="auto">"Heading one"</h1><h2 dir="auto">"Heading "<em>"two"</em></h2><h3 dir="auto">"Three"</h3>'],
      ['-# small print with `code`', '<p class="sub" dir="auto">"small print with "<code class="inline-code">"code"</code></p>'],
      ['> quoted **line**\n> second\n\nafter', '<blockquote><p dir="auto">"quoted "<strong>"line"</strong><br></br>"second"</p></blockquote><p dir="auto">"after"</p>'],
      ['- one\n  - nested **b**\n    - deeper\n- two', `<ul style="list-style-type: disc;">${li('"one"')}<ul style="list-style-type: circle;">${li('"nested "<strong>"b"</strong>')}<ul style="list-style-type: square;">${li('"deeper"')}</li></ul></li></ul></li>${li('"two"')}</li></ul>`],
      ['3. third\n4. fourth', `<ol start="3">${li('"third"')}</li>${li('"fourth"')}</li></ol>`],
      ['- [x] done task\n- [ ] open task', '<ul style="list-style-type: disc;"><li class="task"><span aria-label="Done" class="box done" role="img"></span>" "<span class="inline p" dir="auto">"done task"</span></li><li class="task"><span aria-label="Not done" class="box" role="img"></span>" "<span class="inline p" dir="auto">"open task"</span></li></ul>'],
      ['<script>alert(1)</script> & "quotes"', '<p dir="auto">"<script>alert(1)</script> & \\"quotes\\""</p>'],
    ];
    for (const [text, want] of cases) assert.equal(await drawnOf(await posted(text)), want, JSON.stringify(text));
    assert.equal(await page.evaluate(() => typeof window.alert1), 'undefined');

    // A drawn link is opened by the page, never followed by the view itself:
    // a label that is not the address asks first.
    const at = page.url();
    const pages = page.context().pages().length;
    const links = await posted('see [the rules](https://vell.example/rules) or https://vell.example/faq');
    await links.getByRole('link', { name: 'the rules' }).click();
    await page.getByText('This link goes to: https://vell.example/rules').waitFor(WAIT);
    await page.getByRole('button', { name: 'Cancel' }).click();
    await page.getByText('This link goes to: https://vell.example/rules').waitFor({ ...WAIT, state: 'detached' });
    await links.getByRole('link', { name: 'https://vell.example/faq' }).click();
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 100))));
    assert.equal(page.url(), at);
    assert.equal(page.context().pages().length, pages);

    // A message changed in place (its author edits it elsewhere) from drawn
    // text to a spoiler (the components) and back, and to other drawn text.
    const msg = await page.evaluate(async () => await window.__oruMock.incomingMessage('first **drawn** words'));
    const row = page.locator(`.message-row[data-message-id="${msg.id}"]`);
    await row.locator('div.text strong', { hasText: 'drawn' }).waitFor(WAIT);
    const update = async (content, shows) => {
      await page.evaluate(([m, content]) => window.__oruMock.clientEvent('gateway', { t: 'messageUpdate', d: { ...m, content } }), [msg, content]);
      await row.locator('div.text .rich', { hasText: shows }).waitFor(WAIT);
    };
    await update('now a ||secret|| one', 'secret');
    assert.equal(await drawnOf(row), '<p dir="auto">"now a "<span aria-label="Spoiler: click to reveal" class="spoiler" role="button" tabindex="0" title="Spoiler: click to reveal"><span aria-hidden="true" class="inner">"secret"</span></span>" one"</p>');
    await update('back to *drawn*', 'back to drawn');
    assert.equal(await drawnOf(row), '<p dir="auto">"back to "<em>"drawn"</em></p>');
    await update('> and **again**', 'and again');
    assert.equal(await drawnOf(row), '<blockquote><p dir="auto">"and "<strong>"again"</strong></p></blockquote>');
    assert.deepEqual(errors, []);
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

  it('a code block edited into another language shows its new code in every frame, never the old colours', async () => {
    const { page, errors } = await open();
    await page.evaluate(() => (window.__edited = window.__oruMock.incomingMessage('```lua\nlocal aaa_old = 1\n```')));
    const block = page.locator('.message-row', { hasText: 'aaa_old' }).locator('.code-block');
    await block.locator('.tk-keyword', { hasText: 'local' }).waitFor(WAIT);
    // every frame's code from the edit on, until the new highlight is in
    await page.evaluate(() => {
      window.__frames = [];
      const m = window.__edited;
      window.__oruMock.clientEvent('gateway', { t: 'messageUpdate', d: { ...m, content: '```python\nnew_code = 2\n```', editedTimestamp: new Date().toISOString() } });
      const look = () => {
        const pre = [...document.querySelectorAll('.code-block pre')].find((p) => /aaa_old|new_code/.test(p.textContent));
        window.__frames.push(pre?.textContent ?? null);
        if (window.__frames.length < 40 && !pre?.querySelector('.tk-number')) requestAnimationFrame(look);
      };
      requestAnimationFrame(look);
    });
    await page.waitForFunction(() => window.__frames.length >= 40 || document.querySelector('.code-block .tk-number')?.textContent === '2', null, WAIT);
    const frames = await page.evaluate(() => window.__frames.filter((f) => f !== null));
    assert.ok(frames.length > 0);
    assert.deepEqual(frames.filter((f) => f.includes('aaa_old')), [], 'a frame after the edit showed the old code');
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('a code block whose grammar is still to load is drawn plain in its first frame and highlighted after it', async () => {
    const { page, errors } = await open();
    // what the frame that first shows the block holds
    await page.evaluate(() => {
      window.__firstFrame = null;
      new MutationObserver((_, o) => {
        const block = [...document.querySelectorAll('.code-block')].find((b) => b.textContent.includes('first_frame_marker'));
        if (!block) return;
        o.disconnect();
        requestAnimationFrame(() => (window.__firstFrame = { tokens: block.querySelectorAll('[class^="tk-"]').length, text: block.querySelector('pre').textContent }));
      }).observe(document.body, { childList: true, subtree: true });
    });
    await page.evaluate(() => window.__oruMock.incomingMessage('```lua\nlocal first_frame_marker = 42\n```'));
    await page.waitForFunction(() => window.__firstFrame !== null, null, WAIT);
    const first = await page.evaluate(() => window.__firstFrame);
    assert.deepEqual(first, { tokens: 0, text: 'local first_frame_marker = 42\n' });
    const block = page.locator('.message-row', { hasText: 'first_frame_marker' }).locator('.code-block');
    await block.locator('.tk-keyword', { hasText: 'local' }).waitFor(WAIT);
    assert.equal(await block.locator('.tk-number').textContent(), '42');
    assert.equal(await block.locator('pre').textContent(), first.text, 'the same text, highlighted');
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('a formula 300 px below the visible part of the list is typeset before it scrolls in', async () => {
    const { page, errors } = await open();
    await page.setViewportSize({ width: 1280, height: 640 });
    const frames = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    // Straight to the top of the history, so the formula never passes through the view.
    const first = page.locator('.message-row', { hasText: 'Bu akşam oyun var mı' });
    for (let i = 0; i < 40 && !((await first.count()) && (await page.evaluate(() => document.querySelector('.scroller').scrollTop === 0))); i++) {
      await page.evaluate(() => (document.querySelector('.scroller').scrollTop = 0));
      await frames();
    }
    const formula = '.math[data-tex^="e^{i"]';
    // How far the formula lies below the list's visible part.
    const below = () =>
      page.evaluate((sel) => {
        const list = document.querySelector('.scroller').getBoundingClientRect();
        return document.querySelector(sel).getBoundingClientRect().top - list.bottom;
      }, formula);
    await page.locator(formula).waitFor({ ...WAIT, state: 'attached' });
    for (let i = 0; i < 5 && Math.abs((await below()) - 300) > 2; i++) {
      const by = (await below()) - 300;
      await page.evaluate((by) => (document.querySelector('.scroller').scrollTop += by), by);
      await frames();
    }
    assert.ok(Math.abs((await below()) - 300) <= 2, `the formula lies ${await below()} px below the list`);
    await page.locator(`${formula}.done .katex`).waitFor({ ...WAIT, state: 'attached' });
    assert.ok((await below()) > 0, 'typeset while still out of sight');
    assert.deepEqual(errors, []);
    await page.close();
  });
});
