// The colours painted at an element, worked out inside the page: its own background
// laid over its ancestors' (see-through ones over the next, on white), and its text and
// top edge over that; with their contrast ratios. The page runs this function's source,
// so it uses nothing from outside itself.
export function paintAt(el) {
  const probe = document.createElement('canvas').getContext('2d');
  const rgba = (css) => {
    probe.clearRect(0, 0, 1, 1);
    probe.fillStyle = '#000';
    probe.fillStyle = css;
    probe.fillRect(0, 0, 1, 1);
    const [r, g, b, a] = probe.getImageData(0, 0, 1, 1).data;
    return [r, g, b, a / 255];
  };
  const over = (top, below) => top.slice(0, 3).map((c, i) => c * top[3] + below[i] * (1 - top[3])).concat(1);
  const layers = [];
  for (let e = el; e; e = e.parentElement) layers.unshift(rgba(getComputedStyle(e).backgroundColor));
  const behind = layers.slice(0, -1).reduce((b, l) => over(l, b), [255, 255, 255, 1]);
  const own = over(layers[layers.length - 1], behind);
  const style = getComputedStyle(el);
  const text = over(rgba(style.color), own);
  const edge = over(rgba(style.borderTopColor), behind);
  const lum = ([r, g, b]) => {
    const f = (c) => ((c /= 255) <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
    return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
  };
  const ratio = (a, b) => (Math.max(lum(a), lum(b)) + 0.05) / (Math.min(lum(a), lum(b)) + 0.05);
  return { fill: ratio(own, behind), edge: ratio(edge, behind), text: ratio(text, own), lighter: lum(own) >= lum(behind) - 0.01 };
}
