// What the browser tests share: the Chromium they drive and its flags, the
// command line, everything a run starts and how it is ended on every way out,
// the deadlines, the checks and their tally, the proxy on a free loopback port,
// and the screenshot and overflow helpers.
//
// A test calls startRun() first, before it starts anything, and ends with
// finishRun(), which prints the tally and exits 0 when every check passed, 1
// otherwise.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { isDeepStrictEqual, inspect } from 'node:util';

export const overallDeadlineMs = 90_000;
export const stepDeadlineMs = 15_000;
export const chromiumPath = '/usr/bin/chromium';
export const domainSuffix = 'localhost';
export const desktop = { width: 1280, height: 900 };
export const phone = { width: 390, height: 844 };

// Nothing beyond loopback: no sync, updates, QUIC probes or first-run traffic.
export const chromiumArgs = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// --- What this run started, ended on every way out --------------------------

let binary = null;
let artifactsDir = null;
let proxy = null;
let profileDir = null;
const servers = [];
let overallTimer = null;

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

// Reads the command line of `script` (exits 2 with its usage when it is short),
// sees that everything started from here on is ended on every way out, and
// bounds the run by overallDeadlineMs. Returns the artifacts folder.
export function startRun(script) {
  [binary, artifactsDir] = process.argv.slice(2);
  if (!binary || !artifactsDir) {
    console.error(`usage: node ${script} <ruma-pellix-proxy> <artifacts folder>`);
    process.exit(2);
  }
  process.on('exit', endProxy);
  process.on('exit', () => servers.forEach((server) => server.close()));
  for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
    process.on(signal, () => {
      console.error(`stopped by ${signal}`);
      exitWith(1);
    });
  }
  overallTimer = setTimeout(() => {
    console.error(`FAIL: the run did not finish within ${overallDeadlineMs} ms`);
    exitWith(1);
  }, overallDeadlineMs);
  return artifactsDir;
}

// `server` (one the test started) is closed when the run ends.
export function closeOnExit(server) {
  servers.push(server);
  return server;
}

// --- Checks -----------------------------------------------------------------

let passed = 0;
const failures = [];

export function check(name, actual, expected) {
  if (isDeepStrictEqual(actual, expected)) {
    passed++;
    return;
  }
  failures.push(name);
  console.error(`FAIL: ${name}\n  got:  ${inspect(actual, { depth: 5 })}\n  want: ${inspect(expected, { depth: 5 })}`);
}

// Runs `main`, counting an error out of it as one more failure, prints the tally
// under `title` and exits with it.
export async function finishRun(title, main) {
  try {
    await main();
  } catch (err) {
    failures.push('run');
    console.error(`FAIL: ${err.stack ?? err}`);
  }
  console.log(`screenshots in ${artifactsDir}`);
  console.log(`${title}: ${passed} passed, ${failures.length} failed`);
  clearTimeout(overallTimer);
  exitWith(failures.length > 0 ? 1 : 0);
}

// --- The proxy ----------------------------------------------------------------

export function freeLoopbackPort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export function parseLine(line) {
  try {
    return JSON.parse(line);
  } catch {
    return null;
  }
}

// Starts the proxy with an empty environment and `allowed` as its ports, and
// resolves once the proxy_listening record is out. Each line of its stdout goes
// to `onLine` as it comes.
function startProxyOn(port, allowed, onLine) {
  return new Promise((resolve, reject) => {
    const args = ['-host', '127.0.0.1', '-port', String(port), '-domain-suffix', domainSuffix,
      '-allowed-ports', allowed.join(',')];
    proxy = spawn(binary, args, { env: {}, stdio: ['ignore', 'pipe', 'pipe'] });
    let pending = '';
    let stderr = '';
    let lines = 0;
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
        if (++lines === 1 && parseLine(line)?.event === 'proxy_listening') {
          clearTimeout(timer);
          listening = true;
          resolve();
        }
        onLine(line);
      }
    });
  });
}

// Starts the proxy on a free loopback port and resolves with that port.
// `watchLines` is called before each start and returns what takes that proxy's
// stdout lines.
export async function startProxy(allowed, watchLines = () => () => {}) {
  // A port that was free a moment ago can be taken before the proxy binds it.
  for (let attempt = 1; ; attempt++) {
    const port = await freeLoopbackPort();
    try {
      await startProxyOn(port, allowed, watchLines());
      return port;
    } catch (err) {
      endProxy();
      if (attempt === 3) {
        throw err;
      }
    }
  }
}

// --- The browser --------------------------------------------------------------

export async function loadChromium() {
  try {
    return (await import('playwright-core')).chromium;
  } catch (err) {
    throw new Error(`playwright-core is not installed (run scripts/install-deps.sh): ${err.message}`);
  }
}

// Debian's Chromium on a fresh profile, removed when the run ends; `options` add
// to the launch options.
export async function launchBrowser(chromium, options = {}) {
  profileDir = mkdtempSync(path.join(tmpdir(), 'pellix-chromium-'));
  const context = await chromium.launchPersistentContext(profileDir, {
    executablePath: chromiumPath,
    headless: true,
    args: chromiumArgs,
    ...options,
    timeout: stepDeadlineMs,
  });
  context.setDefaultTimeout(stepDeadlineMs);
  return context;
}

// --- Screenshots and layout ---------------------------------------------------

export function screenshot(page, name) {
  return page.screenshot({ path: path.join(artifactsDir, name), fullPage: true });
}

// Nothing wider than the viewport.
export function readOverflow() {
  const width = document.documentElement.clientWidth;
  return {
    viewport: width,
    scrollWidth: document.documentElement.scrollWidth,
    wider: [...document.querySelectorAll('body *')]
      .filter((el) => el.getBoundingClientRect().right > width + 0.5)
      .map((el) => `${el.tagName.toLowerCase()}.${el.className}`),
  };
}

// Checks that the page, at phone width, reaches no wider than the viewport.
export async function checkPhoneLayout(name, page) {
  check(name, await page.evaluate(readOverflow), { viewport: phone.width, scrollWidth: phone.width, wider: [] });
}
