import type { Edit } from './format';

// Replaces the smallest changed range of a text area through the editor, so
// that undo keeps working (a surrogate pair is never split), then selects as
// the edit says. Listeners see an input event either way.
export function applyEditTo(el: HTMLTextAreaElement, edit: Edit): void {
  const old = el.value;
  let a = 0;
  while (a < old.length && a < edit.text.length && old[a] === edit.text[a]) a++;
  let bo = old.length;
  let bn = edit.text.length;
  while (bo > a && bn > a && old[bo - 1] === edit.text[bn - 1]) {
    bo--;
    bn--;
  }
  if (a > 0 && /[\uDC00-\uDFFF]/.test(old[a] ?? '')) a--;
  el.focus();
  el.setSelectionRange(a, bo);
  let ok = false;
  try {
    ok = document.execCommand('insertText', false, edit.text.slice(a, bn));
  } catch {
    ok = false;
  }
  if (!ok || el.value !== edit.text) {
    el.value = edit.text;
    el.dispatchEvent(new Event('input', { bubbles: true }));
  }
  el.setSelectionRange(edit.start, edit.end);
}
