// The floor of the sign-in screen's first paint, for bench/run.mjs: the page
// with the same fonts and styles, the framework's runtime, the sign-in form
// itself with its texts, and the adapter the page runs on (the sample one in a
// browser). No application root, no session restore, no stores.
import { mount } from 'svelte';
import '../src/styles/fonts.css';
import '../src/styles/tokens.css';
import '../src/styles/ui.css';
import SignInScreen from '../src/lib/views/signin/SignInScreen.svelte';

const target = document.getElementById('app');
if (!target) throw new Error('#app missing');
mount(SignInScreen, { target });
