// The member list, the user card, the formatting toolbar and the list of
// one's communities in headless Chromium on the sample adapter: the card's
// entries for another member and for oneself, its volume, moderation and
// management actions, and the toolbar's buttons, link and table popovers.
// (The community administration has a file of its own, community.mjs.)
//
//   node tests/browser/people.mjs --dist <built pages> [--shots <dir>]
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { shots, WAIT } from './options.mjs';
import { browserSuite, openSignedIn } from './suite.mjs';
import { benign, card, openCommunitySettings, settled, toastText } from './main-window.mjs';

const suite = browserSuite();

// The main window, signed in as the owner of "Gece Kulübü", in English. The owner
// has given the e-mail consent already: the card that asks for it comes up 4 s
// after sign-in right over the member list, which a slow run is still clicking.
const consented = { 'oru.mock.emailConsent': JSON.stringify({ version: '2026-11-09', at: Date.now() }) };
const signedIn = (theme = 'gece', extra = {}) => openSignedIn(suite, { theme, extra: { ...consented, ...extra }, ready: '.members .member', wait: WAIT });

const entry = (page, name) => card(page).locator('button, label', { hasText: name });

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

  it('volumes show at once; Mute and Reset close the card, which reopens with the volumes kept', async () => {
    const { page, errors } = await signedIn();
    const volume = async () => (await card(page).locator('.slider output').first().textContent()).trim();
    // a check box or button that closes the card, and the card opened again
    const actAndReopen = async (name) => {
      await entry(page, name).click();
      await card(page).waitFor({ ...WAIT, state: 'detached' });
      await openCard(page, 'Bora Ilgın');
    };
    await openCard(page, 'Bora Ilgın');
    const slider = card(page).locator('.slider input').first();
    await slider.focus();
    for (let i = 0; i < 25; i++) await page.keyboard.press('ArrowLeft');
    // the slider acts in place
    assert.equal(await volume(), '75%');
    assert.equal(await card(page).count(), 1);
    await actAndReopen('Mute');
    assert.equal(await volume(), '0%');
    assert.equal(await entry(page, 'Mute').locator('input').isChecked(), true);
    // unmuting gives back the volume set before
    await actAndReopen('Mute');
    assert.equal(await volume(), '75%');
    assert.equal(await entry(page, 'Mute').locator('input').isChecked(), false);
    assert.equal(await entry(page, 'Reset to 100%').isEnabled(), true);
    await actAndReopen('Reset to 100%');
    assert.equal(await volume(), '100%');
    assert.equal(await entry(page, 'Reset to 100%').isDisabled(), true);
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

  it('server mute follows the voice state; roles toggle; kick asks and removes the member', async () => {
    const { page, errors } = await signedIn();
    await openCard(page, 'Tavo Mirel');
    // the check box closes the card; opened again, it shows the new voice state
    await entry(page, 'Server mute').locator('input').click();
    await card(page).waitFor({ ...WAIT, state: 'detached' });
    await openCard(page, 'Tavo Mirel');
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
    // the ban list names the moderator by id: the page finds their name
    await openCommunitySettings(page, 'Gece Kulübü', 'bans');
    const row = page.locator('.frame .content .adm-item', { hasText: 'Sefa Tunç' });
    await row.waitFor(WAIT);
    assert.match(await row.textContent(), /spam links[\s\S]* by Ada\s*Unban/);
    await page.keyboard.press('Escape');
    await page.locator('.frame').waitFor({ ...WAIT, state: 'detached' });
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
  it('"Add friend" sends a request to someone with no relationship; "Accept request" accepts an incoming one', async () => {
    const { page, errors } = await signedIn();
    // Ece has no relationship with the user: the card sends the request, which must not
    // fail as a stale acceptance ("This request no longer exists.")
    await openCard(page, 'Ece Durul');
    await entry(page, 'Add friend').click();
    await card(page).waitFor({ ...WAIT, state: 'detached' });
    await openCard(page, 'Ece Durul');
    await card(page).locator('.inert', { hasText: 'Request sent' }).waitFor(WAIT);
    assert.equal(await entry(page, 'Add friend').count(), 0);
    await page.keyboard.press('Escape');
    // Kaan has asked: the card accepts it
    await openCard(page, 'Kaan Ervi');
    await entry(page, 'Accept request').click();
    await card(page).waitFor({ ...WAIT, state: 'detached' });
    await openCard(page, 'Kaan Ervi');
    await card(page).locator('.inert', { hasText: 'Friend' }).waitFor(WAIT);
    await page.keyboard.press('Escape');
    // the Friends page lists Ece's request as pending, and Kaan no longer there
    await page.click('nav.row button[aria-label^="Home"]');
    await page.waitForSelector('.home-list', WAIT);
    await page.click('.home-list .page:has-text("Friends")');
    const friends = page.locator('.page[aria-label="Friends"]');
    await friends.getByRole('tab', { name: /^Pending/ }).click();
    const ece = friends.locator('li.row', { hasText: 'Ece Durul' });
    await ece.waitFor(WAIT);
    assert.match(await ece.locator('.second').textContent(), /^Outgoing request · ece/);
    assert.equal(await friends.locator('li.row', { hasText: 'Kaan Ervi' }).count(), 0);
    assert.equal(await page.locator('.toast.error').count(), 0);
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });
  it('"Add friend" refused by the service shows the refusal\'s words and leaves the card offering it again', async () => {
    const { page, errors } = await signedIn();
    const gid = await page.evaluate(() => window.__oruMock.guildId('Gece Kulübü'));
    const cases = [
      // Ece blocked the user meanwhile: the service refuses the request
      ['Ece Durul', async () => page.evaluate((id) => window.__oruMock.blockedBy(id), await card(page).getAttribute('data-user')), 'You cannot send this person a request.'],
      // a member the page was told of, whose name the service does not know
      ['Yok Kimse', null, 'No one has that user name.'],
    ];
    await page.evaluate((gid) => {
      const user = { id: '880000000000000001', username: 'yokkimse', displayName: 'Yok Kimse', avatar: null, bot: false, deleted: false, tag: null };
      window.__oruMock.clientEvent('gateway', { t: 'guildMemberAdd', d: { user, member: { userId: user.id, guildId: gid, nick: null, roleIds: [], joinedAt: 0 } } });
    }, gid);
    for (const [name, before, words] of cases) {
      await openCard(page, name);
      await before?.();
      await entry(page, 'Add friend').click();
      await toastText(page, words);
      await openCard(page, name);
      await entry(page, 'Add friend').waitFor(WAIT);
      await page.keyboard.press('Escape');
      await card(page).waitFor({ ...WAIT, state: 'detached' });
    }
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });
  it('a conversation with someone the user blocks shows one notice bar in place of the composer and no new reactions; unblocking brings the composer back', async () => {
    const { page, errors } = await signedIn();
    await page.click('nav.row button[aria-label^="Home"]');
    await page.locator('.home-list .dm-row').first().click();
    const area = page.locator('.composer textarea');
    await area.waitFor(WAIT);
    assert.equal(await area.isEnabled(), true);
    const line = page.locator('.message-pane .message-row', { hasText: 'Selam, nasılsın?' }).getByText('Selam, nasılsın?');
    const quick = page.locator('.hover-bar .hb.emoji:not([disabled])');
    await line.hover();
    assert.ok((await quick.count()) > 0, 'quick reactions are offered while the user can write');
    const name = (await page.locator('.dm header h2').textContent()).trim();
    await page.locator('.message-pane button.name', { hasText: name }).first().click();
    await card(page).waitFor(WAIT);
    await entry(page, 'Block').click();
    await page.getByRole('dialog', { name: `Block ${name}?` }).getByRole('button', { name: 'Block' }).click();
    const notice = page.locator('.dm .notice');
    await notice.waitFor(WAIT);
    // one bar, "text · reason" and its action; nothing of the composer beside it
    assert.equal(await notice.count(), 1);
    assert.equal((await notice.locator('.words').textContent()).trim(), 'You cannot send messages here · You have blocked this person.');
    assert.equal(await page.locator('.dm .composer').count(), 0);
    assert.equal(await page.getByText('You don’t have permission to send messages in this channel').count(), 0);
    // the messages stay readable, but take no new reactions
    await page.mouse.move(5, 5);
    await line.hover();
    await page.locator('.hover-bar').waitFor(WAIT);
    assert.equal(await quick.count(), 0);
    assert.equal(await page.locator('.hover-bar [aria-label="Reply"]').count(), 0);

    await notice.getByRole('button', { name: 'Unblock' }).click();
    await page.getByRole('dialog', { name: `Unblock ${name}?` }).getByRole('button', { name: 'Unblock' }).click();
    await area.waitFor(WAIT);
    assert.equal(await area.isEnabled(), true);
    assert.equal(await notice.count(), 0);
    await page.mouse.move(5, 5);
    await line.hover();
    await page.locator('.hover-bar .hb.emoji:not([disabled])').first().waitFor(WAIT);
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });
  // A block the user makes on another device reaches this page as a gateway event.
  async function openDmWith(page) {
    await page.click('nav.row button[aria-label^="Home"]');
    await page.locator('.home-list .dm-row').first().click();
    await page.locator('.composer textarea').waitFor(WAIT);
    const name = (await page.locator('.dm header h2').textContent()).trim();
    await page.locator('.message-pane button.name', { hasText: name }).first().click();
    await card(page).waitFor(WAIT);
    const id = await card(page).getAttribute('data-user');
    await page.keyboard.press('Escape');
    await card(page).waitFor({ ...WAIT, state: 'detached' });
    const user = { id, username: name.toLowerCase(), displayName: name, avatar: null };
    return {
      id,
      block: () => page.evaluate((user) => window.__oruMock.clientEvent('gateway', { t: 'relationshipAdd', d: { kind: 'blocked', since: Date.now(), user } }), user),
      lift: () => page.evaluate((id) => window.__oruMock.clientEvent('gateway', { t: 'relationshipRemove', d: { userId: id } }), id),
      // no friendship and no community shared any more, then friends again
      unreachable: () => page.evaluate((id) => (window.__oruMock.leaveAllGuilds(), window.__oruMock.clientEvent('gateway', { t: 'relationshipRemove', d: { userId: id } })), id),
      befriend: () => page.evaluate((user) => window.__oruMock.clientEvent('gateway', { t: 'relationshipAdd', d: { kind: 'friend', user } }), user),
    };
  }
  const noticeWords = async (page) => (await page.locator('.dm .notice .words').textContent()).trim();
  it('a block arriving during a voice recording ends it; lifting the block does not open the microphone again', async () => {
    const { page, errors } = await signedIn();
    const dm = await openDmWith(page);
    await page.evaluate(() => {
      window.__oruMock.useSyntheticMic(true);
      window.__micAsked = 0;
      const ask = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
      navigator.mediaDevices.getUserMedia = (c) => (window.__micAsked++, ask(c));
    });
    await page.getByRole('button', { name: 'Record a voice message' }).click();
    await page.getByRole('button', { name: 'Stop recording' }).waitFor(WAIT);
    assert.equal(await page.evaluate(() => window.__micAsked), 1);
    const rows = await page.locator('.message-pane .message-row').count();
    await dm.block();
    await page.locator('.dm .notice').waitFor(WAIT);
    await dm.lift();
    await page.locator('.dm .notice').waitFor({ ...WAIT, state: 'detached' });
    const area = page.locator('.composer textarea');
    await area.waitFor(WAIT);
    assert.equal(await area.isEnabled(), true);
    await page.waitForTimeout(600);
    assert.equal(await page.getByRole('button', { name: 'Stop recording' }).count(), 0);
    assert.equal(await page.evaluate(() => window.__micAsked), 1);
    // the recording was discarded, not sent
    assert.equal(await page.locator('.message-pane .message-row').count(), rows);
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });
  it('a block arriving while a poll dialog, the GIF picker or a reaction picker is open: nothing more goes into the conversation', async () => {
    const { page, errors } = await signedIn();
    const dm = await openDmWith(page);
    const notice = page.locator('.dm .notice');
    // the poll dialog closes with the composer
    await page.locator('.composer .plus-wrap button.icon').click();
    await page.getByRole('menuitem', { name: 'Create a poll' }).click();
    const poll = page.getByRole('dialog', { name: 'Create a poll' });
    await poll.waitFor(WAIT);
    await dm.block();
    await notice.waitFor(WAIT);
    await poll.waitFor({ ...WAIT, state: 'detached' });
    await dm.lift();
    await notice.waitFor({ ...WAIT, state: 'detached' });
    // so does the composer's GIF picker
    await page.getByRole('button', { name: 'Emoji and GIFs' }).click();
    await page.getByRole('tab', { name: 'GIF', exact: true }).click();
    const pop = page.locator('.pop[role="dialog"]');
    await pop.locator('button.tile').first().waitFor(WAIT);
    await dm.block();
    await notice.waitFor(WAIT);
    await pop.waitFor({ ...WAIT, state: 'detached' });
    await dm.lift();
    await notice.waitFor({ ...WAIT, state: 'detached' });
    // a reaction picker opened before the block offers no new reaction after it
    const row = page.locator('.message-pane .message-row', { hasText: 'Selam, nasılsın?' });
    const chips = row.locator('.reactions .chip:not(.add)');
    assert.equal(await chips.count(), 0);
    await row.getByText('Selam, nasılsın?').hover();
    await row.locator('.hover-bar button.hb[title="Add reaction"]').click();
    await pop.waitFor(WAIT);
    const cells = pop.locator('.grid button.cell:not([disabled])');
    await cells.first().waitFor(WAIT);
    await dm.block();
    await notice.waitFor(WAIT);
    await page.waitForFunction(() => !document.querySelector('.pop[role="dialog"] .grid button.cell:not([disabled])'), null, WAIT);
    await pop.locator('.grid button.cell').first().click({ force: true });
    await page.waitForTimeout(500);
    assert.equal(await chips.count(), 0);
    // nor do the message menu's quick reactions
    await page.keyboard.press('Escape');
    await row.getByText('Selam, nasılsın?').click({ button: 'right' });
    await page.locator('.menu[role="menu"]').waitFor(WAIT);
    assert.equal(await page.locator('.menu[role="menu"] .menu-quick button[role="menuitem"]:not([title]):not([disabled])').count(), 0);
    await page.keyboard.press('Escape');
    // the sample's GIF previews point at addresses this machine cannot reach
    assert.deepEqual(errors.filter(benign).filter((e) => !/ERR_NAME_NOT_RESOLVED/.test(e)), []);
    await page.close();
  });
  // The sample's other side answers a message now and then, by chance: a reply or
  // a reaction. It is told not to, so nothing comes unasked.
  const calm = (page) => page.evaluate(() => window.__oruMock.answers(false));
  // A message of the user's in the conversation, and its reaction chips by emoji
  // (written with or without the presentation selector).
  async function ownMessage(page, text) {
    await calm(page);
    await page.locator('.composer textarea').fill(text);
    await page.locator('.composer textarea').press('Enter');
    const row = page.locator('.message-pane .message-row[data-state="sent"]', { hasText: text });
    await row.waitFor(WAIT);
    const chip = (e) => row.locator('.reactions .chip:not(.add)', { has: page.locator('.e', { hasText: new RegExp(`^${e}\\ufe0f?$`) }) });
    return { row, chip, hover: () => row.getByText(text).hover() };
  }
  it('an emoji picked with the presentation selector joins the reaction already there without it', async () => {
    const { page, errors } = await signedIn();
    await openDmWith(page);
    const { row, chip, hover } = await ownMessage(page, 'tepki');
    await page.evaluate(() => window.__oruMock.reactToLast('👍'));
    await chip('👍').waitFor(WAIT);
    await hover();
    await row.locator('.hover-bar button.hb[title="Add reaction"]').click();
    const cell = page.locator('.pop[role="dialog"] .grid button.cell:not([disabled])', { hasText: '👍' }).first();
    await cell.waitFor(WAIT);
    // the picker's form carries the selector
    assert.equal(await cell.evaluate((b) => [...b.textContent.trim()].map((c) => c.codePointAt(0).toString(16)).join(' ')), '1f44d fe0f');
    await cell.click();
    await chip('👍').locator('.n', { hasText: /^2$/ }).waitFor(WAIT);
    assert.equal(await row.locator('.reactions .chip:not(.add)').count(), 1);
    assert.equal(await chip('👍').getAttribute('aria-pressed'), 'true');
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });
  it('a blocked conversation lets the user take back their own reaction, from the chip or the hover bar, but join nobody else\'s', async () => {
    const { page, errors } = await signedIn();
    const dm = await openDmWith(page);
    const { row, chip, hover } = await ownMessage(page, 'tepki');
    await page.evaluate(() => window.__oruMock.reactToLast('🔥'));
    await chip('🔥').waitFor(WAIT);
    await hover();
    // two of the quick reactions are the user's own
    const quick = await row.locator('.hover-bar .hb.emoji').allTextContents();
    const other = quick.find((q) => q !== '😂');
    await row.locator('.hover-bar .hb.emoji', { hasText: '😂' }).click();
    await chip('😂').waitFor(WAIT);
    await row.locator('.hover-bar .hb.emoji', { hasText: other }).click();
    await chip(other).waitFor(WAIT);

    await dm.block();
    await page.locator('.dm .notice').waitFor(WAIT);
    // someone else's reaction cannot be joined, by the chip or the hover bar
    await chip('🔥').click();
    await page.waitForTimeout(500);
    assert.equal(await chip('🔥').locator('.n').textContent(), '1');
    assert.equal(await chip('🔥').getAttribute('aria-pressed'), 'false');
    await page.mouse.move(5, 5);
    await hover();
    await page.locator('.hover-bar').waitFor(WAIT);
    // the bar still offers the quick reactions: only the user's own are enabled, to take
    // back; nothing new may be added
    const bar = await row.locator('.hover-bar').evaluate((b) => ({
      enabled: [...b.querySelectorAll('.hb.emoji:not([disabled])')].map((e) => e.textContent),
      quick: b.querySelectorAll('.hb.emoji').length,
      addDisabled: b.querySelector('button.hb[title="Add reaction"]')?.disabled,
    }));
    assert.deepEqual(bar, { enabled: quick.filter((q) => q === '😂' || q === other), quick: quick.length, addDisabled: true });
    // ... and so does the message's menu
    await row.locator('div.text').click({ button: 'right' });
    const menu = page.locator('.menu[role="menu"]');
    await menu.waitFor(WAIT);
    const offered = await menu.locator('.menu-quick').evaluate((q) => ({
      enabled: [...q.querySelectorAll('button:not([disabled])')].map((e) => e.textContent),
      addDisabled: q.querySelector('button[title="Add reaction"]')?.disabled,
    }));
    assert.deepEqual(offered, { enabled: quick.filter((q) => q === '😂' || q === other), addDisabled: true });
    await page.keyboard.press('Escape');
    await menu.waitFor({ state: 'detached', ...WAIT });
    // the user's own can be taken back, from the bar ...
    await row.locator('.hover-bar .hb.emoji', { hasText: '😂' }).click();
    await chip('😂').waitFor({ ...WAIT, state: 'detached' });
    // ... and from its chip
    await chip(other).click();
    await chip(other).waitFor({ ...WAIT, state: 'detached' });
    assert.equal(await row.locator('.reactions .chip:not(.add)').count(), 1);
    // with no own reaction left, none of them may be toggled
    await page.mouse.move(5, 5);
    await hover();
    await row.locator('.hover-bar').waitFor(WAIT);
    assert.equal(await row.locator('.hover-bar .hb.emoji').count(), quick.length);
    assert.equal(await row.locator('.hover-bar .hb.emoji:not([disabled])').count(), 0);
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });
  it('a one-to-one conversation\'s tab shows the other person\'s 34-pixel picture inside the tab, the title beside it', async () => {
    const { page, errors } = await signedIn();
    await openDmWith(page);
    const face = await page.locator('.tab.active').evaluate((tab) => {
      const box = (e) => e.getBoundingClientRect();
      const [t, a, w] = [box(tab), box(tab.querySelector('.pic .avatar')), box(tab.querySelector('.words'))];
      return { size: [a.width, a.height], inside: a.top >= t.top && a.bottom <= t.bottom, beside: w.left >= a.right, title: tab.querySelector('.title').textContent };
    });
    assert.deepEqual({ ...face, title: face.title.startsWith('@') }, { size: [34, 34], inside: true, beside: true, title: true });
    await page.screenshot({ path: join(shots, 'dm-tab.png'), clip: { x: 300, y: 0, width: 700, height: 60 } });
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });
  it('losing the right to write drops the files in the tray with a word; nothing of them goes out once the right is back', async () => {
    const { page, errors } = await signedIn();
    const dm = await openDmWith(page);
    await calm(page);
    const file = (name) => ({ name, mimeType: 'text/plain', buffer: Buffer.from(`contents of ${name}\n`.repeat(2000)) });
    await page.locator('.composer input[type=file]').setInputFiles([file('one.txt'), file('two.txt')]);
    await page.waitForFunction(() => document.querySelectorAll('.tray .tile').length === 2, null, WAIT);
    const rows = await page.locator('.message-pane .message-row').count();
    await dm.block();
    await page.locator('.dm .notice').waitFor(WAIT);
    await toastText(page, 'Your files were not sent: you can no longer send messages here');
    await dm.lift();
    const area = page.locator('.composer textarea');
    await area.waitFor(WAIT);
    assert.equal(await page.locator('.tray .tile').count(), 0);
    await page.waitForTimeout(600);
    assert.equal(await page.locator('.tray .tile').count(), 0);
    // the next message goes without them
    await area.fill('dosyasız');
    await area.press('Enter');
    const sent = page.locator('.message-pane .message-row[data-state="sent"]', { hasText: 'dosyasız' });
    await sent.waitFor(WAIT);
    assert.doesNotMatch(await sent.textContent(), /one\.txt|two\.txt/);
    assert.equal(await page.locator('.message-pane .message-row').count(), rows + 1);
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });
  it('the unreachable and refused notices: their text and reason, no action; a discarded refused message opens the composer again', async () => {
    for (const theme of ['gece', 'gunduz']) {
      const { page, errors } = await signedIn(theme);
      const dm = await openDmWith(page);
      const notice = page.locator('.dm .notice');
      const area = page.locator('.composer textarea');
      // no friendship and no community in common
      await dm.unreachable();
      await notice.waitFor(WAIT);
      assert.equal(await noticeWords(page), 'You cannot send messages here · You share no community and are not friends.');
      assert.equal(await notice.getByRole('button').count(), 0);
      assert.equal(await page.locator('.dm .composer').count(), 0);
      await page.screenshot({ path: join(shots, `dm-notice-unreachable-${theme}.png`) });
      await dm.befriend();
      await notice.waitFor({ ...WAIT, state: 'detached' });
      await area.waitFor(WAIT);

      // the other side takes no messages from the user: the service refuses
      await page.evaluate((id) => window.__oruMock.blockedBy(id), dm.id);
      await area.fill('reddedilecek');
      await area.press('Enter');
      const failed = page.locator('.message-pane .message-row[data-state="failed"]', { hasText: 'reddedilecek' });
      await failed.waitFor(WAIT);
      await notice.waitFor(WAIT);
      assert.equal(await noticeWords(page), 'You cannot send messages here');
      assert.equal(await notice.getByRole('button').count(), 0);
      await page.screenshot({ path: join(shots, `dm-notice-refused-${theme}.png`) });
      // with the refused message gone the composer is usable; the next send asks the service again
      await failed.getByRole('button', { name: 'Discard' }).click();
      await failed.waitFor({ ...WAIT, state: 'detached' });
      await notice.waitFor({ ...WAIT, state: 'detached' });
      await area.waitFor(WAIT);
      assert.equal(await area.isEnabled(), true);
      await area.fill('yine');
      await area.press('Enter');
      await page.locator('.message-pane .message-row[data-state="failed"]', { hasText: 'yine' }).waitFor(WAIT);
      await notice.waitFor(WAIT);
      assert.equal(await noticeWords(page), 'You cannot send messages here');
      assert.deepEqual(errors.filter(benign).filter((e) => !/403|Forbidden/i.test(e)), []);
      await page.close();
    }
  });
  it('a conversation the user cannot write in when it is opened shows itself with its notice', async () => {
    const cases = [
      // no friendship and no community in common any more
      { lose: (dm) => dm.unreachable(), words: 'You cannot send messages here · You share no community and are not friends.' },
      // blocked on another device
      { lose: (dm) => dm.block(), words: 'You cannot send messages here · You have blocked this person.' },
    ];
    for (const { lose, words } of cases) {
      const { page, errors } = await signedIn();
      const dm = await openDmWith(page);
      const name = (await page.locator('.dm header h2').textContent()).trim();
      const rows = page.locator('.home-list .dm-row');
      await rows.nth(1).click();
      await page.waitForFunction((name) => document.querySelector('.dm header h2')?.textContent.trim() !== name, name, WAIT);
      // the right to write goes while another conversation is shown
      await lose(dm);
      await rows.filter({ hasText: name }).click();
      await page.locator('.dm .notice').waitFor(WAIT);
      assert.equal((await page.locator('.dm header h2').textContent()).trim(), name);
      assert.equal(await noticeWords(page), words);
      assert.deepEqual(errors.filter(benign), []);
      await page.close();
    }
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
      const width = (locator) => locator.evaluate((el) => el.getBoundingClientRect().width);
      // the people panel stands where the guild's member list stood, as wide
      const column = await width(page.locator('.row > .members'));
      assert.equal(column, 248);
      await page.click('nav.row button[aria-label^="Home"]');
      await page.click('.home-list .dm-row:has-text("Hafta sonu")');
      const panel = page.locator('aside.people');
      await panel.waitFor(WAIT);
      assert.equal(await width(panel), column);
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
      assert.equal(await width(panel), 76);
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
  it("with the home view open the group's people panel is the member column and counts in what the split panes leave", async () => {
    const { page, errors } = await signedIn();
    await page.setViewportSize({ width: 1300, height: 800 });
    await page.click('nav.row button[aria-label^="Home"]');
    await page.locator('.home-list .dm-row:not(:has(.tile))').first().click();
    await page.click('.home-list .dm-row:has-text("Hafta sonu")', { modifiers: ['Control'] });
    await page.waitForFunction(() => document.querySelectorAll('.tab').length === 2, null, WAIT);
    await page.click('button[aria-label="Split the view"]');
    await page.locator('button[aria-label="Join the panes"]').waitFor(WAIT);
    const panes = () => page.locator('section.pane .dm').evaluateAll((dms) => dms.map((d) => d.getAttribute('aria-label')));
    const beside = () => page.locator('.row > aside.people').count();
    // 1300 - 12 - 306 - 254 = 728 is under a pane's 846: only the focused group shows, its people beside it
    await page.locator('.row > aside.people').waitFor(WAIT);
    // The column can come before the pane has drawn its conversation.
    await page.waitForFunction(
      () => [...document.querySelectorAll('section.pane .dm')].map((d) => d.getAttribute('aria-label')).join('|') === 'Hafta sonu',
      null,
      WAIT,
    );
    assert.deepEqual(await panes(), ['Hafta sonu']);
    assert.equal(await page.locator('section.pane aside.people').count(), 0);
    // 1500 leaves 928: both conversations show, with the one column
    await page.setViewportSize({ width: 1500, height: 800 });
    await page.waitForFunction(() => document.querySelectorAll('section.pane').length === 2, null, WAIT);
    assert.equal((await panes()).length, 2);
    assert.equal(await beside(), 1);
    // the one-to-one conversation focused has no people panel
    await page.locator('section.pane').first().locator('.tab').first().click();
    await page.waitForFunction(() => !document.querySelector('aside.people'), null, WAIT);
    assert.equal(await page.locator('section.pane').count(), 2);
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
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
  it('at the smallest window the home pages keep title and description whole, clear of their buttons, each head drawn alike', async () => {
    const { page, errors } = await signedIn('gece');
    await page.setViewportSize({ width: 940, height: 600 });
    await page.locator('nav.row button[aria-label^="Home"]').click();
    const looks = {};
    for (const [row, title] of [['Communities', 'Your communities'], ['Friends', 'Friends'], ['Mentions', 'Mentions'], ['Discover', 'Discover']]) {
      await page.locator('.home-list .page', { hasText: row }).click();
      const head = page.locator('.page-head', { has: page.locator('h1', { hasText: title }) });
      await head.waitFor(WAIT);
      const seen = await head.evaluate((h) => {
        // the lines a text takes, by the tops of its line boxes
        const lines = (e) => {
          const r = document.createRange();
          r.selectNodeContents(e);
          return new Set([...r.getClientRects()].map((b) => Math.round(b.top))).size;
        };
        const words = h.querySelector('.words').getBoundingClientRect();
        const acts = h.querySelector('.actions')?.getBoundingClientRect();
        const meet = !!acts && words.left < acts.right && acts.left < words.right && words.top < acts.bottom && acts.top < words.bottom;
        const t = h.querySelector('h1');
        const p = h.querySelector('p');
        // where the icon and title sit and how they are drawn, for the comparison below
        const tile = h.querySelector('.tile').getBoundingClientRect();
        const pane = h.parentElement.getBoundingClientRect();
        const font = getComputedStyle(t);
        const look = { tile: [tile.left - pane.left, tile.top - pane.top, tile.width, tile.height], title: [Math.round(t.getBoundingClientRect().left - pane.left), font.fontSize, font.fontWeight] };
        return { title: lines(t), description: p ? lines(p) : 1, cut: t.scrollWidth > t.clientWidth + 1, meet, look };
      });
      looks[row] = seen.look;
      delete seen.look;
      assert.deepEqual(seen, { title: 1, description: 1, cut: false, meet: false }, row);
      assert.deepEqual(looks[row], looks.Communities, `${row}'s head against the communities page's`);
      // the head's icon is the one of the row that opened the page
      const icon = (loc) => loc.locator('svg').first().getAttribute('class');
      assert.equal(await icon(head.locator('.tile')), await icon(page.locator('.home-list .page', { hasText: row })), `${row}'s icon`);
      // the Mentions page is the inbox: its head and row show the inbox, not the @ of a single mention
      if (row === 'Mentions') assert.match(await icon(head.locator('.tile')), /\blucide-inbox\b/);
      if (row === 'Communities') await page.screenshot({ path: join(shots, 'home-communities-narrow.png') });
    }
    assert.deepEqual(errors.filter(benign), []);
    await page.close();
  });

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
