// The composer's "+" menu: whether it is open, and how the keyboard and presses
// close it. It is drawn at the page's end, so the focus is led through it as if it
// still followed its button.
export class PlusMenu {
  open = $state(false);
  button = $state<HTMLButtonElement | undefined>();
  menu = $state<HTMLDivElement | undefined>();

  // `text` is where Tab past the last entry goes on to.
  constructor(private readonly text: () => HTMLElement | null | undefined) {}

  // The keys on the button and in the menu.
  readonly onKey = (e: KeyboardEvent): void => {
    this.closeOnEscape(e);
    this.tabThrough(e);
  };

  // A press elsewhere closes it; one on its button is the button's own toggle.
  readonly outsidePress = (at: Node): void => {
    if (!this.button?.contains(at)) this.open = false;
  };

  // Escape closes the plus menu, as any menu, and gives the focus back to its button.
  private closeOnEscape(e: KeyboardEvent): void {
    if (e.key !== 'Escape' || !this.open) return;
    e.preventDefault();
    e.stopPropagation();
    this.open = false;
    this.button?.focus();
  }

  // Tab goes in from the button, back to it, and out to the text area. The focus
  // leaving it for good, past its last entry or back from its button, closes it, as
  // a press elsewhere does.
  private tabThrough(e: KeyboardEvent): void {
    if (e.key !== 'Tab' || !this.open) return;
    const entries = [...(this.menu?.querySelectorAll<HTMLButtonElement>('button:not(:disabled)') ?? [])];
    const at = document.activeElement;
    if ((at === this.button && e.shiftKey) || !entries.length) {
      this.open = false;
      return;
    }
    let to: HTMLElement | null | undefined;
    if (at === this.button) to = entries[0];
    else if (at === entries[0] && e.shiftKey) to = this.button;
    else if (at === entries.at(-1) && !e.shiftKey) {
      to = this.text();
      this.open = false;
    }
    if (!to) return;
    e.preventDefault();
    to.focus();
  }

  // The menu's entry that opens a dialog is gone by the time the dialog (loaded on
  // its first opening) takes the focus, which would go back to nothing at its close:
  // the "+" button holds it meanwhile, and gets it back.
  openFromMenu(open: () => void): void {
    this.open = false;
    this.button?.focus();
    open();
  }
}
