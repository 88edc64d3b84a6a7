// The member list's groups: the owner (without a hoisted role), hoisted
// roles by position, bots, online and offline, each sorted by name; and what
// a row of the member list or the people panel says and shows about a person.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { compareNames } from '../../rules/names';

export type MemberRow =
  | { kind: 'header'; key: string; label: string; colour: 'accent' | 'dim' | 'secondary' | number; count: number }
  | { kind: 'member'; key: string; member: any; offline: boolean; group: string; presence: string };

export interface GroupLabels {
  owner: string;
  bots: string;
  online: string;
  offline: string;
}

const collator = new Intl.Collator('tr', { sensitivity: 'base' });
const ONLINE = new Set(['online', 'idle', 'doNotDisturb']);

export const isPresent = (status: string | null | undefined) => ONLINE.has(status ?? '');
export const compareTr = (a: string, b: string) => collator.compare(a, b);

// Row keys carry the collapsed state, so that a toggle replaces every row
// and the list measures them anew.
export const rowKey = (base: string, collapsed: boolean) => (collapsed ? `${base}:c` : base);

// Within a group, by name; people of the same name by user id, so that the
// order does not hang on the order the members arrived in.
const byName = (a: string, aId: string, b: string, bId: string) => collator.compare(a, b) || (aId < bId ? -1 : aId > bId ? 1 : 0);

export function memberRows(
  entry: any,
  presenceOf: (userId: string) => string,
  nameOf: (userId: string) => string,
  labels: GroupLabels,
  collapsed = false,
): MemberRow[] {
  const ownerId = entry.guild.ownerId;
  const roles: any[] = (entry.roles ?? []).filter((r: any) => r.hoist && r.id !== entry.guild.id).sort((a: any, b: any) => b.position - a.position);
  const rank = new Map<string, number>(roles.map((r, i) => [r.id, i]));
  const buckets = new Map<string, { label: string; colour: any; members: Array<{ m: any; name: string; presence: string }> }>();
  const put = (key: string, label: string, colour: any, m: any, presence: string) => {
    let b = buckets.get(key);
    if (!b) buckets.set(key, (b = { label, colour, members: [] }));
    // Names are worked out once per member, not once per comparison.
    b.members.push({ m, name: nameOf(m.user.id), presence });
  };
  for (const m of entry.members ?? []) {
    const id = m.user.id;
    const presence = presenceOf(id);
    const online = ONLINE.has(presence);
    let top = -1;
    for (const r of m.member.roleIds ?? []) {
      const i = rank.get(r);
      if (i !== undefined && (top < 0 || i < top)) top = i;
    }
    const hoisted = top >= 0 ? roles[top] : null;
    // The owner is listed whatever their presence; everyone else who is not
    // present is offline, and a present bot is a bot before any role.
    if (id === ownerId) {
      if (hoisted) put(`role:${hoisted.id}`, hoisted.name, hoisted.color || 'secondary', m, presence);
      else put('owner', labels.owner, 'accent', m, presence);
    } else if (!online) put('offline', labels.offline, 'dim', m, presence);
    else if (m.user.bot) put('bots', labels.bots, 'secondary', m, presence);
    else if (hoisted) put(`role:${hoisted.id}`, hoisted.name, hoisted.color || 'secondary', m, presence);
    else put('online', labels.online, 'secondary', m, presence);
  }
  const order = ['owner', ...roles.map((r) => `role:${r.id}`), 'bots', 'online', 'offline'];
  const rows: MemberRow[] = [];
  for (const key of order) {
    const b = buckets.get(key);
    if (!b || !b.members.length) continue;
    b.members.sort((x, y) => byName(x.name, x.m.user.id, y.name, y.m.user.id));
    rows.push({ kind: 'header', key: rowKey(`h:${key}`, collapsed), label: b.label, colour: b.colour, count: b.members.length });
    for (const x of b.members) {
      const offline = key === 'offline' || !ONLINE.has(x.presence);
      rows.push({ kind: 'member', key: rowKey(`m:${x.m.user.id}`, collapsed), member: x.m, offline, group: b.label, presence: offline ? 'offline' : x.presence });
    }
  }
  return rows;
}

// The member list's groups kept from one change to the next: a member or a
// presence that changes moves one member between groups (a binary search in
// each), so that a change in a guild of 50,000 members costs what it costs in
// a small one. The rows are those of memberRows, read one at a time (the list
// draws a few dozen of them); the offsets are worked out from the group
// sizes, since every header and every member row has its fixed height.
interface GroupItem {
  id: string;
  m: any;
  name: string;
  presence: string;
  group: string;
}
interface Group {
  key: string;
  label: string;
  colour: Extract<MemberRow, { kind: 'header' }>['colour'];
  items: SortedRun;
}

const byItem = (x: GroupItem, y: GroupItem) => byName(x.name, x.id, y.name, y.id);

// A group's members in order, in blocks of a few hundred: a member goes in
// or out by a binary search and a move within one block, never by shifting
// the whole group (an offline group of 45,000 members would be moved twice
// per change).
const BLOCK = 512;
class SortedRun {
  private blocks: GroupItem[][] = [];
  size = 0;
  // where the last look-up ended, for the list's run of rows one after another
  private near = { block: 0, start: 0 };

  static from(sorted: GroupItem[]): SortedRun {
    const run = new SortedRun();
    for (let i = 0; i < sorted.length; i += BLOCK / 2) run.blocks.push(sorted.slice(i, i + BLOCK / 2));
    run.size = sorted.length;
    return run;
  }

  at(i: number): GroupItem {
    let { block, start } = this.near;
    if (i < start || block >= this.blocks.length) ((block = 0), (start = 0));
    while (i >= start + this.blocks[block].length) start += this.blocks[block++].length;
    this.near = { block, start };
    return this.blocks[block][i - start];
  }

  // The block an item belongs in: the last whose first item is not after it.
  private blockOf(it: GroupItem): number {
    let lo = 0;
    let hi = this.blocks.length - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (byItem(this.blocks[mid][0], it) <= 0) lo = mid;
      else hi = mid - 1;
    }
    return lo;
  }

  private static place(items: GroupItem[], it: GroupItem): number {
    let lo = 0;
    let hi = items.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (byItem(items[mid], it) < 0) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }

  insert(it: GroupItem): void {
    this.near = { block: 0, start: 0 };
    this.size += 1;
    if (!this.blocks.length) {
      this.blocks.push([it]);
      return;
    }
    const b = this.blockOf(it);
    const items = this.blocks[b];
    items.splice(SortedRun.place(items, it), 0, it);
    if (items.length > BLOCK) this.blocks.splice(b + 1, 0, items.splice(BLOCK / 2));
  }

  // Takes out the item equal to `it` (the same name and id).
  remove(it: GroupItem): void {
    if (!this.blocks.length) return;
    const b = this.blockOf(it);
    const items = this.blocks[b];
    const i = SortedRun.place(items, it);
    if (items[i]?.id !== it.id) return;
    this.near = { block: 0, start: 0 };
    items.splice(i, 1);
    this.size -= 1;
    if (!items.length) this.blocks.splice(b, 1);
  }
}

export class MemberGroups {
  private groups = new Map<string, Group>();
  private items = new Map<string, GroupItem>();
  private order: string[] = [];
  private roles: any[] = [];
  private rank = new Map<string, number>();
  private ownerId = '';
  private shown: Group[] | null = null;

  constructor(
    entry: any,
    private readonly presenceOf: (userId: string) => string,
    private readonly nameOf: (userId: string) => string,
    private readonly labels: GroupLabels,
  ) {
    this.rebuild(entry);
  }

  // Everything again: for a new guild entry, its roles or its owner.
  rebuild(entry: any): void {
    this.ownerId = entry.guild.ownerId;
    this.roles = (entry.roles ?? []).filter((r: any) => r.hoist && r.id !== entry.guild.id).sort((a: any, b: any) => b.position - a.position);
    this.rank = new Map(this.roles.map((r, i) => [r.id, i]));
    this.order = ['owner', ...this.roles.map((r) => `role:${r.id}`), 'bots', 'online', 'offline'];
    this.groups = new Map();
    this.items = new Map();
    this.shown = null;
    const lists = new Map<string, GroupItem[]>();
    for (const m of entry.members ?? []) {
      const it = this.itemOf(m);
      this.items.set(it.id, it);
      let list = lists.get(it.group);
      if (!list) lists.set(it.group, (list = []));
      list.push(it);
    }
    for (const [key, list] of lists) this.groupOf(key).items = SortedRun.from(list.sort(byItem));
  }

  // A member added or changed, or one whose presence or name changed: `m` is
  // the member's record, null for one who is no longer a member.
  update(userId: string, m: any | null): void {
    const old = this.items.get(userId);
    if (old) {
      this.groups.get(old.group)!.items.remove(old);
      this.items.delete(userId);
    }
    if (m) {
      const it = this.itemOf(m);
      this.groupOf(it.group).items.insert(it);
      this.items.set(userId, it);
    }
    this.shown = null;
  }

  has(userId: string): boolean {
    return this.items.has(userId);
  }

  private itemOf(m: any): GroupItem {
    const id = m.user.id;
    const presence = this.presenceOf(id);
    let top = -1;
    for (const r of m.member?.roleIds ?? []) {
      const i = this.rank.get(r);
      if (i !== undefined && (top < 0 || i < top)) top = i;
    }
    const hoisted = top >= 0 ? this.roles[top] : null;
    const online = ONLINE.has(presence);
    // As in memberRows: the owner is listed whatever their presence.
    const group =
      id === this.ownerId ? (hoisted ? `role:${hoisted.id}` : 'owner') : !online ? 'offline' : m.user.bot ? 'bots' : hoisted ? `role:${hoisted.id}` : 'online';
    return { id, m, name: this.nameOf(id), presence, group };
  }

  private groupOf(key: string): Group {
    let g = this.groups.get(key);
    if (!g) {
      const role = key.startsWith('role:') ? this.roles[this.rank.get(key.slice(5))!] : null;
      const l = this.labels;
      const [label, colour]: [string, Group['colour']] = role
        ? [role.name, role.color || 'secondary']
        : key === 'owner'
          ? [l.owner, 'accent']
          : key === 'offline'
            ? [l.offline, 'dim']
            : [key === 'bots' ? l.bots : l.online, 'secondary'];
      this.groups.set(key, (g = { key, label, colour, items: new SortedRun() }));
    }
    return g;
  }

  // The groups with members, in their order.
  private get sections(): Group[] {
    if (!this.shown) this.shown = this.order.map((k) => this.groups.get(k)).filter((g): g is Group => !!g && g.items.size > 0);
    return this.shown;
  }

  get rowCount(): number {
    let n = 0;
    for (const g of this.sections) n += 1 + g.items.size;
    return n;
  }

  // The members shown as present: all but the offline group and an offline owner.
  get onlineCount(): number {
    let n = 0;
    for (const g of this.sections) if (g.key !== 'offline') n += g.items.size;
    const owner = this.items.get(this.ownerId);
    if (owner && owner.group !== 'offline' && !ONLINE.has(owner.presence)) n -= 1;
    return n;
  }

  // The row at `i` (0 ≤ i < rowCount), as memberRows gives it.
  rowAt(i: number, collapsed = false): MemberRow {
    for (const g of this.sections) {
      if (i === 0) return { kind: 'header', key: rowKey(`h:${g.key}`, collapsed), label: g.label, colour: g.colour, count: g.items.size };
      if (i <= g.items.size) {
        const x = g.items.at(i - 1);
        const offline = g.key === 'offline' || !ONLINE.has(x.presence);
        return { kind: 'member', key: rowKey(`m:${x.id}`, collapsed), member: x.m, offline, group: g.label, presence: offline ? 'offline' : x.presence };
      }
      i -= 1 + g.items.size;
    }
    throw new RangeError('no such member row');
  }

  rows(collapsed = false): MemberRow[] {
    return Array.from({ length: this.rowCount }, (_, i) => this.rowAt(i, collapsed));
  }

  // The top of row `i` (i = rowCount: the bottom of the last row).
  offsetOf(i: number, collapsed = false): number {
    const header = collapsed ? HEADER_HEIGHT_COLLAPSED : HEADER_HEIGHT;
    let y = 0;
    for (const g of this.sections) {
      const n = 1 + g.items.size;
      if (i < n) return y + (i > 0 ? header + (i - 1) * MEMBER_HEIGHT : 0);
      y += header + g.items.size * MEMBER_HEIGHT;
      i -= n;
    }
    return y;
  }

  // The row whose bottom lies below `y` (the last row for a `y` past them all).
  indexAt(y: number, collapsed = false): number {
    const header = collapsed ? HEADER_HEIGHT_COLLAPSED : HEADER_HEIGHT;
    let top = 0;
    let first = 0;
    for (const g of this.sections) {
      const bottom = top + header + g.items.size * MEMBER_HEIGHT;
      if (y < bottom) return y < top + header ? first : first + 1 + Math.min(g.items.size - 1, Math.floor((y - top - header) / MEMBER_HEIGHT));
      top = bottom;
      first += 1 + g.items.size;
    }
    return Math.max(0, first - 1);
  }

  // The rows to draw for a view from `top` of `height`, as visibleRange gives them.
  range(top: number, height: number, overscan: number, collapsed = false): [number, number] {
    const n = this.rowCount;
    if (n <= 0) return [0, 0];
    const first = this.indexAt(Math.max(0, top), collapsed);
    const last = this.indexAt(top + height, collapsed);
    return [Math.max(0, first - overscan), Math.min(n, last + 1 + overscan)];
  }
}

// The two groups of a group conversation's people: online (a known presence
// other than offline) and offline (offline, or not known: deleted or blocked
// people), each by name; empty groups are left out.
export function peopleGroups<U extends { id: string }>(
  people: readonly U[],
  presenceOf: (userId: string) => string | null,
  nameOf: (user: U) => string,
  labels: { online: string; offline: string },
): Array<{ key: 'online' | 'offline'; label: string; offline: boolean; rows: Array<{ u: U; name: string; presence: string }> }> {
  const rows = people.map((u) => ({ u, name: nameOf(u), presence: presenceOf(u.id) ?? 'offline' }));
  rows.sort((a, b) => compareNames(a.name, b.name));
  return [
    { key: 'online' as const, label: labels.online, offline: false, rows: rows.filter((r) => r.presence !== 'offline') },
    { key: 'offline' as const, label: labels.offline, offline: true, rows: rows.filter((r) => r.presence === 'offline') },
  ].filter((g) => g.rows.length);
}

// Estimated row heights of the member list, in pixels.
export const HEADER_HEIGHT = 34;
export const HEADER_HEIGHT_COLLAPSED = 22;
export const MEMBER_HEIGHT = 48;
export const rowHeight = (row: MemberRow, collapsed: boolean) => (row.kind === 'header' ? (collapsed ? HEADER_HEIGHT_COLLAPSED : HEADER_HEIGHT) : MEMBER_HEIGHT);

// A device's name from the dictionary's table by platform and form, falling
// back to the platform's own name.
export function deviceLabel(table: Record<string, Record<string, string> | undefined>, d: { platform: string; form: string }): string {
  const group = table[d.platform];
  return group?.[d.form] ?? group?.any ?? d.platform;
}

export const BADGES = ['founder', 'earlySupporter'] as const;
export type Badge = (typeof BADGES)[number];

// The tier and badges drawn beside a person: none for bots and deleted users;
// badges in their fixed order, unknown ones left out.
export function marksOf(user: { bot?: boolean; deleted?: boolean; badges?: readonly string[] | null } | null | undefined, tier: string | null): { tier: string | null; badges: Badge[] } {
  if (!user || user.bot || user.deleted) return { tier: null, badges: [] };
  const own = user.badges ?? [];
  return { tier: tier === 'velmora' || tier === 'quorin' ? tier : null, badges: BADGES.filter((b) => own.includes(b)) };
}

// What a screen reader hears for a row: name, group and status joined with
// commas, then the extras that apply (on a phone, the owner).
export const rowLabel = (...parts: Array<string | null | false | undefined>) => parts.filter(Boolean).join(', ');
