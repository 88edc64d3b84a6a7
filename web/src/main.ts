import { mount, type Component } from 'svelte';
import './styles/fonts.css';
import './styles/tokens.css';
import './styles/ui.css';
import { inShell } from './lib/adapter/runtime';
import { loadSampleAdapter } from './lib/adapter/sample';
import { initialLanguage, loadFirstTexts, loadLanguage } from './lib/i18n/load';
import { dropFirstFrame } from './lib/views/signin/firstFrame';

// The page's steps are marked for the start-up measurements (the shell reads them).
performance.mark('oru:entry');
const target = document.getElementById('app');
if (!target) throw new Error('#app missing');
// The sign-in form's first frame is drawn only when the page starts signed out.
if (!document.documentElement.hasAttribute('data-first-frame')) dropFirstFrame();

// The first screen waits on its code, its texts in the interface language and,
// in the browser preview, the sample adapter. Each is asked for here, all
// at once, before any of them runs: the modules that wait on them would
// otherwise ask one after the other, each once the one before had arrived and
// run. A failure here is met again, and reported, where the module is awaited.
void loadFirstTexts(initialLanguage()).catch(() => {});
if (!inShell()) void loadSampleAdapter().catch(() => {});
// Code that fails to load takes the sign-in form's first frame away, so the page
// is left as any failed load leaves it and not as a form that does nothing.
const [{ adapter }, { default: App }, { first }] = await Promise.all([import('./lib/adapter'), import('./App.svelte'), import('./lib/state/stores.svelte')]).catch((e: unknown) => {
  dropFirstFrame();
  throw e;
});
performance.mark('oru:code');

// The browser preview on the sample adapter can show the message views of one
// channel on their own (`?view=messages&channel=<name>`), for looking at them
// and driving them in browser tests; the desktop window never offers it. They
// show the whole dictionary's texts.
let root: Component = App;
if (adapter.kind === 'mock' && new URLSearchParams(location.search).get('view') === 'messages') {
  const [preview] = await Promise.all([import('./lib/views/messages/Preview.svelte'), loadLanguage(initialLanguage())]);
  root = preview.default;
}

// The stored session is asked before the first screen mounts, not once it has:
// on a relaunch the main window's code starts loading when it answers.
if (root === App) first.start();
else dropFirstFrame();
mount(root, { target });
performance.mark('oru:mounted');
