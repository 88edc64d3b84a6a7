// The user's personal settings (sound set, sounds turned off, status colours)
// kept by the service, the sound player that honours them, the host's
// capabilities and the window's start and close behaviour.
import { isDefaultSounds, legacySoundChange, mergeSoundSettings, messageSoundPlays, normaliseColorMap, type SoundEvent, type SoundSet, type SoundSettings } from '../rules/shared';
import { readText, removeKey, writeText, type KeyValueStore } from '../storage';

type Rec = Record<string, any>;

export interface PersonalSettings {
  sounds: { set: string; off?: string[] };
  statusColors?: Partial<Record<StatusName, string>>;
}
export type StatusName = 'online' | 'idle' | 'doNotDisturb' | 'offline';
export const STATUS_NAMES: readonly StatusName[] = ['online', 'idle', 'doNotDisturb', 'offline'];
const STATUS_VARS: Record<StatusName, string> = {
  online: '--user-status-online',
  idle: '--user-status-idle',
  doNotDisturb: '--user-status-dnd',
  offline: '--user-status-offline',
};

export interface PersonalPatch {
  sounds?: { set?: string; events?: Partial<Record<SoundEvent, boolean>> };
  statusColors?: Partial<Record<StatusName, string>>;
}

export interface PersonalAdapter {
  onEvent(handler: (e: { type: string; data: any }) => void): Promise<unknown>;
  getPersonalSettings(): Promise<PersonalSettings>;
  refreshPersonalSettings(): Promise<PersonalSettings>;
  updatePersonalSettings(patch: PersonalPatch): Promise<PersonalSettings>;
  statusColorPresets(): Promise<Array<{ name: string; colors: Partial<Record<StatusName, string>> }>>;
}

export interface PersonalEnv {
  store: KeyValueStore | null;
  root: { style: { setProperty(name: string, value: string): void; removeProperty(name: string): void } } | null;
  toastError: (text: string) => void;
  saveFailedText: (detail: string) => string;
  errorText: (error: unknown) => string;
}

export const OLD_SOUNDS_KEY = 'oru.sounds';
// Longer than the shell's own deadline for a call, so that its answer or
// failure normally settles an edit first.
export const EDIT_WAIT_MS = 20_000;

// Six hex digits in any case, with or without "#", as lower-case "#rrggbb".
export function normalizeColor(value: unknown): string | null {
  if (typeof value !== 'string') return null;
  const m = /^#?([0-9a-f]{6})$/i.exec(value.trim());
  return m ? `#${m[1].toLowerCase()}` : null;
}

const soundsOf = (s: PersonalSettings): SoundSettings => ({ set: s.sounds.set as SoundSet, off: (s.sounds.off ?? []) as SoundEvent[] });

// The settings after a patch, as the service will store them (the shared
// rules' merge): a set replaces the set, each named event moves into or out
// of the off list, colours are normalised and an empty map removes them.
export function applyPersonalPatch(current: PersonalSettings, patch: PersonalPatch): PersonalSettings {
  const next: PersonalSettings = { ...current, sounds: mergeSoundSettings(soundsOf(current), { set: patch.sounds?.set as SoundSet | undefined, switches: patch.sounds?.events }) };
  if (patch.statusColors) {
    const typed = Object.fromEntries(Object.entries(patch.statusColors).map(([status, color]) => [status, normalizeColor(color)]));
    const colors = normaliseColorMap(typed);
    if (Object.keys(colors).length) next.statusColors = colors;
    else delete next.statusColors;
  }
  return next;
}

export class PersonalSettingsStore {
  settings = $state.raw<PersonalSettings>({ sounds: { set: 'klasik' } });
  presets = $state.raw<Array<{ name: string; colors: Partial<Record<StatusName, string>> }>>([]);
  private started = false;
  private carried = false;
  private carrying: Promise<void> | null = null;
  private edits = 0;
  private editsOut = 0;
  private reloadWanted = false;
  private presetsAsked = false;

  constructor(
    private readonly adapter: PersonalAdapter,
    private readonly env: PersonalEnv,
  ) {}

  async init(): Promise<void> {
    if (this.started) return;
    this.started = true;
    await this.adapter.onEvent((e) => {
      // The shell's echo of an earlier edit would undo a later one still out on
      // screen; the last edit's own answer brings the settings instead.
      if (e?.type === 'personalSettings' && e.data) {
        if (!this.editsOut) this.set(e.data);
      }
      else if (e?.type === 'snapshot') {
        if (e.data?.me) void this.signedIn();
        else this.carried = false;
      }
    });
    await this.reload();
    await this.signedIn();
  }

  set(settings: PersonalSettings): void {
    this.settings = settings;
    this.writeColors(settings.statusColors ?? {});
  }

  private writeColors(colors: Partial<Record<StatusName, string>>): void {
    const style = this.env.root?.style;
    if (!style) return;
    for (const s of STATUS_NAMES) {
      const c = normalizeColor(colors[s]);
      if (c) style.setProperty(STATUS_VARS[s], c);
      else style.removeProperty(STATUS_VARS[s]);
    }
  }

  // Reads the service's settings. A read asked while an edit was out, or
  // answered after a later edit started, may hold the settings from before the
  // edit and would put it back on screen (a switch flipping back on after it
  // was turned off): it is dropped, and asked again once no edit is out, since
  // what it was asked for (another sign-in's settings, say) may be news the
  // edit's own answer does not bring. A failed read rejects.
  private async read(ask: () => Promise<PersonalSettings>): Promise<void> {
    const token = this.editsOut ? -1 : this.edits;
    const settings = await ask();
    if (token === this.edits) {
      this.set(settings);
      return;
    }
    this.reloadWanted = true;
    void this.readAfterEdits();
  }

  async reload(): Promise<void> {
    try {
      await this.read(() => this.adapter.getPersonalSettings());
    } catch {
      // the current settings stay
    }
  }

  // At most one carry-over at a time; the old toggles are carried once per sign-in.
  signedIn(): Promise<void> {
    this.carrying ??= this.carryOver().finally(() => (this.carrying = null));
    return this.carrying;
  }

  private async carryOver(): Promise<void> {
    try {
      await this.read(() => this.adapter.refreshPersonalSettings());
    } catch {
      return;
    }
    if (this.carried) return;
    this.carried = true;
    const raw = readText(OLD_SOUNDS_KEY, this.env.store);
    if (raw == null) return;
    // the old toggles count only while the settings are still the defaults
    const switches = legacySoundChange(raw, soundsOf(this.settings));
    if (switches) {
      try {
        // guarded as a read: an edit the user makes meanwhile is not undone
        await this.read(() => this.adapter.updatePersonalSettings({ sounds: { events: switches } }));
      } catch {
        this.carried = false; // the next sign-in tries again; the key stays
        return;
      }
    }
    removeKey(OLD_SOUNDS_KEY, this.env.store);
  }

  async update(patch: PersonalPatch): Promise<void> {
    const edit = ++this.edits;
    this.editsOut++;
    this.set(applyPersonalPatch(this.settings, patch));
    // An edit stops counting as out once it is answered, failed or overdue:
    // while any edit is out the service's news is not taken, so one whose
    // answer never came would keep the page from ever taking it again.
    let out = true;
    const settle = (): boolean => {
      if (!out) return false;
      out = false;
      clearTimeout(overdue);
      this.editsOut--;
      return true;
    };
    const overdue = setTimeout(() => {
      if (!settle()) return;
      // the screen may hold an edit the service never took
      this.reloadWanted = true;
      void this.readAfterEdits();
    }, EDIT_WAIT_MS);
    try {
      // a late answer is still the service's settings after this edit
      const answer = await this.adapter.updatePersonalSettings(patch);
      if (edit === this.edits) this.set(answer);
    } catch (err) {
      this.reloadWanted = true;
      this.env.toastError(this.env.saveFailedText(this.env.errorText(err)));
    } finally {
      settle();
    }
    await this.readAfterEdits();
  }

  // After a failure the screen holds an edit the service never took; once no
  // edit is out, the service's settings are read again.
  private async readAfterEdits(): Promise<void> {
    if (this.editsOut || !this.reloadWanted) return;
    this.reloadWanted = false;
    await this.reload();
  }

  // Shows colours everywhere without saving them; null shows the stored ones.
  previewColors(colors: Partial<Record<StatusName, string>> | null): void {
    this.writeColors(colors ?? this.settings.statusColors ?? {});
  }

  async loadPresets(): Promise<void> {
    if (this.presetsAsked) return;
    this.presetsAsked = true;
    try {
      const list = await this.adapter.statusColorPresets();
      this.presets = Array.isArray(list) ? list : [];
    } catch {
      this.presets = [];
    }
  }

  isOff(event: string): boolean {
    return !!this.settings.sounds.off?.includes(event);
  }
}

// ---- sounds ----

export interface SoundAdapter {
  playSound(sound: string): Promise<unknown>;
  previewSound(sound: string, set: string): Promise<unknown>;
}

type MessageSound = 'message' | 'notification' | 'mention';
const isMessageSound = (s: string): s is MessageSound => s === 'message' || s === 'notification' || s === 'mention';

export class SoundPlayer {
  private last: { sound: string; at: number } | null = null;
  private sequence: Array<ReturnType<typeof setTimeout>> = [];

  constructor(
    private readonly adapter: SoundAdapter,
    private readonly isOff: (sound: string) => boolean,
    private readonly now: () => number = Date.now,
    private readonly timers: { set: typeof setTimeout; clear: typeof clearTimeout } = { set: setTimeout, clear: clearTimeout },
  ) {}

  // Message sounds that are turned off stay silent, and one that follows
  // another within 1.5 s plays only when it outranks it; others always play.
  play(sound: string): void {
    if (isMessageSound(sound)) {
      if (this.isOff(sound)) return;
      const at = this.now();
      if (!messageSoundPlays(sound, this.last, at)) return;
      this.last = { sound, at };
    }
    this.adapter.playSound(sound).catch(() => {});
  }

  preview(sound: string, set: string): void {
    this.adapter.previewSound(sound, set).catch(() => {});
  }

  previewSet(set: string): void {
    for (const t of this.sequence) this.timers.clear(t);
    this.sequence = (['join', 'unmute', 'message'] as const).map((s, i) => this.timers.set(() => this.preview(s, set), i * 750));
  }
}

// ---- capabilities ----

export interface Capabilities {
  inlineStream: boolean;
  sharePicker: 'list' | 'portal';
  streamAudio: boolean;
  globalPushToTalk: boolean;
  selfUpdate: boolean;
  overlay: boolean;
}

export class CapabilitiesStore {
  caps = $state.raw<Capabilities>({ inlineStream: true, sharePicker: 'list', streamAudio: true, globalPushToTalk: true, selfUpdate: true, overlay: false });
  readonly linux: boolean;
  private asked = false;

  constructor(
    private readonly adapter: { getCapabilities(): Promise<Partial<Capabilities>> },
    userAgent: string = typeof navigator === 'undefined' ? '' : navigator.userAgent,
  ) {
    this.linux = /Linux|X11/.test(userAgent) && !/Android/.test(userAgent);
  }

  async init(): Promise<void> {
    if (this.asked) return;
    this.asked = true;
    try {
      const c = await this.adapter.getCapabilities();
      if (c && typeof c === 'object') this.caps = { ...this.caps, ...c };
    } catch {
      // the defaults stay
    }
  }
}

// ---- window behaviour ----

export const CLOSE_TO_TRAY_KEY = 'oru.closeToTray';

export interface WindowAdapter {
  setCloseToTray(enabled: boolean): Promise<unknown>;
  getAutostart(): Promise<boolean>;
  setAutostart(enabled: boolean): Promise<unknown>;
  getAutostartHidden(): Promise<boolean>;
  setAutostartHidden(hidden: boolean): Promise<unknown>;
}

export class WindowBehaviourStore {
  closeToTray = $state(true);
  autostart = $state(true);
  autostartHidden = $state(false);

  constructor(
    private readonly adapter: WindowAdapter,
    private readonly store: KeyValueStore | null,
  ) {
    this.closeToTray = readText(CLOSE_TO_TRAY_KEY, store) !== '0';
  }

  async init(): Promise<void> {
    this.adapter.setCloseToTray(this.closeToTray).catch(() => {});
    const [auto, hidden] = await Promise.allSettled([this.adapter.getAutostart(), this.adapter.getAutostartHidden()]);
    if (auto.status === 'fulfilled' && typeof auto.value === 'boolean') this.autostart = auto.value;
    if (hidden.status === 'fulfilled' && typeof hidden.value === 'boolean') this.autostartHidden = hidden.value;
  }

  setCloseToTray(on: boolean): void {
    this.closeToTray = on;
    writeText(CLOSE_TO_TRAY_KEY, on ? '1' : '0', this.store);
    this.adapter.setCloseToTray(on).catch(() => {});
  }

  async setAutostart(on: boolean): Promise<void> {
    const before = this.autostart;
    this.autostart = on;
    try {
      await this.adapter.setAutostart(on);
    } catch {
      this.autostart = before;
    }
  }

  async setAutostartHidden(on: boolean): Promise<void> {
    const before = this.autostartHidden;
    this.autostartHidden = on;
    try {
      await this.adapter.setAutostartHidden(on);
    } catch {
      this.autostartHidden = before;
    }
  }
}
