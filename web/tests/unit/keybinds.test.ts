import { describe, expect, it } from 'vitest';
import { combosEqual, decodeCombo, encodeCombo, keybindRefusal, matchKeybind, mouseCode, pttRefusal, readKeybinds, writeKeybinds, type Combo } from '../../src/lib/rules/keybinds';

const k = (code: string, mods: Partial<Combo> = {}): Combo => ({ code, ctrl: false, alt: false, shift: false, meta: false, ...mods });

describe('keybind combinations', () => {
  it('a modifier pressed alone is a combination by itself', () => {
    expect(encodeCombo(k('ShiftLeft', { shift: true }))).toBe('ShiftLeft');
    expect(combosEqual(k('ShiftLeft', { shift: true }), k('ShiftLeft'))).toBe(true);
    expect(combosEqual(k('KeyM', { ctrl: true }), k('KeyM'))).toBe(false);
  });

  it.each([
    ['Ctrl+Shift+KeyM', k('KeyM', { ctrl: true, shift: true })],
    ['Alt+Meta+F9', k('F9', { alt: true, meta: true })],
    ['Mouse4', k('Mouse4')],
    ['Shift+Ctrl+KeyM', k('KeyM', { ctrl: true, shift: true })],
    ['Ctrl+Ctrl+KeyM', null],
    ['Hyper+KeyM', null],
    ['Ctrl+', null],
    ['Ctrl+9Key', null],
  ])('%s reads as %o', (text, want) => expect(decodeCombo(text)).toEqual(want));

  it('is written modifiers first in a fixed order', () => expect(encodeCombo(k('KeyM', { shift: true, ctrl: true, meta: true }))).toBe('Ctrl+Shift+Meta+KeyM'));

  it.each([[3, 'Mouse4'], [4, 'Mouse5'], [0, null], [2, null]])('mouse button %i is %s', (b, want) => expect(mouseCode(b)).toBe(want));
});

describe('stored keybinds', () => {
  it('keep only the first of two actions holding the same combination, and drop what does not read', () => {
    const raw = JSON.stringify({ toggleDeafen: 'Ctrl+KeyM', toggleMute: 'Ctrl+KeyM', leaveVoice: 'Bogus+KeyL', toggleCamera: 42, pushToMute: 'ShiftLeft' });
    const binds = readKeybinds(raw);
    expect(Object.keys(binds)).toEqual(['toggleMute', 'pushToMute']);
    expect(writeKeybinds(binds)).toBe('{"toggleMute":"Ctrl+KeyM","pushToMute":"ShiftLeft"}');
  });

  it.each([['["Ctrl+KeyM"]'], ['not json'], [null], ['"Ctrl+KeyM"']])('%s reads as none', (raw) => expect(readKeybinds(raw)).toEqual({}));
});

describe('refusals', () => {
  it('the push-to-talk key V is refused while mute is on Ctrl+V; Shift+V is refused for mute while V talks', () => {
    expect(pttRefusal('KeyV', { toggleMute: k('KeyV', { ctrl: true }) })).toBe('toggleMute');
    expect(pttRefusal('KeyB', { toggleMute: k('KeyV', { ctrl: true }) })).toBeNull();
    expect(keybindRefusal('toggleMute', k('KeyV', { shift: true }), {}, 'KeyV')).toEqual({ kind: 'ptt' });
  });

  it.each([
    ['another action’s combination', k('KeyD', { ctrl: true }), { kind: 'conflict', action: 'toggleDeafen' }],
    ['the quick switcher', k('KeyK', { ctrl: true }), { kind: 'app', shortcut: 'keySwitcher' }],
    ['the settings on a Mac', k('Comma', { meta: true }), { kind: 'app', shortcut: 'keySettings' }],
    ['the mute shortcut of the window (not taken)', k('KeyM', { ctrl: true, shift: true }), null],
    ['its own combination again', k('KeyL', { alt: true }), null],
  ])('%s', (_n, combo, want) => {
    const binds = { toggleDeafen: k('KeyD', { ctrl: true }), leaveVoice: k('KeyL', { alt: true }) };
    expect(keybindRefusal('leaveVoice', combo, binds, null)).toEqual(want);
  });
});

describe('pressed keys', () => {
  const binds = { toggleMute: k('KeyM'), toggleDeafen: k('KeyM', { ctrl: true }), toggleCamera: k('F9'), pushToMute: k('ShiftLeft') };
  it.each([
    ['plain M outside a text field', k('KeyM'), false, 'toggleMute'],
    ['plain M while typing', k('KeyM'), true, null],
    ['Ctrl+M while typing', k('KeyM', { ctrl: true }), true, 'toggleDeafen'],
    ['F9 while typing', k('F9'), true, 'toggleCamera'],
    ['Left Shift alone while typing', k('ShiftLeft', { shift: true }), true, 'pushToMute'],
    ['an unbound key', k('KeyQ'), false, null],
  ])('%s', (_n, pressed, typing, want) => expect(matchKeybind(binds, pressed, typing)).toBe(want));
});

describe('key caps', () => {
  it.each([
    [k('KeyM', { ctrl: true, shift: true }), false, ['Ctrl', 'Shift', 'M']],
    [k('Digit7', { meta: true }), true, ['⌘', '7']],
    [k('Numpad5', { alt: true }), true, ['Option', 'Num 5']],
    [k('ShiftLeft', { shift: true }), false, ['Left Shift']],
    [k('Mouse5'), false, ['Mouse 5']],
    [k('BracketLeft'), false, ['[']],
    [k('F13'), false, ['F13']],
  ])('%o on a Mac=%s reads %o', async (c, mac, want) => {
    const { comboCaps } = await import('../../src/lib/rules/keybinds');
    expect(comboCaps(c, mac)).toEqual(want);
  });
});

describe('key labels from the dictionary', () => {
  it('names keys in the interface language; the layout gives a character only where no label exists', async () => {
    const { codeLabel, comboCaps } = await import('../../src/lib/rules/keybinds');
    const { changeLanguage, texts } = await import('../../src/lib/i18n/index.svelte');
    await changeLanguage('de', false);
    const layout = new Map([['Semicolon', 'ö'], ['KeyQ', 'a'], ['IntlBackslash', '<']]);
    expect(codeLabel('ArrowUp', texts.keys)).toBe('Pfeil nach oben');
    expect(codeLabel('Mouse4', texts.keys)).toBe('Maus 4');
    // the layout's character, upper-cased; a letter key keeps its own letter
    expect(comboCaps(k('Semicolon', { ctrl: true }), false, texts.keys, layout, (s) => s.toLocaleUpperCase('de'))).toEqual(['Ctrl', 'Ö']);
    expect(codeLabel('KeyQ', texts.keys, layout)).toBe('Q');
    // without a layout: the punctuation table, else the code itself
    expect([codeLabel('Semicolon', texts.keys), codeLabel('Backquote', texts.keys), codeLabel('LaunchMail', texts.keys)]).toEqual([';', '`', 'LaunchMail']);
    await changeLanguage('en', false);
  });

  it.each([
    ['a named key keeps its name', 'Space', ' ', 'Space'],
    ['a printed character, upper-cased in the interface language', 'Quote', 'i', 'İ'],
    ['a letter key is its letter', 'KeyV', 'v', 'V'],
    ['no character and no label: the code', 'LaunchApp1', 'LaunchApp1', 'LaunchApp1'],
  ])('the talk key: %s', async (_name, code, key, want) => {
    const { pttLabel } = await import('../../src/lib/rules/keybinds');
    expect(pttLabel(code, key, undefined, (s) => s.toLocaleUpperCase('tr'))).toBe(want);
  });
});
