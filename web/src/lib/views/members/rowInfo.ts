// What a row of the member list or the people panel shows beside a person's
// name: the tag chip, tier mark and badges, the phone or tablet they are on,
// and whether they stream.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { texts } from '../../i18n/index.svelte';
import { myTier, normalTier } from '../../rules/plans';
import { shownTag } from '../../rules/shared';
import { client } from '../../state/app.svelte';
import type { Device } from '../../state/client.svelte';
import { deviceLabel, marksOf, type Badge } from './groups';

export interface PersonInfo {
  // `worn`: the worn tag's record, which opens its community's card
  tag: { text: string; style: any; guildName: string; own: boolean; worn: any | null } | null;
  tier: string | null;
  badges: Badge[];
  mobile: Device | null;
  mobileText: string | null;
  live: boolean;
}

// `member` is the person's record in the guild (for an own tag), `guildName`
// that guild's name; `offline` rows show no device.
export function personInfo(user: any, member: any, guildId: string | null, guildName: string, offline: boolean): PersonInfo {
  const shown = shownTag(user, member, guildId);
  const self = user.id === client.meId;
  const marks = marksOf(user, self ? myTier(client.entitlements, client.me?.tier) : normalTier(user.tier));
  const mobile = offline ? null : client.mobileDeviceOf(user.id);
  return {
    tag: shown ? { text: shown.tag.text, style: shown.tag.style, guildName: shown.kind === 'own' ? guildName : String(shown.tag.guildName ?? ''), own: shown.kind === 'own', worn: shown.kind === 'worn' ? shown.tag : null } : null,
    tier: marks.tier,
    badges: marks.badges,
    mobile,
    mobileText: mobile ? texts.members.onMobile(deviceLabel(texts.members.device as any, mobile), mobile.form === 'tablet') : null,
    live: client.live.has(user.id),
  };
}
