// Applies the stored appearance before the first paint, so that the window
// never flashes a theme the user did not choose. Classic blocking script: it
// runs before the style sheets and the main module. It keeps its own copy of
// the theme base colours and accent names; the appearance store applies the
// full record (and its migrations) once the main module runs.
(function () {
  var bases = {
    gece: '#0B0E1A',
    lacivert: '#06101F',
    grafit: '#0E0F12',
    oled: '#000000',
    gunduz: '#DFE6F1',
  };
  var accents = ['ay', 'mavi', 'turkuaz', 'mor', 'yesil', 'turuncu'];
  var rec = {};
  try {
    var raw = window.localStorage.getItem('oru.appearance');
    var parsed = raw == null ? null : JSON.parse(raw);
    if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) rec = parsed;
  } catch (e) {
    rec = {};
  }
  var chosen = Object.prototype.hasOwnProperty.call(bases, rec.theme) ? rec.theme : 'gece';
  var theme = chosen;
  if (rec.followSystem === true && typeof window.matchMedia === 'function') {
    var light = false;
    try {
      light = window.matchMedia('(prefers-color-scheme: light)').matches;
    } catch (e) {
      light = false;
    }
    theme = light ? 'gunduz' : chosen === 'gunduz' ? 'gece' : chosen;
  }
  var root = document.documentElement;
  root.setAttribute('data-theme', theme);
  root.setAttribute('data-accent', accents.indexOf(rec.accent) >= 0 ? rec.accent : 'ay');
  if (rec.highContrast === true) root.setAttribute('data-contrast', 'high');
  if (rec.reducedMotion === true) root.setAttribute('data-motion', 'reduced');
  if (rec.compact === true) root.setAttribute('data-density', 'compact');
  if (rec.followSystem === true) root.setAttribute('data-follow-system', 'on');
  if (typeof rec.fontSize === 'number' && rec.fontSize >= 12 && rec.fontSize <= 20) {
    root.style.fontSize = rec.fontSize + 'px';
  }
  root.style.backgroundColor = bases[theme];
})();
