// A community's administration in headless Chromium on the sample adapter,
// signed in as its owner: the settings pages in both themes, roles, channels
// and their dialog, webhooks and the webhook builder, invites, emoji, the
// community tag and the card a worn tag opens, joining and join requests, the
// directory, the audit log, the operator page, reports, integrations and the
// guild notification menu.
//
//   node tests/browser/community.mjs --dist <built pages> [--shots <dir>]
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { shots, WAIT } from './options.mjs';
import { browserSuite, openSignedIn } from './suite.mjs';
import { benign, card, settled, toastText } from './main-window.mjs';

const suite = browserSuite();

// The main window, signed in as the owner of "Gece Kulübü", in English.
const signedIn = (theme = 'gece', extra = {}) => openSignedIn(suite, { theme, extra, ready: '.members .member', wait: WAIT });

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
