// The window's own title bar against a real window manager: maximizing and
// restoring through its button, which names what a click will do.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { flow, problems, retry, session, shot, startChild, stop } from './harness.mjs';

// The run's X server has no window manager of its own: without one a window
// never becomes maximized. One runs for the flow and goes after it.
async function withWindowManager(run) {
  const { child } = await startChild('openbox', ['--sm-disable', '--config-file', '/dev/null'], { env: process.env, match: null });
  try {
    // ready once it has put its mark on the root window
    await retry(async () => {
      const mark = spawnSync('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], { encoding: 'utf8' }).stdout ?? '';
      assert.match(mark, /window id/, 'the window manager is not running yet');
    }, 15_000);
    return await run();
  } finally {
    await stop(child);
    // what it announced on the root window goes with it
    for (const name of ['_NET_ACTIVE_WINDOW', '_NET_SUPPORTING_WM_CHECK']) spawnSync('xprop', ['-root', '-remove', name]);
  }
}

const button = '.titlebar button.win:not(.close)[aria-label="%s"]';

export const maximizesAndRestores = flow('the title bar\'s maximize button maximizes and restores the window and says which it will do', () =>
  withWindowManager(async () => {
    const maximize = button.replace('%s', 'Maximize');
    const restore = button.replace('%s', 'Restore');
    await (await session.waitFor(maximize)).click();
    await session.waitFor(restore, { timeoutMs: 10_000 }).catch(async (e) => {
      await shot('titlebar-maximized');
      throw e;
    });
    assert.equal(await session.script('return document.querySelector(arguments[0]).title', restore), 'Restore');
    await shot('titlebar-maximized');
    await (await session.find(restore)).click();
    await session.waitFor(maximize, { timeoutMs: 10_000 });
    assert.deepEqual(await problems(), []);
  }),
);
