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

export function memberRows(entry: any, presenceOf: (userId: string) => string, nameOf: (userId: string) => string, labels: GroupLabels): MemberRow[] {
  const ownerId = entry.guild.ownerId;
  const roles: any[] = (entry.roles ?? []).filter((r: any) => r.hoist && r.id !== entry.guild.id).sort((a: any, b: any) => b.position - a.position);
  const online = (id: string) => ['online', 'idle', 'doNotDisturb'].includes(presenceOf(id));
  const topHoisted = (m: any) => roles.find((r) => m.member.roleIds.includes(r.id)) ?? null;
  const buckets = new Map<string, { label: string; colour: MemberRow extends never ? never : any; members: any[]; offline: boolean }>();
  const put = (key: string, label: string, colour: any, m: any, offline: boolean) => {
    let b = buckets.get(key);
    if (!b) buckets.set(key, (b = { label, colour, members: [], offline }));
    b.members.push(m);
  };
  for (const m of entry.members ?? []) {
    const id = m.user.id;
    const hoisted = topHoisted(m);
    if (id === ownerId && !hoisted) put('owner', labels.owner, 'accent', m, !online(id));
    else if (hoisted && (online(id) || id === ownerId)) put(`role:${hoisted.id}`, hoisted.name, hoisted.color || 'secondary', m, !online(id));
    else if (m.user.bot && online(id)) put('bots', labels.bots, 'secondary', m, false);
    else if (online(id)) put('online', labels.online, 'secondary', m, false);
    else put('offline', labels.offline, 'dim', m, true);
  }
  const order = ['owner', ...roles.map((r) => `role:${r.id}`), 'bots', 'online', 'offline'];
  const rows: MemberRow[] = [];
  for (const key of order) {
    const b = buckets.get(key);
    if (!b || !b.members.length) continue;
    b.members.sort((x, y) => collator.compare(nameOf(x.user.id), nameOf(y.user.id)));
    rows.push({ kind: 'header', key: `h:${key}`, label: b.label, colour: b.colour, count: b.members.length });
    for (const m of b.members) rows.push({ kind: 'member', key: `m:${m.user.id}`, member: m, offline: key === 'offline' || !online(m.user.id), group: b.label });
  }
  return rows;
}
