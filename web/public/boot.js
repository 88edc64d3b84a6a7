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

// Draws the sign-in form's first frame (in the page itself) when the page has
// reason to think nobody is signed in: the mark the page keeps says so ('out'),
// or there is no mark and no trace of an earlier signed-in run. The frame is in
// the default language only, so it shows only when the page starts in it (the
// same choice as the interface's: the stored language, else the browser's).
// In the browser preview the form is filled in with the demonstration account,
// as the application's own form is.
(function () {
  function drawFirstFrame() {
    var store = null;
    try {
      store = window.localStorage;
    } catch (e) {
      store = null;
    }
    var read = function (key) {
      try {
        return store ? store.getItem(key) : null;
      } catch (e) {
        return null;
      }
    };
    var languages = ['tr', 'en', 'de', 'fr', 'es'];
    var startLanguage = function () {
      var stored = read('oru.locale');
      if (languages.indexOf(stored) >= 0) return stored;
      if (read('oru.lastGuild') != null || read('oru.lastChannels') != null || read('oru.appearance') != null) return 'tr';
      var nav = window.navigator;
      if (!nav) return 'tr';
      var list = nav.languages && nav.languages.length > 0 ? nav.languages : [nav.language || ''];
      for (var i = 0; i < list.length; i++) {
        var primary = String(list[i]).toLowerCase().split(/[-_]/)[0];
        if (languages.indexOf(primary) >= 0) return primary;
      }
      return 'en';
    };
    var mark = read('oru.signedIn');
    // Before the mark existed, any key the application keeps tells of an
    // earlier run (most are written only once someone is signed in); the
    // language alone may be chosen on the sign-in form.
    var earlier = false;
    try {
      for (var k = 0; store && k < store.length; k++) {
        var key = store.key(k);
        if (key && key.indexOf('oru.') === 0 && key !== 'oru.locale' && key !== 'oru.signedIn') earlier = true;
      }
    } catch (e) {
      earlier = read('oru.lastGuild') != null || read('oru.lastChannels') != null;
    }
    var signedOut = mark === 'out' || (mark == null && !earlier);
    if (!signedOut || startLanguage() !== 'tr') return;
    var shell = window.__ORU_SHELL__ === true;
    // Enter in the frame's form is kept for the application's form to send.
    document.addEventListener('submit', function (e) {
      var form = e.target;
      if (form && form.closest && form.closest('#first-frame')) {
        e.preventDefault();
        form.setAttribute('data-submitted', '');
      }
    });
    // Its other controls: the password is shown or hidden at once; the switch
    // to a new account, the forgotten password and the language are held for
    // the application's form to carry out.
    document.addEventListener('click', function (e) {
      var button = e.target && e.target.closest ? e.target.closest('#first-frame button[type="button"]') : null;
      if (!button) return;
      var form = button.closest('form');
      if (button.parentNode && button.parentNode.classList.contains('ff-pw')) {
        var password = document.getElementById('ff-password');
        var shown = password.type === 'password';
        password.type = shown ? 'text' : 'password';
        var label = shown ? 'Şifreyi gizle' : 'Şifreyi göster';
        button.setAttribute('aria-label', label);
        button.setAttribute('title', label);
        form.toggleAttribute('data-shown', shown);
      } else if (button.classList.contains('ff-switch')) {
        form.toggleAttribute('data-register');
      } else if (button.closest('.ff-forgot')) {
        form.setAttribute('data-forgot', '');
      }
    });
    document.addEventListener('change', function (e) {
      var select = e.target;
      if (select && select.id === 'ff-language') select.setAttribute('data-chosen', select.value);
    });
    // The application's code never came: the frame goes, and with it a form
    // that would take input and do nothing.
    setTimeout(function () {
      var started = window.performance && performance.getEntriesByName && performance.getEntriesByName('oru:entry').length > 0;
      if (started) return;
      var frame = document.getElementById('first-frame');
      if (frame) frame.remove();
      document.documentElement.removeAttribute('data-first-frame');
    }, 10000);
    if (!shell) fillInDemo();
    // Last: a failure before this point leaves the page to the application alone.
    document.documentElement.setAttribute('data-first-frame', shell ? 'shell' : 'preview');
  }

  // The preview's form comes filled in with the demonstration account.
  function fillInDemo() {
    var filled = false;
    var fill = function () {
      var handle = document.getElementById('ff-handle');
      var password = document.getElementById('ff-password');
      if (filled || !handle || !password) return false;
      filled = true;
      handle.value = 'ada';
      password.value = 'gece-kulubu';
      return true;
    };
    // Filled as the parser adds the fields, before the frame is first drawn.
    var watch = new MutationObserver(function () {
      if (fill()) watch.disconnect();
    });
    watch.observe(document.documentElement, { childList: true, subtree: true });
    document.addEventListener('DOMContentLoaded', function () {
      fill();
      watch.disconnect();
    });
  }

  try {
    drawFirstFrame();
  } catch (e) {
    // the application's own form comes a moment later
  }
})();
