// Where a sharer's camera goes: on their stream (in a corner) or apart, per
// person, kept on this device; and, for this session only, the people whose
// camera and stream are swapped.
import { SvelteSet } from 'svelte/reactivity';
import {
  nextSize, placementOf, readStreamCamera, STREAM_CAMERA_KEY, type CameraPlacement, type StreamCameraChoices, type StreamCameraMode,
} from '../rules/streamCamera';
import type { Corner } from '../rules/streamViews';

export interface StreamCameraStorage {
  read(key: string): string | null;
  write(key: string, value: string): void;
}

export class StreamCameraStore {
  choices = $state<StreamCameraChoices>({ mode: 'separate', users: {} });
  readonly swapped = new SvelteSet<string>();

  constructor(private readonly storage: StreamCameraStorage) {
    let raw: string | null = null;
    try {
      raw = storage.read(STREAM_CAMERA_KEY);
    } catch {
      raw = null;
    }
    this.choices = readStreamCamera(raw);
  }

  placement(userId: string): CameraPlacement {
    return placementOf(this.choices, userId);
  }

  merged(userId: string): boolean {
    return this.placement(userId).merged;
  }

  isSwapped(userId: string): boolean {
    return this.swapped.has(userId) && this.merged(userId);
  }

  setMode(mode: StreamCameraMode): void {
    this.choices = { ...this.choices, mode };
    this.save();
  }

  toggleMerged(userId: string): void {
    this.update(userId, { merged: !this.merged(userId) });
    if (!this.merged(userId)) this.swapped.delete(userId);
  }

  toggleSwap(userId: string): void {
    if (this.swapped.has(userId)) this.swapped.delete(userId);
    else if (this.merged(userId)) this.swapped.add(userId);
  }

  setCorner(userId: string, corner: Corner): void {
    this.update(userId, { corner });
  }

  cycleSize(userId: string): void {
    this.update(userId, { size: nextSize(this.placement(userId).size) });
  }

  // Swaps last only while the voice connection does.
  clearSession(): void {
    this.swapped.clear();
  }

  private update(userId: string, patch: Partial<CameraPlacement>): void {
    this.choices = { ...this.choices, users: { ...this.choices.users, [userId]: { ...this.placement(userId), ...patch } } };
    this.save();
  }

  private save(): void {
    try {
      this.storage.write(STREAM_CAMERA_KEY, JSON.stringify(this.choices));
    } catch {
      // the choices hold for this session
    }
  }
}
