import { describe, expect, it } from 'vitest';
import { channelLabel, channelNameStyle } from '../../src/lib/rules/channelNames';
import en from '../../src/lib/i18n/admin/en';

describe('channel name styles', () => {
  it.each([
    ['a plain name', 'Lobi', 'center', 'voice', { align: 'center', rule: false, text: 'Lobi', line: 'solid' }],
    ['a label between lines', '── ara ──', 'center', 'voice', { align: 'center', rule: false, text: 'ara', line: 'solid' }],
    ['a double rule', ' ═══ ', 'center', 'text', { align: 'center', rule: true, text: '═══', line: 'double' }],
    ['dots win over dashes', '-·-·-', 'center', 'text', { align: 'center', rule: true, text: '-·-·-', line: 'dotted' }],
    ['a wavy edge', '~~ games ~~', 'center', 'voice', { align: 'center', rule: false, text: 'games', line: 'dashed' }],
    ['inner rule characters stay', '== a-b ==', 'center', 'voice', { align: 'center', rule: false, text: 'a-b', line: 'double' }],
    ['spaces only are no rule', '   ', 'center', 'voice', { align: 'center', rule: false, text: '', line: 'solid' }],
    ['a category is always left', '── x ──', 'center', 'category', { align: 'left', rule: false, text: 'x', line: 'solid' }],
    ['an unknown alignment is left', 'x', 'justify', 'voice', { align: 'left', rule: false, text: 'x', line: 'solid' }],
    ['right stays right', 'Boşta', 'right', 'voice', { align: 'right', rule: false, text: 'Boşta', line: 'solid' }],
  ])('%s', (_n, name, align, kind, want) => expect(channelNameStyle(name, align, kind)).toEqual(want));
});

describe('a new channel in the toast that tells of it', () => {
  it.each([
    ['text', 'genel', '#genel was created.'],
    ['announcement', 'duyurular', '#duyurular was created.'],
    ['voice', 'p2p-call', 'p2p-call was created.'],
  ])('a %s channel', (kind, name, toast) => {
    expect(en.createChannel.created(channelLabel(name, kind))).toBe(toast);
  });
});
