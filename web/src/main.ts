import { mount } from 'svelte';
import './styles/fonts.css';
import './styles/tokens.css';
import './styles/ui.css';
import App from './App.svelte';

const target = document.getElementById('app');
if (!target) throw new Error('#app missing');
// The page's own splash stands where the progress screen is about to draw.
target.replaceChildren();

export default mount(App, { target });
