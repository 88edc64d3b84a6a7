// The tray the window closes to, as a panel's host shows it: when the host goes
// away the hidden window comes back, and with no host a close ends the program.
import assert from 'node:assert/strict';
import { closeToTray, flow, hasTrayHost, programLog, programProcesses, retry, session, setTrayHost, startHiddenAtLoginWithoutTray, turnOnCloseToTray } from './harness.mjs';

// Near the end of the run: the program ends in it.
export const closeWithoutTrayHost = flow('the window comes back when the tray\'s host goes, and then its close ends the program', async () => {
  assert.ok(hasTrayHost(), 'run with --tray <oru-test-tray>');
  await turnOnCloseToTray();

  await closeToTray();
  // the panel's host ends, its watcher stays: no icon is left to click
  await setTrayHost(false);
  await session.until('return document.visibilityState === "visible"', { what: 'the hidden window to come back once no icon shows', timeoutMs: 30_000 });

  // close-to-tray is still on, but a hidden window could not be brought back now
  const logBefore = programLog().length;
  await session.script('document.querySelector("button.win.close").click()').catch(() => {});
  await retry(async () => {
    const alive = await session.script('return 1').then(() => true, () => false);
    assert.equal(alive, false, 'the program still runs after its window closed with no tray host');
  }, 30_000);
  await retry(async () => {
    assert.deepEqual(programProcesses().filter((p) => p.name === 'oru'), [], 'the program still runs unseen');
  }, 15_000);
  // in order: the client stopped within the shutdown's bound
  assert.doesNotMatch(programLog().slice(logBefore), /did not stop within/);
});

// Last of the run: a start at login that keeps the window hidden, on a desktop where no
// tray shows the icon, shows the window after a while, as nothing else could bring it
// back.
export const hiddenStartWithoutTray = flow('a hidden start at login shows the window when no tray shows its icon', async () => {
  await startHiddenAtLoginWithoutTray();
  const [state, since] = await session.script('return [document.visibilityState, performance.now()]');
  // the program waits seconds for a tray before it shows the window
  if (since < 5_000) assert.equal(state, 'hidden', 'the hidden start showed the window at once');
  await session.until('return document.visibilityState === "visible"', { what: 'the window to show with no tray to reach it', timeoutMs: 30_000 });
  const shownAt = await session.script('return performance.now()');
  assert.ok(shownAt >= 5_000, `the window showed ${Math.round(shownAt)} ms into the page, without waiting for a tray`);
});
