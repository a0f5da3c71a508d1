// The proxy's own pages as a user sees them: the built proxy is started on a free
// loopback port, and Debian's Chromium (driven by playwright-core) loads
//   - the access demo page on the demo host, once without and once with the
//     Cloudflare Access header fields, and reads back the rendered page: title,
//     status pill, identity rows, decoded claim rows, sign-out and demo links;
//   - the port list at /__pellix/, with a small dev server on one allow-listed
//     port and nothing on the other: the live port is a link that leads to the
//     dev server's page, the dead one is greyed;
// and at phone width each page's layout without horizontal overflow. Screenshots
// at both widths go to the artifacts folder.
//
// Usage: node pages.test.mjs <ruma-pellix-proxy binary> <artifacts folder>
// Exits 0 when every check passed, 1 otherwise. Everything it starts is ended on
// every way out; the whole run is bounded by overallDeadlineMs.
import { spawn } from 'node:child_process';
import http from 'node:http';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { isDeepStrictEqual, inspect } from 'node:util';

const overallDeadlineMs = 90_000;
const stepDeadlineMs = 15_000;
const chromiumPath = '/usr/bin/chromium';
const domainSuffix = 'localhost';
const desktop = { width: 1280, height: 900 };
const phone = { width: 390, height: 844 };

// Nothing beyond loopback: no sync, updates, QUIC probes or first-run traffic.
const chromiumArgs = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

const [binary, artifactsDir] = process.argv.slice(2);
if (!binary || !artifactsDir) {
  console.error('usage: node pages.test.mjs <ruma-pellix-proxy> <artifacts folder>');
  process.exit(2);
}

// --- What this run started, ended on every way out --------------------------

let proxy = null;
let profileDir = null;
let devServer = null;

function endProxy() {
  if (proxy && proxy.exitCode === null && proxy.signalCode === null) {
    try {
      process.kill(proxy.pid, 'SIGKILL');
    } catch {
      // already gone
    }
  }
}

function removeProfile() {
  try {
    rmSync(profileDir, { recursive: true, force: true, maxRetries: 5 });
  } catch (err) {
    console.error(`could not remove the profile ${profileDir}: ${err.message}`);
  }
}

// Every way out goes through here. Playwright's exit handler, added when it
// spawned the browser, kills the browser's process group; the profile removal is
// added only now, so it runs after that.
function exitWith(code) {
  if (profileDir) {
    process.on('exit', removeProfile);
  }
  process.exit(code);
}

process.on('exit', endProxy);
process.on('exit', () => devServer?.close());
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(signal, () => {
    console.error(`stopped by ${signal}`);
    exitWith(1);
  });
}
const overallTimer = setTimeout(() => {
  console.error(`FAIL: the run did not finish within ${overallDeadlineMs} ms`);
  exitWith(1);
}, overallDeadlineMs);

// --- Checks -----------------------------------------------------------------

let passed = 0;
const failures = [];

function check(name, actual, expected) {
  if (isDeepStrictEqual(actual, expected)) {
    passed++;
    return;
  }
  failures.push(name);
  console.error(`FAIL: ${name}\n  got:  ${inspect(actual, { depth: 5 })}\n  want: ${inspect(expected, { depth: 5 })}`);
}

// --- The proxy ----------------------------------------------------------------

function freeLoopbackPort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// The proxy's stdout, split into lines as they come.
const proxyLog = { lines: [], changed: () => {} };

// Resolves once `done(lines)` holds, checked at every new line; false when the
// deadline passes first.
function waitForLines(done, deadlineMs = stepDeadlineMs) {
  return new Promise((resolve) => {
    const timer = setTimeout(() => {
      proxyLog.changed = () => {};
      resolve(false);
    }, deadlineMs);
    proxyLog.changed = () => {
      if (done(proxyLog.lines)) {
        clearTimeout(timer);
        proxyLog.changed = () => {};
        resolve(true);
      }
    };
    proxyLog.changed();
  });
}

// Starts the proxy with an empty environment and `allowed` as its ports, and
// resolves once the proxy_listening record is out.
function startProxy(port, allowed) {
  proxyLog.lines = [];
  return new Promise((resolve, reject) => {
    const args = ['-host', '127.0.0.1', '-port', String(port), '-domain-suffix', domainSuffix,
      '-allowed-ports', allowed.join(',')];
    proxy = spawn(binary, args, { env: {}, stdio: ['ignore', 'pipe', 'pipe'] });
    const lines = proxyLog.lines;
    let pending = '';
    let stderr = '';
    const timer = setTimeout(() => reject(new Error(`no proxy_listening line within ${stepDeadlineMs} ms`)), stepDeadlineMs);
    proxy.once('error', (err) => {
      clearTimeout(timer);
      reject(err);
    });
    let listening = false;
    proxy.once('exit', (code, signal) => {
      if (listening) {
        console.error(`the proxy exited (${code ?? signal}) during the run: ${stderr.trim()}`);
        return;
      }
      clearTimeout(timer);
      reject(new Error(`proxy exited (${code ?? signal}) before it listened: ${stderr.trim()}`));
    });
    proxy.stderr.on('data', (chunk) => {
      stderr += chunk;
    });
    proxy.stdout.on('data', (chunk) => {
      pending += chunk;
      let nl;
      while ((nl = pending.indexOf('\n')) >= 0) {
        const line = pending.slice(0, nl);
        pending = pending.slice(nl + 1);
        lines.push(line);
        if (lines.length === 1 && parseLine(line)?.event === 'proxy_listening') {
          clearTimeout(timer);
          listening = true;
          resolve();
        }
        proxyLog.changed();
      }
    });
  });
}

function parseLine(line) {
  try {
    return JSON.parse(line);
  } catch {
    return null;
  }
}

// --- The identity a Cloudflare Access edge would pass on ----------------------

function base64url(value) {
  return Buffer.from(JSON.stringify(value)).toString('base64url');
}

const claims = {
  email: 'jwt.user@example.com',  // the header field wins over this claim
  sub: '7c2d5c1e-0b5a <ops> & "dev"',  // shown literally, not as markup
  iss: 'https://pellix-dev.cloudflareaccess.com',
  aud: ['aud-tag-one', 'aud-tag-two'],
  type: 'app',
  iat: 1700000000,
  nbf: 1700000000,
  exp: 1700086400,
};
const assertion = [base64url({ alg: 'RS256', kid: 'test', typ: 'JWT' }), base64url(claims), 'c2lnbmF0dXJl'].join('.');

const host = 'test.localhost';
const scenarios = [
  {
    name: 'anonymous',
    headers: {},
    title: 'Cloudflare Access demo',
    status: { classes: ['status', 'warn'], text: 'Waiting for Access identity' },
    identity: [
      ['Authenticated email', 'not received'],
      ['Normalized email', 'not available'],
      ['Cf-Access-Authenticated-User-Email', 'not received'],
      ['JWT assertion', 'not received'],
    ],
    claims: ['email', 'sub', 'iss', 'aud', 'type', 'iat', 'nbf', 'exp'].map((k) => [k, 'not available']),
    signOut: null,
  },
  {
    name: 'signed-in',
    headers: {
      'Cf-Access-Authenticated-User-Email': 'Dev.User@Example.COM',
      'Cf-Access-Jwt-Assertion': assertion,
    },
    title: 'Cloudflare Access login complete',
    status: { classes: ['status', 'ok'], text: 'Identity received' },
    identity: [
      ['Authenticated email', 'Dev.User@Example.COM'],
      ['Normalized email', 'dev.user@example.com'],
      ['Cf-Access-Authenticated-User-Email', 'Dev.User@Example.COM'],
      ['JWT assertion', 'received'],
    ],
    claims: [
      ['email', 'jwt.user@example.com'],
      ['sub', '7c2d5c1e-0b5a <ops> & "dev"'],
      ['iss', 'https://pellix-dev.cloudflareaccess.com'],
      ['aud', 'aud-tag-one, aud-tag-two'],
      ['type', 'app'],
      ['iat', '2023-11-14T22:13:20Z'],
      ['nbf', '2023-11-14T22:13:20Z'],
      ['exp', '2023-11-15T22:13:20Z'],
    ],
    signOut: { text: 'Sign out', href: `https://${host}/cdn-cgi/access/logout`, visible: true },
  },
];
const demoLink = { text: 'Open protected demo URL', href: `https://test.${domainSuffix}`, visible: true };

// --- Reading the rendered page ------------------------------------------------

// What the page shows, read from the rendered DOM (innerText: the text as laid out).
function readPage() {
  const visible = (el) => {
    if (!el) {
      return false;
    }
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== 'hidden';
  };
  const link = (el) => (el ? { text: el.innerText, href: el.getAttribute('href'), visible: visible(el) } : null);
  const pairs = (grid) => {
    const cells = [...grid.children];
    const rows = [];
    for (let i = 0; i + 1 < cells.length; i += 2) {
      rows.push([cells[i].className, cells[i].innerText, cells[i + 1].className, cells[i + 1].innerText]);
    }
    return { rows, count: cells.length };
  };
  const sections = [...document.querySelectorAll('main > section')];
  const status = document.querySelector('header .status');
  return {
    documentTitle: document.title,
    heading: document.querySelector('h1')?.innerText,
    headingVisible: visible(document.querySelector('h1')),
    status: status && { classes: [...status.classList], text: status.innerText, visible: visible(status) },
    servedHost: document.querySelector('header p strong')?.innerText,
    sectionHeadings: sections.map((s) => s.querySelector('h2')?.innerText),
    identity: pairs(sections[0].querySelector('.grid')),
    claims: pairs(sections[1].querySelector('.grid')),
    signOut: link(document.querySelector('header .actions a.button.secondary')),
    links: [...document.querySelectorAll('a')].length,
    demoLink: link(sections[2].querySelector('a.button:not(.secondary)')),
  };
}

// The narrow layout: nothing wider than the viewport, and key above value.
function readLayout() {
  const width = document.documentElement.clientWidth;
  const wider = [...document.querySelectorAll('body *')]
    .filter((el) => el.getBoundingClientRect().right > width + 0.5)
    .map((el) => `${el.tagName.toLowerCase()}.${el.className}`);
  const key = document.querySelector('.grid .key').getBoundingClientRect();
  const value = document.querySelector('.grid .value').getBoundingClientRect();
  return {
    viewport: width,
    scrollWidth: document.documentElement.scrollWidth,
    wider,
    stacked: value.top >= key.bottom - 0.5 && Math.abs(value.left - key.left) < 0.5,
  };
}

function expectedRows(rows) {
  return { rows: rows.map(([k, v]) => ['key', k, 'value', v]), count: rows.length * 2 };
}

async function checkScenario(context, baseURL, s) {
  const page = await context.newPage();
  try {
    await page.setViewportSize(desktop);
    await page.setExtraHTTPHeaders(s.headers);
    const response = await page.goto(baseURL, { waitUntil: 'load', timeout: stepDeadlineMs });
    check(`${s.name}: status`, response?.status(), 200);
    const headers = response ? await response.allHeaders() : {};
    check(`${s.name}: content-type`, headers['content-type'], 'text/html; charset=utf-8');
    check(`${s.name}: cache-control`, headers['cache-control'], 'no-store');

    const seen = await page.evaluate(readPage);
    check(`${s.name}: document title`, seen.documentTitle, s.title);
    check(`${s.name}: visible heading`, [seen.heading, seen.headingVisible], [s.title, true]);
    check(`${s.name}: status pill`, seen.status, { ...s.status, visible: true });
    check(`${s.name}: served host`, seen.servedHost, host);
    check(`${s.name}: section headings`, seen.sectionHeadings, ['Identity', 'Access JWT Claims', 'Login Check']);
    check(`${s.name}: identity rows`, seen.identity, expectedRows(s.identity));
    check(`${s.name}: claim rows`, seen.claims, expectedRows(s.claims));
    check(`${s.name}: sign-out link`, seen.signOut, s.signOut);
    check(`${s.name}: demo link`, seen.demoLink, demoLink);
    check(`${s.name}: links on the page`, seen.links, s.signOut ? 2 : 1);

    await page.screenshot({ path: path.join(artifactsDir, `access-demo-${s.name}-desktop.png`), fullPage: true });

    await page.setViewportSize(phone);
    const layout = await page.evaluate(readLayout);
    check(`${s.name}: 390 px layout`, layout, { viewport: phone.width, scrollWidth: phone.width, wider: [], stacked: true });
    await page.screenshot({ path: path.join(artifactsDir, `access-demo-${s.name}-390.png`), fullPage: true });
  } finally {
    await page.close();
  }
}

// Each page load leaves one access_demo record with the Host as the browser sent
// it. The record follows the page, so it may still be on its way.
async function checkRecords(port) {
  const pageRecords = (lines) =>
    lines
      .map(parseLine)
      .filter((r) => r?.event === 'access_demo' && r.path === '/')
      .map((r) => ({ level: r.level, method: r.method, host: r.host, status: r.status }));
  await waitForLines((lines) => pageRecords(lines).length >= scenarios.length);
  const want = { level: 'info', method: 'GET', host: `${host}:${port}`, status: 200 };
  check('access_demo records of the page loads', pageRecords(proxyLog.lines), scenarios.map(() => want));
}

// --- The port list -------------------------------------------------------------

const devServerHeading = 'Hello from the dev server';

// A dev server of one page on a free loopback port.
function startDevServer() {
  return new Promise((resolve, reject) => {
    devServer = http.createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(`<!doctype html><title>dev</title><h1>${devServerHeading}</h1>`);
    });
    devServer.once('error', reject);
    devServer.listen(0, '127.0.0.1', () => resolve(devServer.address().port));
  });
}

function readPortList() {
  const rows = [...document.querySelectorAll('#ports li')].map((li) => {
    const style = getComputedStyle(li);
    const link = li.querySelector('a');
    return {
      className: li.className,
      port: li.querySelector('.port')?.innerText,
      link: link && { text: link.innerText, href: link.getAttribute('href') },
      text: li.innerText.replace(/\s+/g, ' ').trim(),
      greyed: Number(style.opacity) < 1,
    };
  });
  const status = document.querySelector('header .status');
  return {
    documentTitle: document.title,
    status: status && { classes: [...status.classList], text: status.innerText },
    sectionHeadings: [...document.querySelectorAll('main > section h2')].map((h) => h.innerText),
    headerLinks: [...document.querySelectorAll('header a')].map((a) => ({ text: a.innerText, href: a.getAttribute('href') })),
    rows,
  };
}

function readOverflow() {
  const width = document.documentElement.clientWidth;
  return {
    viewport: width,
    scrollWidth: document.documentElement.scrollWidth,
    wider: [...document.querySelectorAll('body *')]
      .filter((el) => el.getBoundingClientRect().right > width + 0.5)
      .map((el) => `${el.tagName.toLowerCase()}.${el.className}`),
  };
}

async function checkPortList(context, port, live, dead) {
  const page = await context.newPage();
  try {
    await page.setViewportSize(desktop);
    const response = await page.goto(`http://localhost:${port}/__pellix/`, { waitUntil: 'load', timeout: stepDeadlineMs });
    check('port list: status', response?.status(), 200);
    const headers = response ? await response.allHeaders() : {};
    check('port list: content-type', headers['content-type'], 'text/html; charset=utf-8');
    check('port list: cache-control', headers['cache-control'], 'no-store');

    const liveHost = `${live}.${domainSuffix}:${port}`;
    const seen = await page.evaluate(readPortList);
    check('port list: document title', seen.documentTitle, 'Dev servers');
    check('port list: status pill', seen.status, { classes: ['status', 'ok'], text: '1 of 2 listening' });
    check('port list: section headings', seen.sectionHeadings, ['Ports', 'How this list is made']);
    check('port list: links to the request inspector', seen.headerLinks, [{ text: 'Requests', href: '/__pellix/requests' }]);
    check('port list: rows', seen.rows.map(({ className, port: p, link, greyed }) => ({ className, port: p, link, greyed })), [
      { className: 'live', port: String(live), link: { text: liveHost, href: `http://${liveHost}/` }, greyed: false },
      { className: 'dead', port: String(dead), link: null, greyed: true },
    ].sort((a, b) => Number(a.port) - Number(b.port)));
    check('port list: dead row text', seen.rows.find((r) => r.className === 'dead')?.text,
      `${dead} ${dead}.${domainSuffix}:${port} not listening`);

    await page.screenshot({ path: path.join(artifactsDir, 'port-list-desktop.png'), fullPage: true });
    await page.setViewportSize(phone);
    check('port list: 390 px layout', await page.evaluate(readOverflow), { viewport: phone.width, scrollWidth: phone.width, wider: [] });
    await page.screenshot({ path: path.join(artifactsDir, 'port-list-390.png'), fullPage: true });

    // The live port's link leads through the proxy to the dev server's page.
    await page.setViewportSize(desktop);
    await Promise.all([page.waitForURL(`http://${liveHost}/`, { timeout: stepDeadlineMs }), page.click('#ports li.live a')]);
    check('port list: the link reaches the dev server', await page.evaluate(() => document.querySelector('h1')?.innerText), devServerHeading);
  } finally {
    await page.close();
  }
}

async function main() {
  let chromium;
  try {
    ({ chromium } = await import('playwright-core'));
  } catch (err) {
    throw new Error(`playwright-core is not installed (run scripts/install-deps.sh): ${err.message}`);
  }
  mkdirSync(artifactsDir, { recursive: true });

  const live = await startDevServer();
  const dead = await freeLoopbackPort();

  // A port that was free a moment ago can be taken before the proxy binds it.
  let port;
  for (let attempt = 1; ; attempt++) {
    port = await freeLoopbackPort();
    try {
      await startProxy(port, [live, dead]);
      break;
    } catch (err) {
      endProxy();
      if (attempt === 3) {
        throw err;
      }
    }
  }

  profileDir = mkdtempSync(path.join(tmpdir(), 'pellix-chromium-'));
  const context = await chromium.launchPersistentContext(profileDir, {
    executablePath: chromiumPath,
    headless: true,
    args: chromiumArgs,
    timeout: stepDeadlineMs,
  });
  context.setDefaultTimeout(stepDeadlineMs);
  try {
    const baseURL = `http://${host}:${port}/`;
    for (const s of scenarios) {
      await checkScenario(context, baseURL, s);
    }
    await checkPortList(context, port, live, dead);
  } finally {
    await context.close();
  }
  await checkRecords(port);
}

try {
  await main();
} catch (err) {
  failures.push('run');
  console.error(`FAIL: ${err.stack ?? err}`);
}
console.log(`screenshots in ${artifactsDir}`);
console.log(`proxy pages: ${passed} passed, ${failures.length} failed`);
clearTimeout(overallTimer);
exitWith(failures.length > 0 ? 1 : 0);
