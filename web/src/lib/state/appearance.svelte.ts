// The main page's appearance while it runs: the stored record, the system's
// light/dark and reduced-motion preferences, and the root attributes.
import {
  APPEARANCE_KEY,
  NAV_PROMPT_KEY,
  defaultAppearance,
  effectiveTheme,
  readAppearance,
  type Appearance,
  type ServerNav,
} from '../rules/appearance';
import { defaultStore, readText, removeKey, writeText, type KeyValueStore } from '../storage';

export interface AppearanceEnv {
  store: KeyValueStore | null;
  matchMedia: ((query: string) => MediaQueryList) | null;
  root: HTMLElement | null;
}

function browserEnv(): AppearanceEnv {
  return {
    store: defaultStore(),
    matchMedia: typeof window !== 'undefined' && typeof window.matchMedia === 'function' ? window.matchMedia.bind(window) : null,
    root: typeof document !== 'undefined' ? document.documentElement : null,
  };
}

export class AppearanceStore {
  prefs = $state<Appearance>(defaultAppearance('serit'));
  navPrompt = $state(false);
  // Whether the e-mail consent card is up: the composer's layers keep under it.
  consentCard = $state(false);
  systemLight = $state(false);
  systemReducedMotion = $state(false);

  readonly reduceMotion = $derived(this.prefs.reducedMotion || this.systemReducedMotion);
  readonly effectiveTheme = $derived(effectiveTheme(this.prefs, this.systemLight));

  private started = false;

  constructor(private readonly env: AppearanceEnv = browserEnv()) {
    const { prefs, firstRun } = readAppearance(readText(APPEARANCE_KEY, env.store));
    if (firstRun) writeText(NAV_PROMPT_KEY, '1', env.store);
    this.prefs = prefs;
    this.navPrompt = readText(NAV_PROMPT_KEY, env.store) === '1';
    this.systemLight = this.query('(prefers-color-scheme: light)', (v) => (this.systemLight = v));
    this.systemReducedMotion = this.query('(prefers-reduced-motion: reduce)', (v) => (this.systemReducedMotion = v));
  }

  private watchers: Array<() => void> = [];

  private query(q: string, onChange: (v: boolean) => void): boolean {
    if (!this.env.matchMedia) return false;
    try {
      const m = this.env.matchMedia(q);
      this.watchers.push(() => m.addEventListener('change', (e) => onChange(e.matches)));
      return m.matches;
    } catch {
      return false;
    }
  }

  // Starts the media-query watches and re-applies on every change; called once
  // by the application root. Returns the function that stops the effect.
  init(): () => void {
    if (this.started) return () => {};
    this.started = true;
    for (const w of this.watchers) w();
    return $effect.root(() => {
      $effect(() => {
        this.apply();
      });
    });
  }

  set<K extends keyof Appearance>(field: K, value: Appearance[K]): void {
    this.prefs = { ...this.prefs, [field]: value };
  }

  answerNavPrompt(layout: ServerNav | null): void {
    if (layout) this.set('serverNav', layout);
    this.navPrompt = false;
    removeKey(NAV_PROMPT_KEY, this.env.store);
  }

  reset(): void {
    this.prefs = defaultAppearance('serit');
  }

  apply(): void {
    const p = this.prefs;
    const theme = this.effectiveTheme;
    const root = this.env.root;
    if (root) {
      root.setAttribute('data-theme', theme);
      root.setAttribute('data-accent', p.accent);
      toggle(root, 'data-contrast', p.highContrast ? 'high' : null);
      toggle(root, 'data-motion', p.reducedMotion ? 'reduced' : null);
      toggle(root, 'data-density', p.compact ? 'compact' : null);
      // The shell leaves the desktop's own light or dark preference alone while
      // the page follows it (its drop-down lists then match the desktop's theme).
      toggle(root, 'data-follow-system', p.followSystem ? 'on' : null);
      root.style.fontSize = `${p.fontSize}px`;
      // The boot script painted the base colour inline; the style sheet takes over.
      root.style.backgroundColor = '';
    }
    writeText(APPEARANCE_KEY, JSON.stringify({ ...p, v: 2 }), this.env.store);
  }
}

function toggle(el: HTMLElement, name: string, value: string | null) {
  if (value == null) el.removeAttribute(name);
  else el.setAttribute(name, value);
}

export const appearance = new AppearanceStore();
