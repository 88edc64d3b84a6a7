import { describe, expect, it } from 'vitest';
import { gifAvailability } from '../../src/lib/views/pickers/gifAvailability.svelte';

describe('GIF availability', () => {
  it('stays unavailable for the same user, and is asked again for another one', () => {
    gifAvailability.forUser('1');
    gifAvailability.markUnavailable();
    gifAvailability.forUser('1'); // a reconnect of the same session
    expect(gifAvailability.status).toEqual({ available: false });
    gifAvailability.forUser('2');
    expect(gifAvailability.status).toBeNull();
  });
});
