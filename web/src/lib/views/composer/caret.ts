// The screen position of a character of a text area, measured on a hidden
// copy of it laid out the same way.
const COPIED = [
  'boxSizing', 'width', 'paddingTop', 'paddingRight', 'paddingBottom', 'paddingLeft', 'borderTopWidth', 'borderRightWidth', 'borderBottomWidth', 'borderLeftWidth',
  'fontFamily', 'fontSize', 'fontWeight', 'fontStyle', 'letterSpacing', 'lineHeight', 'textTransform', 'wordSpacing', 'tabSize', 'textIndent',
] as const;

export function characterBox(area: HTMLTextAreaElement, index: number): { left: number; top: number; bottom: number } {
  const style = getComputedStyle(area);
  const copy = document.createElement('div');
  for (const k of COPIED) copy.style[k] = style[k];
  copy.style.position = 'fixed';
  copy.style.visibility = 'hidden';
  copy.style.whiteSpace = 'pre-wrap';
  copy.style.overflowWrap = 'break-word';
  copy.style.top = '0';
  copy.style.left = '0';
  copy.textContent = area.value.slice(0, index);
  const mark = document.createElement('span');
  mark.textContent = area.value.slice(index, index + 1) || '\u200b';
  copy.appendChild(mark);
  document.body.appendChild(copy);
  const r = area.getBoundingClientRect();
  const left = r.left + mark.offsetLeft - area.scrollLeft;
  const top = r.top + mark.offsetTop - area.scrollTop;
  const bottom = top + mark.offsetHeight;
  copy.remove();
  return { left, top, bottom };
}
