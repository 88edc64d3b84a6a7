import { describe, expect, it } from 'vitest';
import { chunkLoader } from '../../src/lib/loader';

describe('on-demand chunks', () => {
  it('loads once and shares the result', async () => {
    let loads = 0;
    const get = chunkLoader(async () => {
      loads++;
      return { render: () => 'x' };
    });
    const [a, b] = await Promise.all([get(), get()]);
    expect(a).toBe(b);
    expect(await get()).toBe(a);
    expect(loads).toBe(1);
  });

  it('a failed load gives null, reports it, and the next use tries again', async () => {
    let loads = 0;
    const errors: unknown[] = [];
    const get = chunkLoader(async () => {
      loads++;
      if (loads === 1) throw new Error('offline');
      return 'ok';
    }, (e) => errors.push(e));
    expect(await get()).toBeNull();
    expect(errors).toHaveLength(1);
    expect(await get()).toBe('ok');
    expect(loads).toBe(2);
  });
});
