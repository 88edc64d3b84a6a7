import { describe, expect, it } from 'vitest';
import {
  allowedVoiceQualities,
  bestVoiceQuality,
  canEditOverwrites,
  canEditOverwriteTarget,
  defaultShareFps,
  defaultShareResolution,
  limitHint,
  memberRoleColor,
  planLimitText,
  streamAllowed,
  tierUnlocking,
  type PlanTexts,
} from '../../src/lib/rules/planHints';
import { myLimits, myTier, tierLimits } from '../../src/lib/rules/plans';
import { PERM } from '../../src/lib/rules/hierarchy';

const T: PlanTexts = {
  bannerLocked: 'banner locked',
  unlocks: (n) => `comes with ${n}`,
  none: 'not offered',
  limitMore: (n) => `more with ${n}`,
  limit: 'limit reached',
  guildLimit: 'community limit',
  soon: 'coming later',
  planLimit: 'plan limit',
  tierName: (t) => t.toUpperCase(),
};
const as = (tier: string) => ({ tier, limits: {}, tiers: [] });

describe('plan hints', () => {
  it('my limits follow the fallback tier, and an unknown tier counts as free', () => {
    expect(myLimits(null, 'velmora')).toEqual(tierLimits('velmora', null));
    expect(myLimits(null, 'gold')).toEqual(tierLimits('free', null));
    expect(myTier(null, 'gold')).toBe('unknown');
  });

  it.each([
    ['a free user over the file size is told velmora gives more', 'max_file_size_bytes', as('free'), 'more with VELMORA'],
    ['a velmora user over it would need quorin, which is never named', 'maxFileSizeBytes', as('velmora'), 'limit reached'],
    ['a community count', 'max_members', as('free'), 'community limit'],
    ['a community switch', 'vanity_invite', as('free'), 'coming later'],
    ['the banner has its own text', 'guild_banner', as('free'), 'banner locked'],
    ['a personal switch names the tier that has it', 'translation', as('free'), 'comes with VELMORA'],
    ['an unknown key', 'shoe_size', as('free'), 'plan limit'],
    ['no key', null, as('free'), 'plan limit'],
  ])('%s', (_name, key, ent, text) => {
    expect(planLimitText(key, ent, T)).toBe(text);
  });

  it('tiers unlocking counts and streams', () => {
    expect(tierUnlocking('maxStreamViewers', null, { count: 6 })).toBe('velmora');
    expect(tierUnlocking('max_stream', null, { stream: { resolution: '2160p', fps: 60 } })).toBe('quorin');
    expect(tierUnlocking('max_stream', null)).toBeNull();
    expect(limitHint('storage_quota_bytes', as('quorin'))).toEqual({ kind: 'more', tier: null });
  });
});

describe('share and voice qualities', () => {
  const free = tierLimits('free', null);
  it('a free user streams 720p at 30 but not at 60, nor 1080p', () => {
    expect(streamAllowed(free, '720p', 30)).toBe(true);
    expect(streamAllowed(free, '720p', 60)).toBe(false);
    expect(streamAllowed(free, '1080p', 15)).toBe(false);
    expect(defaultShareResolution(free)).toBe('720p');
    expect(defaultShareFps(free, '720p')).toBe(30);
    expect(defaultShareResolution(tierLimits('velmora', null))).toBe('1080p');
    expect(defaultShareFps(tierLimits('quorin', null), '2160p')).toBe(60);
  });

  it.each([
    [100, [64, 96], 96],
    [32, [64], 64],
    ['lots', [64], 64],
    [510, [64, 96, 128, 256], 256],
  ])('a voice bitrate limit of %s allows %j', (max, kbps, best) => {
    expect(allowedVoiceQualities({ max_voice_bitrate_kbps: max }).map((q) => q.kbps)).toEqual(kbps);
    expect(bestVoiceQuality({ max_voice_bitrate_kbps: max }).kbps).toBe(best);
  });
});

describe('overwrite and role rules', () => {
  // me holds role "mid" at 3; "top" sits at 5; "low" at 1
  const g = (perms: bigint, owner = 'boss') => ({
    guild: { id: 'g', ownerId: owner },
    channels: [{ id: 'c', kind: 'text', position: 0, parentId: null }],
    roles: [
      { id: 'g', position: 0, color: 0 },
      { id: 'top', position: 5, color: 0xff0000 },
      { id: 'mid', position: 3, color: 0x00ff00 },
      { id: 'low', position: 1, color: 0 },
    ],
    members: [
      { user: { id: 'me' }, member: { roleIds: ['mid', 'low'] } },
      { user: { id: 'peer' }, member: { roleIds: ['mid'] } },
      { user: { id: 'junior' }, member: { roleIds: ['low'] } },
      { user: { id: 'boss' }, member: { roleIds: [] } },
    ],
    voiceStates: [],
    permissions: String(perms),
    channelPermissions: [],
  });
  const ow = (id: string, allow: bigint, type = 'role') => ({ target: { type, id }, allow: String(allow), deny: '0' });

  it.each([
    ['the everyone role', { type: 'role', id: 'g' }, true],
    ['a role below mine', { type: 'role', id: 'low' }, true],
    ['my own top role', { type: 'role', id: 'mid' }, true],
    ['a role above mine', { type: 'role', id: 'top' }, false],
    ['a role that is gone', { type: 'role', id: 'old' }, true],
    ['myself', { type: 'member', id: 'me' }, true],
    ['the owner', { type: 'member', id: 'boss' }, false],
    ['a member at my level', { type: 'member', id: 'peer' }, false],
    ['a member below me', { type: 'member', id: 'junior' }, true],
    ['someone not in the guild', { type: 'member', id: 'stranger' }, true],
  ])('may edit the overwrite of %s: %s', (_name, target, ok) => {
    expect(canEditOverwriteTarget(g(PERM.MANAGE_ROLES) as never, 'me', target)).toBe(ok);
  });

  it('an administrator passes the bit checks but not a role above their own', () => {
    const admin = g(PERM.ADMINISTRATOR) as never;
    const channel = { id: 'c', permissionOverwrites: [] };
    expect(canEditOverwrites(admin, 'me', channel, [ow('low', PERM.BAN_MEMBERS)])).toBe(true);
    expect(canEditOverwrites(admin, 'me', channel, [ow('top', PERM.SEND_MESSAGES)])).toBe(false);
    expect(canEditOverwrites(g(0n, 'me') as never, 'me', channel, [ow('top', PERM.BAN_MEMBERS)])).toBe(true);
  });

  it('a manager may only change bits they hold', () => {
    const manager = g(PERM.MANAGE_ROLES | PERM.SEND_MESSAGES) as never;
    const channel = { id: 'c', permissionOverwrites: [ow('low', PERM.BAN_MEMBERS)] };
    expect(canEditOverwrites(manager, 'me', channel, [ow('low', PERM.BAN_MEMBERS | PERM.SEND_MESSAGES)])).toBe(true);
    // dropping a bit they lack is a change of that bit too
    expect(canEditOverwrites(manager, 'me', channel, [])).toBe(false);
    expect(canEditOverwrites(g(PERM.SEND_MESSAGES) as never, 'me', { id: 'c' }, [ow('low', PERM.SEND_MESSAGES)])).toBe(false);
  });

  it('a name takes the colour of the highest coloured role', () => {
    const guild = g(0n);
    expect(memberRoleColor(guild, { roleIds: ['low', 'mid'] })).toBe('#00ff00');
    expect(memberRoleColor(guild, { roleIds: ['low', 'mid', 'top'] })).toBe('#ff0000');
    expect(memberRoleColor(guild, { roleIds: ['low'] })).toBeNull();
  });
});
