// The user card and the formatting toolbar in headless Chromium on the
// sample adapter: the card's entries for another member and for oneself,
// its volume, moderation and management actions, and the toolbar's buttons,
// link and table popovers.
//
//   node tests/browser/people.mjs --dist <built pages> [--shots <dir>]
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { shots, WAIT } from './options.mjs';
import { browserSuite, openSignedIn } from './suite.mjs';

const suite = browserSuite();

const benign = (p) => !/ResizeObserver loop/.test(p);

// The main window, signed in as the owner of "Gece Kulübü", in English.
const signedIn = (theme = 'gece', extra = {}) => openSignedIn(suite, { theme, extra, ready: '.members .member', wait: WAIT });

// the user card (the e-mail consent card, which may come up meanwhile, is a card too)
const card = (page) => page.locator('.card[role="dialog"][data-user]');
const entry = (page, name) => card(page).locator('button, label', { hasText: name });
const settled = (page) => page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'), null, WAIT);
const toastText = (page, text) => page.waitForFunction((t) => [...document.querySelectorAll('.toast .text')].some((e) => e.textContent === t), text, WAIT);

async function openCard(page, name, context = false) {
  // the row's own button: a worn tag's chip on the row opens the tag's card instead
  await page.locator('.members .member', { hasText: name }).locator('button.open').click({ button: context ? 'right' : 'left' });
  await card(page).waitFor(WAIT);
  await settled(page);
}

describe('member list rows', () => {
  it('show tag chips, marks on hover, the phone badge, BOT, the crown and LIVE; collapse to avatars and remember it', async () => {
    for (const theme of ['gece', 'gunduz']) {
      const { page, errors } = await signedIn(theme);
      await page.evaluate(() => {
        window.__oruMock.setPresence('ilke', 'idle', [{ platform: 'ios', form: 'phone' }]);
        window.__oruMock.setPresence('mira', 'online', [{ platform: 'android', form: 'tablet' }, { platform: 'windows', form: 'desktop' }]);
        window.__oruMock.setPresence('kaan', 'offline');
      });
      const list = page.locator('aside.members');
      const row = (name) => list.locator('.member', { hasText: name });
      const label = (name) => row(name).locator('button.open').getAttribute('aria-label');

      // a worn tag: a button of its own beside the row's button, never inside it
      const chip = row('İlke Soran').getByRole('button', { name: 'Community tag GECE, Gece Kulübü' });
      await chip.waitFor(WAIT);
      assert.equal(await list.locator('button button').count(), 0);
      // on a phone only: the badge and its words in the label; a tablet beside a computer shows none
      const phone = row('İlke Soran').locator('.device-badge');
      await phone.waitFor(WAIT);
      assert.equal(await phone.getAttribute('title'), 'Online on phone (iPhone)');
      assert.equal(await label('İlke Soran'), 'İlke Soran, Online, Idle, Online on phone (iPhone)');
      assert.equal(await row('Mira Oz').locator('.device-badge').count(), 0);

      // tier mark and badges only while pointed at
      const marks = row('Tavo Mirel').locator('.marks');
      assert.equal(await marks.isVisible(), false);
      await row('Tavo Mirel').hover();
      assert.equal(await marks.isVisible(), true);
      assert.deepEqual(await marks.locator('[role="img"]').evaluateAll((els) => els.map((e) => e.getAttribute('aria-label'))), ['Velmora member', 'Founder']);
      assert.equal(await row('Tavo Mirel').locator('.live').textContent(), 'LIVE');

      // the bot: BOT, no marks; the owner (the viewer): the crown and "Server owner"
      assert.equal(await row('Ritim').locator('.bot').textContent(), 'BOT');
      assert.equal(await row('Ritim').locator('.marks').count(), 0);
      assert.equal(await row('Ada').locator('.crown').count(), 1);
      assert.match(await label('Ada'), /^Ada, sahip, Online, Server owner$/);

      // an offline row is dimmed and says so
      await page.waitForFunction(() => [...document.querySelectorAll('aside.members .member.offline')].some((e) => e.textContent.includes('Kaan Ervi')), null, WAIT);
      assert.equal(await label('Kaan Ervi'), 'Kaan Ervi, Offline, Offline');
      assert.equal(await row('Kaan Ervi').evaluate((e) => getComputedStyle(e).opacity), '0.5');
      await row('Tavo Mirel').hover();
      await settled(page);
      await page.screenshot({ path: join(shots, `member-list-${theme}.png`) });

      // however wide the text, the chip stays within 5.6 em of the row's text
      const capped = await row('Sefa Tunç').locator('.tag-chip').evaluate((el) => {
        el.querySelector('.text').textContent = 'W'.repeat(20);
        el.closest('.member').querySelector('.name').textContent = 'S';
        return el.getBoundingClientRect().width / parseFloat(getComputedStyle(el.closest('.member')).fontSize);
      });
      assert.ok(capped <= 5.61, `chip is ${capped} em wide`);

      // a narrow window collapses the list to avatars and group dots, without an expand button
      await page.setViewportSize({ width: 800, height: 600 });
      await list.locator('.member.person-row').first().waitFor(WAIT);
      await page.waitForSelector('aside.members.collapsed', WAIT);
      assert.equal(await list.locator('.member .name').count(), 0);
      assert.equal(await list.getByRole('button', { name: 'Expand member list' }).count(), 0);
      assert.equal(Math.round((await list.locator('.member .av').first().boundingBox()).width), 40);
      assert.ok((await list.locator('.dot-only').count()) >= 3);
      await page.screenshot({ path: join(shots, `member-list-collapsed-${theme}.png`) });

      // wide again: collapsing by hand is remembered across a reload
      await page.setViewportSize({ width: 1280, height: 800 });
      await list.getByRole('button', { name: 'Collapse member list' }).click();
      await list.getByRole('button', { name: 'Expand member list' }).waitFor(WAIT);
      await page.reload();
      await page.waitForSelector('aside.members.collapsed .member', WAIT);
      await page.locator('aside.members').getByRole('button', { name: 'Expand member list' }).click();
      await page.waitForSelector('aside.members:not(.collapsed) .member .name', WAIT);
      assert.deepEqual(errors.filter(benign), []);
      await page.close();
    }
  });
});

describe('user card', () => {
  it('offers the owner every action on another member, placed by how it was opened', async () => {
    for (const theme of ['gece', 'gunduz']) {
      const { page, errors } = await signedIn(theme);
      const row = page.locator('.members .member', { hasText: 'Tavo Mirel' });
      const rowBox = await row.boundingBox();
      await openCard(page, 'Tavo Mirel');
      const box = await card(page).boundingBox();
      assert.equal(Math.round(box.x), Math.round(rowBox.x - 268));
      for (const name of ['Send message', 'Wake up', 'User volume', 'Stream volume', 'Mute', 'Watch stream', 'Server mute', 'Server deafen', 'Move to channel', 'Disconnect', 'Roles', 'Kick from server', 'Ban from server', 'Copy username', 'Report', 'Block'])
        assert.equal(await entry(page, name).count() > 0, true, `${theme}: ${name}`);
      assert.match(await card(page).locator('.status').textContent(), /^@tavo · /);
      await page.screenshot({ path: join(shots, `user-card-${theme}.png`) });
      await page.keyboard.press('Escape');
      await card(page).waitFor({ ...WAIT, state: 'detached' });
      // a context click opens it at the pointer
      await page.locator('.members .member', { hasText: 'Tavo Mirel' }).click({ button: 'right', position: { x: 20, y: 10 } });
      await card(page).waitFor(WAIT);
      await settled(page);
      const at = await card(page).boundingBox();
      assert.ok(Math.abs(at.x - Math.min(rowBox.x + 20, 1280 - 328)) <= 1, `context card at ${at.x}`);
      await page.mouse.click(100, 700);
      await card(page).waitFor({ ...WAIT, state: 'detached' });
      assert.deepEqual(errors.filter(benign), []);
      await page.close();
    }
  });

  it('volumes show at once, reset to 100 %, and local mute remembers the volume', async () => {
    const { page, errors } = await signedIn();
    await openCard(page, 'Bora Ilgın');
    const slider = card(page).locator('.slider input').first();
    await slider.focus();
    for (let i = 0; i < 25; i++) await page.keyboard.press('ArrowLeft');
    assert.equal((await card(page).locator('.slider output').first().textContent()).trim(), '75%');
    const reset = entry(page, 'Reset to 100%');
    assert.equal(await reset.isEnabled(), true);
    await entry(page, 'Mute').locator('input').check();
    assert.equal((await card(page).locator('.slider output').first().textContent()).trim(), '0%');
    await entry(page, 'Mute').locator('input').uncheck();
    assert.equal((await card(page).locator('.slider output').first().textContent()).trim(), '75%');
    await reset.click();
    assert.equal((await card(page).locator('.slider output').first().textContent()).trim(), '100%');
    assert.equal(await reset.isDisabled(), true);
    // the card reopens with what the store holds
    await page.keyboard.press('Escape');
    await openCard(page, 'Bora Ilgın');
    assert.equal((await card(page).locator('.slider output').first().textContent()).trim(), '100%');
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('server mute follows the voice state; roles toggle; kick asks and removes the member', async () => {
    const { page, errors } = await signedIn();
    await openCard(page, 'Tavo Mirel');
    const mute = entry(page, 'Server mute').locator('input');
    await mute.check();
    await page.waitForFunction(() => [...document.querySelectorAll('.card label')].find((l) => l.textContent.includes('Server mute'))?.querySelector('input').checked, null, WAIT);
    await entry(page, 'Roles').click();
    const role = card(page).locator('label.role', { hasText: 'oyuncu' }).locator('input');
    const before = await role.isChecked();
    await role.click();
    await page.waitForFunction((b) => [...document.querySelectorAll('.card label.role')].find((l) => l.textContent.includes('oyuncu'))?.querySelector('input').checked === !b, before, WAIT);
    await entry(page, 'Kick from server').click();
    await card(page).waitFor({ ...WAIT, state: 'detached' });
    await page.getByRole('dialog', { name: 'Kick from server' }).getByRole('button', { name: 'Kick from server' }).click();
    await toastText(page, 'Tavo Mirel was kicked.');
    await page.waitForFunction(() => ![...document.querySelectorAll('.members .member')].some((m) => m.textContent.includes('Tavo Mirel')), null, WAIT);
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('bans with a reason; a refused nudge shows the error; a bot is never woken', async () => {
    const { page, errors } = await signedIn();
    await openCard(page, 'Sefa Tunç');
    await entry(page, 'Ban from server').click();
    const dialog = page.getByRole('dialog', { name: 'Ban Sefa Tunç?' });
    await dialog.getByRole('textbox').fill('spam links');
    await page.screenshot({ path: join(shots, 'user-card-ban.png') });
    await dialog.getByRole('button', { name: 'Ban from server' }).click();
    await toastText(page, 'Sefa Tunç was banned.');
    // the sample service refuses a second nudge within five seconds
    await openCard(page, 'Bora Ilgın');
    await entry(page, 'Wake up').click();
    await toastText(page, 'Bora Ilgın is being woken up.');
    await openCard(page, 'Bora Ilgın');
    await entry(page, 'Wake up').click();
    await page.waitForSelector('.toast.error', WAIT);
    await openCard(page, 'Ritim');
    assert.equal(await entry(page, 'Wake up').count(), 0);
    assert.equal(await entry(page, 'Send message').count(), 0);
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('"Send message" opens the conversation, not for someone blocked; the own card sets the status', async () => {
    const { page, errors } = await signedIn();
    // blocked, with no conversation: no way to write, and the relationship says so
    await openCard(page, 'Bora Ilgın');
    assert.equal(await entry(page, 'Send message').count(), 0);
    assert.equal(await card(page).locator('.inert', { hasText: 'Blocked' }).count(), 1);
    assert.equal(await entry(page, 'Unblock').count(), 1);
    await page.keyboard.press('Escape');
    await openCard(page, 'Ada');
    for (const name of ['Online', 'Idle', 'Do not disturb', 'Invisible', 'Open audio settings', 'Edit community profile']) assert.equal(await entry(page, name).count() > 0, true, name);
    for (const name of ['Send message', 'Report', 'Block', 'Kick from server', 'User volume']) assert.equal(await entry(page, name).count(), 0, name);
    await page.screenshot({ path: join(shots, 'user-card-self.png') });
    await entry(page, 'Do not disturb').click();
    await card(page).waitFor({ ...WAIT, state: 'detached' });
    await openCard(page, 'Ada');
    assert.equal(await card(page).locator('[role="radio"][aria-checked="true"]').textContent().then((t) => t.includes('Do not disturb')), true);
    assert.match(await card(page).locator('.status').textContent(), /Do not disturb$/);
    await page.keyboard.press('Escape');
    await openCard(page, 'Ece Durul');
    await entry(page, 'Send message').click();
    await page.waitForFunction(() => /Ece/.test(document.querySelector('.tab.active .title')?.textContent ?? ''), null, WAIT);
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });
  it('reports a user with a reason, then offers to block them', async () => {
    const { page, errors } = await signedIn();
    await openCard(page, 'Kaan Ervi');
    await entry(page, 'Report').click();
    const dialog = page.getByRole('dialog', { name: 'Report user' });
    await dialog.waitFor(WAIT);
    assert.equal(await dialog.getByRole('button', { name: 'Send report' }).isDisabled(), true);
    await dialog.getByLabel('Child safety').check();
    assert.match(await dialog.getByRole('alert').textContent(), /emergency services/);
    await dialog.getByLabel('Spam').check();
    assert.equal(await dialog.getByRole('alert').count(), 0);
    await dialog.getByRole('textbox').fill('  sends the same link everywhere  ');
    await page.screenshot({ path: join(shots, 'report-dialog.png') });
    await dialog.getByRole('button', { name: 'Send report' }).click();
    await dialog.getByText('Thank you. Our team will look at your report.').waitFor(WAIT);
    await dialog.getByRole('button', { name: 'Block user' }).click();
    await toastText(page, 'Kaan Ervi is blocked.');
    await openCard(page, 'Kaan Ervi');
    assert.equal(await entry(page, 'Unblock').count(), 1);
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });
  it('a group conversation lists its people, online first, and opens their cards without guild actions', async () => {
    for (const theme of ['gece', 'gunduz']) {
      const { page, errors } = await signedIn(theme);
      await page.click('nav.row button[aria-label^="Home"]');
      await page.click('.home-list .dm-row:has-text("Hafta sonu")');
      const panel = page.locator('aside.people');
      await panel.waitFor(WAIT);
      const people = await panel.locator('.person').evaluateAll((rows) => rows.map((r) => r.getAttribute('aria-label')));
      assert.equal(people.length, 4);
      // the owner is marked; offline people come after everyone online
      assert.ok(people.some((p) => p.startsWith('Ada, ') && p.includes('Group owner')), people.join(' | '));
      const firstOffline = people.findIndex((p) => p.includes(', Offline'));
      if (firstOffline >= 0) assert.ok(people.slice(firstOffline).every((p) => p.includes(', Offline')), people.join(' | '));
      // the viewer's worn tag, LIVE for someone streaming, the phone of someone only on a phone
      const person = (name) => panel.locator('.person', { hasText: name });
      assert.equal(await person('Ada').locator('.tag-chip').getAttribute('aria-label'), 'Community tag GECE, Gece Kulübü');
      assert.equal(await person('İlke Soran').locator('.live').count(), 1);
      await page.evaluate(() => window.__oruMock.setPresence('sefa', 'online', [{ platform: 'ios', form: 'phone' }]));
      await person('Sefa Tunç').locator('.device-badge[title="Online on phone (iPhone)"]').waitFor(WAIT);
      assert.match(await person('Sefa Tunç').getAttribute('aria-label'), /^Sefa Tunç, Online, Online on phone \(iPhone\)$/);
      await page.screenshot({ path: join(shots, `people-panel-${theme}.png`) });
      await panel.locator('.person').filter({ hasNotText: 'Ada' }).first().click();
      await card(page).waitFor(WAIT);
      assert.equal(await entry(page, 'Copy username').count(), 1);
      for (const name of ['Kick from server', 'Ban from server', 'Roles', 'Wake up', 'Server mute']) assert.equal(await entry(page, name).count(), 0, name);
      await page.keyboard.press('Escape');
      await panel.getByRole('button', { name: 'Collapse member list' }).click();
      await panel.getByRole('button', { name: 'Expand member list' }).waitFor(WAIT);
      assert.equal(await panel.locator('.person .name').count(), 0);
      // a narrow window collapses the panel whatever the choice, and a narrower one hides it
      await panel.getByRole('button', { name: 'Expand member list' }).click();
      await page.setViewportSize({ width: 800, height: 600 });
      await page.waitForSelector('aside.people.collapsed', WAIT);
      assert.equal(await panel.getByRole('button', { name: 'Expand member list' }).count(), 0);
      await page.setViewportSize({ width: 700, height: 600 });
      await page.waitForFunction(() => !document.querySelector('aside.people'), null, WAIT);
      assert.deepEqual(errors.filter(benign), []);
      await page.close();
    }
  });
  it('in the same voice room the card shows the connection and watches the stream', async () => {
    const { page, errors } = await signedIn();
    // not in voice: no connection entry, and watching asks to join first
    await openCard(page, 'Tavo Mirel');
    assert.equal(await entry(page, 'Connection').count(), 0);
    await entry(page, 'Watch stream').click();
    await toastText(page, 'Join the voice channel to watch this stream.');
    await page.keyboard.press('Control+k');
    await page.keyboard.type('Lobi');
    await page.getByRole('option', { name: /Lobi.*Gece Kulübü/ }).first().click();
    await page.waitForSelector('.tab.active:has-text("You are here")', WAIT);
    // the card opens over the voice view too
    await openCard(page, 'Tavo Mirel');
    await entry(page, 'Connection').click();
    await card(page).locator('.conn .figures').waitFor(WAIT);
    assert.match(await card(page).locator('.conn .figures').textContent(), /\d+ ms/);
    await entry(page, 'Watch stream').click();
    await toastText(page, 'Tavo Mirel’s stream opened in a viewer window.');
    await openCard(page, 'Tavo Mirel');
    assert.equal(await entry(page, 'Stop watching').count(), 1);
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });
});

describe('formatting toolbar', () => {
  const area = (page) => page.locator('.composer textarea');
  const select = (page, from, to) => page.evaluate(([a, b]) => document.querySelector('.composer textarea').setSelectionRange(a, b), [from, to]);

  it('shows in markdown only; buttons wrap the selection, show pressed and undo', async () => {
    const { page, errors } = await signedIn();
    assert.equal(await page.locator('.toolbar[role="toolbar"]').count(), 0);
    await area(page).fill('make this bold');
    await select(page, 5, 9);
    // in plain text the shortcut switches the message to markdown, once telling so
    await page.keyboard.press('Control+b');
    await toastText(page, 'Formatting is on for this message.');
    assert.equal(await area(page).inputValue(), 'make **this** bold');
    const bold = page.locator('.toolbar .tb[data-action="bold"]');
    await page.waitForFunction(() => document.querySelector('.toolbar .tb[data-action="bold"]')?.getAttribute('aria-pressed') === 'true', null, WAIT);
    await page.locator('.toolbar .tb[data-action="italic"]').click();
    assert.equal(await area(page).inputValue(), 'make ***this*** bold');
    await page.keyboard.press('Control+z');
    assert.equal(await area(page).inputValue(), 'make **this** bold');
    await bold.click();
    assert.equal(await area(page).inputValue(), 'make this bold');
    await select(page, 0, 0);
    await page.locator('.toolbar .tb[data-action="quote"]').click();
    assert.equal(await area(page).inputValue(), '> make this bold');
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('a floating toolbar follows a selection made with the keys and formats it', async () => {
    const { page, errors } = await signedIn();
    await area(page).fill('first line\nsecond words');
    await area(page).focus();
    const mini = page.locator('.mini[role="toolbar"]');
    assert.equal(await mini.count(), 0);
    await page.keyboard.press('Shift+Home');
    await mini.waitFor(WAIT);
    // above the selected line, inside the window
    const box = await mini.boundingBox();
    const areaBox = await area(page).boundingBox();
    assert.ok(box.y + box.height <= areaBox.y + areaBox.height, `mini toolbar at ${box.y}`);
    await page.screenshot({ path: join(shots, 'toolbar-mini.png') });
    // a blank selection shows nothing; a selection made by the program shows it again
    await select(page, 5, 6);
    await page.waitForFunction(() => !document.querySelector('.mini[role="toolbar"]'), null, WAIT);
    await select(page, 11, 23);
    await mini.waitFor(WAIT);
    await mini.locator('[data-action="strike"]').click();
    assert.equal(await area(page).inputValue(), 'first line\n~~second words~~');
    // now in markdown the full toolbar sits right above the text: the floating one stays away
    await page.locator('.toolbar[role="toolbar"]').waitFor(WAIT);
    await select(page, 0, 5);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.equal(await mini.count(), 0);
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('the link popover refuses a bad address, inserts a link and edits it', async () => {
    for (const theme of ['gece', 'gunduz']) {
      const { page, errors } = await signedIn(theme);
      await page.getByRole('button', { name: 'Text format: Plain text' }).click();
      await area(page).fill('read the docs now');
      await select(page, 9, 13);
      await page.locator('.toolbar .tb[data-action="link"]').click();
      const pop = page.getByRole('dialog', { name: 'Insert link' });
      await pop.waitFor(WAIT);
      assert.equal(await pop.getByLabel('Text').inputValue(), 'docs');
      await pop.getByLabel('Address').fill('javascript:alert(1)');
      await pop.getByRole('button', { name: 'Insert' }).click();
      await pop.getByRole('alert').waitFor(WAIT);
      assert.equal(await pop.getByRole('alert').textContent(), 'Only http:// or https:// addresses work.');
      await pop.getByLabel('Address').fill('docs.vell.example/start');
      await settled(page);
      await page.screenshot({ path: join(shots, `toolbar-link-${theme}.png`) });
      await pop.getByRole('button', { name: 'Insert' }).click();
      assert.equal(await area(page).inputValue(), 'read the [docs](https://docs.vell.example/start) now');
      // the caret stands after the link; putting it inside edits the link
      assert.equal(await page.evaluate(() => document.querySelector('.composer textarea').selectionStart), 48);
      await select(page, 12, 12);
      await page.locator('.toolbar .tb[data-action="link"]').click();
      const edit = page.getByRole('dialog', { name: 'Edit link' });
      assert.equal(await edit.getByLabel('Address').inputValue(), 'https://docs.vell.example/start');
      await edit.getByLabel('Text').fill('guide');
      await edit.getByRole('button', { name: 'Save' }).click();
      assert.equal(await area(page).inputValue(), 'read the [guide](https://docs.vell.example/start) now');
      assert.deepEqual(errors.filter(benign), []);
      await page.close();
    }
  });

  it('the table popover picks a size with the keys and inserts the table under the line', async () => {
    for (const theme of ['gece', 'gunduz']) {
      const { page, errors } = await signedIn(theme);
      await page.getByRole('button', { name: 'Text format: Plain text' }).click();
      await area(page).fill('scores');
      await page.locator('.toolbar .tb[data-action="table"]').click();
      const pop = page.getByRole('dialog', { name: 'Insert table' });
      await pop.waitFor(WAIT);
      await page.keyboard.press('ArrowRight');
      await page.keyboard.press('ArrowDown');
      assert.equal(await pop.locator('.size').textContent(), '3 rows × 3 columns');
      await settled(page);
      await page.screenshot({ path: join(shots, `toolbar-table-${theme}.png`) });
      await page.keyboard.press('Enter');
      assert.equal(await area(page).inputValue(), 'scores\n| Column 1 | Column 2 | Column 3 |\n| --- | --- | --- |\n|  |  |  |\n|  |  |  |');
      assert.equal(await page.evaluate(() => { const t = document.querySelector('.composer textarea'); return t.value.slice(t.selectionStart, t.selectionEnd); }), 'Column 1');
      assert.deepEqual(errors.filter(benign), []);
      await page.close();
    }
  });
});

describe('your communities', () => {
  it('lists pinned and other communities, searches and filters them, pins one, and keeps the list view', async () => {
    for (const theme of ['gece', 'gunduz']) {
      const { page, errors } = await signedIn(theme);
      await page.locator('nav.row button[aria-label^="Home"]').click();
      await page.locator('.home-list .page', { hasText: 'Communities' }).click();
      const home = page.locator('.page[aria-label="Your communities"]');
      await home.waitFor(WAIT);
      const names = (kind) => home.locator(`[data-section="${kind}"] [data-guild-card]`).evaluateAll((els) => els.map((e) => e.dataset.guildCard));
      const all = [...(await names('pinned')), ...(await names('others'))];
      assert.ok(all.includes('Gece Kulübü') && all.includes('Küçük Masa'), all.join(', '));
      await settled(page);
      await page.screenshot({ path: join(shots, `home-communities-${theme}.png`) });
      if (theme === 'gunduz') {
        await page.close();
        continue;
      }
      // pinning moves a community into the pinned section
      const small = home.locator('[data-guild-card="Küçük Masa"]');
      const wasPinned = (await names('pinned')).includes('Küçük Masa');
      await small.getByRole('button', { name: wasPinned ? 'Unpin' : 'Pin' }).click();
      await page.waitForFunction((p) => [...document.querySelectorAll('[data-section="pinned"] [data-guild-card]')].some((e) => e.dataset.guildCard === 'Küçük Masa') === p, !wasPinned, WAIT);
      // a search shows one list of results; Turkish letters fold the Turkish way
      await home.getByRole('searchbox').fill('KÜÇÜK');
      assert.deepEqual(await names('results'), ['Küçük Masa']);
      await home.getByRole('searchbox').fill('yok böyle bir yer');
      await home.getByText('No community matches.').waitFor(WAIT);
      await home.getByRole('searchbox').fill('');
      await home.locator('[data-filter="pinned"]').click();
      assert.equal((await names('results')).includes('Küçük Masa'), !wasPinned);
      // the list view stays after a reload
      await home.getByRole('radio', { name: 'List' }).click();
      await home.locator('.item.row').first().waitFor(WAIT);
      await page.reload();
      await page.locator('nav.row button[aria-label^="Home"]').click();
      await page.locator('.home-list .page', { hasText: 'Communities' }).click();
      await page.locator('.page[aria-label="Your communities"] .item.row').first().waitFor(WAIT);
      assert.deepEqual(errors.filter(benign), []);
      await page.close();
    }
  });
});

describe('community administration', () => {
  const stripItem = (page, name) => page.locator(`nav.row button[aria-label^="${name}"]`).first();
  const openMenu = async (page, name) => {
    await stripItem(page, name).click({ button: 'right' });
    await page.getByRole('menu').waitFor(WAIT);
  };
  const noSideways = (page) => page.evaluate(() => [...document.querySelectorAll('.frame .content, .dialog')].every((e) => e.scrollWidth <= e.clientWidth + 1));

  it('every page of the settings draws in both themes, fits the width and is reached by its label', async () => {
    for (const theme of ['gece', 'gunduz']) {
      const { page, errors } = await signedIn(theme);
      await openMenu(page, 'Gece Kulübü');
      await page.getByRole('menuitem', { name: 'Community settings' }).click();
      const side = page.locator('.frame .side');
      await side.waitFor(WAIT);
      assert.equal((await side.locator('.card .gname').textContent()).trim(), 'Gece Kulübü');
      const ids = await side.locator('.page').evaluateAll((els) => els.map((e) => e.dataset.page));
      assert.deepEqual(ids, ['overview', 'tag', 'emoji', 'roles', 'members', 'joinRequests', 'invites', 'bans', 'bots', 'integrations', 'plan', 'reports', 'auditLog']);
      for (const id of ids) {
        await side.locator(`.page[data-page="${id}"]`).click();
        const label = (await side.locator(`.page[data-page="${id}"] .plabel`).textContent()).trim();
        assert.equal((await page.locator('.frame .content header h1').textContent()).trim(), label);
        // loading lines settle into content or an empty state
        await page.waitForFunction(() => !document.querySelector('.frame .content .adm-state .spinner, .frame .content [aria-busy="true"]'), null, WAIT);
        await settled(page);
        assert.ok(await noSideways(page), `${id} overflows sideways`);
        await page.screenshot({ path: join(shots, `community-${id}-${theme}.png`) });
      }
      assert.deepEqual(errors.filter(benign), []);
      await page.close();
    }
  });

  it('roles: a new role is selected, a permission switch saves, and a member gets the role', async () => {
    const { page, errors } = await signedIn();
    await openMenu(page, 'Gece Kulübü');
    await page.getByRole('menuitem', { name: 'Community settings' }).click();
    await page.locator('.frame .side .page[data-page="roles"]').click();
    await page.getByRole('button', { name: 'Create role' }).click();
    const name = page.getByLabel('Role name');
    await page.waitForFunction(() => document.activeElement?.value === 'New role', null, WAIT);
    await name.fill('Yayıncı');
    await name.press('Enter');
    await page.locator('.role[data-role="Yayıncı"]').waitFor(WAIT);
    const stream = page.locator('[data-perm="stream"] input');
    const was = await stream.isChecked();
    await stream.click();
    await page.locator('.adm-saved', { hasText: 'Saved' }).first().waitFor(WAIT);
    assert.equal(await stream.isChecked(), !was);
    await page.locator('.frame .side .page[data-page="members"]').click();
    const row = page.locator('.member[data-member="kaan"]');
    await row.getByRole('button', { name: 'Add role' }).click();
    await page.getByRole('menuitemcheckbox', { name: 'Yayıncı' }).click();
    await row.locator('.adm-chip', { hasText: 'Yayıncı' }).waitFor(WAIT);
    // taking it back goes through the chip's cross
    await row.getByRole('button', { name: 'Take the role Yayıncı' }).click();
    await row.locator('.adm-chip', { hasText: 'Yayıncı' }).waitFor({ ...WAIT, state: 'detached' });
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('roles: a row dragged onto the upper half of another lands above it; the default role takes no drop', async () => {
    const { page, errors } = await signedIn();
    await openMenu(page, 'Gece Kulübü');
    await page.getByRole('menuitem', { name: 'Community settings' }).click();
    await page.locator('.frame .side .page[data-page="roles"]').click();
    const order = () => page.locator('ul.roles .role').evaluateAll((els) => els.map((e) => e.dataset.role));
    await page.locator('.role[data-role="botlar"]').waitFor(WAIT);
    assert.deepEqual(await order(), ['sahip', 'moderatör', 'oyuncu', 'botlar', '@everyone']);
    await page.locator('.role[data-role="botlar"]').dragTo(page.locator('.role[data-role="moderatör"]'), { targetPosition: { x: 20, y: 4 } });
    await page.waitForFunction(() => [...document.querySelectorAll('ul.roles .role')].map((e) => e.dataset.role).join() === 'sahip,botlar,moderatör,oyuncu,@everyone', null, WAIT);
    await page.locator('.adm-saved', { hasText: 'Saved' }).first().waitFor(WAIT);
    // the lower half of the last role puts it last; the default role stays below everything
    await page.locator('.role[data-role="sahip"]').dragTo(page.locator('.role[data-role="@everyone"]'));
    await page.locator('.role[data-role="botlar"]').dragTo(page.locator('.role[data-role="oyuncu"]'), { targetPosition: { x: 20, y: 30 } });
    await page.waitForFunction(() => [...document.querySelectorAll('ul.roles .role')].map((e) => e.dataset.role).join() === 'sahip,moderatör,oyuncu,botlar,@everyone', null, WAIT);
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('the channel dialog refuses a blank name, sends a trimmed one and selects the new private channel', async () => {
    const { page, errors } = await signedIn();
    await openMenu(page, 'Gece Kulübü');
    await page.getByRole('menuitem', { name: 'Create channel' }).click();
    const dialog = page.getByRole('dialog', { name: 'Create channel' });
    await dialog.waitFor(WAIT);
    const create = page.locator('button[form="channel-form"]');
    await dialog.getByLabel('Channel name').fill('   ');
    assert.equal(await create.isDisabled(), true);
    await dialog.getByLabel('Channel name').fill('  gizli   oda ');
    await dialog.getByRole('switch', { name: /Private channel/ }).check();
    await dialog.locator('label.check', { hasText: 'moderatör' }).locator('input').check();
    await settled(page);
    assert.ok(await noSideways(page));
    await page.screenshot({ path: join(shots, 'community-channel-dialog.png') });
    await create.click();
    await toastText(page, '#gizli oda was created.');
    await dialog.waitFor({ ...WAIT, state: 'detached' });
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('the channel dialog tells whether a channel follows its category, syncs it, and chooses the voice path', async () => {
    const { page, errors } = await signedIn();
    await stripItem(page, 'Gece Kulübü').click();
    const editChannel = async (name) => {
      await page.locator('[data-channel]', { hasText: name }).first().click({ button: 'right' });
      await page.getByRole('menuitem', { name: 'Edit channel' }).click();
      const dialog = page.getByRole('dialog', { name: 'Edit channel' });
      await dialog.waitFor(WAIT);
      return dialog;
    };
    let dialog = await editChannel('oyun');
    const sync = dialog.locator('[data-sync]');
    assert.equal(await sync.getAttribute('data-sync'), 'synced');
    assert.equal((await sync.locator('strong').textContent()).trim(), 'Synced with Metin kanalları');
    // its own permissions part it from the category; the button brings them back
    await dialog.getByRole('switch', { name: /Private channel/ }).check();
    assert.equal(await sync.getAttribute('data-sync'), 'unsynced');
    await settled(page);
    await page.screenshot({ path: join(shots, 'community-channel-unsynced.png') });
    await dialog.getByRole('button', { name: 'Sync with category' }).click();
    assert.equal(await sync.getAttribute('data-sync'), 'synced');
    assert.equal(await dialog.getByRole('switch', { name: /Private channel/ }).isChecked(), false);
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    // a voice channel goes direct, and the next opening shows it
    dialog = await editChannel('Lobi');
    assert.equal(await dialog.getByRole('radio', { name: 'Through the server' }).isChecked(), true);
    await dialog.getByText('Direct (P2P)').click();
    await dialog.getByText(/connect to each other directly/).waitFor(WAIT);
    await page.locator('button[form="channel-form"]').click();
    await dialog.waitFor({ ...WAIT, state: 'detached' });
    dialog = await editChannel('Lobi');
    assert.equal(await dialog.getByRole('radio', { name: 'Direct (P2P)' }).isChecked(), true);
    await settled(page);
    await page.screenshot({ path: join(shots, 'community-channel-voice.png') });
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('webhooks: the channel dialog makes one and shows its address once; renames, renews and deletes it', async () => {
    const { page, errors } = await signedIn();
    await stripItem(page, 'Gece Kulübü').click();
    await page.locator('[data-channel]', { hasText: 'oyun' }).first().click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Edit channel' }).click();
    const dialog = page.getByRole('dialog', { name: 'Edit channel' });
    await dialog.getByText('Integrations').click();
    await dialog.getByRole('button', { name: 'Create webhook' }).click();
    const row = dialog.locator('[data-webhook="New webhook"]');
    const url = row.locator('[data-fresh-url] code');
    await url.waitFor(WAIT);
    assert.match(await url.textContent(), /•{12}$/);
    await row.getByRole('button', { name: 'Show' }).click();
    assert.match(await url.textContent(), /\/v1\/webhooks\/\d+\/\S+$/);
    const first = await url.textContent();
    await settled(page);
    await page.screenshot({ path: join(shots, 'community-webhooks.png') });
    await row.getByRole('button', { name: 'I saved it' }).click();
    await url.waitFor({ ...WAIT, state: 'detached' });
    // a blank name sends nothing and comes back; a new one is saved
    const name = row.getByRole('textbox', { name: 'Webhook name' });
    await name.fill('   ');
    await name.press('Enter');
    assert.equal(await name.inputValue(), 'New webhook');
    await name.fill('Derleme botu');
    await name.press('Enter');
    await toastText(page, 'Saved');
    const renamed = dialog.locator('[data-webhook="Derleme botu"]');
    await renamed.getByRole('button', { name: 'Renew URL' }).click();
    await page.getByRole('dialog', { name: 'Renew the webhook URL?' }).getByRole('button', { name: 'Renew URL' }).click();
    await renamed.getByRole('button', { name: 'Show' }).click();
    const second = await renamed.locator('[data-fresh-url] code').textContent();
    assert.notEqual(second, first);
    await renamed.getByRole('button', { name: 'Delete' }).click();
    await page.getByRole('dialog', { name: 'Delete the webhook?' }).getByRole('button', { name: 'Delete' }).click();
    await renamed.waitFor({ ...WAIT, state: 'detached' });
    // the list's footer closes the dialog
    assert.deepEqual(await dialog.locator('footer button').allTextContents(), ['Close']);
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('invites: the dialog makes a code that joins; a bad code is refused; a created guild stays in the strip', async () => {
    const { page, errors } = await signedIn('gece', { 'oru.pinsSeeded': 'true', 'oru.pinnedGuilds': '[]' });
    await openMenu(page, 'Gece Kulübü');
    await page.getByRole('menuitem', { name: 'Invite people' }).click();
    const invite = page.getByRole('dialog', { name: 'Invite people' });
    const codeBox = invite.locator('[data-code]');
    await codeBox.waitFor(WAIT);
    const code = (await codeBox.textContent()).trim();
    assert.match(code, /^\S+$/);
    // a new choice makes a new code
    await invite.getByLabel('Use limit').selectOption({ label: '5 uses' });
    await page.waitForFunction((c) => { const t = document.querySelector('.dialog [data-code]')?.textContent.trim(); return t && t !== c; }, code, WAIT);
    const code2 = (await codeBox.textContent()).trim();
    await settled(page);
    await page.screenshot({ path: join(shots, 'community-invite-dialog.png') });
    await invite.getByRole('button', { name: 'Close' }).last().click();
    // from home: join with a bad code, then with the link of the new one
    await page.locator('nav.row button[aria-label^="Home"]').click();
    await page.getByRole('button', { name: 'Join or create a community' }).click();
    const joinDialog = page.getByRole('dialog', { name: 'Join a community' });
    await joinDialog.getByLabel('Invite code or link').fill('nope-nope');
    await joinDialog.getByRole('button', { name: 'Check invite' }).click();
    await joinDialog.getByRole('alert').filter({ hasText: 'That code is not right.' }).waitFor(WAIT);
    await joinDialog.getByLabel('Invite code or link').fill(`https://vell.example/invite/${code2}/?from=test`);
    await joinDialog.getByRole('button', { name: 'Check invite' }).click();
    await joinDialog.locator('[data-preview]', { hasText: 'Gece Kulübü' }).waitFor(WAIT);
    await settled(page);
    await page.screenshot({ path: join(shots, 'community-join-dialog.png') });
    // create mode: a new community joins the pins and stays in the strip after going home
    await joinDialog.getByRole('button', { name: 'Create a community' }).click();
    const create = page.getByRole('dialog', { name: 'Create a community' });
    await create.getByLabel('Community name').fill('Yeni Yer');
    await create.getByRole('button', { name: 'Create', exact: true }).click();
    await toastText(page, 'Yeni Yer is ready.');
    await page.locator('nav.row button[aria-label^="Home"]').click();
    await page.locator('nav.row button[aria-label^="Yeni Yer"]').waitFor(WAIT);
    assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('oru.pinnedGuilds'))).length, 1);
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('emoji: a picked picture suggests its name, uploads, renames and is deleted after asking', async () => {
    const { page, errors } = await signedIn();
    await openMenu(page, 'Gece Kulübü');
    await page.getByRole('menuitem', { name: 'Community settings' }).click();
    await page.locator('.frame .side .page[data-page="emoji"]').click();
    // a 1×1 PNG named with Turkish letters
    const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');
    await page.locator('.frame input[type="file"]').setInputFiles({ name: 'Işıklı Kedi.png', mimeType: 'image/png', buffer: png });
    assert.equal(await page.getByLabel('Emoji name').inputValue(), 'isikli_kedi');
    await page.getByRole('button', { name: 'Upload', exact: true }).click();
    await toastText(page, ':isikli_kedi: was added.');
    const row = page.locator('[data-emoji="isikli_kedi"]');
    await row.getByRole('button', { name: 'Rename' }).click();
    await row.locator('input').fill(':Yeni-Ad:');
    await row.locator('input').press('Enter');
    await toastText(page, 'Renamed to :yeni_ad:.');
    await page.locator('[data-emoji="yeni_ad"]').getByRole('button', { name: 'Delete' }).click();
    await page.getByRole('dialog', { name: 'Delete :yeni_ad:?' }).getByRole('button', { name: 'Delete' }).click();
    await page.locator('[data-emoji="yeni_ad"]').waitFor({ ...WAIT, state: 'detached' });
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('tag: a plan without styling keeps only the parts in use editable, a reserved text is refused, and a plain pill saves', async () => {
    for (const theme of ['gece', 'gunduz']) {
      const { page, errors } = await signedIn(theme);
      await page.evaluate(() => window.__oruMock.communityLimits({ tag_styling: false }));
      await openMenu(page, 'Gece Kulübü');
      await page.getByRole('menuitem', { name: 'Community settings' }).click();
      await page.locator('.frame .side .page[data-page="tag"]').click();
      const text = page.getByRole('textbox', { name: 'Tag text' });
      assert.equal(await text.inputValue(), 'GECE');
      const save = page.getByRole('button', { name: 'Save tag' });
      // the stored shield and serif stay editable (back to the pill); other shapes and fonts are off
      assert.equal(await page.locator('[data-shape="shield"]').isEnabled(), true);
      assert.equal(await page.locator('[data-shape="pill"]').isEnabled(), true);
      assert.equal(await page.locator('[data-shape="hexagon"]').isDisabled(), true);
      assert.equal(await page.locator('[data-font="mono"]').isDisabled(), true);
      // a styled look cannot be saved on this plan, whatever the text
      await text.fill('GK');
      assert.equal(await save.isDisabled(), true);
      await text.fill('M0D');
      await page.getByRole('alert').filter({ hasText: 'This tag is reserved; pick another one.' }).waitFor(WAIT);
      await text.fill('GK');
      // back to the free look: pill, sans, one colour, no emoji
      await page.locator('[data-shape="pill"]').click();
      await page.locator('[data-font="sans"]').click();
      await page.getByRole('radio', { name: 'Solid' }).click();
      await page.getByRole('button', { name: 'Remove emoji' }).click();
      // once left, a styled part is locked again
      assert.equal(await page.locator('[data-shape="shield"]').isDisabled(), true);
      await settled(page);
      await page.screenshot({ path: join(shots, `community-tag-${theme}.png`) });
      await save.click();
      await toastText(page, 'The tag was saved.');
      await page.waitForFunction(() => document.querySelector('.tagpage .actions .btn.primary')?.disabled === true, null, WAIT);
      await page.locator('.stage.dark .tag-chip', { hasText: 'GK' }).waitFor(WAIT);
      assert.deepEqual(errors.filter(benign), []);
      await page.close();
    }
  });

  it('tag: a look the service refuses locks the styled parts for the rest of the visit', async () => {
    const { page, errors } = await signedIn();
    await openMenu(page, 'Gece Kulübü');
    await page.getByRole('menuitem', { name: 'Community settings' }).click();
    await page.locator('.frame .side .page[data-page="tag"]').click();
    await page.locator('[data-shape="hexagon"]').click();
    // the plan changed meanwhile; only the service knows
    await page.evaluate(() => window.__oruMock.communityLimits({ tag_styling: false }, false));
    await page.getByRole('button', { name: 'Save tag' }).click();
    await toastText(page, 'This community’s plan does not allow this look; only a one-colour pill can be saved.');
    assert.equal(await page.locator('[data-shape="rounded"]').isDisabled(), true);
    assert.equal(await page.locator('[data-shape="hexagon"]').isEnabled(), true);
    assert.equal(await page.getByRole('button', { name: 'Save tag' }).isDisabled(), true);
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('a worn tag in a member row opens its community card by pointer and by keyboard; the row still opens the member', async () => {
    const { page, errors } = await signedIn();
    const row = page.locator('aside.members .member', { hasText: 'İlke Soran' });
    const chip = row.getByRole('button', { name: 'Community tag GECE, Gece Kulübü' });
    const cardOf = page.locator('[data-tag-card]');
    await chip.click();
    await cardOf.getByText('You are a member of this community.').waitFor(WAIT);
    assert.equal(await card(page).count(), 0, 'the member card stays closed');
    await page.keyboard.press('Escape');
    await cardOf.waitFor({ ...WAIT, state: 'detached' });
    // Tab goes from the row's button to its chip, and Enter opens the card
    await row.locator('button.open').focus();
    await page.keyboard.press('Tab');
    assert.equal(await chip.evaluate((el) => el === document.activeElement), true);
    await page.keyboard.press('Enter');
    await cardOf.waitFor(WAIT);
    await page.keyboard.press('Escape');
    await cardOf.waitFor({ ...WAIT, state: 'detached' });
    // anywhere else on the row (here its far end, after the chip) opens the member's card
    const box = await row.boundingBox();
    await row.click({ position: { x: box.width - 6, y: box.height / 2 } });
    await card(page).waitFor(WAIT);
    assert.equal(await cardOf.count(), 0);
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('a worn tag beside a name opens its community card, which opens the community', async () => {
    const { page, errors } = await signedIn();
    await stripItem(page, 'Topluluk Meydanı').click();
    await stripItem(page, 'Gece Kulübü').click();
    await page.locator('[data-channel]', { hasText: 'genel' }).first().click();
    await page.locator('.composer textarea').fill('etiketime bakın');
    await page.keyboard.press('Enter');
    const row = page.locator('.message-row', { hasText: 'etiketime bakın' });
    await row.waitFor(WAIT);
    await row.getByRole('button', { name: /GECE/ }).click();
    const cardOf = page.locator('[data-tag-card]');
    await cardOf.getByText('You are a member of this community.').waitFor(WAIT);
    assert.match(await cardOf.textContent(), /Gece Kulübü/);
    await settled(page);
    await page.screenshot({ path: join(shots, 'tag-card.png') });
    await cardOf.getByRole('button', { name: 'Open' }).click();
    await cardOf.waitFor({ ...WAIT, state: 'detached' });
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('webhook builder: composes text and an embed, refuses a bad link, sends, and edits the sent message', async () => {
    // the light theme: the builder drawn, nothing sent
    {
      const { page, errors } = await signedIn('gunduz');
      await stripItem(page, 'Gece Kulübü').click();
      await page.locator('[data-channel]', { hasText: 'genel' }).first().click({ button: 'right' });
      await page.getByRole('menuitem', { name: 'Edit channel' }).click();
      const dialog = page.getByRole('dialog', { name: 'Edit channel' });
      await dialog.getByText('Integrations').click();
      await dialog.getByRole('button', { name: 'Create webhook' }).click();
      await dialog.getByRole('button', { name: 'I saved it' }).click();
      await dialog.getByRole('button', { name: 'Send webhook message' }).first().click();
      const builder = page.getByRole('dialog', { name: 'Send webhook message' });
      await builder.locator('[data-builder="content"]').fill('Cuma turnuvası başlıyor');
      await builder.locator('[data-builder="title"]').fill('Turnuva');
      await builder.locator('[data-builder="description"]').fill('Kayıtlar **perşembe** akşamı kapanıyor.');
      await builder.locator('.preview .embed', { hasText: 'Turnuva' }).waitFor(WAIT);
      await settled(page);
      await page.screenshot({ path: join(shots, 'webhook-builder-gunduz.png') });
      assert.deepEqual(errors.filter(benign), []);
      await page.close();
    }
    const { page, errors } = await signedIn();
    await stripItem(page, 'Gece Kulübü').click();
    await page.locator('[data-channel]', { hasText: 'genel' }).first().click();
    await page.locator('[data-channel]', { hasText: 'genel' }).first().click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Edit channel' }).click();
    const dialog = page.getByRole('dialog', { name: 'Edit channel' });
    await dialog.getByText('Integrations').click();
    await dialog.getByRole('button', { name: 'Create webhook' }).click();
    await dialog.getByRole('button', { name: 'I saved it' }).click();
    await dialog.getByRole('button', { name: 'Send webhook message' }).first().click();
    const builder = page.getByRole('dialog', { name: 'Send webhook message' });
    await builder.waitFor(WAIT);
    const send = builder.getByRole('button', { name: 'Send', exact: true });
    // an empty embed form is dropped: nothing to send yet
    await builder.locator('[data-builder="problem"]', { hasText: 'Add some text or at least one embed.' }).waitFor(WAIT);
    assert.equal(await send.isDisabled(), true);
    await builder.locator('[data-builder="content"]').fill('Cuma turnuvası başlıyor');
    await builder.locator('[data-builder="title"]').fill('Turnuva');
    await builder.locator('input.hex').fill('#abc');
    await builder.getByRole('textbox', { name: 'Title link' }).fill('https://@kayit.example');
    await builder.getByRole('alert').filter({ hasText: 'Embed 1 · Title link: must be an address starting with http(s)' }).waitFor(WAIT);
    assert.equal(await send.isDisabled(), true);
    await builder.getByRole('textbox', { name: 'Title link' }).fill('https://kayit.example/turnuva');
    await builder.getByRole('textbox', { name: 'Large image URL' }).fill('https://resim.example/afis.png');
    // the preview shows the embed in its colour and holds the outside picture back
    await builder.locator('.preview .embed', { hasText: 'Turnuva' }).waitFor(WAIT);
    await builder.locator('[data-image-notice]', { hasText: 'resim.example' }).waitFor(WAIT);
    await settled(page);
    await page.screenshot({ path: join(shots, 'webhook-builder.png') });
    await send.click();
    await toastText(page, 'The message was sent.');
    await builder.waitFor({ ...WAIT, state: 'detached' });
    await dialog.getByRole('button', { name: 'Close' }).last().click();
    const row = page.locator('.message-row', { hasText: 'Cuma turnuvası başlıyor' });
    await row.waitFor(WAIT);
    await row.locator('.embed', { hasText: 'Turnuva' }).waitFor(WAIT);
    // the sent message opens in the builder again
    await row.hover();
    await row.getByRole('button', { name: 'Edit in builder' }).click();
    const editor = page.getByRole('dialog', { name: 'Edit webhook message' });
    await editor.waitFor(WAIT);
    assert.equal(await editor.locator('[data-builder="title"]').inputValue(), 'Turnuva');
    assert.equal(await editor.locator('input.hex').inputValue(), '#aabbcc');
    assert.equal(await editor.getByText('Display name (this message only)').count(), 0);
    await editor.locator('[data-builder="content"]').fill('Cuma turnuvası ertelendi');
    await editor.getByRole('button', { name: 'Save', exact: true }).click();
    await toastText(page, 'The message was saved.');
    await page.locator('.message-row', { hasText: 'Cuma turnuvası ertelendi' }).waitFor(WAIT);
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('overview: pictures go through the cropper, a GIF goes up as it is, and the same file can be picked again', async () => {
    const { page, errors } = await signedIn();
    await openMenu(page, 'Gece Kulübü');
    await page.getByRole('menuitem', { name: 'Community settings' }).click();
    const row = page.locator('[data-setting="guildIcon"]');
    await row.waitFor(WAIT);
    // a 4×2 PNG: the cropper keeps a square of it
    const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAQAAAACCAIAAADwyuo0AAAAEUlEQVR4nGP4z8AARwxI7P8AZ7IH+SY4448AAAAASUVORK5CYII=', 'base64');
    const pickIcon = async (file) => {
      const chooser = page.waitForEvent('filechooser', WAIT);
      await row.getByRole('button', { name: /Upload image|Change/ }).click();
      await (await chooser).setFiles(file);
    };
    await pickIcon({ name: 'kare.png', mimeType: 'image/png', buffer: png });
    const crop = page.getByRole('dialog', { name: 'Crop the icon' });
    await crop.waitFor(WAIT);
    // the keys zoom and the slider shows it
    await crop.locator('[data-crop-stage]').focus();
    await page.keyboard.press('+');
    assert.equal((await crop.locator('output').textContent()).trim(), '110%');
    await settled(page);
    await page.screenshot({ path: join(shots, 'community-crop-icon.png') });
    await crop.getByRole('button', { name: 'Apply' }).click();
    await crop.waitFor({ ...WAIT, state: 'detached' });
    // the icon is set: the row offers to change or remove it
    await row.getByRole('button', { name: 'Change' }).waitFor(WAIT);
    await row.getByRole('button', { name: 'Remove' }).waitFor(WAIT);
    // the card shows the picture itself, loaded, instead of the initials
    const shown = page.locator('.preview .body > .guild-icon img');
    await shown.waitFor(WAIT);
    await page.waitForFunction((img) => img.complete && img.naturalWidth > 0, await shown.elementHandle(), WAIT);
    await settled(page);
    await page.screenshot({ path: join(shots, 'community-overview-icon.png') });
    // the same file again opens the cropper again; Escape leaves it
    await pickIcon({ name: 'kare.png', mimeType: 'image/png', buffer: png });
    await crop.waitFor(WAIT);
    await page.keyboard.press('Escape');
    await crop.waitFor({ ...WAIT, state: 'detached' });
    // a GIF skips the cropper
    const gif = Buffer.from('R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==', 'base64');
    await pickIcon({ name: 'dans.gif', mimeType: 'image/gif', buffer: gif });
    await toastText(page, 'GIFs are uploaded as they are');
    assert.equal(await crop.count(), 0);
    // removing asks first
    await row.getByRole('button', { name: 'Remove' }).click();
    await page.getByRole('dialog', { name: 'Remove the icon?' }).getByRole('button', { name: 'Remove' }).click();
    await row.getByRole('button', { name: 'Upload image' }).waitFor(WAIT);
    await shown.waitFor({ ...WAIT, state: 'detached' });
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('joining: checks the listing, asks before closing waiting requests, and saves', async () => {
    const { page, errors } = await signedIn();
    await openMenu(page, 'Gece Kulübü');
    await page.getByRole('menuitem', { name: 'Community settings' }).click();
    const section = page.locator('[data-section="community-access"]');
    await section.waitFor(WAIT);
    const description = section.getByRole('textbox', { name: /Description/ });
    // too long shows while typing, before any save
    await description.fill('ç'.repeat(301));
    await section.getByRole('alert').filter({ hasText: 'At most 300 characters' }).waitFor(WAIT);
    assert.equal((await section.locator('.count').textContent()).trim(), '301/300');
    // a listed mode needs a description and a category
    await description.fill('   ');
    await section.getByRole('radio', { name: /Public/ }).check();
    await section.getByRole('combobox', { name: /Category/ }).selectOption('');
    await section.getByRole('button', { name: 'Save' }).click();
    await section.getByRole('alert').filter({ hasText: 'A public server needs a description' }).waitFor(WAIT);
    await section.getByRole('alert').filter({ hasText: 'Pick a category' }).waitFor(WAIT);
    // the preview is the Discover card of what is typed
    await description.fill('Gece sohbetleri ve oyun.');
    await section.getByRole('combobox', { name: /Category/ }).selectOption('gaming');
    await section.locator('.dcard', { hasText: 'Gece sohbetleri ve oyun.' }).waitFor(WAIT);
    assert.equal(await section.locator('.dcard .btn').textContent(), 'Join');
    await settled(page);
    await page.screenshot({ path: join(shots, 'community-joining.png') });
    // closing the three waiting requests asks; a refusal sends nothing
    await section.getByRole('radio', { name: /Closed/ }).check();
    await section.getByRole('button', { name: 'Save' }).click();
    const ask = page.getByRole('dialog', { name: 'Close the waiting requests?' });
    await ask.getByText('The 3 waiting requests are closed without an answer.').waitFor(WAIT);
    await ask.getByRole('button', { name: 'Cancel' }).click();
    await ask.waitFor({ ...WAIT, state: 'detached' });
    // the guild still takes requests: the form still differs from it
    assert.equal(await section.getByRole('button', { name: 'Save' }).isEnabled(), true);
    await section.getByRole('button', { name: 'Save' }).click();
    await page.getByRole('dialog', { name: 'Close the waiting requests?' }).getByRole('button', { name: 'Save and close' }).click();
    await page.locator('.adm-saved', { hasText: 'Saved' }).first().waitFor(WAIT);
    // saved: nothing differs any more, so Save and Cancel go away
    await section.getByRole('button', { name: 'Save' }).waitFor({ ...WAIT, state: 'detached' });
    assert.equal(await section.getByRole('radio', { name: /Closed/ }).isChecked(), true);
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('join requests: the page lists who waits with their note; accept lets one in, decline asks for a reason', async () => {
    const { page, errors } = await signedIn();
    await openMenu(page, 'Gece Kulübü');
    await page.getByRole('menuitem', { name: 'Community settings' }).click();
    await page.locator('.frame .side .page[data-page="joinRequests"]').click();
    const cards = page.locator('[data-request]');
    await cards.first().waitFor(WAIT);
    assert.equal(await cards.count(), 3);
    await page.getByText('Arkadaşım davet etti, katılmak isterim').waitFor(WAIT);
    await settled(page);
    await page.screenshot({ path: join(shots, 'community-join-requests.png') });
    const first = cards.first();
    const name = await first.getAttribute('data-request');
    await first.getByRole('button', { name: 'Accept' }).click();
    await page.locator(`[data-request="${name}"]`).waitFor({ ...WAIT, state: 'detached' });
    const second = cards.first();
    const other = await second.getAttribute('data-request');
    await second.getByRole('button', { name: 'Decline' }).click();
    const ask = page.getByRole('dialog', { name: /^Decline / });
    await ask.getByRole('textbox').fill('spam hesabı');
    await ask.getByRole('button', { name: 'Decline' }).click();
    await toastText(page, 'The request was declined.');
    await page.locator(`[data-request="${other}"]`).waitFor({ ...WAIT, state: 'detached' });
    assert.equal(await cards.count(), 1);
    // the page's badge follows the count
    await page.waitForFunction(() => document.querySelector('.frame .side .page[data-page="joinRequests"]')?.textContent.includes('1'), null, WAIT);
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('discover: filters and searches the directory, joins a public community, asks to join another with a note and takes it back', async () => {
    const { page, errors } = await signedIn();
    await page.locator('nav.row button[aria-label^="Home"]').click();
    await page.getByRole('button', { name: 'Discover' }).first().click();
    const grid = page.locator('.discover .grid');
    await grid.waitFor(WAIT);
    // a category chip narrows the list
    await page.getByRole('radio', { name: 'Music' }).click();
    await page.waitForFunction(() => [...document.querySelectorAll('.discover .dcard .chip')].length > 0 && [...document.querySelectorAll('.discover .dcard .chip')].every((c) => c.textContent === 'Music'), null, WAIT);
    await page.getByRole('radio', { name: 'All' }).first().click();
    // the search applies after typing stops
    await page.getByRole('searchbox', { name: 'Search the directory' }).pressSequentially('retro oyun');
    await page.waitForFunction(() => { const names = [...document.querySelectorAll('.discover .dcard .name')].map((e) => e.textContent); return names.length === 1 && names[0] === 'Retro Oyun Arşivi'; }, null, WAIT);
    await settled(page);
    await page.screenshot({ path: join(shots, 'discover.png') });
    await page.locator('.dcard[data-guild]', { hasText: 'Retro Oyun Arşivi' }).getByRole('button', { name: 'Join' }).click();
    await toastText(page, 'You joined Retro Oyun Arşivi.');
    await page.locator('nav.row button[aria-label^="Retro Oyun Arşivi"]').waitFor(WAIT);
    // a community joined by request: the preview takes a note
    await page.locator('nav.row button[aria-label^="Home"]').click();
    await page.getByRole('button', { name: 'Discover' }).first().click();
    // declined lately: a note tells when to ask again, and there is no button
    await page.getByRole('searchbox', { name: 'Search the directory' }).fill('Matematik');
    const declined = page.locator('.dcard[data-guild]', { hasText: 'Matematik Kahvesi' });
    await declined.getByText(/You can ask again on/).waitFor(WAIT);
    assert.equal(await declined.locator('.action button').count(), 0);
    await page.getByRole('searchbox', { name: 'Search the directory' }).fill('Dijital');
    const cardOf = page.locator('.dcard[data-guild]', { hasText: 'Dijital Fotoğraf' });
    await cardOf.getByRole('button', { name: 'Request to join' }).click();
    const preview = page.getByRole('dialog', { name: 'Dijital Fotoğraf' });
    await preview.waitFor(WAIT);
    await preview.getByRole('textbox').fill('x'.repeat(301));
    assert.equal(await preview.getByRole('button', { name: 'Request to join' }).isDisabled(), true);
    await preview.getByRole('textbox').fill('Olimpiyata hazırlanıyorum');
    await settled(page);
    await page.screenshot({ path: join(shots, 'discover-preview.png') });
    await preview.getByRole('button', { name: 'Request to join' }).click();
    await toastText(page, 'Your request was sent');
    await preview.getByRole('button', { name: 'Withdraw request' }).click();
    await toastText(page, 'Your request was withdrawn.');
    await preview.getByRole('button', { name: 'Request to join' }).waitFor(WAIT);
    await page.keyboard.press('Escape');
    await preview.waitFor({ ...WAIT, state: 'detached' });
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('audit log: an entry opens to its changes; the person filter shows only what one person did', async () => {
    const { page, errors } = await signedIn();
    await openMenu(page, 'Gece Kulübü');
    await page.getByRole('menuitem', { name: 'Community settings' }).click();
    // a role whose permission is switched leaves an entry
    await page.locator('.frame .side .page[data-page="roles"]').click();
    await page.locator('.role[data-role="botlar"]').click();
    const had = await page.locator('[data-perm="stream"] input').isChecked();
    await page.locator('[data-perm="stream"] input').click();
    await page.locator('.adm-saved', { hasText: 'Saved' }).first().waitFor(WAIT);
    await page.locator('.frame .side .page[data-page="auditLog"]').click();
    const entry = page.locator('.entry[data-action="role.update"]').first();
    await entry.waitFor(WAIT);
    await entry.locator('.line').click();
    const details = entry.locator('.details');
    // the switch turned it off or on: the details tell which
    await details.getByText(had ? '− Stream' : '+ Stream').waitFor(WAIT);
    assert.match(await details.textContent(), /^\s*Permissions/);
    await settled(page);
    await page.screenshot({ path: join(shots, 'community-audit-details.png') });
    // who did it is a member: their name opens their card, and the line stays open
    await entry.getByRole('button', { name: 'Ada', exact: true }).click();
    await card(page).waitFor(WAIT);
    await page.keyboard.press('Escape');
    await card(page).waitFor({ ...WAIT, state: 'detached' });
    assert.equal(await details.count(), 1);
    // only Ada's doings
    const all = await page.locator('.entry').count();
    const person = page.getByRole('combobox', { name: 'Person' });
    // the picker searches: a name that matches nobody says so
    await person.fill('zzz');
    await page.getByText('Nobody matches.').waitFor(WAIT);
    await person.fill('ad');
    await page.getByRole('option', { name: 'Ada' }).click();
    const me = await person.getAttribute('data-value');
    await page.getByText('Only what Ada did.').waitFor(WAIT);
    await page.waitForFunction((id) => { const list = [...document.querySelectorAll('.entry')]; return list.length > 0 && list.every((e) => e.dataset.actor === id); }, me, WAIT);
    await page.getByRole('button', { name: 'Clear the person filter' }).click();
    await page.waitForFunction((n) => document.querySelectorAll('.entry').length === n, all, WAIT);
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('the operator page: figures, users that unfold to their sessions, and communities; others never see it', async () => {
    const other = await signedIn();
    await other.page.keyboard.press('Control+,');
    await other.page.locator('.frame .side').waitFor(WAIT);
    assert.equal(await other.page.locator('.frame .side .page[data-page="admin"]').count(), 0);
    await other.page.close();
    for (const theme of ['gece', 'gunduz']) {
      const { page, errors } = await signedIn(theme, { 'oru.mock.session': JSON.stringify({ username: 'yonetici', serverUrl: 'https://api.vell.example' }) });
      await page.keyboard.press('Control+,');
      await page.locator('.frame .side .page[data-page="admin"]').click();
      await page.locator('[data-section="admin-system"] dd').first().waitFor(WAIT);
      const row = page.locator('tr[data-user]').first();
      await row.waitFor(WAIT);
      await row.getByRole('button').click();
      await page.locator('tr.unfolded').getByText(/^\d+ sessions?$|^No sessions\.$/).waitFor(WAIT);
      // a session of the program names its platform and version
      await page.locator('td .app', { hasText: /Windows · 0\.9\.15/ }).first().waitFor(WAIT);
      await page.locator('tr[data-guild-row="Gece Kulübü"]').waitFor(WAIT);
      await settled(page);
      assert.ok(await noSideways(page));
      await page.screenshot({ path: join(shots, `admin-${theme}.png`) });
      assert.deepEqual(errors.filter(benign), []);
      await page.close();
    }
  });

  it('reports: the open ones are resolved or marked invalid and leave the tab with its count; a closed one reopens', async () => {
    const { page, errors } = await signedIn();
    await openMenu(page, 'Gece Kulübü');
    await page.getByRole('menuitem', { name: 'Community settings' }).click();
    await page.locator('.frame .side .page[data-page="reports"]').click();
    const open = page.locator('[data-report][data-status="open"]');
    await open.first().waitFor(WAIT);
    assert.equal(await open.count(), 2);
    assert.equal((await page.getByRole('tab', { name: /Open/ }).textContent()).trim(), 'Open2');
    await page.getByText('Sürekli aynı bağlantıyı paylaşıyor').waitFor(WAIT);
    await settled(page);
    await page.screenshot({ path: join(shots, 'community-reports.png') });
    await open.first().getByRole('button', { name: 'Resolved' }).click();
    await page.waitForFunction(() => document.querySelectorAll('[data-report][data-status="open"]').length === 1, null, WAIT);
    await open.first().getByRole('button', { name: 'Invalid' }).click();
    await page.locator('.adm-state', { hasText: 'No open reports. All clear.' }).waitFor(WAIT);
    // the last one closed: no count on the tab nor on the page
    assert.equal((await page.getByRole('tab', { name: /Open/ }).textContent()).trim(), 'Open');
    await page.getByRole('tab', { name: 'Closed' }).click();
    const closed = page.locator('[data-report]');
    await page.waitForFunction(() => document.querySelectorAll('[data-report]').length === 3, null, WAIT);
    await closed.first().getByRole('button', { name: 'Reopen' }).click();
    await page.waitForFunction(() => document.querySelectorAll('[data-report]').length === 2, null, WAIT);
    assert.equal((await page.getByRole('tab', { name: /Open/ }).textContent()).trim(), 'Open1');
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('integrations: an id is checked as typed, a link replaces the older ones it names, and is removed after asking', async () => {
    const { page, errors } = await signedIn();
    await openMenu(page, 'Gece Kulübü');
    await page.getByRole('menuitem', { name: 'Community settings' }).click();
    await page.locator('.frame .side .page[data-page="integrations"]').click();
    const form = page.locator('[data-setting="linkedIdAdd"]');
    await form.waitFor(WAIT);
    const member = form.getByRole('combobox', { name: 'Member' });
    const id = form.getByRole('textbox', { name: 'Tessel id' });
    const link = form.getByRole('button', { name: 'Link' });
    const pick = async (name) => {
      await member.fill(name.split(' ')[0]);
      await page.getByRole('option', { name }).click();
    };
    await pick('Kaan Ervi');
    await id.fill('12345678901234');
    await page.getByRole('alert').filter({ hasText: '14 digits typed; an id has at least 15.' }).waitFor(WAIT);
    assert.equal(await link.isDisabled(), true);
    await id.fill('123456789012345');
    await link.click();
    await toastText(page, 'Kaan Ervi was linked.');
    // the same id for another member: the old link is named, then replaced
    await pick('Mira Oz');
    await id.fill('123456789012345');
    await page.getByText('This id is linked to Kaan Ervi; that link goes away.').waitFor(WAIT);
    await link.click();
    await toastText(page, 'Mira Oz was linked.');
    const rows = page.locator('[data-link="123456789012345"]');
    assert.equal(await rows.count(), 1);
    assert.match(await rows.textContent(), /Mira Oz/);
    await settled(page);
    await page.screenshot({ path: join(shots, 'community-integrations.png') });
    await rows.getByRole('button', { name: 'Remove' }).click();
    await page.getByRole('dialog', { name: 'Remove the link?' }).getByRole('button', { name: 'Remove' }).click();
    await rows.waitFor({ ...WAIT, state: 'detached' });
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('the guild menu opens the guild notification menu where it stood', async () => {
    const { page, errors } = await signedIn();
    await openMenu(page, 'Gece Kulübü');
    await page.getByRole('menuitem', { name: 'Notifications' }).click();
    const menu = page.getByLabel('Notifications of Gece Kulübü');
    await menu.waitFor(WAIT);
    assert.ok((await menu.getByRole('menuitemradio').count()) > 0);
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });
});
