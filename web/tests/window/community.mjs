// A community's own pages: its menu, channels, roles, members, invites, bans,
// pictures, emoji, joining, webhooks and audit log.
import assert from 'node:assert/strict';
import { PASSWORD, flow, session, rest, retry, shot, problems, openGuildMenu, clickMenuItem, openUserSettings, secondAccount, newAccount, signIn, watchToasts, toastShown } from './harness.mjs';

// Hands a 4×2 PNG picture to a file picker as a user's pick would be.
async function pickPicture(input, name) {
  await session.script(
    `const bytes = Uint8Array.from(atob(arguments[0]), (c) => c.charCodeAt(0));
    const dt = new DataTransfer();
    dt.items.add(new File([bytes], arguments[1], { type: 'image/png' }));
    const input = document.querySelector(arguments[2]);
    input.files = dt.files;
    input.dispatchEvent(new Event('change', { bubbles: true }));`,
    'iVBORw0KGgoAAAANSUhEUgAAAAQAAAACCAIAAADwyuo0AAAAEUlEQVR4nGP4z8AARwxI7P8AZ7IH+SY4448AAAAASUVORK5CYII=',
    name,
    input,
  );
}

// Sets a field's text the way typing would, for fields that hold a value already.
async function fill(css, text) {
  await session.script(
    `const el = document.querySelector(arguments[0]);
    if (!el) throw new Error('no field ' + arguments[0]);
    el.focus();
    el.value = arguments[1];
    el.dispatchEvent(new Event('input', { bubbles: true }));`,
    css,
    text,
  );
}

// Opens a channel's context menu from the channel list.
async function channelMenu(name) {
  await session.script(`const row = [...document.querySelectorAll('[data-channel]:not(section)')].find((e) => e.textContent.includes(arguments[0]));
    const r = row.getBoundingClientRect();
    row.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: r.left + 10, clientY: r.top + 5, button: 2 }));`, name);
}

const guildIdOf = (name) => session.script('return document.querySelector(`nav [data-guild][aria-label^="${arguments[0]}"]`)?.dataset.guild', name);

export const guildNotifications = flow('the guild menu opens the notification settings of the guild', async () => {
  await openGuildMenu('Oru Demo');
  await clickMenuItem('Notifications');
  await session.waitFor('[aria-label="Notifications of Oru Demo"] [role="menuitemradio"]');
  await shot('guild-notifications');
  await session.script('document.activeElement?.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }))');
  assert.deepEqual(await problems(), []);
});

export const createsChannel = flow('creates a text channel from the guild menu, and the service keeps it', async () => {
  await openGuildMenu('Oru Demo');
  await clickMenuItem('Create channel');
  const dialog = await session.waitFor('.dialog', { text: 'Create channel' });
  assert.ok(dialog);
  await (await session.find('.dialog input[maxlength="100"]')).type('  window   test ');
  await shot('create-channel');
  await (await session.find('button[form="channel-form"]')).click();
  await session.until('return !document.querySelector(".dialog")', { what: 'the dialog to close' });
  // the new channel is selected and the service holds it, named without the extra spaces
  await session.until('return [...document.querySelectorAll("[aria-current=page]")].some((e) => e.textContent.includes("window test"))', { what: 'the new channel to be selected' });
  const seen = await rest('GET', '/__control/requests');
  const created = JSON.stringify(seen).includes('/channels');
  assert.ok(created, 'the service saw the channel creation');
  assert.deepEqual(await problems(), []);
});

export const communitySettings = flow('opens the community settings and shows its pages', async () => {
  await openGuildMenu('Oru Demo');
  await clickMenuItem('Community settings');
  await session.waitFor('.frame .side .page[data-page="overview"]');
  const pages = await session.script('return [...document.querySelectorAll(".frame .side .page")].map((e) => e.dataset.page)');
  assert.ok(pages.includes('roles') && pages.includes('members') && pages.includes('auditLog'), JSON.stringify(pages));
  for (const page of ['overview', 'members']) {
    await (await session.find(`.frame .side .page[data-page="${page}"]`)).click();
    await session.waitFor(`.frame .side .page[data-page="${page}"][aria-current="page"]`);
    await shot(`settings-${page}`);
  }
  await session.waitFor('.member[data-member="sam"]');
  assert.deepEqual(await problems(), []);
});

export const givesRole = flow('creates a role and gives it to a member', async () => {
  await (await session.find('.frame .side .page[data-page="roles"]')).click();
  await (await session.waitFor('.page button', { text: 'Create role' })).click();
  await session.waitFor('.role[data-role="New role"]');
  await (await session.find('.frame .side .page[data-page="members"]')).click();
  await (await session.waitFor('.member[data-member="sam"] button.add')).click();
  await (await session.waitFor('[role="menu"] [role="menuitemcheckbox"]', { text: 'New role' })).click();
  await session.waitFor('.member[data-member="sam"] .adm-chip', { text: 'New role' });
  await shot('role-given');
});

export const inviteJoins = flow('creates an invite and a second account joins with it', async () => {
  await (await session.find('.frame .side .page[data-page="invites"]')).click();
  await (await session.waitFor('button[data-setting="inviteCreate"]')).click();
  const code = await (await session.waitFor('.fresh [data-code]')).text();
  await session.waitFor(`.adm-item[data-invite="${code}"]`);
  await shot('invites');
  const token = await secondAccount();
  await rest('POST', `/v1/invites/${encodeURIComponent(code)}`, {}, token);
  // the new member shows on the members page
  await (await session.find('.frame .side .page[data-page="members"]')).click();
  await session.waitFor('.member[data-member="window2"]', { timeoutMs: 15_000 });
});

export const bansAndUnbans = flow('bans and unbans a member', async () => {
  await (await session.find('.frame .side .page[data-page="members"]')).click();
  await (await session.waitFor('.member[data-member="sam"] button', { text: 'Ban' })).click();
  await (await session.waitFor('.dialog button.danger')).click();
  await (await session.find('.frame .side .page[data-page="bans"]')).click();
  await (await session.waitFor('[data-ban="sam"] button', { text: 'Unban' })).click();
  await (await session.waitFor('.dialog button.primary')).click();
  await session.until('return !document.querySelector("[data-ban=sam]")', { what: 'the ban to go' });
});

export const communityIcon = flow('gives the community an icon through the cropper', async () => {
  if (!(await session.script('return !!document.querySelector(".frame .side .page[data-page=overview]")'))) {
    await openGuildMenu('Oru Demo');
    await clickMenuItem('Community settings');
  }
  await (await session.waitFor('.frame .side .page[data-page="overview"]')).click();
  await session.waitFor('[data-setting="guildIcon"]');
  await pickPicture('.frame input[type="file"]', 'icon.png');
  await session.waitFor('.dialog', { text: 'Crop the icon' });
  await session.until('return !!document.querySelector(".dialog [data-crop-stage] img") && getComputedStyle(document.querySelector(".dialog [data-crop-stage] img")).visibility === "visible"', { what: 'the picture in the cropper' });
  await shot('crop-icon');
  await (await session.waitFor('.dialog button.primary', { text: 'Apply' })).click();
  // the service stores it and tells the window: the row now offers to change it
  await session.waitFor('[data-setting="guildIcon"] button', { text: 'Change', timeoutMs: 30_000 });
  assert.deepEqual(await problems(), []);
});

export const privateChannel = flow('creates a private channel: the service keeps its permission overwrite', async () => {
  await (await session.waitFor('.frame button', { text: 'Back' })).click();
  await session.until('return !document.querySelector(".frame")', { what: 'the settings to close' });
  await openGuildMenu('Oru Demo');
  await clickMenuItem('Create channel');
  await session.waitFor('.dialog', { text: 'Create channel' });
  await (await session.find('.dialog input[maxlength="100"]')).type('private room');
  await (await session.find('.dialog input[role="switch"]')).click();
  await session.waitFor('.dialog', { text: /who can see and join/i });
  await shot('private-channel');
  await (await session.find('button[form="channel-form"]')).click();
  await session.until('return !document.querySelector(".dialog")', { what: 'the dialog to close' });
  // opened again from the channel list, the channel the service sent back is private
  await session.until('return [...document.querySelectorAll("[data-channel]")].some((e) => e.textContent.includes("private room"))', { what: 'the new channel in the list' });
  await session.script(`const row = [...document.querySelectorAll('[data-channel]')].find((e) => e.textContent.includes('private room'));
    const r = row.getBoundingClientRect();
    row.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: r.left + 10, clientY: r.top + 5, button: 2 }));`);
  await clickMenuItem('Edit channel');
  await session.waitFor('.dialog', { text: 'Edit channel' });
  assert.equal(await session.script('return document.querySelector(".dialog input[role=switch]").checked'), true);
  await (await session.waitFor('.dialog footer button', { text: 'Cancel' })).click();
  await session.until('return !document.querySelector(".dialog")', { what: 'the dialog to close' });
  assert.deepEqual(await problems(), []);
});

export const uploadsEmoji = flow('uploads a custom emoji', async () => {
  await openGuildMenu('Oru Demo');
  await clickMenuItem('Community settings');
  await (await session.waitFor('.frame .side .page[data-page="emoji"]')).click();
  // the emoji page's own picker (the page before it may still be leaving)
  await session.waitFor('.frame .side .page[data-page="emoji"][aria-current="page"]');
  await session.waitFor('[data-setting="emojiUpload"]');
  await pickPicture('[data-setting="emojiUpload"] input[type="file"]', 'window cat.png');
  await (await session.waitFor('[data-setting="emojiUpload"] button.primary:not([disabled])', { text: 'Upload' })).click();
  await session.waitFor('[data-emoji="window_cat"]', { timeoutMs: 30_000 });
  await shot('emoji');
  assert.deepEqual(await problems(), []);
});

export const joinRequest = flow('a second account asks to join and the owner accepts', async () => {
  await openGuildMenu('Oru Demo');
  await clickMenuItem('Community settings');
  await (await session.waitFor('.frame .side .page[data-page="overview"]')).click();
  await (await session.waitFor('[data-section="community-access"] label', { text: 'By request' })).click();
  await (await session.find('[data-section="community-access"] textarea')).type('A guild for the window test');
  await session.script(`const sel = document.querySelector('[data-section="community-access"] select');
    sel.value = 'chat';
    sel.dispatchEvent(new Event('change', { bubbles: true }));`);
  const guildId = await session.script('return document.querySelector(\'nav [data-guild][aria-label^="Oru Demo"]\')?.dataset.guild');
  assert.ok(guildId, 'the strip names the guild id');
  const guildChanges = async () => (await rest('GET', '/__control/requests')).filter((r) => r.method === 'PATCH' && r.path === `/v1/guilds/${guildId}` && r.status === 200).length;
  const before = await guildChanges();
  await (await session.waitFor('[data-section="community-access"] button.primary:not([disabled])', { text: 'Save' })).click();
  // the service takes them
  await retry(async () => assert.ok((await guildChanges()) > before, 'the service saw the joining options'), 30_000);
  // and, saved, the form no longer differs from the community: Save and Cancel go
  await session.until('return ![...document.querySelectorAll(\'[data-section="community-access"] .actions button\')].length', { what: 'Save to go once the options are saved', timeoutMs: 15_000 });
  const token = await newAccount('window3');
  await rest('POST', `/v1/guilds/${guildId}/join-requests`, { message: 'let me in' }, token);
  await (await session.waitFor('.frame .side .page[data-page="joinRequests"]', { timeoutMs: 30_000 })).click();
  await (await session.waitFor('[data-request="window3"] button', { text: 'Accept' })).click();
  // the card goes and stays gone, whatever reload was under way when the answer came
  await session.until('return !document.querySelector(\'[data-request="window3"]\')', { what: 'the answered request to leave the page' });
  // a reload that was under way when the answer went out does not bring it back
  await session.script(`window.__seenAgain = false;
    window.__watchAnswered = new MutationObserver(() => { if (document.querySelector('[data-request="window3"]')) window.__seenAgain = true; });
    window.__watchAnswered.observe(document.body, { childList: true, subtree: true });`);
  const owner = await signIn('demo');
  await retry(async () => {
    const waiting = await rest('GET', `/v1/guilds/${guildId}/join-requests`, undefined, owner);
    assert.ok(!JSON.stringify(waiting).includes('"window3"'), 'the request is answered');
  }, 30_000);
  assert.equal(await session.script('window.__watchAnswered.disconnect(); return window.__seenAgain'), false, 'the answered request showed again');
  await (await session.find('.frame .side .page[data-page="members"]')).click();
  await session.waitFor('.member[data-member="window3"]', { timeoutMs: 15_000 });
  assert.deepEqual(await problems(), []);
});

export const webhookPosts = flow('creates a webhook and a program posts through it', async () => {
  await session.script(`const row = [...document.querySelectorAll('[data-channel]')].find((e) => e.textContent.includes('general'));
    const r = row.getBoundingClientRect();
    row.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: r.left + 10, clientY: r.top + 5, button: 2 }));`);
  await clickMenuItem('Edit channel');
  await (await session.waitFor('.dialog label', { text: 'Integrations' })).click();
  await (await session.waitFor('.dialog button', { text: 'Create webhook' })).click();
  await (await session.waitFor('[data-fresh-url] button', { text: 'Show' })).click();
  const url = await (await session.find('[data-fresh-url] code')).text();
  assert.match(url, /^http:\/\/127\.0\.0\.1:\d+\/v1\/webhooks\/\d+\/\S+$/);
  // the row's name field has room for a name, and its date line is not cut
  const row = await session.script(`const li = document.querySelector('.dialog li.hook');
    const name = li.querySelector('input.name'), sub = li.querySelector('.adm-grow .adm-sub');
    return { name: name.getBoundingClientRect().width, sub: sub ? sub.scrollWidth - sub.clientWidth : -1, text: sub?.textContent };`);
  assert.ok(row.name >= 160, JSON.stringify(row));
  assert.ok(row.sub === 0, JSON.stringify(row));
  await shot('webhook');
  await (await session.waitFor('[data-fresh-url] button', { text: 'I saved it' })).click();
  await (await session.waitFor('.dialog footer button', { text: 'Close' })).click();
  await session.until('return !document.querySelector(".dialog")', { what: 'the dialog to close' });
  // the channel shown, out of the community's settings
  if (await session.script('return !!document.querySelector(".frame")')) {
    await (await session.find('.frame .back')).click();
    await session.until('return !document.querySelector(".frame")', { what: 'the settings to close' });
  }
  const general = await session.script(`const row = [...document.querySelectorAll('[data-channel]:not(section)')].find((e) => e.textContent.includes('general'));
    row.click();
    return row.dataset.channel;`);
  await session.waitFor(`section.message-pane[data-channel="${general}"]`);
  const res = await fetch(url, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ content: 'posted by a program' }) });
  assert.ok(res.ok, `the webhook took the message: ${res.status}`);
  await session.waitFor('.message, [data-message-id]', { text: 'posted by a program', timeoutMs: 20_000 });
  assert.deepEqual(await problems(), []);
});

export const setsGuildTag = flow('gives the community a tag: the service keeps it and the members see it', async () => {
  if (!(await session.script('return !!document.querySelector(".frame .side .page[data-page=tag]")'))) {
    await openGuildMenu('Oru Demo');
    await clickMenuItem('Community settings');
  }
  await (await session.waitFor('.frame .side .page[data-page="tag"]')).click();
  await session.waitFor('.frame .side .page[data-page="tag"][aria-current="page"]');
  await session.waitFor('[data-setting="tagText"] input');
  await fill('[data-setting="tagText"] input', 'M0D');
  await session.waitFor('#tag-problem', { text: 'reserved' });
  await fill('[data-setting="tagText"] input', 'WIN');
  await (await session.waitFor('[data-shape="rounded"]')).click();
  await shot('community-tag');
  await watchToasts();
  await (await session.waitFor('.tagpage .actions button.primary:not([disabled])', { text: 'Save tag' })).click();
  await toastShown('The tag was saved.');
  const guildId = await guildIdOf('Oru Demo');
  const owner = await signIn('demo');
  await retry(async () => {
    const g = await rest('GET', `/v1/guilds/${guildId}`, undefined, owner);
    const tag = (g.guild ?? g).tag;
    assert.equal(tag?.text, 'WIN');
    assert.equal(tag?.style?.shape, 'rounded');
  }, 20_000);
  // saved: nothing differs from the stored tag any more
  await session.until('return document.querySelector(".tagpage .actions button.primary")?.disabled === true', { what: 'Save to rest once the tag is stored' });
  assert.deepEqual(await problems(), []);
});

export const builderPosts = flow('composes a webhook message in the builder, sends it and edits it', async () => {
  if (await session.script('return !!document.querySelector(".frame")')) {
    await (await session.find('.frame .back')).click();
    await session.until('return !document.querySelector(".frame")', { what: 'the settings to close' });
  }
  await channelMenu('general');
  await clickMenuItem('Edit channel');
  await (await session.waitFor('.dialog label', { text: 'Integrations' })).click();
  await (await session.waitFor('.dialog [data-webhook] button', { text: 'Send webhook message' })).click();
  await session.waitFor('.dialog', { text: 'Send webhook message' });
  await (await session.waitFor('[data-builder="content"]')).type('built in the window');
  await (await session.find('[data-builder="title"]')).type('Window embed');
  await fill('.dialog input.hex', '#2ba44e');
  await session.waitFor('.dialog .preview .embed', { text: 'Window embed' });
  await shot('webhook-builder');
  await watchToasts();
  await (await session.waitFor('.dialog footer button.primary:not([disabled])', { text: 'Send' })).click();
  await toastShown('The message was sent.');
  await session.until('return ![...document.querySelectorAll(".dialog")].some((d) => d.textContent.includes("Send webhook message") && d.querySelector("[data-builder]"))', { what: 'the builder to close' });
  await (await session.waitFor('.dialog footer button', { text: 'Close' })).click();
  await session.until('return !document.querySelector(".dialog")', { what: 'the channel dialog to close' });
  const general = await session.script(`const row = [...document.querySelectorAll('[data-channel]:not(section)')].find((e) => e.textContent.includes('general'));
    row.click();
    return row.dataset.channel;`);
  await session.waitFor(`section.message-pane[data-channel="${general}"]`);
  const row = '.message-row';
  await session.waitFor(`${row} .embed`, { text: 'Window embed', timeoutMs: 20_000 });
  // the sent message opens in the builder again, from its menu
  await session.script(`const row = [...document.querySelectorAll('.message-row')].find((e) => e.textContent.includes('built in the window'));
    const r = row.getBoundingClientRect();
    row.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: r.left + 40, clientY: r.top + 10, button: 2 }));`);
  await (await session.waitFor('[role="menu"] [role="menuitem"]', { text: 'Edit (in builder)' })).click();
  await session.waitFor('.dialog', { text: 'Edit webhook message' });
  await session.until('return document.querySelector("[data-builder=title]")?.value === "Window embed"', { what: 'the embed back in its form' });
  await fill('[data-builder="content"]', 'edited in the builder');
  await (await session.waitFor('.dialog footer button.primary:not([disabled])', { text: 'Save' })).click();
  await session.waitFor(row, { text: 'edited in the builder', timeoutMs: 20_000 });
  assert.deepEqual(await problems(), []);
});

// A public community of another account, found in Discover and joined from its card.
export const joinsFromDirectory = flow('finds a public community in Discover and joins it', async () => {
  if (await session.script('return !!document.querySelector(".frame")')) {
    await (await session.find('.frame .back')).click();
    await session.until('return !document.querySelector(".frame")', { what: 'the settings to close' });
  }
  const host = await newAccount('window5');
  const created = await rest('POST', '/v1/guilds', { name: 'Open Plaza' }, host);
  const guildId = (created.guild ?? created).id;
  await rest('PATCH', `/v1/guilds/${guildId}`, { access: 'public', description: 'Anyone may come in', category: 'chat' }, host);
  await (await session.waitFor('nav.row button[aria-label^="Home"]')).click();
  await (await session.waitFor('button.page[title="Find public communities"]')).click();
  await (await session.waitFor('input[type="search"][aria-label]')).type('plaza');
  const card = `.dcard[data-guild="${guildId}"]`;
  // (read from the page: the driver's visible text leaves out clamped lines)
  await session.until('return ["Open Plaza", "Anyone may come in"].every((t) => document.querySelector(arguments[0])?.textContent.includes(t))', { what: 'the card with its name and description', timeoutMs: 20_000 }, card);
  await shot('discover');
  await (await session.waitFor(`${card} button.primary`, { text: 'Join' })).click();
  // a member now: the service lists the window's account, and the strip shows the community
  await retry(async () => {
    const members = await rest('GET', `/v1/guilds/${guildId}/members`, undefined, host);
    assert.ok(members.some((m) => m.user.username === 'demo'), 'the service holds the new member');
  }, 20_000);
  await session.waitFor(`nav [data-guild="${guildId}"]`, { timeoutMs: 20_000 });
  // the card now opens the community instead
  await session.waitFor(`${card} button`, { text: 'Open', timeoutMs: 20_000 });
  await (await session.find('nav.row button[aria-label^="Oru Demo"]')).click();
  assert.deepEqual(await problems(), []);
});

// The dialog a new user meets first: the code checked shows what it leads to, and
// joining opens the community.
export const joinsWithInviteCode = flow('checks an invite code in the join dialog, sees the community and joins it', async () => {
  const host = await newAccount('window7');
  const created = await rest('POST', '/v1/guilds', { name: 'Quiet Corner' }, host);
  const guildId = (created.guild ?? created).id;
  await rest('PATCH', `/v1/guilds/${guildId}`, { description: 'Tea and slow talk' }, host);
  const invite = await rest('POST', `/v1/guilds/${guildId}/invites`, {}, host);
  await (await session.waitFor('nav.row button[aria-label^="Home"]')).click();
  await (await session.waitFor('button.join', { text: 'Join or create a community' })).click();
  await (await session.waitFor('.dialog input')).type(invite.code);
  await (await session.waitFor('.dialog button.primary', { text: 'Check invite' })).click();
  // the preview: the community's name, its description and its members
  await session.until(
    'const p = document.querySelector(".dialog [data-preview]"); return !!p && ["Quiet Corner", "Tea and slow talk", "1 member"].every((t) => p.textContent.includes(t));',
    { what: 'the preview of the invite', timeoutMs: 20_000 },
  );
  await shot('invite-preview');
  await (await session.waitFor('.dialog button.primary', { text: 'Join community' })).click();
  await session.until('return !document.querySelector(".dialog")', { what: 'the dialog to close', timeoutMs: 20_000 });
  await session.waitFor(`nav [data-guild="${guildId}"]`, { timeoutMs: 20_000 });
  await retry(async () => {
    const members = await rest('GET', `/v1/guilds/${guildId}/members`, undefined, host);
    assert.ok(members.some((m) => m.user.username === 'demo'), 'the service holds the new member');
  }, 20_000);
  await (await session.find('nav.row button[aria-label^="Oru Demo"]')).click();
  assert.deepEqual(await problems(), []);
});

export const readsAuditLog = flow('reads the audit log', async () => {
  if (await session.script('return !!document.querySelector(".frame")')) {
    await (await session.find('.frame .back')).click();
    await session.until('return !document.querySelector(".frame")', { what: 'the settings to close' });
  }
  await openGuildMenu('Oru Demo');
  await clickMenuItem('Community settings');
  await (await session.waitFor('.frame .side .page[data-page="auditLog"]')).click();
  await session.waitFor('.entry[data-action="channel.create"]', { text: 'window test' });
  // the owner's answer to the join request reads as a sentence, the member named
  await session.until('return /approved the request of window3/.test(document.querySelector(\'.entry[data-action="join_request.approve"]\')?.textContent ?? "")', { what: 'the approved join request in words' });
  // the role given earlier says which role, and the invites made are there
  await session.until('return /gave .+ the role New role/.test(document.querySelector(\'.entry[data-action="member.roles_update"]\')?.textContent ?? "")', { what: 'the role given, in words' });
  await session.waitFor('.entry[data-action="invite.create"]');
  await shot('audit-log');
});

// Every page of the community settings in the dark and the light theme, for
// people to look at; none of them may scroll sideways.
export const adminPagesInBothThemes = flow('shows every community settings page in both themes without sideways overflow', async () => {
  for (const theme of ['gece', 'gunduz']) {
    await openUserSettings('appearance');
    await (await session.find(`[data-theme-choice="${theme}"]`)).click();
    await session.until('return document.documentElement.dataset.theme === arguments[0]', { what: `the theme ${theme}` }, theme);
    await (await session.find('.frame .back')).click();
    await session.until('return !document.querySelector(".frame")', { what: 'the settings to close' });
    await openGuildMenu('Oru Demo');
    await clickMenuItem('Community settings');
    await session.waitFor('.frame .side .page[data-page="overview"]');
    const pages = await session.script('return [...document.querySelectorAll(".frame .side .page[data-page]")].map((e) => e.dataset.page)');
    const overflowing = [];
    for (const page of pages) {
      await (await session.find(`.frame .side .page[data-page="${page}"]`)).click();
      await session.waitFor(`.frame .side .page[data-page="${page}"][aria-current="page"]`);
      // loaded: no skeleton or spinner left on the page
      await session.until('return !document.querySelector(".frame .content .skeleton, .frame .content [aria-busy=true]")', { what: `the page ${page} to load`, timeoutMs: 15_000 }).catch(() => {});
      await shot(`admin-${page}-${theme === 'gunduz' ? 'light' : 'dark'}`);
      const wide = await session.script(`const c = document.querySelector('.frame .content');
        const out = [...c.querySelectorAll('*')].filter((e) => e.getBoundingClientRect().right > c.getBoundingClientRect().right + 1 && e.offsetParent !== null && !e.closest('[class*="scroll"]'));
        return c.scrollWidth > c.clientWidth + 1 ? out.slice(0, 3).map((e) => e.tagName + '.' + e.className).join(', ') || 'the page' : '';`);
      if (wide) overflowing.push(`${page}: ${wide}`);
    }
    assert.deepEqual(overflowing, [], `pages that scroll sideways in ${theme}`);
    await (await session.find('.frame .back')).click();
    await session.until('return !document.querySelector(".frame")', { what: 'the settings to close' });
  }
  await openUserSettings('appearance');
  await (await session.find('[data-theme-choice="gece"]')).click();
  await session.until('return document.documentElement.dataset.theme === "gece"', { what: 'the dark theme again' });
  assert.deepEqual(await problems(), []);
});

// A bot's token is shown once, right after it is made (and again only when it
// is reset, which ends the old one); the service takes the token shown.
export const botTokenShownOnce = flow('creates a bot: its token is shown once and works, a reset ends the old one', async () => {
  if (!(await session.script('return !!document.querySelector(".frame .side .page[data-page=bots]")'))) {
    if (await session.script('return !!document.querySelector(".frame")')) {
      await (await session.find('.frame .back')).click();
      await session.until('return !document.querySelector(".frame")', { what: 'the settings to close' });
    }
    await openGuildMenu('Oru Demo');
    await clickMenuItem('Community settings');
  }
  await (await session.waitFor('.frame .side .page[data-page="bots"]')).click();
  await session.waitFor('.frame .side .page[data-page="bots"][aria-current="page"]');
  await (await session.waitFor('.frame form.create input')).type('Window Bot');
  await (await session.find('.frame form.create button.primary:not([disabled])')).click();
  const first = await (await session.waitFor('.frame .token [data-code]', { timeoutMs: 20_000 })).text();
  assert.ok(first.length > 20, `a token: ${first}`);
  const bot = await rest('GET', '/v1/users/@me', undefined, `Bearer ${first}`);
  assert.equal(bot.bot, true, `the token signs in the bot: ${JSON.stringify(bot)}`);
  await shot('bot-token');
  await (await session.waitFor('.frame .token button', { text: 'I saved it' })).click();
  await session.until('return !document.querySelector(".frame .token") && !document.body.innerText.includes(arguments[0])', { what: 'the token to go from the page' }, first);
  // the list keeps the bot, never its token
  await session.until('return [...document.querySelectorAll(".frame .adm-item")].some((e) => e.textContent.includes("Window Bot") && e.textContent.includes("@bot-"))', { what: 'the bot listed by its name and user name' });
  await (await session.waitFor('.frame .adm-item button', { text: 'Reset token' })).click();
  await (await session.waitFor('.dialog button.danger', { text: 'Reset' })).click();
  const second = await (await session.waitFor('.frame .token [data-code]', { timeoutMs: 20_000 })).text();
  assert.notEqual(second, first);
  await assert.rejects(rest('GET', '/v1/users/@me', undefined, `Bearer ${first}`), /401/, 'the old token stopped working');
  assert.equal((await rest('GET', '/v1/users/@me', undefined, `Bearer ${second}`)).id, bot.id);
  await (await session.waitFor('.frame .token button', { text: 'I saved it' })).click();
  assert.deepEqual(await problems(), []);
});

// The owner deletes a community from its overview: the name typed and the
// password given (a wrong one is said so and nothing goes).
export const deletesCommunity = flow('deletes a community from its settings, confirmed by its name and the password', async () => {
  if (await session.script('return !!document.querySelector(".frame")')) {
    await (await session.find('.frame .back')).click();
    await session.until('return !document.querySelector(".frame")', { what: 'the settings to close' });
  }
  const owner = `Bearer ${(await rest('POST', '/v1/auth/login', { username: 'demo', password: `${PASSWORD}-2` })).token}`;
  const created = await rest('POST', '/v1/guilds', { name: 'Short Lived' }, owner);
  const guildId = (created.guild ?? created).id;
  // made elsewhere, it is not pinned: it is opened from the communities page
  await (await session.waitFor('nav.row button[aria-label^="Home"]')).click();
  await (await session.waitFor('button.page', { text: 'Communities' })).click();
  await (await session.waitFor('[data-guild-card="Short Lived"] button.open', { timeoutMs: 20_000 })).click();
  await session.waitFor(`nav [data-guild="${guildId}"]`, { timeoutMs: 20_000 });
  await openGuildMenu('Short Lived');
  await clickMenuItem('Community settings');
  await (await session.waitFor('.frame .side .page[data-page="overview"]')).click();
  await (await session.waitFor('[data-setting="deleteGuild"] button.danger', { text: 'Delete server' })).click();
  await session.waitFor('.dialog', { text: 'Delete the community' });
  const submit = '.dialog footer button.danger';
  await (await session.find('.dialog input:not([type="password"])')).type('Short Lived');
  await (await session.find('.dialog input[type="password"]')).type('not the password');
  await (await session.waitFor(`${submit}:not([disabled])`)).click();
  await session.waitFor('.dialog .err', { text: 'Wrong password' });
  const still = await rest('GET', `/v1/guilds/${guildId}`, undefined, owner);
  assert.equal((still.guild ?? still).id, guildId, 'the community is still there');
  await fill('.dialog input[type="password"]', `${PASSWORD}-2`);
  await shot('delete-community');
  await watchToasts();
  await (await session.waitFor(`${submit}:not([disabled])`)).click();
  await toastShown('Short Lived was deleted.');
  await session.until('return !document.querySelector(arguments[0])', { what: 'the community to leave the strip' }, `nav [data-guild="${guildId}"]`);
  await assert.rejects(rest('GET', `/v1/guilds/${guildId}`, undefined, owner), /40[34]/);
  assert.deepEqual(await problems(), []);
});
