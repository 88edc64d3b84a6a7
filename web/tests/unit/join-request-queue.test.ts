import { describe, expect, it } from 'vitest';
import { JoinRequestQueue } from '../../src/lib/views/community/joinRequestQueue';

type R = { id: string };
const held = () => {
  let done!: (v: R[]) => void;
  let fail!: (e: unknown) => void;
  const promise = new Promise<R[]>((a, b) => ((done = a), (fail = b)));
  return { fetch: () => promise, done, fail };
};
const ids = (q: JoinRequestQueue<R>) => q.list.map((r) => r.id);

describe('the join request queue', () => {
  it('never shows again a request answered while a reload was under way', async () => {
    const q = new JoinRequestQueue<R>();
    await q.load(async () => [{ id: 'a' }, { id: 'b' }]);
    const reload = held();
    const pending = q.load(reload.fetch);
    q.answer('a');
    reload.done([{ id: 'a' }, { id: 'b' }, { id: 'c' }]);
    expect(await pending).toBe(3);
    expect(ids(q)).toEqual(['b', 'c']);
    q.append([{ id: 'a' }, { id: 'd' }]);
    expect(ids(q)).toEqual(['b', 'c', 'd']);
  });

  it('keeps the newest load when an older reply comes last, and drops the older one’s failure', async () => {
    const q = new JoinRequestQueue<R>();
    const older = held();
    const newer = held();
    const first = q.load(older.fetch);
    const second = q.load(newer.fetch);
    newer.done([{ id: 'new' }]);
    expect(await second).toBe(1);
    older.done([{ id: 'old' }]);
    expect(await first).toBeNull();
    expect(ids(q)).toEqual(['new']);
    const third = held();
    const stale = q.load(third.fetch);
    const latest = q.load(async () => [{ id: 'x' }]);
    third.fail(new Error('gone'));
    await expect(stale).resolves.toBeNull();
    expect(await latest).toBe(1);
  });

  it('passes on the failure of the latest load', async () => {
    const q = new JoinRequestQueue<R>();
    await expect(q.load(async () => Promise.reject(new Error('offline')))).rejects.toThrow('offline');
  });
});
