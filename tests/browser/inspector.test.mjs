// The request inspector as a user sees it: the built proxy is started on a free
// loopback port with a small echoing dev server on its one allowed port, and
// Debian's Chromium (driven by playwright-core) keeps /__pellix/requests open
// while requests go through the proxy from node:
//   - the rows appear newest first without a reload, with method, host and
//     port, path (the target as node put it on the request line), status
//     coloured by class, identity and sizes; the proxy's own refusal of a port
//     not allowed is a row marked as its answer;
//   - an opened exchange shows both heads as received, the JSON body laid out,
//     the bodies of the others as text, and a curl command line that a shell
//     reads back into exactly the request's arguments;
//   - Replay sends the request to the dev server again with the same body, and
//     the new row arrives marked as a replay of the first;
//   - the text, status-class and port filters leave only the matching rows;
//   - the HAR download is valid against the HAR 1.2 schema (har-schema, checked
//     by ajv) and has the exchanges in it;
//   - markup in a path, a field and a body shows as text and runs nothing, and
//     the page's own nonce'd style and script run with no CSP complaint.
// At phone width the page has no horizontal overflow, with the list and with an
// exchange open. Screenshots at both widths go to the artifacts folder.
//
// Usage: node inspector.test.mjs <ruma-pellix-proxy binary> <artifacts folder>
// Exits 0 when every check passed, 1 otherwise. Everything it starts is ended on
// every way out; the whole run is bounded by overallDeadlineMs.
import { spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import http from 'node:http';
import { copyFileSync, mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { inspect } from 'node:util';
import {
  check, checkPhoneLayout, closeOnExit, desktop, domainSuffix, finishRun, launchBrowser, loadChromium, parseLine, phone,
  screenshot, startProxy, startRun, stepDeadlineMs,
} from './support.mjs';

const artifactsDir = startRun('inspector.test.mjs');

// --- Waiting -------------------------------------------------------------------

// Resolves once `test()` returns something truthy, asked again at every change
// `subscribe` reports; rejects with `what` when the deadline passes first.
function waitUntil(what, test, subscribe, deadlineMs = stepDeadlineMs) {
  return new Promise((resolve, reject) => {
    let unsubscribe = () => {};
    const timer = setTimeout(() => {
      unsubscribe();
      reject(new Error(`not within ${deadlineMs} ms: ${what}`));
    }, deadlineMs);
    const ask = () => {
      const got = test();
      if (got) {
        clearTimeout(timer);
        unsubscribe();
        resolve(got);
      }
    };
    unsubscribe = subscribe(ask);
    ask();
  });
}

// --- Requests through the proxy ------------------------------------------------

// One request to 127.0.0.1:`port` with the given Host, body read whole. Resolves
// with the answer and `wireTarget`, the request target as node wrote it on the
// request line (node writes its `path` there unchanged, or refuses the request).
function send(port, { method = 'GET', host, target, headers = {}, body = null }) {
  return new Promise((resolve, reject) => {
    const fields = { Host: host, ...headers };
    if (body !== null) {
      fields['Content-Length'] = String(Buffer.byteLength(body));
    }
    const req = http.request({ host: '127.0.0.1', port, method, path: target, headers: fields, agent: false,
      timeout: stepDeadlineMs }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString(),
        wireTarget: req.path }));
      res.on('error', reject);
    });
    req.on('timeout', () => req.destroy(new Error(`${method} ${target}: no answer within ${stepDeadlineMs} ms`)));
    req.on('error', reject);
    req.end(body ?? undefined);
  });
}

// --- The dev server --------------------------------------------------------------

const hostileScript = '<script>window.__pwned=1</script>';
const hostileImg = '<img src=x onerror=window.__pwned=1>';
const hostileBody = `<p>${hostileScript}${hostileImg}</p>`;

// Every request the dev server got, in order, and a way to wait for more.
const upstream = { got: [], changed: () => {} };

// Answers every request with what it got as JSON, except /missing/... (404) and
// /boom (500); a path with markup in it gets its body back as text/html.
function startDevServer() {
  return new Promise((resolve, reject) => {
    const devServer = closeOnExit(http.createServer((req, res) => {
      const chunks = [];
      req.on('data', (c) => chunks.push(c));
      req.on('end', () => {
        const body = Buffer.concat(chunks).toString();
        upstream.got.push({ method: req.method, url: req.url, body });
        upstream.changed();
        if (req.url.startsWith('/missing/')) {
          res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
          res.end('no such page\n');
        } else if (req.url === '/boom') {
          res.writeHead(500, { 'Content-Type': 'text/plain; charset=utf-8' });
          res.end('it broke\n');
        } else if (req.url.startsWith('/hostile/')) {
          res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
          res.end(body);
        } else {
          res.writeHead(200, { 'Content-Type': 'application/json' });
          res.end(JSON.stringify({ method: req.method, url: req.url, body }));
        }
      });
    }));
    devServer.once('error', reject);
    devServer.listen(0, '127.0.0.1', () => resolve(devServer.address().port));
  });
}

// --- Reading the rendered page ------------------------------------------------

// Every row of the list as shown (innerText: the text as laid out).
function readRows() {
  return [...document.querySelectorAll('#rows > li')].map((li) => ({
    id: Number(li.dataset.id),
    hidden: li.hidden || li.getBoundingClientRect().height === 0,
    method: li.querySelector('.method')?.textContent,
    code: li.querySelector('.code')?.textContent,
    codeClass: [...(li.querySelector('.code')?.classList ?? [])].filter((c) => c !== 'code'),
    host: li.querySelector('.host')?.textContent,
    path: li.querySelector('.path')?.textContent,
    tags: [...li.querySelectorAll('.tag')].map((t) => t.textContent),
    text: li.innerText,
  }));
}

function readDetail() {
  const text = (selector) => document.querySelector(`#detail ${selector}`)?.textContent ?? null;
  const bodies = [...document.querySelectorAll('#detail-body .body')].map((box) => ({
    info: box.querySelector('.body-info')?.textContent ?? null,
    json: box.querySelector('.body-json')?.textContent ?? null,
    text: box.querySelector('.body-text')?.textContent ?? null,
  }));
  const grid = [...document.querySelectorAll('#detail-body .grid > *')].map((el) => el.textContent);
  const pairs = {};
  for (let i = 0; i + 1 < grid.length; i += 2) {
    pairs[grid[i]] = grid[i + 1];
  }
  return {
    visible: !document.querySelector('#detail').hidden,
    title: text('#detail-title'),
    requestHead: text('.request-head'),
    responseHead: text('.response-head'),
    bodies,
    pairs,
    log: text('pre.log'),
  };
}

// What markup from outside could have left behind if it had become markup.
function readInjection() {
  return {
    pwned: typeof window.__pwned,
    images: document.querySelectorAll('img').length,
    scripts: document.scripts.length,
  };
}

// Where `har` breaks the HAR 1.2 schema (har-schema's `har`, with everything it
// refers to), as "path: message" lines; [] when it is valid. har-schema is
// written in JSON Schema draft-06, which ajv 6 reads once given that draft's
// meta-schema; its formats (date-time, uri, ipv4, ipv6) are checked in full.
let harValidator = null;
function harErrors(har) {
  if (!harValidator) {
    const require = createRequire(import.meta.url);
    const Ajv = require('ajv');
    const schemas = require('har-schema');
    const ajv = new Ajv({ allErrors: true, format: 'full' });
    ajv.addMetaSchema(require('ajv/lib/refs/json-schema-draft-06.json'));
    for (const schema of Object.values(schemas)) {
      ajv.addSchema(schema);
    }
    harValidator = ajv.getSchema(schemas.har.$id);
  }
  if (harValidator(har)) {
    return [];
  }
  return harValidator.errors.map((e) => `${e.dataPath || '(top)'}: ${e.message}${e.params ? ` ${JSON.stringify(e.params)}` : ''}`);
}

// The argument list a shell makes of `command` after its first word.
function shellWords(command) {
  const run = spawnSync('bash', ['-c', `args() { printf '%s\\0' "$@"; }; args ${command.replace(/^curl /, '')}`], {
    encoding: 'utf8',
    timeout: stepDeadlineMs,
  });
  if (run.status !== 0) {
    return { error: run.stderr || String(run.error) };
  }
  return run.stdout.split('\0').slice(0, -1);
}

// --- The run -----------------------------------------------------------------------

async function checkInspector(context, proxyPort, devPort) {
  const devHost = `${devPort}.${domainSuffix}:${proxyPort}`;
  const base = `http://127.0.0.1:${proxyPort}/__pellix/`;
  const page = await context.newPage();
  const complaints = [];
  page.on('console', (m) => {
    if (m.type() === 'error') {
      complaints.push(m.text());
    }
  });
  page.on('pageerror', (err) => complaints.push(`uncaught: ${err.message}`));
  let navigations = 0;
  page.on('framenavigated', (frame) => {
    if (frame === page.mainFrame()) {
      navigations++;
    }
  });
  const rows = () => page.evaluate(readRows);
  // Resolves with the rows once `test(rows)` holds, read again at every change
  // of the list.
  const waitForRows = async (what, test) => {
    const deadline = Date.now() + stepDeadlineMs;
    for (;;) {
      // Read before the rows, so a change in between ends the wait at once.
      const before = await page.evaluate(() => document.querySelector('#rows').innerText);
      const seen = await rows();
      if (test(seen)) {
        return seen;
      }
      const left = deadline - Date.now();
      try {
        await page.waitForFunction((text) => document.querySelector('#rows').innerText !== text, before,
          { timeout: Math.max(left, 1) });
      } catch (err) {
        throw new Error(`not within ${stepDeadlineMs} ms (${err.message}): ${what}; rows: ${inspect(await rows(), { depth: 3 })}`);
      }
    }
  };

  try {
    await page.setViewportSize(desktop);
    const response = await page.goto(`${base}requests`, { waitUntil: 'load', timeout: stepDeadlineMs });
    check('page: status', response?.status(), 200);
    const headers = response ? await response.allHeaders() : {};
    check('page: content-type is HTML', /^text\/html\b/.test(headers['content-type'] ?? ''), true);
    check('page: cache-control', headers['cache-control'], 'no-store');
    const csp = headers['content-security-policy'] ?? '';
    const nonce = /script-src 'nonce-([^']+)'/.exec(csp)?.[1] ?? '';
    check('page: content-security-policy', csp,
      `default-src 'none'; script-src 'nonce-${nonce}'; style-src 'nonce-${nonce}'; connect-src 'self'; img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'`);
    const html = response ? await response.text() : '';
    check('page: the nonce is filled in', { placeholders: html.includes('{{NONCE}}'), uses: html.split(`nonce="${nonce}"`).length - 1, empty: nonce === '' },
      { placeholders: false, uses: 2, empty: false });
    const again = await send(proxyPort, { host: `127.0.0.1:${proxyPort}`, target: '/__pellix/requests' });
    const secondNonce = /script-src 'nonce-([^']+)'/.exec(again.headers['content-security-policy'] ?? '')?.[1];
    check('page: a fresh nonce per answer', secondNonce !== undefined && secondNonce !== nonce, true);
    check('page: title and heading', await page.evaluate(() => [document.title, document.querySelector('h1')?.textContent]), ['Requests', 'Requests']);
    check('page: links to the port list and the HAR', await page.evaluate(() => [
      document.querySelector('a[href="/__pellix/"]') !== null,
      document.querySelector('#har-link')?.getAttribute('href'),
    ]), [true, 'requests.har']);

    // The list follows the proxy from here on; the page is never loaded again.
    const jsonBody = { name: 'widget', tags: ['a', 'b'], nested: { n: 3, ok: true } };
    const jsonText = JSON.stringify(jsonBody);
    const note = `it's "quoted"`;
    const email = 'someone.inspected@example.com';
    const hostileTarget = `/hostile/${hostileScript}?q=${hostileImg.replaceAll(' ', '%20')}`;
    const longTarget = `/long/${'segment-'.repeat(40)}?q=${'x'.repeat(200)}`;
    const refusedHost = `1.${domainSuffix}:${proxyPort}`;
    const sent = [
      { method: 'GET', target: '/hello?n=1' },
      { method: 'POST', target: '/api/items', headers: { 'Content-Type': 'application/json', 'X-Note': note }, body: jsonText },
      { method: 'GET', target: '/missing/page' },
      { method: 'GET', target: '/boom' },
      { method: 'GET', target: '/whoami', headers: { 'Cf-Access-Authenticated-User-Email': email } },
      { method: 'POST', target: hostileTarget, headers: { 'Content-Type': 'text/html', 'X-Hostile': hostileImg }, body: hostileBody },
      { method: 'GET', target: longTarget },
      // A port not allowed: the proxy refuses it itself. The target has bytes a
      // URI may not hold as they are, which the HAR's url must escape.
      { method: 'GET', target: '/odd/a|b{x}^?q=100%zz', host: refusedHost },
    ];
    const statuses = [];
    for (const r of sent) {
      const answer = await send(proxyPort, { host: devHost, ...r });
      statuses.push(answer.status);
      r.wire = answer.wireTarget;
    }
    check('answers through the proxy', statuses, [200, 200, 404, 500, 200, 200, 200, 400]);

    const ours = (seen) => sent.map((r) => seen.find((row) => row.path === r.wire && row.method === r.method && !row.tags.some((t) => t.startsWith('replay'))));
    let seen = await waitForRows('a row for every request sent', (s) => ours(s).every(Boolean));
    const listed = ours(seen);
    check('rows arrived without a reload', navigations, 1);
    check('rows: newest first', listed.map((r) => seen.indexOf(r)).every((at, i, all) => i === 0 || at < all[i - 1]), true);
    check('rows: ids grow in the order sent', listed.every((r, i) => i === 0 || r.id > listed[i - 1].id), true);
    const [hello, post, missing, boom, whoami, hostile, long, refused] = listed;
    check('rows: the POST row', { method: post.method, code: post.code, codeClass: post.codeClass, host: post.host },
      { method: 'POST', code: '200', codeClass: ['s2xx'], host: `${devHost} → ${devPort}` });
    check('rows: status classes', [hello, missing, boom].map((r) => [r.code, r.codeClass]),
      [['200', ['s2xx']], ['404', ['s4xx']], ['500', ['s5xx']]]);
    check('rows: identity shown', whoami.tags.includes(email), true);
    check('rows: the refusal is the proxy\'s own answer', { code: refused.code, tags: refused.tags }, { code: '400', tags: ['proxy answer'] });
    const hostileWire = sent.find((r) => r.target === hostileTarget).wire;
    // Otherwise the path below would carry no markup to be shown as text.
    check('the hostile target went out with its markup', hostileWire.includes(hostileScript), true);
    check('rows: markup in the path shows as text', hostile.path, hostileWire);

    await screenshot(page, 'inspector-list-desktop.png');
    await page.setViewportSize(phone);
    await checkPhoneLayout('list: 390 px layout', page);
    await screenshot(page, 'inspector-list-390.png');
    await page.setViewportSize(desktop);

    // The POST, opened: both heads as received, the JSON body laid out.
    await page.click(`#rows > li[data-id="${post.id}"]`);
    await page.waitForFunction((id) => document.querySelector('#detail-title')?.textContent.startsWith(`Exchange #${id}`) &&
      document.querySelector('#detail-body .request-head'), post.id);
    const detail = await page.evaluate(readDetail);
    const requestHead = detail.requestHead?.split('\n') ?? [];
    check('detail: request line', requestHead[0], 'POST /api/items HTTP/1.1');
    check('detail: request fields as sent', ['Host', 'Content-Type', 'X-Note', 'Content-Length'].map((name) =>
      requestHead.find((l) => l.startsWith(`${name}: `)) ?? null), [
      `Host: ${devHost}`, 'Content-Type: application/json', `X-Note: ${note}`, `Content-Length: ${jsonText.length}`]);
    const responseHead = detail.responseHead?.split('\n') ?? [];
    check('detail: status line', responseHead[0], 'HTTP/1.1 200');
    check('detail: response fields', responseHead.includes('Content-Type: application/json'), true);
    check('detail: request body laid out', detail.bodies[0]?.json, JSON.stringify(jsonBody, null, 2));
    check('detail: response body laid out', detail.bodies[1]?.json,
      JSON.stringify({ method: 'POST', url: '/api/items', body: jsonText }, null, 2));
    check('detail: timings', [Boolean(detail.pairs.Start), /ms|s$/.test(detail.pairs.Duration ?? '')], [true, true]);
    if (detail.log) {
      check('detail: the log line is the JSON record', typeof parseLine(detail.log), 'object');
    }
    await screenshot(page, 'inspector-exchange-desktop.png');

    // Copy as curl: read back by a shell, the request's own arguments.
    await page.click('#copy-curl');
    await page.waitForSelector('#curl:not([hidden])');
    const curl = await page.evaluate(() => document.querySelector('#curl').textContent);
    check('curl: what a shell reads', shellWords(curl), ['-X', 'POST', `http://${devHost}/api/items`,
      '-H', 'Content-Type: application/json', '-H', `X-Note: ${note}`, '--data-binary', jsonText]);

    // Replay: the dev server gets the POST again, and the new row is marked.
    const postsBefore = upstream.got.filter((g) => g.method === 'POST' && g.url === '/api/items').length;
    await page.click('#replay');
    const replayed = await page.waitForFunction(() => /Replayed as #(\d+)/.exec(document.querySelector('#action-result')?.textContent ?? '')?.[1],
      null, { timeout: stepDeadlineMs });
    const replayId = Number(await replayed.jsonValue());
    seen = await waitForRows(`the replay's row #${replayId}`, (s) => s.some((r) => r.id === replayId));
    const replayRow = seen.find((r) => r.id === replayId);
    check('replay: the new row', { method: replayRow.method, path: replayRow.path, code: replayRow.code, replay: replayRow.tags.includes(`replay of #${post.id}`), first: seen[0].id === replayId },
      { method: 'POST', path: '/api/items', code: '200', replay: true, first: true });
    await waitUntil('the dev server got the POST again', () =>
      upstream.got.filter((g) => g.method === 'POST' && g.url === '/api/items').length > postsBefore, (ask) => {
      upstream.changed = ask;
      return () => {
        upstream.changed = () => {};
      };
    });
    const posts = upstream.got.filter((g) => g.method === 'POST' && g.url === '/api/items');
    check('replay: the same body upstream', posts.map((g) => g.body), [jsonText, jsonText]);

    // Markup from outside, opened: text, and nothing ran.
    await page.click(`#rows > li[data-id="${hostile.id}"]`);
    await page.waitForFunction((id) => document.querySelector('#detail-title')?.textContent.startsWith(`Exchange #${id}`) &&
      document.querySelector('#detail-body .request-head'), hostile.id);
    const hostileDetail = await page.evaluate(readDetail);
    check('markup: request line', hostileDetail.requestHead?.split('\n')[0], `POST ${hostileWire} HTTP/1.1`);
    check('markup: field', hostileDetail.requestHead?.split('\n').includes(`X-Hostile: ${hostileImg}`), true);
    check('markup: bodies as text', hostileDetail.bodies.map((b) => b.text), [hostileBody, hostileBody]);
    check('markup: nothing ran', await page.evaluate(readInjection), { pwned: 'undefined', images: 0, scripts: 1 });
    await screenshot(page, 'inspector-exchange-hostile-desktop.png');
    await page.setViewportSize(phone);
    await checkPhoneLayout('exchange: 390 px layout', page);
    await screenshot(page, 'inspector-exchange-390.png');
    await page.click(`#rows > li[data-id="${long.id}"]`);
    await page.waitForFunction((id) => document.querySelector('#detail-title')?.textContent.startsWith(`Exchange #${id}`) &&
      document.querySelector('#detail-body .request-head'), long.id);
    await checkPhoneLayout('long path: 390 px layout', page);
    await page.setViewportSize(desktop);
    await page.click('#close-detail');

    // Filters: only matching rows stay visible.
    const visible = async () => (await rows()).filter((r) => !r.hidden);
    const filterCases = [
      { name: 'text: path', text: 'missing', want: (r) => r.path.includes('missing'), has: missing.id },
      { name: 'text: email', text: 'someone.inspected@', want: (r) => r.tags.includes(email), has: whoami.id },
      { name: 'text: status', text: '500', want: (r) => r.code === '500' || r.text.includes('500'), has: boom.id },
      { name: 'class 4xx', statusClass: '4xx', want: (r) => r.codeClass.includes('s4xx'), has: missing.id },
      { name: 'class 5xx', statusClass: '5xx', want: (r) => r.codeClass.includes('s5xx'), has: boom.id },
      { name: 'class 2xx', statusClass: '2xx', want: (r) => r.codeClass.includes('s2xx'), has: post.id },
      { name: 'port', port: String(devPort), want: (r) => r.host.endsWith(`→ ${devPort}`), has: hello.id },
      { name: 'text and class', text: 'api', statusClass: '2xx', want: (r) => r.path.includes('api') && r.codeClass.includes('s2xx'), has: replayId },
    ];
    for (const c of filterCases) {
      await page.fill('#filter', c.text ?? '');
      await page.selectOption('#class-filter', c.statusClass ?? '');
      await page.selectOption('#port-filter', c.port ?? '');
      const shown = await visible();
      check(`filter ${c.name}: every shown row matches`, shown.filter((r) => !c.want(r)).map((r) => r.id), []);
      check(`filter ${c.name}: the expected row is shown`, shown.some((r) => r.id === c.has), true);
    }
    await page.fill('#filter', '');
    await page.selectOption('#class-filter', '');
    await page.selectOption('#port-filter', '');
    check('filters cleared: every row shown', (await rows()).filter((r) => r.hidden).length, 0);

    // The HAR download.
    const [download] = await Promise.all([page.waitForEvent('download', { timeout: stepDeadlineMs }), page.click('#har-link')]);
    let har = null;
    try {
      const saved = await download.path();
      copyFileSync(saved, path.join(artifactsDir, 'requests.har'));
      har = JSON.parse(readFileSync(saved, 'utf8'));
    } catch (err) {
      har = { error: err.message };
    }
    const entries = Array.isArray(har?.log?.entries) ? har.log.entries : [];
    check('har: version', har?.log?.version, '1.2');
    check('har: valid against the HAR 1.2 schema', harErrors(har), []);
    check('har: the POST is in it with its body', entries.some((e) => e.request?.method === 'POST' &&
      String(e.request?.url).endsWith('/api/items') && e.request?.postData?.text === jsonText), true);
    check('har: at least the requests sent', entries.length >= sent.length, true);
    const harAnswer = await send(proxyPort, { host: `127.0.0.1:${proxyPort}`, target: '/__pellix/requests.har' });
    check('har: answer fields', [harAnswer.status, /^application\/json\b/.test(harAnswer.headers['content-type'] ?? ''), harAnswer.headers['content-disposition']],
      [200, true, 'attachment; filename="pellix-requests.har"']);

    check('markup: still nothing ran', await page.evaluate(readInjection), { pwned: 'undefined', images: 0, scripts: 1 });
    check('no console errors or CSP complaints', complaints, []);
    check('still the first load', navigations, 1);
  } finally {
    await page.close();
  }
}

async function main() {
  const chromium = await loadChromium();
  try {
    harErrors({});
  } catch (err) {
    throw new Error(`ajv and har-schema are not installed (run scripts/install-deps.sh): ${err.message}`);
  }
  mkdirSync(artifactsDir, { recursive: true });

  const devPort = await startDevServer();
  const port = await startProxy([devPort]);

  const context = await launchBrowser(chromium, { acceptDownloads: true });
  try {
    await checkInspector(context, port, devPort);
  } finally {
    await context.close();
  }
}

await finishRun('request inspector', main);
