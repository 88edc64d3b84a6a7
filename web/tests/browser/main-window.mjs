// What the suites on the main window's people and communities share: the
// user card, the wait for animations to end and the toast with a text.
import { WAIT } from './options.mjs';

export const benign = (p) => !/ResizeObserver loop/.test(p);

// the user card (the e-mail consent card, which may come up meanwhile, is a card too)
export const card = (page) => page.locator('.card[role="dialog"][data-user]');
export const settled = (page) => page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'), null, WAIT);
export const toastText = (page, text) => page.waitForFunction((t) => [...document.querySelectorAll('.toast .text')].some((e) => e.textContent === t), text, WAIT);
