// The stores of the main window, created once when the page loads.
import { adapter } from '../adapter';
import { appearance } from './appearance.svelte';
import { CameraStore } from './camera.svelte';
import { ClientStore } from './client.svelte';
import { browserStatsEnv, RoomStatsPoller } from './roomStats.svelte';
import { readText, removeKey, writeText } from '../storage';
import { browserNavigationEnv, NavigationStore } from './navigation.svelte';
import { NotificationStore } from './notifications.svelte';
import { UpdatesStore } from './updates.svelte';
import { WEB_SITE } from '../config';
import { toasts } from '../stores/toasts.svelte';

export { adapter, appearance, toasts };
export const nav = new NavigationStore(browserNavigationEnv(appearance));
export const client = new ClientStore(adapter, nav, toasts);
export const notifications = new NotificationStore(adapter, client);
client.nudgesAllowed = () => notifications.settings.global?.types?.nudge !== false;
export const updates = new UpdatesStore(adapter, toasts, () => client.inVoice, WEB_SITE);
export const camera = new CameraStore(adapter, toasts, { read: (k) => readText(k), write: (k, v) => writeText(k, v), remove: (k) => removeKey(k) });
export const roomStats = new RoomStatsPoller(adapter, browserStatsEnv());
