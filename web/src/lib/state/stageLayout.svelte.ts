// The stage's layout mode, kept on this device, and the tile pinned to the
// large place (for this session only).
import { readStageMode, STAGE_LAYOUT_KEY, type StageMode } from '../rules/stage';

export interface StageStorage {
  read(key: string): string | null;
  write(key: string, value: string): void;
}

export class StageLayoutStore {
  mode = $state<StageMode>('auto');
  pinned = $state<string | null>(null);
  private beforePin: StageMode = 'auto';

  constructor(private readonly storage: StageStorage) {
    this.mode = readStageMode(storage.read(STAGE_LAYOUT_KEY));
  }

  set(mode: StageMode): void {
    if (mode !== 'pin') this.pinned = null;
    if (mode === this.mode) return;
    if (mode === 'pin') this.beforePin = this.mode;
    this.mode = mode;
    try {
      this.storage.write(STAGE_LAYOUT_KEY, JSON.stringify({ mode }));
    } catch {
      // the mode holds for this session
    }
  }

  pin(key: string): void {
    this.set('pin');
    this.pinned = key;
  }

  unpin(): void {
    this.set(this.beforePin === 'pin' ? 'auto' : this.beforePin);
  }
}
