// Whether the shell may read keys outside the window, as the voice and
// keybind pages show it: read when a page opens and again whenever the window
// gains focus (the user may have granted it meanwhile). A failed read counts
// as granted, so no banner shows on a guess.
import { adapter } from '../../../state/app.svelte';

export class InputPermission {
  granted = $state(true);

  async read(): Promise<void> {
    try {
      const p = (await adapter.getPermissions()) as { input?: unknown } | null;
      this.granted = p?.input !== false;
    } catch {
      this.granted = true;
    }
  }

  // Reads now and on every focus of the window; the returned function stops.
  watch(): () => void {
    void this.read();
    const again = () => void this.read();
    window.addEventListener('focus', again);
    return () => window.removeEventListener('focus', again);
  }

  ask(): void {
    Promise.resolve(adapter.requestPermission('input'))
      .catch(() => {})
      .finally(() => void this.read());
  }
}
