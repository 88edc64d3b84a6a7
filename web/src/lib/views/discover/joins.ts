// The one join controller of the main window.
import { JoinController } from '../../state/joins.svelte';
import { adapter, client, nav, toasts } from '../../state/app.svelte';

export const joins = new JoinController(adapter as never, client, nav, toasts);
