// What every browser suite takes from its command line and how it starts
// Debian's Chromium: the built pages, where screenshots go, the wait for an
// element, and the launch options.
import { dirname, join } from 'node:path';

export const arg = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
};
export const dist = arg('--dist', join(process.cwd(), 'dist'));
export const shots = arg('--shots', join(dirname(dist), 'screenshots'));
export const WAIT = { timeout: 10_000 };

export const chromiumPath = process.env.ORU_CHROMIUM ?? '/usr/bin/chromium';
export const chromiumArgs = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'];
