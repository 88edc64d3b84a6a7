// The order of a guild's channels and categories, the position updates a drag
// or a key press produces, and the grouping the channel list draws.

export interface Overwrite {
  target: { type: string; id: string };
  allow: string;
  deny: string;
}

export interface ChannelLike {
  id: string;
  kind: string;
  position: number;
  parentId: string | null;
  name?: string;
  permissionOverwrites?: Overwrite[];
}

export interface PositionUpdate {
  id: string;
  position: number;
  parentId: string | null;
  lockPermissions?: boolean;
}

export const isTextLike = (c: { kind: string } | null | undefined) => !!c && (c.kind === 'text' || c.kind === 'announcement');

export function compareChannels(a: ChannelLike, b: ChannelLike): number {
  if (a.position !== b.position) return a.position - b.position;
  return a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
}

export function categoriesOf<C extends ChannelLike>(channels: C[]): C[] {
  return channels.filter((c) => c.kind === 'category').sort(compareChannels);
}

export function effectiveParent(channel: ChannelLike, categoryIds: Set<string>): string | null {
  return channel.parentId != null && categoryIds.has(channel.parentId) ? channel.parentId : null;
}

export function childrenOf<C extends ChannelLike>(channels: C[], parentId: string | null, categoryIds = new Set(categoriesOf(channels).map((c) => c.id))): C[] {
  return channels
    .filter((c) => c.kind !== 'category' && c.kind !== 'unknown' && effectiveParent(c, categoryIds) === parentId)
    .sort(compareChannels);
}

function updatesFor(list: ChannelLike[], parentId: string | null, categoryIds: Set<string>, isCategory: boolean): PositionUpdate[] {
  const out: PositionUpdate[] = [];
  list.forEach((c, i) => {
    const parent = isCategory ? null : effectiveParent(c, categoryIds);
    if (c.position !== i || parent !== parentId) out.push({ id: c.id, position: i, parentId });
  });
  return out;
}

export function moveChannel(channels: ChannelLike[], channelId: string, parentId: string | null, beforeId: string | null): PositionUpdate[] {
  const channel = channels.find((c) => c.id === channelId);
  if (!channel || channel.kind === 'category' || beforeId === channelId) return [];
  const cats = new Set(categoriesOf(channels).map((c) => c.id));
  if (parentId != null && !cats.has(parentId)) return [];
  const list = childrenOf(channels, parentId, cats).filter((c) => c.id !== channelId);
  const at = beforeId == null ? -1 : list.findIndex((c) => c.id === beforeId);
  list.splice(at < 0 ? list.length : at, 0, channel);
  return updatesFor(list, parentId, cats, false);
}

export function moveCategory(channels: ChannelLike[], categoryId: string, beforeId: string | null): PositionUpdate[] {
  const cats = categoriesOf(channels);
  const category = cats.find((c) => c.id === categoryId);
  if (!category || beforeId === categoryId) return [];
  const list = cats.filter((c) => c.id !== categoryId);
  const at = beforeId == null ? -1 : list.findIndex((c) => c.id === beforeId);
  list.splice(at < 0 ? list.length : at, 0, category);
  return updatesFor(list, null, new Set(cats.map((c) => c.id)), true);
}

export function stepChannel(channels: ChannelLike[], id: string, delta: -1 | 1): PositionUpdate[] {
  const cats = categoriesOf(channels);
  const item = channels.find((c) => c.id === id);
  if (!item) return [];
  if (item.kind === 'category') {
    const i = cats.findIndex((c) => c.id === id);
    if (delta < 0) return i <= 0 ? [] : moveCategory(channels, id, cats[i - 1].id);
    if (i >= cats.length - 1) return [];
    return moveCategory(channels, id, cats[i + 2]?.id ?? null);
  }
  const catIds = new Set(cats.map((c) => c.id));
  const parent = effectiveParent(item, catIds);
  const siblings = childrenOf(channels, parent, catIds);
  const i = siblings.findIndex((c) => c.id === id);
  const parents: Array<string | null> = [null, ...cats.map((c) => c.id)];
  const pi = parents.indexOf(parent);
  if (delta < 0) {
    if (i > 0) return moveChannel(channels, id, parent, siblings[i - 1].id);
    if (pi <= 0) return [];
    return moveChannel(channels, id, parents[pi - 1], null);
  }
  if (i < siblings.length - 1) return moveChannel(channels, id, parent, siblings[i + 2]?.id ?? null);
  if (pi >= parents.length - 1) return [];
  const next = parents[pi + 1];
  return moveChannel(channels, id, next, childrenOf(channels, next, catIds)[0]?.id ?? null);
}

// ---- permission sync of a moved channel ----

function bits(v: string | undefined): bigint {
  try {
    return BigInt(v ?? '0');
  } catch {
    return 0n;
  }
}

export function overwriteDiff(a: Overwrite[] = [], b: Overwrite[] = []): { targets: string[]; changed: bigint } {
  const key = (o: Overwrite) => `${o.target.type}:${o.target.id}`;
  const ma = new Map(a.map((o) => [key(o), o]));
  const mb = new Map(b.map((o) => [key(o), o]));
  const targets: string[] = [];
  let changed = 0n;
  for (const k of new Set([...ma.keys(), ...mb.keys()])) {
    const x = ma.get(k);
    const y = mb.get(k);
    const d = (bits(x?.allow) ^ bits(y?.allow)) | (bits(x?.deny) ^ bits(y?.deny));
    if (d !== 0n) {
      targets.push(k);
      changed |= d;
    }
  }
  return { targets, changed };
}

export const sameOverwrites = (a?: Overwrite[], b?: Overwrite[]) => overwriteDiff(a, b).targets.length === 0;

export function syncState(channels: ChannelLike[], channel: ChannelLike, parentId: string | null = channel.parentId): 'synced' | 'own' | null {
  if (channel.kind === 'category' || parentId == null) return null;
  const parent = channels.find((c) => c.id === parentId && c.kind === 'category');
  if (!parent) return null;
  return sameOverwrites(channel.permissionOverwrites, parent.permissionOverwrites) ? 'synced' : 'own';
}

export function addPermissionLocks(
  channels: ChannelLike[],
  updates: PositionUpdate[],
  canSync: (channel: ChannelLike, overwrites: Overwrite[]) => boolean,
): PositionUpdate[] {
  return updates.map((u) => {
    const c = channels.find((x) => x.id === u.id);
    if (!c || c.kind === 'category' || u.parentId == null || u.parentId === c.parentId) return u;
    const target = channels.find((x) => x.id === u.parentId);
    if (!target) return u;
    if (syncState(channels, c) !== 'synced') return u;
    if (sameOverwrites(c.permissionOverwrites, target.permissionOverwrites)) return u;
    return canSync(c, target.permissionOverwrites ?? []) ? { ...u, lockPermissions: true } : u;
  });
}

export function applyPositionUpdates<C extends ChannelLike>(channels: C[], updates: PositionUpdate[]): C[] {
  const byId = new Map(updates.map((u) => [u.id, u]));
  return channels.map((c) => {
    const u = byId.get(c.id);
    if (!u) return c;
    return c.kind === 'category' ? { ...c, position: u.position } : { ...c, position: u.position, parentId: u.parentId };
  });
}

// ---- groups drawn by the channel list ----

export interface ChannelGroup<C> {
  category: C | null;
  channels: C[];
}

export function groupChannels<C extends ChannelLike>(guild: { channels: C[] }, keepVoiceInPlace = false): ChannelGroup<C>[] {
  const cats: C[] = [];
  for (const c of guild.channels) if (c.kind === 'category') cats.push(c);
  cats.sort(compareChannels);
  const catIds = new Set(cats.map((c) => c.id));
  const order = (a: C, b: C) => {
    if (!keepVoiceInPlace) {
      const va = a.kind === 'voice' ? 1 : 0;
      const vb = b.kind === 'voice' ? 1 : 0;
      if (va !== vb) return va - vb;
    }
    return compareChannels(a, b);
  };
  // One pass over the channels into their groups (a big guild's list is
  // grouped on every switch to it), then each group sorted.
  const byParent = new Map<string | null, C[]>([[null, []], ...cats.map((c): [string, C[]] => [c.id, []])]);
  for (const c of guild.channels) {
    if (c.kind === 'category' || c.kind === 'unknown') continue;
    byParent.get(effectiveParent(c, catIds))!.push(c);
  }
  const groups: ChannelGroup<C>[] = [];
  const top = byParent.get(null)!.sort(order);
  if (top.length) groups.push({ category: null, channels: top });
  for (const cat of cats) groups.push({ category: cat, channels: byParent.get(cat.id)!.sort(order) });
  return groups;
}

export function firstTextChannel<C extends ChannelLike>(guild: { channels: C[] }): C | null {
  for (const g of groupChannels(guild)) for (const c of g.channels) if (isTextLike(c)) return c;
  return null;
}

// The first rows of a long channel list (categories count as rows), drawn
// before the rest so that switching to a big guild paints at once. The row of
// `keepId` is always included, with every row above it, so nothing shifts
// under it when the rest arrives.
export function firstRows<C extends ChannelLike>(groups: ChannelGroup<C>[], rows: number, keepId: string | null = null): ChannelGroup<C>[] {
  let limit = rows;
  if (keepId) {
    let at = 0;
    for (const g of groups) {
      if (g.category) at += 1;
      if (g.category?.id === keepId) {
        limit = Math.max(limit, at);
        break;
      }
      const i = g.channels.findIndex((c) => c.id === keepId);
      if (i >= 0) {
        limit = Math.max(limit, at + i + 1);
        break;
      }
      at += g.channels.length;
    }
  }
  const out: ChannelGroup<C>[] = [];
  let left = limit;
  for (const g of groups) {
    if (left <= 0) break;
    if (g.category) left -= 1;
    const channels = left >= g.channels.length ? g.channels : g.channels.slice(0, Math.max(left, 0));
    left -= channels.length;
    out.push(channels === g.channels ? g : { category: g.category, channels });
  }
  return out;
}
