// Signing in, the password, and the account's deletion and restore.
import assert from 'node:assert/strict';
import { PASSWORD, flow, session, shot, problems, openUserSettings, watchToasts, toastShown } from './harness.mjs';

export const signsIn = flow('signs in with the demo account and opens its guild', async () => {
  await session.waitFor('main.signin');
  await (await session.find('#handle')).type('demo');
  await (await session.find('#password')).type(PASSWORD);
  await (await session.find('main.signin form button[type="submit"]')).click();
  await session.waitFor('nav.row button[aria-label^="Oru Demo"]', { timeoutMs: 30_000 });
  await session.waitFor('.channel-list, nav[aria-label]', { timeoutMs: 15_000 });
  // the demo's first message is in the first text channel
  await session.waitFor('.message, [data-message-id]', { text: 'Welcome to the demo guild!', timeoutMs: 20_000 });
  await shot('signed-in');
  // the first-run question about the guild navigation: keep the strip
  await (await session.waitFor('.dialog button', { text: 'Not now' })).click();
  await session.until('return !document.querySelector(".dialog")', { what: 'the question to close' });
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
  await (await session.find('#handle')).type('demo');
  await (await session.find('#password')).type(next);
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
  await (await session.find('#handle')).type(username);
  await (await session.find('#password')).type(password);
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
