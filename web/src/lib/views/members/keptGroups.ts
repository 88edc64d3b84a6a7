// Each guild's member groups kept from one look to the next, also while
// another guild is shown, and brought up to date from the members and
// presences that changed since, one member at a time. A new member array, a
// change of the hoisted roles (which, their order, names or colours), of the
// owner or of the wording groups them anew; a role that groups nobody comes
// and goes without it.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { MemberGroups, type GroupLabels } from './groups';

export interface GroupsSource {
  memberChanges: { since(seen: number): Array<{ guildId: string | null; userId: string }> | null };
  memberIn(entry: any, userId: string): any | null;
  presenceOf(userId: string): string;
  nameIn(guildId: string, userId: string): string;
  readonly meId: string | null;
}

interface Kept {
  groups: MemberGroups;
  members: unknown;
  hoisted: string;
  ownerId: string;
  wording: string;
  seen: number;
  mePresence: string;
}

// What the groups hang on of a guild's roles: the hoisted ones, highest
// first, with what their headers show.
function hoistedRoles(entry: any): string {
  return (entry.roles ?? [])
    .filter((r: any) => r.hoist && r.id !== entry.guild.id)
    .sort((a: any, b: any) => b.position - a.position)
    .map((r: any) => `${r.id}\u0001${r.name}\u0001${r.color ?? ''}`)
    .join('\u0002');
}

// `seq` is the change count the caller has seen (read where it is followed);
// `wording` is anything besides the labels that the names shown hang on.
export function keptMemberGroups(src: GroupsSource, limit = 8) {
  const kept = new Map<string, Kept>();
  return (guildId: string, entry: any, seq: number, labels: GroupLabels, wording = ''): MemberGroups => {
    const said = [labels.owner, labels.bots, labels.online, labels.offline, wording].join('\n');
    const meId = src.meId;
    const mePresence = meId ? src.presenceOf(meId) : '';
    let k = kept.get(guildId);
    kept.delete(guildId);
    const changes = k ? src.memberChanges.since(k.seen) : null;
    const hoisted = hoistedRoles(entry);
    if (k && changes && k.members === entry.members && k.hoisted === hoisted && k.ownerId === entry.guild.ownerId && k.wording === said) {
      const users = new Set<string>();
      for (const c of changes) if (c.guildId === null || c.guildId === guildId) users.add(c.userId);
      // The user's own presence also follows their status setting and the connection.
      if (meId && mePresence !== k.mePresence) users.add(meId);
      for (const id of users) {
        const m = src.memberIn(entry, id);
        if (m || k.groups.has(id)) k.groups.update(id, m);
      }
    } else {
      const groups = new MemberGroups(entry, (id) => src.presenceOf(id), (id) => src.nameIn(guildId, id), labels);
      k = { groups, members: entry.members, hoisted, ownerId: entry.guild.ownerId, wording: said, seen: seq, mePresence };
    }
    k.seen = seq;
    k.mePresence = mePresence;
    kept.set(guildId, k);
    while (kept.size > limit) kept.delete(kept.keys().next().value!);
    return k.groups;
  };
}
