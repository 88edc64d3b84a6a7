// Runs the tests in Node but transforms modules as for the browser, so that
// Svelte compiles the stores' runes for its client runtime and effects run.
// The oldest Node the project supports (Debian 12's 18.20) lacks a few of the
// browser's globals that newer ones have: the environment lends them from Node's
// own modules where Node has them there.
import type { Environment } from 'vitest/environments';
import { File as NodeFile } from 'node:buffer';

export default <Environment>{
  name: 'web-node',
  transformMode: 'web',
  setup(global) {
    const hadSelf = 'self' in global;
    if (!hadSelf) global.self = global;
    const hadFile = 'File' in global;
    if (!hadFile) global.File = NodeFile;
    return {
      teardown() {
        if (!hadSelf) delete global.self;
        if (!hadFile) delete global.File;
      },
    };
  },
};
