// The state of the open settings frame: the search text, the section or
// setting marked after a jump, and which collapsible sections are unfolded.
// One frame is open at a time, so one instance serves both panels.
import { sectionById, settingById } from '../../rules/settingsMap';
import { saved } from '../community/saved.svelte';

const HIGHLIGHT_MS = 2600;
const FRAMES = 20;

class SettingsView {
  query = $state('');
  highlight = $state<string | null>(null);
  open = $state.raw<ReadonlySet<string>>(new Set());
  private timer: ReturnType<typeof setTimeout> | null = null;

  flash(): void {
    saved.flash();
  }

  toggle(section: string): void {
    const next = new Set(this.open);
    if (!next.delete(section)) next.add(section);
    this.open = next;
  }

  // Page changes empty the search and the mark.
  leavePage(): void {
    this.query = '';
    this.clearHighlight();
  }

  clearHighlight(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    this.highlight = null;
  }

  reset(): void {
    this.leavePage();
    this.open = new Set();
  }

  // After the page with `id` is drawn: mark its row (or its section's card),
  // bring it to the middle of the view and focus its first control.
  reveal(id: string, reducedMotion: boolean, doc: Document = document): void {
    const section = sectionById(id) ?? sectionById(settingById(id)?.section ?? '');
    if (section?.collapsible && !this.open.has(section.id)) this.toggle(section.id);
    this.clearHighlight();
    let frames = 0;
    const look = () => {
      const el = doc.getElementById(`set-${id}`) ?? doc.getElementById(`sec-${id}`);
      if (!el) {
        if (++frames < FRAMES) requestAnimationFrame(look);
        return;
      }
      this.highlight = id;
      this.timer = setTimeout(() => (this.highlight = null), HIGHLIGHT_MS);
      el.scrollIntoView({ block: 'center', behavior: reducedMotion ? 'auto' : 'smooth' });
      el.querySelector<HTMLElement>('button:not(:disabled), input:not(:disabled), select:not(:disabled), textarea:not(:disabled)')?.focus({ preventScroll: true });
    };
    requestAnimationFrame(look);
  }
}

export const settingsView = new SettingsView();
