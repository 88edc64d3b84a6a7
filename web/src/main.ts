import { mount, type Component } from 'svelte';
import './styles/fonts.css';
import './styles/tokens.css';
import './styles/ui.css';
import { adapter } from './lib/adapter';
import App from './App.svelte';

const target = document.getElementById('app');
if (!target) throw new Error('#app missing');

// The browser preview on the sample adapter can show the message views of one
// channel on their own (`?view=messages&channel=<name>`), for looking at them
// and driving them in browser tests; the desktop window never offers it.
let root: Component = App;
if (adapter.kind === 'mock' && new URLSearchParams(location.search).get('view') === 'messages') {
  root = (await import('./lib/views/messages/Preview.svelte')).default;
}

mount(root, { target });
