// The browser side of bench/pageload.sh.
//
//   node pageload.mjs generate <app folder> <modules>
//     writes a Vite app of <modules> small ES modules (sections of 50 leaves,
//     each leaf about 3 KB) imported from one entry, and a self-accepting module
//     whose text a hot update changes;
//   node pageload.mjs measure <app folder> <loads> <ways JSON>
//     with ways [{name, url, pids}], loads each way's page in Debian's Chromium
//     <loads> times, alternated (a fresh browser context each time: a cold load),
//     after one warm-up load each; after each load, edits the hot module and
//     waits until the page shows it. Prints one JSON line per way: its load times
//     (ms from navigation start until the entry module ran), hot-update times
//     (ms from the edit until the page showed it) and CPU times of its proxy
//     during each load (ms, the schedstat run time of every thread of `pids`).
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { performance } from 'node:perf_hooks';

const chromiumArgs = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];
const sectionSize = 50;
const stepMs = 60_000;

const [command, app, ...rest] = process.argv.slice(2);

function generate(modules) {
  const src = path.join(app, 'src');
  mkdirSync(src, { recursive: true });
  const filler = 'The quick brown fox jumps over the lazy dog. '.repeat(60);
  const sections = Math.ceil(modules / sectionSize);
  for (let s = 0; s < sections; s++) {
    const leaves = Math.min(sectionSize, modules - s * sectionSize);
    const imports = [];
    for (let l = 0; l < leaves; l++) {
      const name = `leaf_${s}_${l}`;
      writeFileSync(path.join(src, `${name}.js`),
        `// ${filler}\nexport const label = ${JSON.stringify(`${name}: ${filler.slice(0, 40)}`)};\n` +
        `export function render(into) {\n  const item = document.createElement('li');\n` +
        `  item.textContent = label;\n  into.append(item);\n}\n`);
      imports.push(name);
    }
    writeFileSync(path.join(src, `section_${s}.js`),
      imports.map((n) => `import { render as ${n} } from './${n}.js';`).join('\n') +
      `\nexport function render(into) {\n  const list = document.createElement('ul');\n` +
      imports.map((n) => `  ${n}(list);`).join('\n') + `\n  into.append(list);\n}\n`);
  }
  writeFileSync(path.join(src, 'hot.js'), hotModule(0));
  const entry = [];
  for (let s = 0; s < sections; s++) {
    entry.push(`import { render as section_${s} } from './section_${s}.js';`);
  }
  entry.push(`import './hot.js';`, `const app = document.getElementById('app');`);
  for (let s = 0; s < sections; s++) {
    entry.push(`section_${s}(app);`);
  }
  entry.push('window.__loadedAt = performance.now();');
  writeFileSync(path.join(src, 'main.js'), entry.join('\n') + '\n');
  writeFileSync(path.join(app, 'index.html'),
    '<!doctype html>\n<html><head><meta charset="utf-8"><title>pageload</title></head>\n' +
    '<body><p id="hot"></p><div id="app"></div><script type="module" src="/src/main.js"></script></body></html>\n');
  writeFileSync(path.join(app, 'vite.config.js'),
    'export default { logLevel: "warn", server: { allowedHosts: true } };\n');
  const count = readdirSync(src).length;
  console.log(`generated ${count} modules in ${src}`);
}

function hotModule(version) {
  return `export const version = 'v${version}';\n` +
    `document.getElementById('hot').textContent = version;\n` +
    `if (import.meta.hot) { import.meta.hot.accept(); }\n`;
}

// The run time so far of every thread of the processes `pids`, in ms.
function cpuMs(pids) {
  let ns = 0;
  for (const pid of pids) {
    for (const task of readdirSync(`/proc/${pid}/task`)) {
      try {
        ns += Number(readFileSync(`/proc/${pid}/task/${task}/schedstat`, 'utf8').split(' ')[0]);
      } catch {
        // the thread ended in between
      }
    }
  }
  return ns / 1e6;
}

async function measure(loads, ways) {
  const require = createRequire(path.join(process.cwd(), 'tests/browser/package.json'));
  const { chromium } = require('playwright-core');
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: chromiumArgs });
  const hotFile = path.join(app, 'src', 'hot.js');
  let version = 0;
  const results = new Map(ways.map((w) => [w.name, { name: w.name, load: [], hot: [], cpu: [] }]));

  async function once(way, counted) {
    const context = await browser.newContext();
    const page = await context.newPage();
    page.setDefaultTimeout(stepMs);
    try {
      const cpuBefore = cpuMs(way.pids);
      await page.goto(way.url, { waitUntil: 'load', timeout: stepMs });
      const loadedAt = await (await page.waitForFunction(() => window.__loadedAt, null, { polling: 10 })).jsonValue();
      const cpuAfter = cpuMs(way.pids);
      // The hot-update socket is open once the client module has run.
      await page.waitForFunction(() => document.getElementById('hot').textContent !== '', null, { polling: 10 });
      version += 1;
      const want = `v${version}`;
      const editedAt = performance.now();
      writeFileSync(hotFile, hotModule(version));
      await page.waitForFunction((v) => document.getElementById('hot').textContent === v, want, { polling: 'raf' });
      const shownAt = performance.now();
      if (counted) {
        const r = results.get(way.name);
        r.load.push(loadedAt);
        r.hot.push(shownAt - editedAt);
        r.cpu.push(cpuAfter - cpuBefore);
      }
    } finally {
      await context.close();
    }
  }

  for (const way of ways) {
    await once(way, false);
  }
  for (let round = 0; round < loads; round++) {
    for (let i = 0; i < ways.length; i++) {
      await once(ways[(round + i) % ways.length], true);
    }
  }
  await browser.close();
  writeFileSync(hotFile, hotModule(0));
  for (const r of results.values()) {
    console.log(JSON.stringify(r));
  }
}

if (command === 'generate') {
  generate(Number(rest[0]));
} else if (command === 'measure') {
  await measure(Number(rest[0]), JSON.parse(rest[1]));
} else {
  console.error('usage: node pageload.mjs generate <app> <modules> | measure <app> <loads> <ways JSON>');
  process.exit(2);
}
