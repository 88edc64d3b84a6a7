// The global voice keys: kept on this device, handed to the shell, and run
// when the shell or the main window reports them. While a key is being
// recorded for a binding, no keybind fires.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { KEYBIND_ACTIONS, KEYBINDS_KEY, matchKeybind, mouseCode, readKeybinds, writeKeybinds, type Binds, type Combo, type KeybindAction } from '../rules/keybinds';

export interface KeybindEnv {
  read(key: string): string | null;
  write(key: string, value: string): void;
  windowFocused(): boolean;
  nativePtt(): boolean;
}

export type ActionRunner = (action: KeybindAction, down: boolean) => void;

export class KeybindStore {
  // Replaced whole on each change, never changed in place: a plain object, so the
  // match run on every key of the window reads plain properties.
  binds = $state.raw<Binds>({});
  recording = $state(false);
  // the actions whose key is held, with the code that holds them
  private held = new Map<KeybindAction, string>();
  private started = false;

  constructor(
    private readonly adapter: any,
    private readonly env: KeybindEnv,
    private readonly run: ActionRunner,
  ) {
    this.binds = readKeybinds(env.read(KEYBINDS_KEY));
  }

  private send(): void {
    const list = KEYBIND_ACTIONS.filter((a) => this.binds[a]).map((a) => ({ action: a, ...this.binds[a]! }));
    Promise.resolve(this.adapter.setKeybinds(list)).catch(() => {});
  }

  async start(): Promise<void> {
    if (this.started) return;
    this.started = true;
    this.send();
    await Promise.resolve(
      this.adapter.onKeybind?.((e: any) => {
        if (!e || !KEYBIND_ACTIONS.includes(e.action)) return;
        // a press while the window is in front is the window's own key event
        if (e.down && (this.recording || this.env.windowFocused())) return;
        this.run(e.action, !!e.down);
      }),
    ).catch(() => {});
  }

  set(action: KeybindAction, combo: Combo | null): void {
    const next = { ...this.binds };
    if (combo) next[action] = combo;
    else delete next[action];
    this.binds = next;
    try {
      this.env.write(KEYBINDS_KEY, writeKeybinds(next));
    } catch {
      // kept for this session
    }
    this.send();
  }

  // A key of the main window; answers whether a keybind took it.
  handleKey(code: string, e: { ctrlKey: boolean; altKey: boolean; shiftKey: boolean; metaKey: boolean; inTextField?: boolean }, pressed: boolean): boolean {
    if (this.recording) return false;
    if (!pressed) {
      if (this.held.size === 0) return false;
      let took = false;
      for (const [action, held] of [...this.held]) {
        if (held !== code) continue;
        this.held.delete(action);
        this.run(action, false);
        took = true;
      }
      return took;
    }
    const action = matchKeybind(this.binds, { code, ctrl: e.ctrlKey, alt: e.altKey, shift: e.shiftKey, meta: e.metaKey }, !!e.inTextField);
    if (!action) return false;
    this.held.set(action, code);
    this.run(action, true);
    return true;
  }

  handleMouse(e: { button: number; ctrlKey: boolean; altKey: boolean; shiftKey: boolean; metaKey: boolean }, pressed: boolean): boolean {
    const code = mouseCode(e.button);
    return code ? this.handleKey(code, e, pressed) : false;
  }

  // The window lost the focus: held actions are let go where the host has no hook of its own.
  releaseAll(): void {
    if (!this.env.nativePtt()) for (const action of this.held.keys()) this.run(action, false);
    this.held.clear();
  }
}

// What each action does; `ctx` names the parts of the application it acts on.
export function keybindRunner(ctx: {
  inVoice: () => boolean;
  notInVoice: () => void;
  toggleMute: () => void;
  toggleDeaf: () => void;
  muted: () => { self: boolean; any: boolean; deaf: boolean };
  setMute: (on: boolean) => void;
  cameraOn: () => boolean;
  toggleCamera: () => void;
  leave: () => void;
  idle: () => boolean;
  toggleOverlay: () => void;
  sharing?: () => boolean;
  stopShare?: () => void;
  openSharePicker?: () => void;
}): ActionRunner {
  let holdMuted = false;
  return (action, down) => {
    if (!down) {
      if (action === 'pushToMute' && holdMuted) {
        holdMuted = false;
        const m = ctx.muted();
        if (m.self && !m.deaf) ctx.setMute(false);
      }
      return;
    }
    switch (action) {
      case 'toggleMute':
        return ctx.toggleMute();
      case 'toggleDeafen':
        return ctx.toggleDeaf();
      case 'pushToMute': {
        if (ctx.muted().any) return;
        holdMuted = true;
        return ctx.setMute(true);
      }
      case 'toggleCamera':
        if (ctx.cameraOn()) return ctx.toggleCamera();
        if (ctx.inVoice()) return ctx.toggleCamera();
        return ctx.notInVoice();
      case 'toggleShare':
        if (ctx.sharing?.()) return ctx.stopShare?.();
        if (!ctx.inVoice()) return ctx.notInVoice();
        return ctx.openSharePicker?.();
      case 'leaveVoice':
        if (!ctx.idle()) ctx.leave();
        return;
      case 'toggleOverlay':
        return ctx.toggleOverlay();
    }
  };
}
