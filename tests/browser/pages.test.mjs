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
import http from 'node:http';
import { mkdirSync } from 'node:fs';
import {
  check, checkPhoneLayout, closeOnExit, desktop, domainSuffix, finishRun, freeLoopbackPort, launchBrowser, loadChromium,
  parseLine, phone, screenshot, startProxy, startRun, stepDeadlineMs,
} from './support.mjs';

const artifactsDir = startRun('pages.test.mjs');

// --- The proxy's log ------------------------------------------------------------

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

// What starts each proxy: a fresh log for its lines.
function watchLines() {
  const lines = (proxyLog.lines = []);
  return (line) => {
    lines.push(line);
    proxyLog.changed();
  };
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

    await screenshot(page, `access-demo-${s.name}-desktop.png`);

    await page.setViewportSize(phone);
    const layout = await page.evaluate(readLayout);
    check(`${s.name}: 390 px layout`, layout, { viewport: phone.width, scrollWidth: phone.width, wider: [], stacked: true });
    await screenshot(page, `access-demo-${s.name}-390.png`);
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
    const devServer = closeOnExit(http.createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(`<!doctype html><title>dev</title><h1>${devServerHeading}</h1>`);
    }));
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

    await screenshot(page, 'port-list-desktop.png');
    await page.setViewportSize(phone);
    await checkPhoneLayout('port list: 390 px layout', page);
    await screenshot(page, 'port-list-390.png');

    // The live port's link leads through the proxy to the dev server's page.
    await page.setViewportSize(desktop);
    await Promise.all([page.waitForURL(`http://${liveHost}/`, { timeout: stepDeadlineMs }), page.click('#ports li.live a')]);
    check('port list: the link reaches the dev server', await page.evaluate(() => document.querySelector('h1')?.innerText), devServerHeading);
  } finally {
    await page.close();
  }
}

async function main() {
  const chromium = await loadChromium();
  mkdirSync(artifactsDir, { recursive: true });

  const live = await startDevServer();
  const dead = await freeLoopbackPort();
  const port = await startProxy([live, dead], watchLines);

  const context = await launchBrowser(chromium);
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

await finishRun('proxy pages', main);
