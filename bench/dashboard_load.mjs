// The dashboard's load for bench/dashboard.sh: a headless Chromium that keeps the overview open and reloads it, timing each load, while an API client calls every endpoint in turn on one kept connection.
//
//   node bench/dashboard_load.mjs --url http://127.0.0.1:PORT --out DIR --seconds S [--ready-timeout S] [--pause-ms MS] [--page-only]
//
// With --page-only: no API client and no reloads, the overview loaded once
// and left open for S seconds, refreshing its figures by itself as a user's
// page does.
//
// First waits until /api/overview answers 200 (at most --ready-timeout s,
// quellmere may first load what it needs), calls each endpoint once (warm-up,
// not counted) and writes DIR/ready; then measures for S seconds and writes
//   DIR/api.tsv     endpoint, HTTP status, ms (from the request to the last byte of the answer)
//   DIR/loads.tsv   ms from the navigation's start until the overview's figures and chart are on the page ("timeout" when not within 30 s)
//   DIR/browser.tsv every HTTP answer >= 400 the page got, and its errors
//   DIR/summary.txt one line per endpoint and one for the loads: count p50 p95 max errors
// Exits non-zero when the API never answers or the browser cannot start.
import http from 'node:http';
import { appendFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { launch } from '../tests/browser/harness.mjs';

function options(argv) {
  const o = { url: '', out: '', seconds: 60, readyTimeout: 120, pauseMs: 1000, pageOnly: false };
  for (let i = 2; i < argv.length; i += 2) {
    const [name, value] = [argv[i], argv[i + 1]];
    if (name === '--page-only') {
      o.pageOnly = true;
      i -= 1;
    } else if (name === '--url') o.url = value.replace(/\/$/, '');
    else if (name === '--out') o.out = value;
    else if (name === '--seconds') o.seconds = Number(value);
    else if (name === '--ready-timeout') o.readyTimeout = Number(value);
    else if (name === '--pause-ms') o.pauseMs = Number(value);
    else throw new Error(`unknown option ${name}`);
  }
  if (!o.url || !o.out || !(o.seconds > 0)) throw new Error('usage: --url URL --out DIR --seconds S');
  return o;
}

const o = options(process.argv);
const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

// One kept connection for every call of the client, as a script that pages
// through the API would hold it.
const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
function get(path) {
  return new Promise((resolve) => {
    const start = performance.now();
    const req = http.get(`${o.url}${path}`, { agent, timeout: 30000 }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const ms = performance.now() - start;
        let body = null;
        try { body = JSON.parse(Buffer.concat(chunks).toString('utf8')); } catch { /* not JSON */ }
        resolve({ status: res.statusCode, ms, body });
      });
      res.on('error', () => resolve({ status: 0, ms: performance.now() - start, body: null }));
    });
    req.on('timeout', () => req.destroy(new Error('timeout')));
    req.on('error', () => resolve({ status: 0, ms: performance.now() - start, body: null }));
  });
}

// Waits for the first 200 of /api/overview.
async function waitReady() {
  const deadline = Date.now() + o.readyTimeout * 1000;
  for (;;) {
    const r = await get('/api/overview');
    if (r.status === 200) return;
    if (Date.now() > deadline) throw new Error(`/api/overview did not answer 200 within ${o.readyTimeout} s (last: ${r.status})`);
    await sleep(500);
  }
}

// Names for the filtered calls, taken from the data itself: an operator, a
// gateway, a device and its DevAddr's first 5 hex digits.
async function discover() {
  const ops = await get('/api/operators');
  const gws = await get('/api/gateways');
  const devs = await get('/api/devices?limit=50');
  const network = ops.body?.operators?.[0]?.network;
  const gateway = gws.body?.gateways?.[0]?.gateway_eui;
  const device = devs.body?.devices?.[0]?.device_addr;
  if (!network || !gateway || !device) {
    throw new Error(`no operator, gateway or device to ask for (operators ${ops.status}, gateways ${gws.status}, devices ${devs.status})`);
  }
  return { network, gateway, device, prefix: device.slice(0, 5) };
}

// One round of every endpoint; the next page follows the cursor that the
// first page by last heard returned.
function round(names) {
  const q = encodeURIComponent;
  const calls = [
    ['overview', '/api/overview'],
    ['traffic by network', '/api/traffic?hours=48&by=network'],
    ['traffic by gateway, busiest 8', '/api/traffic?hours=48&by=gateway&top=8'],
    ['traffic by gateway, all', '/api/traffic?hours=48&by=gateway'],
    ['operators', '/api/operators'],
  ];
  for (const sort of ['last_heard', 'packets', 'rssi']) {
    for (const order of ['desc', 'asc']) calls.push([`devices ${sort} ${order}`, `/api/devices?sort=${sort}&order=${order}&limit=50`]);
  }
  calls.push(
    ['devices next page', null],
    ['devices by network', `/api/devices?network=${q(names.network)}&limit=50`],
    ['devices by gateway', `/api/devices?gateway=${names.gateway}&limit=50`],
    ['devices by prefix', `/api/devices?prefix=${names.prefix}&limit=50`],
    ['one device', `/api/devices/${names.device}`],
    ['gateways', '/api/gateways'],
    ['gateway hours', `/api/gateways/${names.gateway}/hours?hours=48`],
  );
  return calls;
}

async function apiLoop(names, until, record) {
  let cursor = null;
  while (Date.now() < until) {
    for (const [name, path] of round(names)) {
      if (Date.now() >= until) return;
      let target = path;
      if (target === null) {
        if (!cursor) continue;
        target = `/api/devices?sort=last_heard&order=desc&limit=50&cursor=${encodeURIComponent(cursor)}`;
      }
      const r = await get(target);
      if (name === 'devices last_heard desc') cursor = r.body?.next ?? null;
      record(name, r);
    }
  }
}

// The overview is loaded when the figures are stamped "Updated" and the
// hourly chart's total is on the page.
async function overviewShown(page) {
  await page.locator('.stamp', { hasText: 'Updated' }).waitFor({ timeout: 30000 });
  await page.locator('[data-total]').waitFor({ state: 'attached', timeout: 30000 });
}

async function browserLoop(browser, until, record, recordError) {
  const page = await browser.context.newPage();
  page.on('response', (res) => { if (res.status() >= 400) recordError(`HTTP ${res.status()} ${res.url()}`); });
  page.on('requestfailed', (req) => recordError(`failed ${req.url()}: ${req.failure()?.errorText}`));
  page.on('pageerror', (err) => recordError(`page error: ${err.message}`));
  let first = true;
  if (o.pageOnly) {
    const start = performance.now();
    try {
      await page.goto(`${o.url}/#/overview`, { waitUntil: 'commit', timeout: 30000 });
      await overviewShown(page);
      record(performance.now() - start);
    } catch (err) {
      record(null);
      recordError(`load: ${err.message.split('\n')[0]}`);
    }
    await sleep(Math.max(0, until - Date.now()));
    await page.close();
    return;
  }
  while (Date.now() < until) {
    const start = performance.now();
    try {
      if (first) await page.goto(`${o.url}/#/overview`, { waitUntil: 'commit', timeout: 30000 });
      else await page.reload({ waitUntil: 'commit', timeout: 30000 });
      await overviewShown(page);
      record(performance.now() - start);
    } catch (err) {
      record(null);
      recordError(`load: ${err.message.split('\n')[0]}`);
    }
    first = false;
    // Open between loads: the page refreshes its figures by itself.
    await sleep(Math.min(o.pauseMs, Math.max(0, until - Date.now())));
  }
  await page.close();
}

function stats(values) {
  const v = [...values].sort((a, b) => a - b);
  if (v.length === 0) return { p50: 0, p95: 0, max: 0 };
  const rank = (p) => v[Math.min(v.length, Math.max(1, Math.ceil(p * v.length))) - 1];
  return { p50: rank(0.5), p95: rank(0.95), max: v[v.length - 1] };
}

async function main() {
  const apiFile = join(o.out, 'api.tsv');
  const loadFile = join(o.out, 'loads.tsv');
  const browserFile = join(o.out, 'browser.tsv');
  for (const f of [apiFile, loadFile, browserFile]) writeFileSync(f, '');

  await waitReady();
  const names = await discover();
  for (const [, path] of round(names)) if (path) await get(path);
  const browser = await launch();
  try {
    // The browser's first start and the page's assets, outside the timing.
    const warm = await browser.context.newPage();
    await warm.goto(`${o.url}/#/overview`, { waitUntil: 'commit', timeout: 30000 });
    await overviewShown(warm).catch(() => {});
    await warm.close();
    writeFileSync(join(o.out, 'ready'), `${JSON.stringify(names)}\n`);

    const api = new Map();
    const loads = [];
    let loadTimeouts = 0;
    let browserErrors = 0;
    const until = Date.now() + o.seconds * 1000;
    await Promise.all([
      o.pageOnly ? Promise.resolve() : apiLoop(names, until, (name, r) => {
        if (!api.has(name)) api.set(name, { ms: [], errors: 0 });
        const e = api.get(name);
        e.ms.push(r.ms);
        if (r.status !== 200) e.errors += 1;
        appendFileSync(apiFile, `${name}\t${r.status}\t${r.ms.toFixed(1)}\n`);
      }),
      browserLoop(browser, until, (ms) => {
        if (ms === null) loadTimeouts += 1;
        else loads.push(ms);
        appendFileSync(loadFile, `${ms === null ? 'timeout' : ms.toFixed(1)}\n`);
      }, (text) => {
        browserErrors += 1;
        appendFileSync(browserFile, `${text}\n`);
      }),
    ]);

    const lines = [];
    const fmt = (x) => x.toFixed(1);
    for (const [name, e] of api) {
      const s = stats(e.ms);
      lines.push(`api\t${name}\t${e.ms.length}\t${fmt(s.p50)}\t${fmt(s.p95)}\t${fmt(s.max)}\t${e.errors}`);
    }
    const s = stats(loads);
    lines.push(`load\toverview in Chromium\t${loads.length}\t${fmt(s.p50)}\t${fmt(s.p95)}\t${fmt(s.max)}\t${loadTimeouts}`);
    lines.push(`browser_errors\t${browserErrors}`);
    writeFileSync(join(o.out, 'summary.txt'), `${lines.join('\n')}\n`);
  } finally {
    await browser.close();
    agent.destroy();
  }
}

main().catch((err) => {
  console.error(`dashboard_load: ${err.message}`);
  process.exit(1);
});
