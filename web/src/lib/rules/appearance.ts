// The stored appearance record and how it is read. The boot script keeps its
// own copy of the theme base colours and accent names and must agree with
// this on the key, the defaults and the follow-system rule.

export const THEMES = ['gece', 'lacivert', 'grafit', 'oled', 'gunduz'] as const;
export type Theme = (typeof THEMES)[number];
export const ACCENTS = ['ay', 'mavi', 'turkuaz', 'mor', 'yesil', 'turuncu'] as const;
export type Accent = (typeof ACCENTS)[number];
export type ServerNav = 'kart' | 'serit';
export type TabMode = 'all' | 'dms' | 'off';

export const THEME_BASE: Record<Theme, string> = {
  gece: '#0B0E1A',
  lacivert: '#06101F',
  grafit: '#0E0F12',
  oled: '#000000',
  gunduz: '#DFE6F1',
};

export const APPEARANCE_KEY = 'oru.appearance';
export const NAV_PROMPT_KEY = 'oru.navPrompt';

export interface Appearance {
  theme: Theme;
  accent: Accent;
  followSystem: boolean;
  fontSize: number;
  compact: boolean;
  highContrast: boolean;
  reducedMotion: boolean;
  serverNav: ServerNav;
  tabs: TabMode;
  v: 2;
}

export function defaultAppearance(serverNav: ServerNav): Appearance {
  return {
    theme: 'gece',
    accent: 'ay',
    followSystem: false,
    fontSize: 16,
    compact: false,
    highContrast: false,
    reducedMotion: false,
    serverNav,
    tabs: 'all',
    v: 2,
  };
}

export const isTheme = (v: unknown): v is Theme => (THEMES as readonly unknown[]).includes(v);
export const isAccent = (v: unknown): v is Accent => (ACCENTS as readonly unknown[]).includes(v);

export interface ReadResult {
  prefs: Appearance;
  // a first run: nothing was stored, so the navigation prompt is offered
  firstRun: boolean;
}

// `raw` is the stored text, or null when nothing is stored.
export function readAppearance(raw: string | null): ReadResult {
  if (raw == null) return { prefs: defaultAppearance('serit'), firstRun: true };
  let rec: unknown;
  try {
    rec = JSON.parse(raw);
  } catch {
    return { prefs: defaultAppearance('kart'), firstRun: false };
  }
  const r = (rec && typeof rec === 'object' && !Array.isArray(rec) ? rec : {}) as Record<string, unknown>;
  // Records older than version 2 do not keep `mavi`: they open with the
  // default accent.
  const accent = r.v !== 2 && r.accent === 'mavi' ? 'ay' : r.accent;
  const font = r.fontSize;
  return {
    prefs: {
      theme: isTheme(r.theme) ? r.theme : 'gece',
      accent: isAccent(accent) ? accent : 'ay',
      followSystem: r.followSystem === true,
      fontSize: typeof font === 'number' && font >= 12 && font <= 20 ? font : 16,
      compact: r.compact === true,
      highContrast: r.highContrast === true,
      reducedMotion: r.reducedMotion === true,
      serverNav: r.serverNav === 'kart' || r.serverNav === 'serit' ? r.serverNav : 'kart',
      tabs: r.tabs === 'all' || r.tabs === 'dms' || r.tabs === 'off' ? r.tabs : r.tabs === false ? 'off' : 'all',
      v: 2,
    },
    firstRun: false,
  };
}

export function effectiveTheme(prefs: Pick<Appearance, 'theme' | 'followSystem'>, systemLight: boolean): Theme {
  if (!prefs.followSystem) return prefs.theme;
  if (systemLight) return 'gunduz';
  return prefs.theme === 'gunduz' ? 'gece' : prefs.theme;
}
