// Runs the tests in Node but transforms modules as for the browser, so that
// Svelte compiles the stores' runes for its client runtime and effects run.
import type { Environment } from 'vitest/environments';

export default <Environment>{
  name: 'web-node',
  transformMode: 'web',
  setup(global) {
    const hadSelf = 'self' in global;
    if (!hadSelf) global.self = global;
    return {
      teardown() {
        if (!hadSelf) delete global.self;
      },
    };
  },
};
