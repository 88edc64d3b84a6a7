// The member list's groups: the owner (without a hoisted role), hoisted
// roles by position, bots, online and offline, each sorted by name.
/* eslint-disable @typescript-eslint/no-explicit-any */
export type MemberRow =
  | { kind: 'header'; key: string; label: string; colour: 'accent' | 'dim' | 'secondary' | number; count: number }
  | { kind: 'member'; key: string; member: any; offline: boolean; group: string };

export interface GroupLabels {
  owner: string;
  bots: string;
  online: string;
  offline: string;
}

const collator = new Intl.Collator('tr', { sensitivity: 'base' });
const ONLINE = new Set(['online', 'idle', 'doNotDisturb']);

export function memberRows(entry: any, presenceOf: (userId: string) => string, nameOf: (userId: string) => string, labels: GroupLabels): MemberRow[] {
  const ownerId = entry.guild.ownerId;
  const roles: any[] = (entry.roles ?? []).filter((r: any) => r.hoist && r.id !== entry.guild.id).sort((a: any, b: any) => b.position - a.position);
  const rank = new Map<string, number>(roles.map((r, i) => [r.id, i]));
  const buckets = new Map<string, { label: string; colour: any; members: Array<{ m: any; name: string; online: boolean }> }>();
  const put = (key: string, label: string, colour: any, m: any, online: boolean) => {
    let b = buckets.get(key);
    if (!b) buckets.set(key, (b = { label, colour, members: [] }));
    // Names are worked out once per member, not once per comparison.
    b.members.push({ m, name: nameOf(m.user.id), online });
  };
  for (const m of entry.members ?? []) {
    const id = m.user.id;
    const online = ONLINE.has(presenceOf(id));
    let top = -1;
    for (const r of m.member.roleIds ?? []) {
      const i = rank.get(r);
      if (i !== undefined && (top < 0 || i < top)) top = i;
    }
    const hoisted = top >= 0 ? roles[top] : null;
    if (id === ownerId && !hoisted) put('owner', labels.owner, 'accent', m, online);
    else if (hoisted && (online || id === ownerId)) put(`role:${hoisted.id}`, hoisted.name, hoisted.color || 'secondary', m, online);
    else if (m.user.bot && online) put('bots', labels.bots, 'secondary', m, true);
    else if (online) put('online', labels.online, 'secondary', m, true);
    else put('offline', labels.offline, 'dim', m, false);
  }
  const order = ['owner', ...roles.map((r) => `role:${r.id}`), 'bots', 'online', 'offline'];
  const rows: MemberRow[] = [];
  for (const key of order) {
    const b = buckets.get(key);
    if (!b || !b.members.length) continue;
    b.members.sort((x, y) => collator.compare(x.name, y.name));
    rows.push({ kind: 'header', key: `h:${key}`, label: b.label, colour: b.colour, count: b.members.length });
    for (const x of b.members) rows.push({ kind: 'member', key: `m:${x.m.user.id}`, member: x.m, offline: key === 'offline' || !x.online, group: b.label });
  }
  return rows;
}
