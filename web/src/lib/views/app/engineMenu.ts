// The web engine's own context menu (back, forward, stop, reload) has no place in
// a desktop program: its "Reload" throws the page's state away, tabs and all. It
// stays only where text is edited, for its cut, copy, paste and spelling entries;
// rows with a menu of their own open theirs before this runs.

// Inputs that hold no text to cut or paste.
const TEXTLESS_INPUTS = new Set(['button', 'checkbox', 'color', 'file', 'hidden', 'image', 'radio', 'range', 'reset', 'submit']);

export function keepsEngineMenu(target: EventTarget | null): boolean {
  const el = target instanceof Element ? target : target instanceof Node ? target.parentElement : null;
  if (!el) return false;
  if (el instanceof HTMLElement && el.isContentEditable) return true;
  const field = el.closest('input, textarea');
  if (field instanceof HTMLTextAreaElement) return true;
  return field instanceof HTMLInputElement && !TEXTLESS_INPUTS.has(field.type);
}

// For the life of the page: every context menu outside text fields is the page's.
export function suppressEngineMenu(): () => void {
  const onMenu = (e: MouseEvent) => {
    if (!keepsEngineMenu(e.target)) e.preventDefault();
  };
  window.addEventListener('contextmenu', onMenu);
  return () => window.removeEventListener('contextmenu', onMenu);
}
