// The stores of the main window, created once when the page loads.
import { adapter } from '../adapter';
import { appearance } from './appearance.svelte';
import { AudioStore } from './audio.svelte';
import { CameraStore } from './camera.svelte';
import { ClientStore } from './client.svelte';
import { browserStatsEnv, RoomStatsPoller } from './roomStats.svelte';
import { StageLayoutStore } from './stageLayout.svelte';
import { StreamCameraStore } from './streamCamera.svelte';
import { KeybindStore, keybindRunner } from './keybinds.svelte';
import { OverlaySettingsStore } from './overlaySettings.svelte';
import { readText, removeKey, writeText } from '../storage';
import { browserNavigationEnv, NavigationStore } from './navigation.svelte';
import { NotificationStore } from './notifications.svelte';
import { UpdatesStore } from './updates.svelte';
import { WEB_SITE } from '../config';
import { toasts } from '../stores/toasts.svelte';
import { videoSizes } from '../stores/inlineVideo';
import { CapabilitiesStore, PersonalSettingsStore, SoundPlayer, WindowBehaviourStore } from '../stores/personal.svelte';
import { defaultStore } from '../storage';
import { texts } from '../i18n/index.svelte';
import { errorText, readEntitlementsFrom } from '../rules/errors';
import { normalizeError } from '../adapter/errors';
import { first } from './stores.svelte';

export { adapter, appearance, toasts };
export const nav = new NavigationStore(browserNavigationEnv(appearance));
export const client = new ClientStore(adapter, nav, toasts);
client.session.startup = first;
readEntitlementsFrom(() => client.entitlements);
export const notifications = new NotificationStore(adapter, client);
client.nudgesAllowed = () => notifications.settings.global?.types?.nudge !== false;
export const updates = new UpdatesStore(adapter, toasts, () => client.inVoice, WEB_SITE);
export const camera = new CameraStore(adapter, toasts, { read: (k) => readText(k), write: (k, v) => writeText(k, v), remove: (k) => removeKey(k) });
export const roomStats = new RoomStatsPoller(adapter, browserStatsEnv());
// The auxiliary stores name the adapter methods they call.
// eslint-disable-next-line @typescript-eslint/no-explicit-any
const shell = adapter as any;
export const personal = new PersonalSettingsStore(shell, {
  store: defaultStore(),
  root: typeof document === 'undefined' ? null : document.documentElement,
  toastError: (text) => toasts.show('error', text),
  saveFailedText: (detail) => texts.personal.saveFailed(detail),
  errorText: (err) => errorText(normalizeError(err)),
});
export const sounds = new SoundPlayer(shell, (sound) => personal.isOff(sound));
client.sound = (name) => sounds.play(name);
export const capabilities = new CapabilitiesStore(shell);
export const windowBehaviour = new WindowBehaviourStore(shell, defaultStore());
// The voice settings and the stage's layout mode.
export const audioSettings = new AudioStore(shell, toasts, {
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  read: (k) => readText(k),
  remove: (k) => removeKey(k),
  nativePtt: () => capabilities.caps.globalPushToTalk,
});
export const stageLayout = new StageLayoutStore({ read: (k) => readText(k), write: (k, v) => writeText(k, v) });
// Where each sharer's camera goes: on their stream or apart.
export const streamCamera = new StreamCameraStore({ read: (k) => readText(k), write: (k, v) => writeText(k, v) });
client.inlineCapable = () => capabilities.caps.inlineStream;
client.stageMode = () => stageLayout.mode;
client.reducedMotion = () => appearance.reduceMotion;
client.frames = { expect: (key) => videoSizes.expect(key), cancel: (key) => videoSizes.cancel(key) };
// The overlay's settings and the global voice keys.
export const overlaySettings = new OverlaySettingsStore(shell, {
  read: (k) => readText(k),
  write: (k, v) => writeText(k, v),
  supported: () => capabilities.caps.overlay,
  toast: (on) => toasts.show('info', on ? texts.overlay.turnedOn : texts.overlay.turnedOff),
});
export const keybinds = new KeybindStore(
  shell,
  { read: (k) => readText(k), write: (k, v) => writeText(k, v), windowFocused: () => nav.windowFocused, nativePtt: () => capabilities.caps.globalPushToTalk },
  keybindRunner({
    inVoice: () => client.voice.state === 'connected',
    notInVoice: () => toasts.show('info', texts.keybinds.notInVoice),
    toggleMute: () => void client.toggleMute(),
    toggleDeaf: () => void client.toggleDeaf(),
    muted: () => ({ self: client.selfMute, any: client.selfMute || client.selfDeaf || client.serverMute || client.serverDeaf, deaf: client.selfDeaf }),
    setMute: (on) => {
      if (client.selfMute !== on) void client.toggleMute();
    },
    cameraOn: () => camera.on,
    toggleCamera: () => void camera.toggle(),
    leave: () => void client.leaveVoice(),
    idle: () => client.voice.state === 'idle',
    toggleOverlay: () => overlaySettings.toggle(),
    sharing: () => !!client.share.sharing,
    stopShare: () => void client.stopShare(),
    openSharePicker: () => {
      nav.closeMenus();
      nav.shareSheetOpen = true;
      if (!nav.windowFocused) void Promise.resolve(adapter.focusMainWindow()).catch(() => {});
    },
  }),
);
