import { describe, expect, it } from 'vitest';
import { dictionaries } from './dictionaries';
import { filterCredits, guildLimits, mergeLimits, myLimits, myTier, parseStreamSpec, searchNormal, sizeText, tierRank } from '../../src/lib/rules/plans';
import { cardLines, communityRows, personalRows } from '../../src/lib/views/settings/limitRows';
import { copyrightHolder, creditNotices, creditsList, debianLicence, dependencyNames, nativePackages, packageOfModule, UNSTATED } from '../../tools/credits.mjs';

const en = dictionaries.en;
const n = (x: number, d = 0) => new Intl.NumberFormat('en', { maximumFractionDigits: d }).format(x);
const row = (rows: ReturnType<typeof personalRows>, key: string) => rows.find((r) => r.key === key)!;

describe('plan limits', () => {
  it('sizes step by 1024 with one fraction digit below 10', () => {
    const cases: Array<[number, string]> = [[0, '0 B'], [1023, '1,023 B'], [1536, '1.5 KB'], [26_214_400, '25 MB'], [10_737_418_240, '10 GB'], [1_610_612_736, '1.5 GB']];
    for (const [bytes, text] of cases) expect(sizeText(bytes, n)).toBe(text);
  });

  it('stream specs', () => {
    expect(parseStreamSpec(' 1080P@60 ')).toEqual({ resolution: '1080p', height: 1080, fps: 60 });
    expect(parseStreamSpec('source60')?.height).toBe(Infinity);
    for (const bad of ['480p30', '1080p', '1080p1000', 60, null]) expect(parseStreamSpec(bad)).toBeNull();
  });

  it('merging keeps only known keys and ignores nulls; entitlements override the tier, without them the fallback tier counts', () => {
    expect(mergeLimits({ a: 1, b: 2 }, { a: null, b: 5, c: 9 })).toEqual({ a: 1, b: 5 });
    expect(myTier(null, undefined)).toBe('free');
    expect(myTier({ tier: 'gold' }, 'velmora')).toBe('unknown');
    expect(myLimits({ tier: 'velmora', limits: { max_stream_viewers: 7 } }, 'free').max_stream_viewers).toBe(7);
    expect(myLimits(null, 'quorin').storage_quota_bytes).toBe('unlimited');
    expect(guildLimits({ limits: null }, { community: { max_members: 10 } }).max_members).toBe(10);
    expect(guildLimits({ limits: { max_members: 3 } }, { community: { max_members: 10 } }).max_members).toBe(3);
  });

  it('personal rows: unlock texts name the first sold tier that includes a feature; unlimited storage is bound by the disk', () => {
    const free = personalRows(myLimits(null, 'free'), null, en, n);
    expect(row(free, 'translation')).toMatchObject({ value: en.limits.notIncluded, off: true, unlock: en.tiers.unlocks('Velmora') });
    expect(free.some((r) => r.key === 'max_stream')).toBe(false);
    const quorin = personalRows(myLimits(null, 'quorin'), null, en, n);
    expect(row(quorin, 'storage_quota_bytes').value).toBe(en.limits.diskBound);
    expect(row(quorin, 'max_stream')).toMatchObject({ value: 'Source 60 fps', off: false });
    expect(row(quorin, 'max_stream').note).toBeUndefined();
    const odd = personalRows({ ...myLimits(null, 'velmora'), max_stream: ['2160p120'], max_owned_guilds: 'lots' }, null, en, n);
    expect(row(odd, 'max_stream')).toMatchObject({ value: '4K 120 fps', note: en.limits.serverCap('Source 60 fps') });
    expect(row(odd, 'max_owned_guilds')).toMatchObject({ value: '—', off: true });
  });

  it('community rows: bars only for finite limits above 0, no bots is off, features are soon', () => {
    const rows = communityRows({ ...guildLimits({ limits: { max_members: 4, max_concurrent_voice: 'unlimited', max_bots: 0 } }, null) }, { members: 6, voice: 2 }, en);
    expect(rows.find((r) => r.key === 'max_members')).toMatchObject({ value: en.limits.people(4), bar: { now: 4, of: 4 }, note: en.serverSettings.plan.now(6) });
    expect(rows.find((r) => r.key === 'max_concurrent_voice')).toMatchObject({ value: en.limits.unlimited });
    expect(rows.find((r) => r.key === 'max_concurrent_voice')!.bar).toBeUndefined();
    expect(rows.find((r) => r.key === 'max_bots')).toMatchObject({ value: en.limits.noBots, off: true });
    expect(rows.find((r) => r.key === 'vanity_invite')).toMatchObject({ off: true, unlock: en.standardCommunity.soon });
  });

  it('tier cards list what a tier adds over the one before', () => {
    const free = myLimits(null, 'free');
    const velmora = myLimits(null, 'velmora');
    const lines = cardLines(velmora, free, en, n);
    expect(lines).toContain(en.limits.translation);
    expect(lines).not.toContain(en.limits.memberTag);
    expect(cardLines(free, null, en, n)).toContain(en.limits.memberTag);
    expect(tierRank('quorin') > tierRank('velmora')).toBe(true);
  });
});

describe('credits', () => {
  it('the package of a bundled module', () => {
    expect(packageOfModule('/w/node_modules/@lucide/svelte/dist/icons/x.svelte')).toBe('@lucide/svelte');
    expect(packageOfModule('\0/w/node_modules/.pnpm/x/node_modules/svelte/src/index.js')).toBe('svelte');
    expect(packageOfModule('/w/src/main.ts')).toBeNull();
  });

  it('a licence match keeps its group whole, a name match only its packages; search ignores case and accents', () => {
    const groups = [
      { license: 'MIT', texts: [], packages: [['svelte', '5', 'u', 'npm'], ['clsx', '2', 'u', 'npm']] as Array<[string, string, string, string]> },
      { license: 'OFL-1.1', texts: [], packages: [['@fontsource/lora', '5', 'u', 'npm']] as Array<[string, string, string, string]> },
    ];
    expect(filterCredits(groups, ' mit ').map((g) => g.packages.length)).toEqual([2]);
    expect(filterCredits(groups, 'SVÉLTE')[0].packages.map((p) => p[0])).toEqual(['svelte']);
    expect(filterCredits(groups, 'nothing')).toEqual([]);
    expect(searchNormal('IŞIK Ç')).toBe('isik c');
  });
});

describe('native credits', () => {
  it('reads the whole-package licence of a machine-readable copyright file', () => {
    const dep5 = 'Format: https://x/copyright-format/1.0/\nUpstream-Name: z\n\nFiles: src/*\nLicense: MIT\n\nFiles: *\nCopyright: someone\nLicense: bsd-3-clause\n text of it\n\nLicense: bsd-3-clause\n full text\n';
    expect(debianLicence(dep5)).toBe('BSD-3-Clause');
    expect(debianLicence('Format: x\n\nFiles: doc/*\nLicense: GFDL-1.3\n')).toBe('GFDL-1.3');
    expect(debianLicence('This package was debianized by someone.\nLicense: GPL\n')).toBeNull();
    expect(debianLicence(null)).toBeNull();
  });

  it('takes the first alternative of each dependency, without versions or architectures', () => {
    expect(dependencyNames('libc6 (>= 2.34), libgcc-s1 | libgcc1, libssl3:amd64 (= 3.0), ')).toEqual(['libc6', 'libgcc-s1', 'libssl3']);
  });

  it('credits the runtime libraries of the linked packages and what they need, not headers or tools', () => {
    const db: Record<string, { version: string; home: string; depends: string }> = {
      'libfoo-dev': { version: '1', home: '', depends: 'libfoo1 (= 1), libbar-dev, pkg-config' },
      libfoo1: { version: '1', home: 'https://foo.example', depends: 'libc6 (>= 2), libfoo-common' },
      libc6: { version: '2.36', home: '', depends: 'libgcc-s1' },
      'libgcc-s1': { version: '12', home: '', depends: 'libc6' },
    };
    const query = (names: string[]) => names.filter((n) => db[n]).map((n) => ({ name: n, ...db[n] }));
    const copyright = (n: string) => (n === 'libfoo1' ? 'Format: x\n\nFiles: *\nLicense: MIT\n' : null);
    const native = nativePackages(['libfoo-dev', 'missing-dev'], copyright, query);
    expect(native.map((p) => [p.name, p.license]).sort()).toEqual([['libc6', UNSTATED], ['libfoo1', 'MIT'], ['libgcc-s1', UNSTATED]]);
    const list = creditsList('/nowhere', [], native);
    expect(list.counts).toEqual({ shell: 3, web: 0 });
    const mit = list.groups.find((g) => g.license === 'MIT')!;
    expect(mit.packages).toEqual([['libfoo1', '1', 'https://foo.example', 'debian']]);
    expect(list.groups.find((g) => g.license === UNSTATED)!.texts).toEqual([]);
  });
});

describe('named notices', () => {
  it.each([
    ['Copyright (c) 2016-2026 [Svelte Contributors](https://github.com/sveltejs/svelte/graphs/contributors)', 'Svelte Contributors'],
    ['Copyright 2011 The Lora Project Authors (https://github.com/x/y), with Reserved Font Name "Lora".', 'The Lora Project Authors'],
    ['Files: *\nCopyright: 2004-2022, The WebRTC project authors\nLicense: BSD-3-Clause', 'The WebRTC project authors'],
    ['Files: *\nCopyright: 1999 Ann Example <ann@example.org>\n           2003 Bob Example\nLicense: MIT', 'Ann Example and others'],
    ['Copyright © 2020 Someone. All rights reserved.', 'Someone.'],
    ['no holder named here', null],
  ])('reads the holder of %j', (text, holder) => {
    expect(copyrightHolder(text)).toBe(holder);
  });

  it('reads each notice from the package that ships it and leaves out what this build lacks', () => {
    const copyright = (name: string) =>
      name === 'libwebkit2gtk-4.1-0' ? 'Format: x\n\nFiles: src/*\nCopyright: 2001 Other\nLicense: LGPL-2.1\n\nFiles: *\nCopyright: 2003-2025 Apple Inc\nLicense: BSD-2-clause\n' : null;
    const query = (names: string[]) => names.filter((n) => n === 'libwebkit2gtk-4.1-0').map((n) => ({ name: n, version: '2.50.6-1~deb12u2', home: 'https://webkitgtk.org/', depends: '' }));
    const notices = creditNotices(process.cwd(), { readCopyright: copyright, query });
    const shell = notices.find((n) => n.note === 'shell');
    expect(shell).toEqual({ name: 'WebKitGTK 2.50.6', license: 'BSD-2-Clause', by: 'Apple Inc', url: 'https://webkitgtk.org/', note: 'shell', texts: ['https://spdx.org/licenses/BSD-2-Clause.html'] });
    // the WebRTC package is not installed in this fixture: no notice for it
    expect(notices.some((n) => n.note === 'webrtc')).toBe(false);
    const fonts = notices.filter((n) => n.note === 'font');
    expect(fonts.map((n) => n.name)).toEqual(['Manrope', 'JetBrains Mono', 'Lora', 'Nunito', 'Pixelify Sans']);
    for (const n of notices) {
      expect(n.by, n.name).not.toBe('');
      expect(n.texts.length, n.name).toBe(1);
    }
    expect(creditsList('/nowhere', [], [], notices).notices).toBe(notices);
  });
});
