import { mount } from 'svelte';
import OverlayRoot from './OverlayRoot.svelte';

const target = document.getElementById('overlay');
if (!target) throw new Error('#overlay missing');

export default mount(OverlayRoot, { target });
