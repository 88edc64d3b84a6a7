// The command line of the window flows and measurements: `--name value` pairs.

// The value given after `name`, or `fallback` when there is none.
export const arg = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
};

// `--program-env NAME=VALUE,...`: what the program's environment adds.
export const programEnvArg = () =>
  Object.fromEntries(
    (arg('--program-env', '') || '')
      .split(',')
      .filter(Boolean)
      .map((kv) => [kv.slice(0, kv.indexOf('=')), kv.slice(kv.indexOf('=') + 1)]),
  );
