// The node the front end's build steps and tests run on must be Debian 12's own, the
// one a user's Debian 12 has: a newer one would let pass what fails there.
//   node tests/node-version.mjs <version, as process.version reads>
const wanted = process.argv[2];
const defines = process.config.target_defaults?.defines ?? [];
// Debian's build reads part of its built-in modules from the system's packages.
const debians = defines.some((d) => d.includes('=/usr/share/nodejs/'));
console.log(`${process.version} (${debians ? "Debian's build" : 'not Debian\'s build'}) at ${process.execPath}`);
if (process.version !== wanted || !debians) {
  console.error(`the front end runs on node ${process.version}${debians ? '' : ' of another build'}, not Debian's ${wanted}`);
  process.exit(1);
}
