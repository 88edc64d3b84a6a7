import { describe, expect, it } from 'vitest';
import { addressText, appVersion, latestSession, platformOf } from '../../src/lib/rules/adminViews';

describe('operator views', () => {
  it.each([
    ['oru/0.9.15 (Windows NT 10.0; Win64)', 'windows', '0.9.15'],
    ['Mozilla/5.0 (iPhone; CPU OS 17 like Mac OS X)', 'ios', null],
    ['Mozilla/5.0 (Linux; Android 14)', 'android', null],
    ['oru-beta/1.2.0 (Macintosh; Intel Mac OS X 14)', 'macos', '1.2.0'],
    ['oru/0.0.0 (X11; Linux x86_64)', 'linux', null],
    ['curl/8.0', 'unknown', null],
    ['', 'unknown', null],
  ])('%s runs on %s, version %s', (agent, platform, version) => {
    expect(platformOf(agent)).toBe(platform);
    expect(appVersion(agent)).toBe(version);
  });

  it('writes an address with its port, without one, or none', () => {
    expect(addressText('10.0.0.1', 4000, '—')).toBe('10.0.0.1:4000');
    expect(addressText('10.0.0.1', null, '—')).toBe('10.0.0.1');
    expect(addressText(null, 4000, '—')).toBe('—');
  });

  it('the latest session is the one used last', () => {
    expect(latestSession([{ id: 1, lastUsedAt: 5 }, { id: 2, lastUsedAt: 9 }, { id: 3, lastUsedAt: 7 }])?.id).toBe(2);
    expect(latestSession([])).toBeNull();
  });
});
