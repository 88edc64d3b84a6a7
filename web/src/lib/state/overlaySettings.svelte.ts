// The overlay's settings: kept on this device, sent to the shell with the
// people of the voice room, and the drag-to-place mode.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { OVERLAY_KEY, readOverlayConfig, type OverlayConfig } from '../rules/overlaySettings';

export interface OverlayEnv {
  read(key: string): string | null;
  write(key: string, value: string): void;
  supported(): boolean;
  toast(on: boolean): void;
}

export class OverlaySettingsStore {
  settings = $state<OverlayConfig>(readOverlayConfig(null));
  placing = $state(false);
  private lastMessage: string | null = null;
  private lastRoster: string | null = null;
  private started = false;

  constructor(
    private readonly adapter: any,
    private readonly env: OverlayEnv,
  ) {
    this.settings = readOverlayConfig(env.read(OVERLAY_KEY));
  }

  get supported(): boolean {
    return this.env.supported();
  }

  set(patch: Partial<OverlayConfig>): void {
    this.settings = { ...this.settings, ...patch };
    try {
      this.env.write(OVERLAY_KEY, JSON.stringify(this.settings));
    } catch {
      // kept for this session
    }
    if (!this.settings.enabled && this.placing) this.setPlacing(false);
  }

  toggle(): void {
    if (!this.supported) return;
    this.set({ enabled: !this.settings.enabled });
    this.env.toast(this.settings.enabled);
  }

  setPlacing(on: boolean): void {
    if (on && !this.settings.enabled) return;
    this.placing = on;
    Promise.resolve(this.adapter.setOverlayPlacing(on)).catch(() => {});
  }

  // The shell reports where the overlay was dropped while placing.
  onPlaced(p: { x?: unknown; y?: unknown } | null): void {
    const fit = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : 0);
    this.placing = false;
    this.set({ anchor: 'custom', x: fit(p?.x), y: fit(p?.y) });
  }

  // Sends the overlay message and the roster when they change.
  sync(message: object, roster: object[]): void {
    if (!this.supported) return;
    const m = JSON.stringify(message);
    if (m !== this.lastMessage) {
      this.lastMessage = m;
      Promise.resolve(this.adapter.setOverlay(message)).catch(() => {});
    }
    if (!this.settings.enabled) {
      this.lastRoster = null;
      return;
    }
    const r = JSON.stringify(roster);
    if (r !== this.lastRoster) {
      this.lastRoster = r;
      Promise.resolve(this.adapter.setOverlayRoster(roster)).catch(() => {});
    }
  }

  async start(): Promise<void> {
    if (this.started) return;
    this.started = true;
    await Promise.resolve(this.adapter.onOverlayPlaced?.((p: any) => this.onPlaced(p))).catch(() => {});
  }
}
