import { afterEach, describe, expect, it, vi } from 'vitest';
import { shareSize } from '../../src/lib/adapter/mock/media';
import { channelNamed, gatewayOf, ofType, resetSample, settle, signedIn } from './mock-helpers';

afterEach(() => vi.useRealTimers());

describe('the sample’s share sizes', () => {
  it.each([
    [{ width: 2560, height: 1440 }, 'auto', { width: 1920, height: 1080 }],
    [{ width: 1366, height: 768 }, '720p', { width: 1280, height: 720 }],
    [{ width: 1366, height: 768 }, '1080p', { width: 1366, height: 768 }],
    [{ width: 1365, height: 767 }, 'source', { width: 1364, height: 766 }],
  ])('%o under %s', (source, resolution, want) => expect(shareSize(source, resolution)).toEqual(want));
});

describe('sharing and watching in the sample', () => {
  async function inLobby() {
    resetSample();
    const s = await signedIn();
    const guild = s.snapshot.guilds[0];
    await settle(s.adapter.joinVoice(channelNamed(guild, 'Lobi').id), 600);
    return { ...s, guild, me: s.snapshot.me.id as string };
  }

  it('a share marks the own voice state live with its route; stopping ends it; a second stop says nothing', async () => {
    const s = await inLobby();
    const r = await settle(s.adapter.startScreenShare('0', 'screen', 'auto', 30, 'motion', true, 'system', 'p2p'));
    expect(r).toEqual({ width: 1920, height: 1080, audio: true });
    const mine = gatewayOf(s.events, 'voiceStateUpdate').filter((v) => v.userId === s.me).at(-1);
    expect(mine.stream).toMatchObject({ mode: 'p2p', width: 1920, height: 1080 });
    expect(ofType(s.events, 'shareState').at(-1)).toEqual({ sharing: true, width: 1920, height: 1080 });
    await settle(s.adapter.stopScreenShare());
    const before = s.events.length;
    await settle(s.adapter.stopScreenShare());
    expect(ofType(s.events, 'shareState').at(-1)).toEqual({ sharing: false, width: null, height: null });
    expect(s.events.slice(before).filter((e) => e.type === 'shareState')).toEqual([]);
    expect(gatewayOf(s.events, 'voiceStateUpdate').filter((v) => v.userId === s.me).at(-1).stream).toBeNull();
  });

  it('shows a stream inline only while it is watched, and reports its size then', async () => {
    const s = await inLobby();
    const streamer = s.guild.voiceStates.find((v: any) => v.streaming && v.userId !== s.me).userId;
    await expect(settle(s.adapter.showInlineStream(streamer))).rejects.toMatchObject({ code: 10101 });
    const sizes: any[] = [];
    await s.adapter.onVideoSize((r: any) => sizes.push(r));
    await settle(s.adapter.watchStream(streamer, false));
    await settle(s.adapter.showInlineStream(streamer), 600);
    expect(sizes).toEqual([{ userId: streamer, camera: false, width: 1920, height: 1080 }]);
    expect(ofType(s.events, 'watching')).toEqual([{ userId: streamer, watching: true }]);
  });
});
