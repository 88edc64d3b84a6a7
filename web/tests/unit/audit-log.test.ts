import { describe, expect, it } from 'vitest';
import { auditSentence, fillSentence, permissionDelta } from '../../src/lib/rules/auditLog';
import { dictionaries } from './dictionaries';

const t = (n: number) => Array.from({ length: n }, (_, i) => ({ kind: 'user', id: String(i) }));

describe('audit sentences', () => {
  it.each([
    ['an unknown action with targets', { action: 'thing.frob', targets: t(2) }, 'unknownTargets', 2],
    ['an unknown action alone', { action: 'thing.frob', targets: [] }, 'unknown', 1],
    ['a join by a known inviter', { action: 'member.join', targets: t(1), options: { inviteCode: 'X', inviterId: 'k' } }, 'memberJoinInviteBy', 1],
    ['a join by an unknown inviter', { action: 'member.join', targets: t(1), options: { inviteCode: 'X', inviterId: 'u' } }, 'memberJoinInvite', 1],
    ['a category made', { action: 'channel.create', targets: t(1), options: { kind: 'category' } }, 'categoryCreate', 1],
    ['a server mute', { action: 'voice.moderate', targets: t(1), changes: [{ key: 'serverMute', old: false, new: true }] }, 'voiceMute', 1],
    ['mute and deafen at once', { action: 'voice.moderate', targets: t(1), changes: [{ key: 'serverMute', new: true }, { key: 'serverDeaf', new: true }] }, 'voiceModerate', 1],
    ['roles added and removed', { action: 'member.roles_update', targets: t(1), changes: [{ key: 'roles', old: ['a'], new: ['b'] }] }, 'memberRolesUpdate', 1],
    ['a reorder without targets', { action: 'role.reorder', targets: [] }, 'roleReorderNone', 1],
  ])('%s', (_n, entry, key, count) => {
    const s = auditSentence(entry, (id) => id === 'k');
    expect([s.key, s.count]).toEqual([key, count]);
  });

  it('two roles only added use the plural wording', () => {
    const s = auditSentence({ action: 'member.roles_update', targets: t(1), changes: [{ key: 'roles', old: [], new: ['a', 'b'] }] });
    expect(s).toEqual({ key: 'memberRolesAdd', count: 1, second: 2 });
    const en = dictionaries.en.auditLog.sentences;
    expect(en.memberRolesAdd(1, 2)).toContain('roles');
    expect(en.memberRolesAdd(1, 1)).not.toContain('roles');
  });

  it('fills slots in order; a missing one reads "?"', () => {
    expect(fillSentence('{actor}: {action} · {targets}', { actor: 'Ada', action: 'thing.frob', targets: 'A and B' })).toEqual([
      { slot: 'actor', value: 'Ada' },
      { text: ': ' },
      { slot: 'action', value: 'thing.frob' },
      { text: ' · ' },
      { slot: 'targets', value: 'A and B' },
    ]);
    expect(fillSentence('{actor} moved {targets} to {to}', { actor: 'Ada', targets: '' })).toContainEqual({ slot: 'to', value: '?' });
    expect(fillSentence('{actor} moved {targets} to {to}', { actor: 'Ada', targets: '' })).toContainEqual({ slot: 'targets', value: '?' });
  });

  it('names the permission bits a change added and removed', () => {
    expect(permissionDelta('0', '3')).toEqual({ added: [0, 1], removed: [] });
    expect(permissionDelta('5', '16')).toEqual({ added: [4], removed: [0, 2] });
    expect(permissionDelta(null, 'junk')).toEqual({ added: [], removed: [] });
  });
});
