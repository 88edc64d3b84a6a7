import { beforeEach, describe, expect, it, vi } from 'vitest';

const opened: string[] = [];
vi.mock('../../src/lib/adapter', () => ({
  adapter: {
    openLink: (href: string) => {
      opened.push(href);
      return Promise.resolve();
    },
  },
}));

import { checkLink, openMessageLink, openWebLink } from '../../src/lib/richtext/links';
import { confirmDialog } from '../../src/lib/stores/confirm.svelte';

// Lets the awaited dialog and the adapter call run.
const settle = () => new Promise((r) => setTimeout(r, 0));

beforeEach(() => {
  opened.length = 0;
  confirmDialog.current = null;
});

describe('links from other people', () => {
  it.each([
    'javascript:alert(1)',
    ' JavaScript:alert(document.cookie)',
    'data:text/html,<script>alert(1)</script>',
    'file:///etc/passwd',
    'vbscript:msgbox(1)',
    'oru://localhost/command',
    'https://',
    'not a link',
  ])('%s is never opened', async (url) => {
    expect(checkLink(url, 'label')).toBeNull();
    await openMessageLink(url, url);
    await openWebLink(url, null);
    await settle();
    expect(confirmDialog.current).toBeNull();
    expect(opened).toEqual([]);
  });

  it('a label naming its own address opens at once, in its normalised form', async () => {
    await openMessageLink('HTTPS://Example.COM', 'https://example.com/');
    expect(confirmDialog.current).toBeNull();
    expect(opened).toEqual(['https://example.com/']);
  });

  it('a label naming another address asks first and shows where the link really goes', async () => {
    const done = openMessageLink('https://evil.example/login', 'https://bank.example');
    await settle();
    expect(opened).toEqual([]);
    expect(confirmDialog.current?.body).toContain('https://evil.example/login');
    confirmDialog.answer(false);
    await done;
    expect(opened).toEqual([]);

    const again = openMessageLink('https://evil.example/login', 'bank.example');
    await settle();
    confirmDialog.answer(true);
    await again;
    expect(opened).toEqual(['https://evil.example/login']);
  });

  it.each([
    ['https://user:pw@example.com/', 'credentials'],
    ['https://xn--80ak6aa92e.com/', 'lookalike'],
  ])('%s asks first with its warning even under its own label', async (url, warning) => {
    expect(checkLink(url)?.warnings).toEqual([warning]);
    const done = openMessageLink(url, url);
    await settle();
    expect(confirmDialog.current).not.toBeNull();
    expect(opened).toEqual([]);
    confirmDialog.answer(false);
    await done;
    expect(opened).toEqual([]);
  });
});
