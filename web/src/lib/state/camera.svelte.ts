// The user's own camera: the devices the shell offers, the chosen one and the
// quality, and whether the camera runs, is paused or previews. The shell does
// the camera work; this store decides what to ask and what to tell the user.
import { ErrorCode, type Adapter, type ErrorReply } from '../adapter';
import { texts } from '../i18n/index.svelte';
import { errorText } from '../rules/errors';
import type { ToastStore } from '../stores/toasts.svelte';

/* eslint-disable @typescript-eslint/no-explicit-any */
export interface CameraDevice {
  id: string;
  name: string;
  kind?: string;
}
export interface CameraState {
  on: boolean;
  paused: boolean;
  preview: boolean;
  deviceId: string | null;
  deviceLost?: boolean;
}
export type CameraQuality = 'best' | '360p' | '720p' | '1080p';
export type LoadState = 'idle' | 'loading' | 'ready' | 'error';

export const QUALITY_KEY = 'oru.cameraQuality';
export const DEVICE_KEY = 'oru.cameraDevice';
const QUALITIES = new Set(['360p', '720p', '1080p']);
const OFF: CameraState = { on: false, paused: false, preview: false, deviceId: null };

export interface CameraStorage {
  read(key: string): string | null;
  write(key: string, value: string): void;
  remove(key: string): void;
}

export const readQuality = (stored: string | null): CameraQuality => (stored && QUALITIES.has(stored) ? (stored as CameraQuality) : 'best');

function asState(d: any): CameraState {
  if (!d || typeof d !== 'object') return OFF;
  return { on: !!d.on, paused: !!d.paused, preview: !!d.preview, deviceId: typeof d.deviceId === 'string' ? d.deviceId : null, deviceLost: !!d.deviceLost };
}

export class CameraStore {
  quality = $state<CameraQuality>('best');
  list = $state<CameraDevice[]>([]);
  loadState = $state<LoadState>('idle');
  selected = $state<string | null>(null);
  state = $state<CameraState>(OFF);
  busy = $state(false);
  // How many times the camera started again after a state with it and its preview both
  // stopped. The shell takes the own camera's tile away at such a stop, so a tile still
  // on the page (the service may list the camera a while longer) asks for the picture
  // again. A start without a stop seen before it needs nothing: no tile was taken away.
  starts = $state(0);
  private stopped = false;

  readonly current = $derived.by(() => this.list.find((c) => c.id === this.state.deviceId) ?? this.list.find((c) => c.id === this.selected) ?? this.list[0] ?? null);
  readonly on = $derived(this.state.on);
  readonly previewOn = $derived(this.state.preview);
  // The newest picture of the running preview (a data URL), none until one arrives.
  previewPicture = $state<string | null>(null);

  private attached: Promise<void> | null = null;
  // What the last preview request asked, before its answer came, and how many were sent.
  private previewAsked = false;
  private previewRequests = 0;

  constructor(
    readonly adapter: Adapter,
    readonly toasts: ToastStore,
    readonly storage: CameraStorage,
  ) {
    this.quality = readQuality(storage.read(QUALITY_KEY));
    this.selected = storage.read(DEVICE_KEY);
  }

  // Subscribes once to the camera events and learns the shell's state and
  // chosen device.
  attach(): Promise<void> {
    this.attached ??= this.doAttach();
    return this.attached;
  }

  private async doAttach(): Promise<void> {
    await this.adapter.onEvent((e: { type?: string; data?: any }) => this.onEvent(e));
    try {
      this.takeState(await this.adapter.cameraState());
    } catch {
      // the state arrives with the next event
    }
    try {
      const shellDevice: string | null = (await this.adapter.getCameraDevice()) ?? null;
      if (!shellDevice && this.selected) await Promise.resolve(this.adapter.setCameraDevice(this.selected)).catch(() => {});
      else this.remember(shellDevice);
    } catch {
      // keeps the local choice
    }
  }

  onEvent(e: { type?: string; data?: any } | null): void {
    if (!e) return;
    if (e.type === 'cameras') {
      this.list = Array.isArray(e.data) ? e.data.filter((c: any) => c && typeof c.id === 'string') : [];
      this.loadState = 'ready';
    } else if (e.type === 'cameraState') {
      this.takeState(e.data);
    }
  }

  private takeState(d: any): void {
    const next = asState(d);
    if (next.deviceLost && !this.state.deviceLost) this.toasts.show('info', texts.camera.lost);
    this.state = next;
    if (!next.on && !next.preview) this.stopped = true;
    else if (next.on && this.stopped) {
      this.stopped = false;
      this.starts += 1;
    }
  }

  private remember(id: string | null): void {
    this.selected = id;
    if (id) this.storage.write(DEVICE_KEY, id);
    else this.storage.remove(DEVICE_KEY);
  }

  async load(): Promise<void> {
    await this.attach();
    this.loadState = 'loading';
    try {
      const list = await this.adapter.listCameras();
      this.list = Array.isArray(list) ? list : [];
      this.loadState = 'ready';
    } catch {
      this.list = [];
      this.loadState = 'error';
    }
  }

  async setSelected(id: string): Promise<void> {
    this.remember(id);
    await this.run(() => this.adapter.setCameraDevice(id));
  }

  async setQuality(q: CameraQuality): Promise<void> {
    this.quality = q;
    if (q === 'best') this.storage.remove(QUALITY_KEY);
    else this.storage.write(QUALITY_KEY, q);
    if (this.state.on && !this.busy) {
      await this.stop();
      await this.start();
    }
  }

  async start(deviceId?: string): Promise<void> {
    if (this.busy) return;
    if (deviceId) this.remember(deviceId);
    const id = deviceId ?? this.current?.id ?? null;
    const resolution = this.quality === 'best' ? null : this.quality;
    await this.run(() => this.adapter.startDesktopCamera(id, resolution));
  }

  stop(): Promise<void> {
    return this.run(() => this.adapter.stopDesktopCamera());
  }

  async toggle(): Promise<void> {
    if (this.state.on) await this.stop();
    else await this.start();
  }

  setPaused(paused: boolean): Promise<void> {
    return this.run(() => this.adapter.setCameraPaused(paused));
  }

  async setPreview(on: boolean): Promise<void> {
    const cam = this.current;
    if (on && !cam) return;
    this.previewAsked = on;
    const asked = ++this.previewRequests;
    try {
      await this.adapter.setCameraPreview(on ? cam!.id : null);
      // An answer overtaken by a later request tells nothing of where the preview is.
      if (asked === this.previewRequests) this.state = { ...this.state, preview: on };
    } catch (e) {
      this.fail(e as ErrorReply);
    }
  }

  // While the preview runs, asks the shell for its newest picture every `everyMs`. The shell
  // answers each picture once and null in between, so an empty answer keeps the last
  // picture shown. Returns the stop, which also forgets the picture.
  followPreview(everyMs = 250): () => void {
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const look = async () => {
      try {
        const picture = await this.adapter.cameraPreviewImage();
        if (!stopped && this.state.preview && typeof picture === 'string' && picture.startsWith('data:image/')) this.previewPicture = picture;
      } catch {
        // a failed look keeps the last picture; the next one may answer
      }
      if (!stopped) timer = setTimeout(look, everyMs);
    };
    void look();
    return () => {
      stopped = true;
      if (timer) clearTimeout(timer);
      this.previewPicture = null;
    };
  }

  // The page that showed the preview closes: the preview goes off, also one still being
  // turned on (its answer would mark it on with nothing left to turn it off, and the
  // camera would stay open on the sign-in screen).
  stopPreviewOnLeave(): void {
    if (this.state.preview || this.previewAsked) void this.setPreview(false);
  }

  togglePreview(): Promise<void> {
    return this.setPreview(!this.state.preview);
  }

  // Runs one camera command whose answer is the new state.
  private async run(op: () => Promise<any>): Promise<void> {
    this.busy = true;
    try {
      const answer = await op();
      if (answer && typeof answer === 'object') this.takeState(answer);
    } catch (e) {
      this.fail(e as ErrorReply);
    } finally {
      this.busy = false;
    }
  }

  private fail(err: ErrorReply): void {
    const c = texts.camera;
    switch (err?.code) {
      case ErrorCode.CAMERA_PERMISSION:
        this.toasts.show('error', c.permission, undefined, {
          ms: 12_000,
          actions: [{ label: c.openSystemSettings, primary: true, run: () => void Promise.resolve(this.adapter.requestPermission('camera')).catch(() => {}) }],
        });
        return;
      case ErrorCode.NOT_IN_VOICE:
        this.toasts.show('error', c.notInVoice);
        return;
      case ErrorCode.CAMERA_IDLE:
        this.toasts.show('info', c.idle);
        return;
      case ErrorCode.CAMERA:
        this.toasts.show('error', c.failed);
        return;
      default:
        this.toasts.show('error', errorText(err));
    }
  }
}
