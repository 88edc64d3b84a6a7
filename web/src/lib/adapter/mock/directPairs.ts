// The sample's direct voice room: one connection per person in the room,
// which connects shortly after it starts; a staged failure stays failed
// until the user asks for a new attempt, which then connects.
import type { SampleService } from './service';
import type { Rec } from './world';

export const PAIR_CONNECT_MS = 600;

export class DirectPairs {
  // peer id → the pair's record as last sent
  private pairs = new Map<string, Rec>();

  constructor(private readonly s: SampleService) {}

  // The user's direct room and the others in it, when the user is in one.
  private room(): { guildId: string; channelId: string; peers: string[] } | null {
    const w = this.s.world;
    const channelId = w?.voice.channelId;
    if (!w || !channelId || w.voice.state === 'idle') return null;
    const entry = w.guilds.find((g) => g.channels.some((c: Rec) => c.id === channelId && c.voice?.path === 'direct'));
    if (!entry) return null;
    const peers = entry.voiceStates.filter((v: Rec) => v.channelId === channelId && v.userId !== w.me.id && !w.users.get(v.userId)?.bot).map((v: Rec) => v.userId as string);
    return { guildId: entry.guild.id, channelId, peers };
  }

  private send(pair: Rec, state: string, closed: string | null = null) {
    const next = { ...pair, state, ...(closed ? { closed } : {}) };
    if (closed) this.pairs.delete(pair.peerId);
    else this.pairs.set(pair.peerId, next);
    this.s.bus.clientEvent('directPair', next);
  }

  // A new attempt with a peer: connecting, then connected unless it was told to fail.
  private attempt(peerId: string, fail = false) {
    const r = this.room();
    if (!r || !r.peers.includes(peerId)) return;
    const pair = { pairId: this.s.newId(), guildId: r.guildId, channelId: r.channelId, peerId, weOffer: true };
    this.send(pair, 'connecting');
    this.s.later(PAIR_CONNECT_MS, () => {
      const now = this.pairs.get(peerId);
      if (now?.pairId === pair.pairId && now.state === 'connecting') this.send(now, fail ? 'failed' : 'connected');
    });
  }

  // The user is connected in a room: a pair with everyone there.
  connected() {
    for (const peer of this.room()?.peers ?? []) if (!this.pairs.has(peer)) this.attempt(peer);
  }
  // Someone came into the user's room or left it.
  peerJoined(peerId: string) {
    if (!this.pairs.has(peerId)) this.attempt(peerId);
  }
  peerLeft(peerId: string) {
    const pair = this.pairs.get(peerId);
    if (pair) this.send(pair, 'closed', 'left');
  }
  left() {
    for (const pair of [...this.pairs.values()]) this.send(pair, 'closed', 'left');
  }
  // Staged: the pair with a peer gives up (a network between them blocks it).
  fail(peerId: string) {
    const pair = this.pairs.get(peerId);
    if (pair) this.send(pair, 'failed');
    else this.attempt(peerId, true);
  }
  // Staged: the pair with a peer drops and tries again, without ending.
  drop(peerId: string) {
    const pair = this.pairs.get(peerId);
    if (pair) this.send(pair, 'connecting');
  }
  retry(peerId: string) {
    const pair = this.pairs.get(peerId);
    if (pair?.state === 'failed') this.attempt(peerId);
  }
  list(): Rec[] {
    return [...this.pairs.values()];
  }
  reset() {
    this.pairs.clear();
  }
}
