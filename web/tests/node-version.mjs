// The node the front end's build steps and tests run on must be Debian 12's own, the
// one a user's Debian 12 has: a newer one would let pass what fails there.
//   node tests/node-version.mjs <version, as process.version reads>
import { execFileSync } from 'node:child_process';

const wanted = process.argv[2];
const defines = process.config.target_defaults?.defines ?? [];
// Debian's build reads part of its built-in modules from the system's packages.
const debians = defines.some((d) => d.includes('=/usr/share/nodejs/'));
console.log(`${process.version} (${debians ? "Debian's build" : 'not Debian\'s build'}) at ${process.execPath}`);
if (process.version !== wanted || !debians) {
  console.error(`the front end runs on node ${process.version}${debians ? '' : ' of another build'}, not Debian's ${wanted}`);
  process.exit(1);
}
// The suites start nodes of their own by this one's path (the unit tests' workers):
// those must be the same node.
const child = execFileSync(process.execPath, ['-p', 'process.version'], { encoding: 'utf8' }).trim();
if (child !== wanted) {
  console.error(`a node started by ${process.execPath} is ${child}, not ${wanted}`);
  process.exit(1);
}
