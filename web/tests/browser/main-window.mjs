// What the suites on the main window's people and communities share: the
// user card, the wait for animations to end, the toast with a text, a
// community's item in the strip, its menu and its settings, and the check of
// sideways overflow.
import { WAIT } from './options.mjs';

export const benign = (p) => !/ResizeObserver loop/.test(p);

// the user card (the e-mail consent card, which may come up meanwhile, is a card too)
export const card = (page) => page.locator('.card[role="dialog"][data-user]');
export const settled = (page) => page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'), null, WAIT);
export const toastText = (page, text) => page.waitForFunction((t) => [...document.querySelectorAll('.toast .text')].some((e) => e.textContent === t), text, WAIT);

export const stripItem = (page, name) => page.locator(`nav.row button[aria-label^="${name}"]`).first();
export const openMenu = async (page, name) => {
  await stripItem(page, name).click({ button: 'right' });
  await page.getByRole('menu').waitFor(WAIT);
};
// A community's settings from its menu in the strip, on one of its pages when given.
export const openCommunitySettings = async (page, name, section) => {
  await openMenu(page, name);
  await page.getByRole('menuitem', { name: 'Community settings' }).click();
  if (section) await page.locator(`.frame .side .page[data-page="${section}"]`).click();
};
export const noSideways = (page) => page.evaluate(() => [...document.querySelectorAll('.frame .content, .dialog')].every((e) => e.scrollWidth <= e.clientWidth + 1));
