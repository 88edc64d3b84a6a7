// A page that shows the message views of one channel on their own, for
// looking at them and driving them in browser tests before the main window
// mounts them.
import { mount } from 'svelte';
import './styles/fonts.css';
import './styles/tokens.css';
import Preview from './lib/views/messages/Preview.svelte';

const target = document.getElementById('app');
if (!target) throw new Error('#app missing');

export default mount(Preview, { target });
