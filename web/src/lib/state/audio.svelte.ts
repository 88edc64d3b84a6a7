// The user's audio settings as the shell keeps them: devices, voice
// detection, gains and processing, and the push-to-talk key. Changes show at
// once and are written whole; sliders wait for the hand to stop.
import { untrack } from 'svelte';
import type { ErrorReply } from '../adapter';
import { errorText } from '../rules/errors';
import type { ToastStore } from '../stores/toasts.svelte';

/* eslint-disable @typescript-eslint/no-explicit-any */
export type GateMode = 'auto' | 'manual' | 'pushToTalk';
export type Gate = { mode: 'auto' } | { mode: 'manual'; thresholdDb: number } | { mode: 'pushToTalk'; releaseMs: number };
export interface AudioSettings {
  inputDevice: string | null;
  outputDevice: string | null;
  echoCancellation: boolean;
  noiseSuppression: 'off' | 'light' | 'standard' | 'strong';
  autoGain: boolean;
  highPass: boolean;
  gate: Gate;
  inputGain: number;
  outputVolume: number;
  effectsVolume: number;
  jitterMode: 'lowLatency' | 'balanced' | 'stable';
}
export interface AudioDevice {
  id: string;
  name: string;
  isDefault: boolean;
}
export interface PttBinding {
  code: string;
  label: string;
}
export type LoadState = 'idle' | 'loading' | 'ready' | 'error';

export const SAVE_DELAY_MS = 150;
export const OLD_PTT_KEY = 'oru.pttBinding';
const START_THRESHOLD = -50;
const START_RELEASE = 200;

export interface AudioEnv {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  read(key: string): string | null;
  remove(key: string): void;
  // whether the host catches the push-to-talk key itself
  nativePtt(): boolean;
}

const DEFAULTS: AudioSettings = {
  inputDevice: null, outputDevice: null, echoCancellation: true, noiseSuppression: 'standard', autoGain: true, highPass: true,
  gate: { mode: 'auto' }, inputGain: 1, outputVolume: 1, effectsVolume: 0.6, jitterMode: 'balanced',
};

// The settings as the shell sent them, with the documented defaults for what is missing.
export function readSettings(raw: any): AudioSettings {
  const s = { ...DEFAULTS, ...(raw && typeof raw === 'object' ? raw : {}) };
  if (typeof raw?.highPass !== 'boolean') s.highPass = true;
  if (typeof raw?.effectsVolume !== 'number') s.effectsVolume = 0.6;
  if (!['lowLatency', 'balanced', 'stable'].includes(raw?.jitterMode)) s.jitterMode = 'balanced';
  const g = raw?.gate;
  s.gate = g?.mode === 'manual' && Number.isFinite(g.thresholdDb) ? { mode: 'manual', thresholdDb: g.thresholdDb } : g?.mode === 'pushToTalk' && Number.isFinite(g.releaseMs) ? { mode: 'pushToTalk', releaseMs: g.releaseMs } : { mode: 'auto' };
  return s;
}

const validBinding = (b: any): b is PttBinding => !!b && typeof b.code === 'string' && typeof b.label === 'string' && !!b.code;

export class AudioStore {
  settings = $state<AudioSettings>({ ...DEFAULTS });
  devices = $state<{ inputs: AudioDevice[]; outputs: AudioDevice[] }>({ inputs: [], outputs: [] });
  loadState = $state<LoadState>('idle');
  // Whether the shell's settings have been read: until then the page has nothing
  // of its own to edit, and a change would write the defaults over them.
  settingsRead = $state(false);
  micTest = $state(false);
  pttBinding = $state<PttBinding | null>(null);
  readonly gateMode = $derived<GateMode>(this.settings.gate.mode);

  private lastThreshold = START_THRESHOLD;
  private lastRelease = START_RELEASE;
  private saveTimer: unknown = null;
  // Changes made so far: a load that comes back after one read the settings from
  // before it, and must not put them back.
  private changes = 0;
  private pttPressed = false;

  constructor(
    private readonly adapter: any,
    private readonly toasts: ToastStore,
    private readonly env: AudioEnv,
  ) {}

  // `quiet`: a load the user did not ask for (the one at sign-in) keeps a failure
  // to itself; the voice pages load again and say what went wrong.
  // The state is read untracked: an effect that starts a load must not run again
  // because the load moved on, or a failing quiet load would be retried at once,
  // without end.
  async load(force = false, quiet = false): Promise<void> {
    const state = untrack(() => this.loadState);
    if (state === 'loading' || (state === 'ready' && !force)) return;
    this.loadState = 'loading';
    const changes = this.changes;
    // A slider change still waiting for its save is newer than anything the shell
    // holds: it goes out now, and the load keeps it rather than read it back.
    const pending = this.saveTimer != null;
    if (pending) {
      this.env.clearTimeout(this.saveTimer);
      this.saveTimer = null;
      this.save();
    }
    // Each part is taken on its own: a machine without a sound server cannot list
    // devices, yet its stored settings are still there to be edited.
    const call = (f: () => unknown) => {
      try {
        return Promise.resolve(f());
      } catch (e) {
        return Promise.reject(e);
      }
    };
    const [settings, devices, binding] = await Promise.allSettled([call(() => this.adapter.getAudioSettings()), call(() => this.adapter.listAudioDevices()), call(() => this.adapter.getPttBinding())]);
    if (settings.status === 'fulfilled') {
      // A choice made while the load was out (a device picked as the page opened)
      // is newer than what the load read, and has been saved: it stays.
      if (!pending && this.changes === changes) this.settings = readSettings(settings.value);
      this.settingsRead = true;
      if (this.settings.gate.mode === 'manual') this.lastThreshold = this.settings.gate.thresholdDb;
      if (this.settings.gate.mode === 'pushToTalk') this.lastRelease = this.settings.gate.releaseMs;
    }
    if (devices.status === 'fulfilled') this.takeDevices(devices.value);
    if (binding.status === 'fulfilled') {
      this.pttBinding = validBinding(binding.value) ? binding.value : null;
      this.adoptOldBinding();
    }
    const failed = [settings, devices, binding].find((r) => r.status === 'rejected');
    if (!failed) {
      this.loadState = 'ready';
      return;
    }
    this.loadState = 'error';
    if (!quiet) this.toasts.show('error', errorText(failed.reason as ErrorReply));
  }

  // A binding kept by earlier versions in local storage moves to the shell.
  private adoptOldBinding(): void {
    let old: unknown = null;
    try {
      const raw = this.env.read(OLD_PTT_KEY);
      if (raw == null) return;
      this.env.remove(OLD_PTT_KEY);
      old = JSON.parse(raw);
    } catch {
      return;
    }
    if (this.pttBinding || !validBinding(old)) return;
    this.pttBinding = old;
    Promise.resolve(this.adapter.setPttBinding(old)).catch(() => {});
  }

  private takeDevices(d: any): void {
    const list = (x: any): AudioDevice[] => (Array.isArray(x) ? x.filter((v) => v && typeof v.id === 'string') : []);
    this.devices = { inputs: list(d?.inputs), outputs: list(d?.outputs) };
  }

  async refreshDevices(): Promise<void> {
    try {
      this.takeDevices(await this.adapter.listAudioDevices());
    } catch {
      // the old list stays
    }
  }

  // Merges a change and writes the whole settings, at once or after the
  // hand stops.
  update(patch: Partial<AudioSettings>, immediate = false): void {
    this.changes++;
    this.settings = { ...this.settings, ...patch };
    if (this.saveTimer != null) this.env.clearTimeout(this.saveTimer);
    this.saveTimer = null;
    if (immediate) this.save();
    else this.saveTimer = this.env.setTimeout(() => ((this.saveTimer = null), this.save()), SAVE_DELAY_MS);
  }

  private save(): void {
    Promise.resolve(this.adapter.setAudioSettings($state.snapshot(this.settings))).catch((e: ErrorReply) => this.toasts.show('error', errorText(e)));
  }

  setGateMode(mode: GateMode): void {
    const gate: Gate = mode === 'manual' ? { mode, thresholdDb: this.lastThreshold } : mode === 'pushToTalk' ? { mode, releaseMs: this.lastRelease } : { mode: 'auto' };
    this.update({ gate }, true);
  }

  setThreshold(db: number): void {
    this.lastThreshold = Math.round(Math.min(0, Math.max(-80, db)));
    this.update({ gate: { mode: 'manual', thresholdDb: this.lastThreshold } });
  }

  setReleaseMs(ms: number): void {
    this.lastRelease = Math.round(Math.min(2000, Math.max(0, ms)));
    this.update({ gate: { mode: 'pushToTalk', releaseMs: this.lastRelease } });
  }

  async setMicTest(on: boolean): Promise<void> {
    this.micTest = on;
    try {
      await this.adapter.setMicTest(on);
    } catch (e) {
      this.micTest = false;
      this.toasts.show('error', errorText(e as ErrorReply));
    }
  }

  subscribeLevels(on: boolean): void {
    Promise.resolve(this.adapter.subscribeAudioLevels(on)).catch(() => {});
  }

  async setPttBinding(binding: PttBinding | null): Promise<void> {
    const before = this.pttBinding;
    this.pttBinding = binding;
    try {
      await this.adapter.setPttBinding(binding);
    } catch (e) {
      this.pttBinding = before;
      this.toasts.show('error', errorText(e as ErrorReply));
    }
  }

  // For hosts without their own push-to-talk hook: the bound key pressed or
  // released in the window. Answers whether the key was taken.
  handlePttKey(code: string, pressed: boolean): boolean {
    if (this.env.nativePtt() || this.gateMode !== 'pushToTalk' || !this.pttBinding || this.pttBinding.code !== code) return false;
    if (pressed !== this.pttPressed) {
      this.pttPressed = pressed;
      Promise.resolve(this.adapter.setPushToTalk(pressed)).catch(() => {});
    }
    return true;
  }

  releasePtt(): void {
    if (!this.pttPressed) return;
    this.pttPressed = false;
    Promise.resolve(this.adapter.setPushToTalk(false)).catch(() => {});
  }
}
