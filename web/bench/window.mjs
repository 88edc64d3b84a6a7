// What the benches in the desktop program's real window share: the program and
// the stand-in started from the command line's paths, and the window signed in
// as the demo user with one of its communities open.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { PASSWORD, session, setUp, tearDown } from '../tests/window/harness.mjs';
import { arg } from './common.mjs';

// The program is started from another folder than ours: a path given relative to
// where the bench was started would not be found there.
export const programPath = (name) => {
  const given = arg(name);
  return given && resolve(given);
};

// Starts the stand-in and the program from `--server` and `--oru`; the returned
// function ends both.
export async function startWindow() {
  const shots = mkdtempSync(join(tmpdir(), 'oru-bench-'));
  await setUp({ oru: programPath('--oru'), server: programPath('--server'), shots });
  return async () => {
    await tearDown();
    rmSync(shots, { recursive: true, force: true });
  };
}

// Signs the window in as the demo user through its form and opens a community.
export async function signInAndOpen(guildId) {
  await session.waitFor('main.signin');
  await (await session.find('#handle')).type('demo');
  await (await session.find('#password')).type(PASSWORD);
  await (await session.find('main.signin form button[type="submit"]')).click();
  await (await session.waitFor('.dialog button', { text: 'Not now', timeoutMs: 30_000 })).click();
  await (await session.waitFor(`nav [data-guild="${guildId}"]`, { timeoutMs: 30_000 })).click();
}
