// Signing in, the password, and the account's deletion and restore.
import assert from 'node:assert/strict';
import { PASSWORD, flow, session, shot, problems, openUserSettings, watchToasts, toastShown, rest, retry, newAccount, signIn, mailedCode } from './harness.mjs';

// With the stand-in answering at once the channels show within moments of the
// click; a stall of a whole wait (ten seconds) is a fault, not a slow machine.
const SIGN_IN_BOUND_MS = 7_000;

// The window's own account shows online once the gateway is up: no banner over
// the window, and a green dot on the account in the user panel.
async function shownOnline(timeoutMs = 5_000) {
  await session.until('return !document.querySelector(".live-region .banner") && !!document.querySelector(".user button.me .presence.online")', {
    timeoutMs,
    what: 'the account shown online with no connection banner',
  });
}

// (the form may hold the last account's name: what is typed replaces it)
async function typeSignIn(username, password) {
  for (const [field, text] of [['#handle', username], ['#password', password]]) {
    const input = await session.find(field);
    await input.clear();
    await input.type(text);
  }
}

const fieldValues = () => session.script('return [document.querySelector("#handle").value, document.querySelector("#password").value]');

export const signsIn = flow('signs in with the demo account and opens its guild', async () => {
  await session.waitFor('main.signin');
  // the program's first start on this machine: nobody here is coming back
  assert.equal(await (await session.find('main.signin h1')).text(), 'Sign in to Vell');
  await typeSignIn('demo', PASSWORD);
  const clicked = Date.now();
  await (await session.find('main.signin form button[type="submit"]')).click();
  await session.waitFor('nav.row button[aria-label^="Oru Demo"]', { timeoutMs: 30_000 });
  await session.waitFor('.channel-list, nav[aria-label]', { timeoutMs: 15_000 });
  const listed = Date.now() - clicked;
  // the demo's first message is in the first text channel
  await session.waitFor('.message, [data-message-id]', { text: 'Welcome to the demo guild!', timeoutMs: 20_000 });
  process.stdout.write(`# sign-in: the channel list ${listed} ms and the first message ${Date.now() - clicked} ms after the click\n`);
  assert.ok(listed <= SIGN_IN_BOUND_MS, `the channel list showed ${listed} ms after the click (bound ${SIGN_IN_BOUND_MS} ms)`);
  await shownOnline();
  await shot('signed-in');
  // the first-run question about the guild navigation: keep the strip
  await (await session.waitFor('.dialog button', { text: 'Not now' })).click();
  await session.until('return !document.querySelector(".dialog")', { what: 'the question to close' });
  assert.deepEqual(await problems(), []);
});

// The gateway refuses the first connection, so the page waits on its loading
// screen for the ready, which comes as a snapshot with "connected" right behind it.
export const signsInWithALateGateway = flow('signs in while the gateway comes late and shows the account online', async () => {
  await (await session.find('.user [data-action="logout"]')).click();
  await (await session.waitFor('.dialog button.primary, .dialog button.danger')).click();
  await session.waitFor('main.signin', { timeoutMs: 20_000 });
  // the form keeps the name of the account that signed out, and no password; a
  // refused password leaves the name where it was
  assert.deepEqual(await fieldValues(), ['demo', ''], 'the sign-in form after the sign-out');
  await (await session.find('#password')).type(`${PASSWORD}-wrong`);
  await (await session.find('main.signin form button[type="submit"]')).click();
  await session.waitFor('main.signin .general', { text: 'wrong', timeoutMs: 20_000 });
  assert.equal((await fieldValues())[0], 'demo', 'the name after a refused password');
  const refusedBefore = (await rest('GET', '/__control/requests')).filter((r) => r.path === '/v1/gateway' && r.status === 503).length;
  await rest('POST', '/__control/gateway/refuse', { refuse: true });
  try {
    await typeSignIn('demo', PASSWORD);
    await (await session.find('main.signin form button[type="submit"]')).click();
    await retry(async () => {
      const refused = (await rest('GET', '/__control/requests')).filter((r) => r.path === '/v1/gateway' && r.status === 503).length;
      assert.ok(refused > refusedBefore, 'the stand-in refused a gateway connection');
    }, 20_000);
    // the refusal is counted when the shell asks, which can be a moment before the
    // page has left its form for the loading screen
    await retry(async () => {
      assert.equal(await session.script('return !!document.querySelector("main.progress")'), true, 'the page waits on its loading screen');
    }, 10_000);
  } finally {
    await rest('POST', '/__control/gateway/refuse', { refuse: false });
  }
  await session.waitFor('nav.row button[aria-label^="Oru Demo"]', { timeoutMs: 30_000 });
  await session.waitFor('.message, [data-message-id]', { text: 'Welcome to the demo guild!', timeoutMs: 20_000 });
  await shownOnline();
  assert.deepEqual(await problems(), []);
});

// A new user signs up in the form and confirms the address with the code the
// stand-in mailed, read from its mail file as a user of the local demo would; then
// the window goes back to the demo account.
export const signsUpWithTheMailedCode = flow('signs up in the form with the code the stand-in mails to its data folder', async () => {
  const email = 'newcomer@oru.invalid';
  await (await session.find('.user [data-action="logout"]')).click();
  await (await session.waitFor('.dialog button.primary, .dialog button.danger')).click();
  await (await session.waitFor('main.signin button', { text: 'Create an account', timeoutMs: 20_000 })).click();
  await session.waitFor('#password2');
  await typeSignIn('newcomer', PASSWORD);
  for (const [field, text] of [['#email', email], ['#password2', PASSWORD]]) await (await session.find(field)).type(text);
  await (await session.find('.consent input')).click();
  await (await session.find('main.signin form button[type="submit"]')).click();
  await session.waitFor('main.signin #code', { timeoutMs: 20_000 });
  const code = await retry(async () => {
    const mailed = mailedCode(email);
    assert.match(mailed ?? '', /^\d{6}$/, 'the code in the mail file');
    return mailed;
  }, 10_000);
  await shot('sign-up-code');
  // six digits send themselves
  await (await session.find('#code')).type(code);
  await session.waitFor('.user button.me[aria-label="newcomer"]', { timeoutMs: 30_000 });
  await shot('signed-up');
  // a first-run question for the new account, if one is asked
  if (await session.script('return !!document.querySelector(".dialog")')) {
    await (await session.waitFor('.dialog button', { text: 'Not now' })).click();
    await session.until('return !document.querySelector(".dialog")', { what: 'the question to close' });
  }
  await (await session.find('.user [data-action="logout"]')).click();
  await (await session.waitFor('.dialog button.primary, .dialog button.danger')).click();
  await session.waitFor('main.signin', { timeoutMs: 20_000 });
  await typeSignIn('demo', PASSWORD);
  await (await session.find('main.signin form button[type="submit"]')).click();
  await session.waitFor('nav.row button[aria-label^="Oru Demo"]', { timeoutMs: 30_000 });
  assert.deepEqual(await problems(), []);
});

export const changesPassword = flow('changes the password and signs in with the new one', async () => {
  const next = `${PASSWORD}-2`;
  await openUserSettings('privacy');
  await (await session.waitFor('#set-password button', { text: 'Change password' })).click();
  await (await session.waitFor('#pw-current')).type(PASSWORD);
  await (await session.find('#pw-new')).type(next);
  await (await session.find('#pw-again')).type(next);
  await watchToasts();
  await (await session.find('[data-action="save-password"]')).click();
  await toastShown('Password changed');
  await openUserSettings('account');
  await (await session.find('.frame [data-action="logout"]')).click();
  await (await session.waitFor('.dialog button.primary, .dialog button.danger')).click();
  await session.waitFor('main.signin');
  await typeSignIn('demo', next);
  await (await session.find('main.signin form button[type="submit"]')).click();
  await session.waitFor('nav.row button[aria-label^="Oru Demo"]', { timeoutMs: 30_000 });
  assert.deepEqual(await problems(), []);
});

// Signs out of the window's account and signs in as another, from the account page.
async function switchAccount(username, password) {
  await openUserSettings('account');
  await (await session.find('.frame [data-action="logout"]')).click();
  await (await session.waitFor('.dialog button.primary, .dialog button.danger')).click();
  await signInAs(username, password);
}

async function signInAs(username, password) {
  await session.waitFor('main.signin', { timeoutMs: 20_000 });
  await typeSignIn(username, password);
  await (await session.find('main.signin form button[type="submit"]')).click();
}

// An owner cannot leave the service with a guild: a member deletes the account,
// is refused a sign-in during the grace period with the offer to restore, and
// restores it; then the owner signs in again.
export const deletesAndRestores = flow('deletes the account and restores it by signing in', async () => {
  await switchAccount('window2', PASSWORD);
  await session.waitFor('nav.row button[aria-label^="Oru Demo"]', { timeoutMs: 30_000 });
  await openUserSettings('account');
  await (await session.find('[data-action="delete-account"]')).click();
  await (await session.waitFor('#del-password')).type(PASSWORD);
  await (await session.find('[data-action="confirm-delete"]')).click();
  await signInAs('window2', PASSWORD);
  await (await session.waitFor('main.signin button', { text: 'Restore my account', timeoutMs: 20_000 })).click();
  await session.waitFor('nav.row button[aria-label^="Oru Demo"]', { timeoutMs: 30_000 });
  await switchAccount('demo', `${PASSWORD}-2`);
  await session.waitFor('nav.row button[aria-label^="Oru Demo"]', { timeoutMs: 30_000 });
  assert.deepEqual(await problems(), []);
});

// The owner of a community cannot delete the account: the dialog names the
// community and holds the deletion back, and the service refuses it too. Handed
// to a member, the community keeps going under its new owner; the account is
// then deleted, its sign-in refused in the grace period, and restored.
export const handsOverAndDeletes = flow('hands a community to a member, then deletes the account and restores it', async () => {
  const owner = await newAccount('window6');
  const heir = await signIn('window2');
  const created = await rest('POST', '/v1/guilds', { name: 'Handed Over' }, owner);
  const guildId = (created.guild ?? created).id;
  const invite = await rest('POST', `/v1/guilds/${guildId}/invites`, {}, owner);
  await rest('POST', `/v1/invites/${invite.code}`, undefined, heir);
  const heirId = (await rest('GET', '/v1/users/@me', undefined, heir)).id;
  await assert.rejects(rest('POST', '/v1/users/@me/delete', { password: PASSWORD }, owner), /403/, 'the service refuses while the account owns a community');

  await switchAccount('window6', PASSWORD);
  await session.waitFor(`nav [data-guild="${guildId}"]`, { timeoutMs: 30_000 });
  await openUserSettings('account');
  await (await session.find('[data-action="delete-account"]')).click();
  // (the name is read from the page: the driver's visible text leaves out a cut-off line)
  await session.until('return document.querySelector(".dialog .owned")?.textContent.includes("Handed Over")', { what: 'the owned community named in the dialog' });
  assert.equal(await session.script('return document.querySelector("[data-action=confirm-delete]").disabled && document.querySelector("#del-password").disabled'), true, 'the deletion waits for the community to go');
  await shot('delete-while-owning');
  await (await session.waitFor('.dialog .owned button', { text: 'Transfer' })).click();
  await session.waitFor('.dialog', { text: 'Transfer ownership' });
  await (await session.waitFor('.dialog button.cand', { text: 'window2' })).click();
  await (await session.waitFor('.dialog .pw input')).type(PASSWORD);
  await shot('transfer-ownership');
  await watchToasts();
  await (await session.waitFor('.dialog footer button.danger:not([disabled])', { text: 'Transfer ownership' })).click();
  await toastShown('now owns Handed Over');
  await retry(async () => {
    const g = await rest('GET', `/v1/guilds/${guildId}`, undefined, heir);
    assert.equal((g.guild ?? g).ownerId, heirId, 'the member owns the community');
  }, 20_000);

  await openUserSettings('account');
  await (await session.find('[data-action="delete-account"]')).click();
  await session.waitFor('.dialog', { text: 'Delete your account?' });
  assert.equal(await session.script('return !document.querySelector(".dialog .owned")'), true, 'nothing owned is left');
  await (await session.waitFor('#del-password:not([disabled])')).type(PASSWORD);
  await (await session.find('[data-action="confirm-delete"]')).click();
  // signed out, and the service holds the account for its grace period
  await session.waitFor('main.signin', { timeoutMs: 20_000 });
  await assert.rejects(rest('GET', '/v1/users/@me', undefined, owner), /401/, 'the old session ended');
  await signInAs('window6', PASSWORD);
  await session.waitFor('main.signin', { text: 'This account will be deleted on', timeoutMs: 20_000 });
  await shot('deletion-pending');
  await (await session.waitFor('main.signin button', { text: 'Restore my account' })).click();
  // restored: still a member of the community it gave away
  await session.waitFor(`nav [data-guild="${guildId}"]`, { timeoutMs: 30_000 });
  // and signing in works again everywhere
  await signIn('window6');
  await switchAccount('demo', `${PASSWORD}-2`);
  await session.waitFor('nav.row button[aria-label^="Oru Demo"]', { timeoutMs: 30_000 });
  assert.deepEqual(await problems(), []);
});
