import { describe, expect, it } from 'vitest';
import { memberRows } from '../../src/lib/views/members/groups';

const member = (id: string, name: string, roleIds: string[] = [], bot = false) => ({ user: { id, username: name, displayName: name, bot }, member: { userId: id, roleIds } });
const labels = { owner: 'Owner', bots: 'Bots', online: 'Online', offline: 'Offline' };

describe('member list groups', () => {
  const entry = (ownerRoles: string[]) => ({
    guild: { id: 'g', ownerId: 'o' },
    roles: [
      { id: 'g', name: '@everyone', position: 0, hoist: false },
      { id: 'mods', name: 'mods', position: 3, hoist: true, color: 0x3b6fd9 },
      { id: 'vip', name: 'vip', position: 5, hoist: true, color: 0 },
    ],
    members: [member('o', 'Zed', ownerRoles), member('a', 'ılgın', ['mods']), member('b', 'İpek', ['mods']), member('c', 'Bot', [], true), member('d', 'Can'), member('e', 'Ece', ['vip'])],
  });
  const presence: Record<string, string> = { a: 'online', b: 'idle', c: 'online', d: 'online', e: 'offline' };
  const show = (rows: ReturnType<typeof memberRows>) => rows.map((r) => (r.kind === 'header' ? `[${r.label} ${r.count}]` : `${r.member.user.displayName}${r.offline ? '~' : ''}`));

  it('lists the offline owner in their own group, then hoisted roles, bots, online and offline', () => {
    const rows = memberRows(entry([]), (id) => presence[id] ?? 'offline', (id) => entry([]).members.find((m) => m.user.id === id)!.user.displayName, labels);
    expect(show(rows)).toEqual(['[Owner 1]', 'Zed~', '[mods 2]', 'ılgın', 'İpek', '[Bots 1]', 'Bot', '[Online 1]', 'Can', '[Offline 1]', 'Ece~']);
  });

  it('keeps an offline owner in their hoisted role, dimmed', () => {
    const e = entry(['vip']);
    const rows = memberRows(e, (id) => presence[id] ?? 'offline', (id) => e.members.find((m) => m.user.id === id)!.user.displayName, labels);
    expect(show(rows).slice(0, 2)).toEqual(['[vip 1]', 'Zed~']);
  });
});
