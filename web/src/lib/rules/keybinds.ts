// Global voice keys: the actions, how a pressed combination is normalised,
// compared and stored, and which combinations a new binding may not take.
export const KEYBIND_ACTIONS = ['toggleMute', 'toggleDeafen', 'pushToMute', 'toggleCamera', 'toggleShare', 'leaveVoice', 'toggleOverlay'] as const;
export type KeybindAction = (typeof KEYBIND_ACTIONS)[number];
export const KEYBIND_ROWS: Record<KeybindAction, string> = {
  toggleMute: 'kbMute', toggleDeafen: 'kbDeafen', pushToMute: 'kbPushToMute', toggleCamera: 'kbCamera', toggleShare: 'kbShare', leaveVoice: 'kbLeave', toggleOverlay: 'kbOverlay',
};
export const KEYBINDS_KEY = 'oru.keybinds';

export interface Combo {
  code: string;
  ctrl: boolean;
  alt: boolean;
  shift: boolean;
  meta: boolean;
}
export type Binds = Partial<Record<KeybindAction, Combo>>;

const MODIFIER_FLAG: Record<string, keyof Omit<Combo, 'code'>> = {
  ControlLeft: 'ctrl', ControlRight: 'ctrl', AltLeft: 'alt', AltRight: 'alt', ShiftLeft: 'shift', ShiftRight: 'shift', MetaLeft: 'meta', MetaRight: 'meta',
};
export const isModifierCode = (code: string) => code in MODIFIER_FLAG;

// A modifier pressed on its own is a combination by itself: its own flag is off.
export function normalizeCombo(c: Combo): Combo {
  const flag = MODIFIER_FLAG[c.code];
  return flag ? { ...c, [flag]: false } : { ...c };
}

export function combosEqual(a: Combo, b: Combo): boolean {
  const x = normalizeCombo(a);
  const y = normalizeCombo(b);
  return x.code === y.code && x.ctrl === y.ctrl && x.alt === y.alt && x.shift === y.shift && x.meta === y.meta;
}

// The mouse's side buttons only: index 3 and 4.
export const mouseCode = (button: number): string | null => (button === 3 ? 'Mouse4' : button === 4 ? 'Mouse5' : null);

const MODS = ['ctrl', 'alt', 'shift', 'meta'] as const;
const MOD_NAMES: Record<(typeof MODS)[number], string> = { ctrl: 'Ctrl', alt: 'Alt', shift: 'Shift', meta: 'Meta' };

export function encodeCombo(c: Combo): string {
  const n = normalizeCombo(c);
  return [...MODS.filter((m) => n[m]).map((m) => MOD_NAMES[m]), n.code].join('+');
}

export function decodeCombo(text: string): Combo | null {
  const parts = text.split('+');
  const code = parts.pop() ?? '';
  if (!/^[A-Za-z][A-Za-z0-9]*$/.test(code)) return null;
  const combo: Combo = { code, ctrl: false, alt: false, shift: false, meta: false };
  for (const p of parts) {
    const m = MODS.find((k) => MOD_NAMES[k] === p);
    if (!m || combo[m]) return null;
    combo[m] = true;
  }
  return normalizeCombo(combo);
}

// The stored bindings: an object from action to text, where a later action
// may not hold a combination an earlier one already holds.
export function readKeybinds(raw: string | null): Binds {
  let v: unknown;
  try {
    v = raw == null ? null : JSON.parse(raw);
  } catch {
    return {};
  }
  if (!v || typeof v !== 'object' || Array.isArray(v)) return {};
  const out: Binds = {};
  for (const action of KEYBIND_ACTIONS) {
    const text = (v as Record<string, unknown>)[action];
    if (typeof text !== 'string') continue;
    const combo = decodeCombo(text);
    if (combo && !Object.values(out).some((c) => combosEqual(c!, combo))) out[action] = combo;
  }
  return out;
}

export function writeKeybinds(binds: Binds): string {
  const out: Record<string, string> = {};
  for (const action of KEYBIND_ACTIONS) if (binds[action]) out[action] = encodeCombo(binds[action]!);
  return JSON.stringify(out);
}

// The in-app shortcuts a keybind may not take.
const TAKEN: Array<{ combo: Combo; shortcut: string }> = [
  { combo: { code: 'KeyK', ctrl: true, alt: false, shift: false, meta: false }, shortcut: 'keySwitcher' },
  { combo: { code: 'KeyK', ctrl: false, alt: false, shift: false, meta: true }, shortcut: 'keySwitcher' },
  { combo: { code: 'Comma', ctrl: true, alt: false, shift: false, meta: false }, shortcut: 'keySettings' },
  { combo: { code: 'Comma', ctrl: false, alt: false, shift: false, meta: true }, shortcut: 'keySettings' },
];

export type Refusal = { kind: 'conflict'; action: KeybindAction } | { kind: 'ptt' } | { kind: 'app'; shortcut: string } | null;

export function keybindRefusal(action: KeybindAction, combo: Combo, binds: Binds, pttCode: string | null): Refusal {
  for (const other of KEYBIND_ACTIONS) if (other !== action && binds[other] && combosEqual(binds[other]!, combo)) return { kind: 'conflict', action: other };
  if (pttCode && normalizeCombo(combo).code === pttCode) return { kind: 'ptt' };
  const app = TAKEN.find((t) => combosEqual(t.combo, combo));
  return app ? { kind: 'app', shortcut: app.shortcut } : null;
}

// The keybind whose key the push-to-talk key would share (whatever its modifiers).
export function pttRefusal(code: string, binds: Binds): KeybindAction | null {
  return KEYBIND_ACTIONS.find((a) => binds[a]?.code === code) ?? null;
}

// The first action whose combination was pressed; in a text field only
// combinations that cannot be typing count.
export function matchKeybind(binds: Binds, pressed: Combo, inTextField: boolean): KeybindAction | null {
  const action = KEYBIND_ACTIONS.find((a) => binds[a] && combosEqual(binds[a]!, pressed)) ?? null;
  if (!action || !inTextField) return action;
  const c = normalizeCombo(pressed);
  const safe = c.ctrl || c.alt || c.meta || /^F\d{1,2}$/.test(c.code) || c.code.startsWith('Mouse') || isModifierCode(c.code);
  return safe ? action : null;
}

const PUNCTUATION: Record<string, string> = {
  Minus: '-', Equal: '=', BracketLeft: '[', BracketRight: ']', Backslash: '\\', Semicolon: ';', Quote: "'", Comma: ',', Period: '.', Slash: '/', IntlBackslash: '<',
};

// The dictionary's key names.
export interface KeyNames {
  names: Record<string, string>;
  numpad: (key: string) => string;
  mouse: (n: string) => string;
}
const ENGLISH: KeyNames = {
  names: {
    Space: 'Space', CapsLock: 'Caps Lock', ShiftLeft: 'Left Shift', ShiftRight: 'Right Shift', ControlLeft: 'Left Ctrl', ControlRight: 'Right Ctrl', AltLeft: 'Left Alt', AltRight: 'Right Alt',
    MetaLeft: 'Left Win', MetaRight: 'Right Win', Enter: 'Enter', Insert: 'Insert', Delete: 'Delete', Home: 'Home', End: 'End', PageUp: 'Page Up', PageDown: 'Page Down',
    ArrowUp: '↑', ArrowDown: '↓', ArrowLeft: '←', ArrowRight: '→',
  },
  numpad: (key) => `Num ${key}`,
  mouse: (n) => `Mouse ${n}`,
};

// A code's own label, or null when the code has none (the caller then uses
// the key's printed character).
export function keyLabel(code: string, names: KeyNames = ENGLISH): string | null {
  if (names.names[code]) return names.names[code];
  if (code === 'Backquote') return '`';
  if (code === 'Tab') return 'Tab';
  let m = /^Key([A-Z])$/.exec(code);
  if (m) return m[1];
  m = /^Digit(\d)$/.exec(code);
  if (m) return m[1];
  m = /^Numpad(.+)$/.exec(code);
  if (m) return names.numpad(m[1]);
  if (/^F\d{1,2}$/.test(code)) return code;
  m = /^Mouse(\d+)$/.exec(code);
  if (m) return names.mouse(m[1]);
  return null;
}

// The text of a keybind's key on a key cap: its label, else the character the
// keyboard layout puts on it, else the punctuation it stands for, else the code.
export function codeLabel(code: string, names: KeyNames = ENGLISH, layout: ReadonlyMap<string, string> | null = null, upper: (s: string) => string = (s) => s.toUpperCase()): string {
  const own = keyLabel(code, names);
  if (own) return own;
  const printed = layout?.get(code);
  if (printed) return upper(printed);
  return PUNCTUATION[code] ?? (code === 'Escape' ? 'Esc' : code);
}

// The label a captured push-to-talk key keeps: its own label, else the
// character it printed (upper-cased), else the code.
export function pttLabel(code: string, key: string, names: KeyNames = ENGLISH, upper: (s: string) => string = (s) => s.toUpperCase()): string {
  return keyLabel(code, names) ?? ([...key].length === 1 && key.trim() ? upper(key) : code);
}

// The key caps of a combination, modifiers first.
export function comboCaps(c: Combo, mac = false, names: KeyNames = ENGLISH, layout: ReadonlyMap<string, string> | null = null, upper?: (s: string) => string): string[] {
  const n = normalizeCombo(c);
  const mods = mac ? { ctrl: 'Control', alt: 'Option', shift: 'Shift', meta: '⌘' } : { ctrl: 'Ctrl', alt: 'Alt', shift: 'Shift', meta: 'Win' };
  return [...MODS.filter((m) => n[m]).map((m) => mods[m]), codeLabel(n.code, names, layout, upper)];
}
