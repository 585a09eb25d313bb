// Drives Debian's headless Chromium for the dashboard's browser tests: launch, pages that record their errors, screenshots, and a close that always ends the browser.
//
//   const browser = await launch();          // QUELLMERE_BROWSER, or Debian's binary
//   after(() => browser.close());            // also runs when a test throws
//   const page = await browser.open(url);    // page.problems lists what went wrong
//   await screenshot(page, file, DESKTOP);   // or PHONE
import { chromium } from 'playwright-core';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const DESKTOP = Object.freeze({ width: 1280, height: 800 });
export const PHONE = Object.freeze({ width: 390, height: 844 });

// The real binaries: Debian's /usr/bin names are shell scripts that stay
// in between as the browser's parent without passing signals on.
const CANDIDATES = [
  '/usr/lib/chromium/chromium-headless-shell', // apt-get install chromium-headless-shell
  '/usr/lib/chromium/chromium', // apt-get install chromium
];

// --no-sandbox: Chromium refuses to start as root with its sandbox. The others
// keep it from reaching out to the network, which here has no route outside
// the machine, and from work that a test does not need.
export const BROWSER_FLAGS = Object.freeze([
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--disable-default-apps',
  '--disable-extensions',
]);

export function findBrowser() {
  const fromEnv = process.env.QUELLMERE_BROWSER;
  if (fromEnv) {
    if (!existsSync(fromEnv)) throw new Error(`QUELLMERE_BROWSER=${fromEnv} does not exist`);
    return fromEnv;
  }
  const found = CANDIDATES.find((path) => existsSync(path));
  if (!found) {
    throw new Error(`no Chromium found (looked for ${CANDIDATES.join(', ')}); ` +
      'apt-get install -y --no-install-recommends chromium-headless-shell, or set QUELLMERE_BROWSER');
  }
  return found;
}

// Pids of the processes whose command line names dir: the browser itself,
// which alone carries its --user-data-dir.
function processesUsing(dir) {
  const pids = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
    try {
      if (readFileSync(`/proc/${entry}/cmdline`, 'utf8').includes(dir)) pids.push(Number(entry));
    } catch {
      // ended meanwhile
    }
  }
  return pids;
}

// Playwright starts the browser as the leader of a process group of its own,
// which its helpers (zygotes, renderers, GPU and network processes) join:
// killing the group takes them all.
function killAll(dir) {
  for (const pid of processesUsing(dir)) {
    let group = false;
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      group = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[2]) === pid;
    } catch { /* ended meanwhile */ }
    try { process.kill(group ? -pid : pid, 'SIGKILL'); } catch { /* ended meanwhile */ }
  }
}

async function withTimeout(promise, ms) {
  let timer;
  try {
    return await Promise.race([promise, new Promise((resolve) => { timer = setTimeout(resolve, ms); })]);
  } finally {
    clearTimeout(timer);
  }
}

// Starts the browser on a fresh profile in a temporary folder. The returned
// object opens pages and must be closed; close() may be called more than once.
// Pages see the locale en-US, so that tests know how numbers are written.
export async function launch({ browserPath = findBrowser(), timeoutMs = 30000, locale = 'en-US' } = {}) {
  const tempDir = mkdtempSync(join(tmpdir(), 'quellmere-browser-'));
  const profileDir = join(tempDir, 'profile');
  // Should the test process end without close(), for example on an uncaught
  // error, the browser and its folder go with it.
  const onExit = () => { killAll(profileDir); rmSync(tempDir, { recursive: true, force: true }); };
  process.on('exit', onExit);

  let context;
  try {
    // A persistent context is the way to give the browser our own
    // --user-data-dir; Playwright talks to it over a pipe, so the browser
    // also ends when this process dies.
    context = await chromium.launchPersistentContext(profileDir, {
      executablePath: browserPath,
      headless: true,
      args: [...BROWSER_FLAGS],
      viewport: { ...DESKTOP },
      locale,
      timeout: timeoutMs,
      handleSIGINT: true,
      handleSIGTERM: true,
      handleSIGHUP: true,
    });
  } catch (err) {
    onExit();
    process.off('exit', onExit);
    throw err;
  }
  // Seen here: a page load that usually takes 0.3 s once took 9 s.
  context.setDefaultTimeout(15000);
  context.setDefaultNavigationTimeout(30000);

  let closed = false;
  return {
    context,
    browserPath,
    tempDir,

    // Opens url in a new page and waits for its load event. page.problems
    // collects console errors, uncaught page errors, failed requests and
    // HTTP error answers, from the first request on.
    async open(url) {
      const page = await context.newPage();
      const problems = [];
      page.problems = problems;
      page.on('console', (msg) => {
        if (msg.type() === 'error') problems.push(`console error: ${msg.text()}`);
      });
      page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
      page.on('requestfailed', (req) => {
        problems.push(`request failed: ${req.method()} ${req.url()}: ${req.failure()?.errorText}`);
      });
      page.on('response', (res) => {
        if (res.status() >= 400) problems.push(`HTTP ${res.status()}: ${res.request().method()} ${res.url()}`);
      });
      await page.goto(url, { waitUntil: 'load' });
      return page;
    },

    // Ends the browser: a polite close first, then SIGKILL for whatever is
    // left, then the temporary folder goes.
    async close() {
      if (closed) return;
      closed = true;
      try {
        await withTimeout(context.close().catch(() => {}), 5000);
      } finally {
        killAll(profileDir);
        rmSync(tempDir, { recursive: true, force: true });
        process.off('exit', onExit);
      }
    },
  };
}

// Saves a PNG of the page's viewport at the given size.
export async function screenshot(page, file, { width, height } = DESKTOP) {
  await page.setViewportSize({ width, height });
  await page.screenshot({ path: file, type: 'png' });
}
