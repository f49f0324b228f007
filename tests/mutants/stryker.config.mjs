// SPDX-License-Identifier: MIT
// StrykerJS over the page's scripts (web/*.js): each mutant is held against the page made again
// from the mutated scripts and its browser test in Chromium (page_under_mutant.sh). Run by
// stryker.sh, from the project's root; BUILD and WEB_BUILD name the native and web builds.
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const project = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const build = (name, otherwise) => path.resolve(project, process.env[name] || otherwise);

export default {
  testRunner: 'command',
  commandRunner: {
    command: [path.join(project, 'tests/mutants/page_under_mutant.sh'), project,
      build('BUILD', 'build'), build('WEB_BUILD', 'build-web')].map((a) => `'${a}'`).join(' '),
  },
  // The command runner tells nothing of which test reached which mutant: every mutant runs.
  coverageAnalysis: 'off',
  mutate: ['web/*.js'],
  // The sandbox needs the scripts only; the programs and the tests are used where they are.
  ignorePatterns: ['/*', '!/web', '/web/node_modules'],
  symlinkNodeModules: false,
  // Nothing here is type-checked: no comment to switch that off is put in.
  disableTypeChecks: false,
  tempDirName: 'build-mutation/stryker-tmp',
  cleanTempDir: 'always',
  reporters: ['progress', 'json'],
  jsonReporter: { fileName: 'build-mutation/web-mutation.json' },
  // A mutant's run is the whole test, a minute or so, and several run at once: only a page that
  // hangs takes this long (the test itself gives up on a file after two minutes).
  timeoutFactor: 2,
  timeoutMS: 180000,
};
