// What every bench's command line and set-up share: its options, the median of
// its rounds and, for the benches on the sample adapter, the browser's launch.

// `--name value` on the command line, or the fallback.
export const arg = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
};

// The upper middle of an even number of rounds: a figure that was measured.
export const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Headless Chromium (Debian's by default), as every page bench launches it.
export const CHROMIUM = {
  executablePath: process.env.ORU_CHROMIUM ?? '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu'],
};
