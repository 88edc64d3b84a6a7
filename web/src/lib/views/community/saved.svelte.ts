// The "saved" flash of the community pages: shown for 1.5 s after a save.
class SavedFlash {
  shown = $state(false);
  private timer: ReturnType<typeof setTimeout> | null = null;

  flash(): void {
    this.shown = true;
    if (this.timer) clearTimeout(this.timer);
    this.timer = setTimeout(() => (this.shown = false), 1500);
  }
}

export const saved = new SavedFlash();
