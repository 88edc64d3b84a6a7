import { describe, expect, it } from 'vitest';
import { changeLine, detailPairs, type DetailNames } from '../../src/lib/rules/auditDetails';

const names: DetailNames = {
  permission: (bit) => ({ 0: 'View channels', 1: 'Send messages' })[bit] ?? null,
  permBit: (bit) => `bit ${bit}`,
  role: (id) => ({ r1: 'moderatör', r2: 'oyuncu' })[id] ?? id,
  user: (id) => (id === 'u1' ? 'Ada' : `${id} (deleted)`),
  channel: (id) => (id === 'c1' ? '#genel' : `${id} (deleted)`),
  on: 'On',
  off: 'Off',
  none: 'none',
  value: (key, v) => (key === 'path' && v === 'direct' ? 'Direct (P2P)' : null),
  number: (n) => String(n),
  date: (ms) => new Date(ms).toISOString().slice(0, 10),
};

describe('audit log changes', () => {
  it.each([
    ['permissions from 0 to 3 name both bits as added', { key: 'permissions', old: '0', new: '3' }, { kind: 'lists', added: ['View channels', 'Send messages'], removed: [] }],
    ['a bit without a label is named by its number', { key: 'allow', old: '1', new: '16' }, { kind: 'lists', added: ['bit 4'], removed: ['View channels'] }],
    ['roles given and taken by name', { key: 'roles', old: ['r2'], new: ['r1', 'x9'] }, { kind: 'lists', added: ['moderatör', 'x9'], removed: ['oyuncu'] }],
    ['no value before or after is a bare fact', { key: 'avatar' }, { kind: 'fact' }],
    ['colours in upper-case hex, none for 0', { key: 'color', old: 0, new: 0xabc }, { kind: 'values', old: 'none', new: '#000ABC', colors: [null, '#000ABC'] }],
    ['booleans, fixed values and lists', { key: 'hoist', old: false, new: true }, { kind: 'values', old: 'Off', new: 'On' }],
    ['a fixed value by its name', { key: 'path', old: 'server', new: 'direct' }, { kind: 'values', old: 'server', new: 'Direct (P2P)' }],
    ['the owner by name, or marked deleted', { key: 'ownerId', old: 'u9', new: 'u1' }, { kind: 'values', old: 'u9 (deleted)', new: 'Ada' }],
  ])('%s', (_name, change, line) => {
    expect(changeLine(change, names)).toEqual(line);
  });
});

describe('audit log detail pairs', () => {
  it('leaves out what the sentence tells and names the rest', () => {
    const pairs = detailPairs(
      { action: 'invite.create', options: { inviteCode: 'abc', channelId: 'c1', maxUses: 5, expiresAt: Date.UTC(2026, 0, 2), attachments: 0 }, targets: [] },
      true,
      names,
    );
    expect(pairs).toEqual([
      { label: 'channel', value: '#genel' },
      { label: 'maxUses', value: '5' },
      { label: 'expires', value: '2026-01-02' },
    ]);
  });

  it('a voice action keeps its channel in the sentence; a deleted invite shows its inviter', () => {
    expect(detailPairs({ action: 'voice.move', options: { channelId: 'c1', fromChannelId: 'c2' } }, true, names)).toEqual([]);
    expect(detailPairs({ action: 'invite.delete', options: { inviterId: 'u1' } }, true, names)).toEqual([{ label: 'inviter', value: 'Ada' }]);
  });

  it('other options show raw only for an action without a sentence; message targets show their id', () => {
    const e = { action: 'thing.odd', options: { flavour: 'mint' }, targets: [{ kind: 'message', id: '77' }] };
    expect(detailPairs(e, false, names)).toEqual([
      { label: 'raw', key: 'flavour', value: 'mint', mono: true },
      { label: 'messageId', value: '77', mono: true },
    ]);
    expect(detailPairs(e, true, names)).toEqual([{ label: 'messageId', value: '77', mono: true }]);
  });
});
