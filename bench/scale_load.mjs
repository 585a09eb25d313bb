// One step of bench/scale.sh's gateways run on a big network, in a quellmere started for it alone: one call of the gateways view or of the filters made again and again on one kept connection, or every gateway paged through, or the gateways view loaded in a headless Chromium; timed, with the growth of quellmere's resident memory from its idle state.
//
//   node bench/scale_load.mjs --list                       the steps' names, one a line
//   node bench/scale_load.mjs --step K --url http://127.0.0.1:PORT --pid PID --eui EUI --out DIR [--calls N] [--loads M]
//
// Memory: quellmere's peak resident set (VmHWM) is reset (/proc/PID/clear_refs,
// 5) at the step's start; the step's growth is its VmHWM at the end less its
// VmRSS at the start (freed memory that the allocator keeps stays resident, so
// the first call of a kind tells most: hence a fresh quellmere per step).
// EUI: a gateway of the table, for the search and the single gateway. Appends
// to DIR/summary.txt one line:
//   api NAME count p50 p95 max errors bytes growth_mib
//   walk pages gateways distinct ms growth_mib errors
//   load count table_p50 table_p95 table_max chart_p50 chart_p95 chart_max table_timeouts chart_timeouts growth_mib
// and to DIR/browser.tsv every HTTP answer >= 400 the page got, and its errors.
import http from 'node:http';
import { appendFileSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { launch } from '../tests/browser/harness.mjs';

function options(argv) {
  const o = { url: '', pid: 0, out: '', eui: '', step: -1, list: false, calls: 20, loads: 10 };
  for (let i = 2; i < argv.length; i += 2) {
    const [name, value] = [argv[i], argv[i + 1]];
    if (name === '--list') { o.list = true; i -= 1; }
    else if (name === '--url') o.url = value.replace(/\/$/, '');
    else if (name === '--pid') o.pid = Number(value);
    else if (name === '--out') o.out = value;
    else if (name === '--eui') o.eui = value;
    else if (name === '--step') o.step = Number(value);
    else if (name === '--calls') o.calls = Number(value);
    else if (name === '--loads') o.loads = Number(value);
    else throw new Error(`unknown option ${name}`);
  }
  if (!o.list && (!o.url || !o.out || !(o.pid > 0) || !o.eui || !(o.step >= 0))) {
    throw new Error('usage: --list, or --step K --url URL --pid PID --eui EUI --out DIR');
  }
  return o;
}

const o = options(process.argv);

function statusKib(field) {
  const line = readFileSync(`/proc/${o.pid}/status`, 'utf8').split('\n').find((l) => l.startsWith(`${field}:`));
  return Number(line.split(/\s+/)[1]);
}
function resetPeak() { writeFileSync(`/proc/${o.pid}/clear_refs`, '5'); }
const mib = (kib) => kib / 1024;

const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
function get(path) {
  return new Promise((resolve) => {
    const start = performance.now();
    const req = http.get(`${o.url}${path}`, { agent, timeout: 60000 }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const ms = performance.now() - start;
        const text = Buffer.concat(chunks);
        let body = null;
        try { body = JSON.parse(text.toString('utf8')); } catch { /* not JSON */ }
        resolve({ status: res.statusCode, ms, body, bytes: text.length });
      });
      res.on('error', () => resolve({ status: 0, ms: performance.now() - start, body: null, bytes: 0 }));
    });
    req.on('timeout', () => req.destroy(new Error('timeout')));
    req.on('error', () => resolve({ status: 0, ms: performance.now() - start, body: null, bytes: 0 }));
  });
}

function stats(values) {
  const v = [...values].sort((a, b) => a - b);
  if (v.length === 0) return { p50: 0, p95: 0, max: 0 };
  const rank = (p) => v[Math.min(v.length, Math.max(1, Math.ceil(p * v.length))) - 1];
  return { p50: rank(0.5), p95: rank(0.95), max: v[v.length - 1] };
}

// The steps: each call as the view and the filters make it, then the walk
// through every gateway and the view in the browser.
const CALLS = [
  ['first page of 50 (the view)', () => '/api/gateways?limit=50'],
  ['next page of 50', null],
  ['search by 13 EUI digits, 50 (the view)', (eui) => `/api/gateways?prefix=${eui.slice(0, 13)}&limit=50`],
  ['search by 13 EUI digits, 20 (the filters)', (eui) => `/api/gateways?prefix=${eui.slice(0, 13)}&sort=gateway_eui&order=asc&limit=20`],
  ['one gateway (the chosen one)', (eui) => `/api/gateways/${eui}`],
  ['traffic by gateway, busiest 8 (the chart)', () => '/api/traffic?hours=48&by=gateway&top=8'],
  ['no parameters (a script)', () => '/api/gateways'],
];
const STEPS = [...CALLS.map(([name]) => name), 'every gateway, 1,000 a page', 'the gateways view in Chromium'];

async function callStep(name, pathOf, start) {
  let path = pathOf ? pathOf(o.eui) : null;
  if (!path) {
    // The next page: the cursor of the first.
    const first = await get('/api/gateways?limit=50');
    path = `/api/gateways?limit=50${first.body?.next ? `&cursor=${encodeURIComponent(first.body.next)}` : ''}`;
  }
  const ms = [];
  let errors = 0;
  let bytes = 0;
  for (let i = 0; i < o.calls; i++) {
    const r = await get(path);
    ms.push(r.ms);
    bytes = r.bytes;
    if (r.status !== 200) errors += 1;
  }
  const s = stats(ms);
  return `api\t${name}\t${ms.length}\t${s.p50.toFixed(1)}\t${s.p95.toFixed(1)}\t${s.max.toFixed(1)}\t${errors}\t${bytes}\t${mib(statusKib('VmHWM') - start).toFixed(1)}`;
}

// Every gateway, 1,000 a page, as a script pages through them.
async function walkStep(start) {
  const t0 = performance.now();
  let cursor = null;
  let pages = 0;
  let gateways = 0;
  let errors = 0;
  const seen = new Set();
  for (;;) {
    const r = await get(`/api/gateways?limit=1000${cursor ? `&cursor=${encodeURIComponent(cursor)}` : ''}`);
    pages += 1;
    if (r.status !== 200) { errors += 1; break; }
    for (const g of r.body.gateways ?? []) seen.add(g.gateway_eui);
    gateways += (r.body.gateways ?? []).length;
    cursor = r.body.next ?? null;
    if (!cursor) break;
  }
  return `walk\t${pages}\t${gateways}\t${seen.size}\t${(performance.now() - t0).toFixed(0)}\t${mib(statusKib('VmHWM') - start).toFixed(1)}\t${errors}`;
}

// The view in new tabs: until its table has a row and its figures are
// stamped, and until its chart's total is there, 60 s at most each.
async function loadStep(start) {
  const browserFile = join(o.out, 'browser.tsv');
  const browser = await launch();
  const table = [];
  const chart = [];
  let tableTimeouts = 0;
  let chartTimeouts = 0;
  try {
    for (let i = 0; i < o.loads; i++) {
      const page = await browser.context.newPage();
      page.on('response', (res) => { if (res.status() >= 400) appendFileSync(browserFile, `HTTP ${res.status()} ${res.url()}\n`); });
      page.on('pageerror', (err) => appendFileSync(browserFile, `page error: ${err.message}\n`));
      const t0 = performance.now();
      const deadline = t0 + 60000;
      const left = () => Math.max(1, deadline - performance.now());
      try {
        await page.goto(`${o.url}/#/gateways`, { waitUntil: 'commit', timeout: 60000 });
        await page.locator('table[aria-label="Gateways"] tbody tr[data-eui]').first().waitFor({ timeout: left() });
        await page.locator('.stamp', { hasText: 'Updated' }).waitFor({ timeout: left() });
        table.push(performance.now() - t0);
      } catch (err) {
        tableTimeouts += 1;
        appendFileSync(browserFile, `table: ${err.message.split('\n')[0]}\n`);
      }
      try {
        await page.locator('[data-total]').waitFor({ state: 'attached', timeout: left() });
        chart.push(performance.now() - t0);
      } catch (err) {
        chartTimeouts += 1;
        appendFileSync(browserFile, `chart: ${err.message.split('\n')[0]}\n`);
      }
      await page.close();
    }
  } finally {
    await browser.close();
  }
  const a = stats(table);
  const b = stats(chart);
  return `load\t${o.loads}\t${a.p50.toFixed(0)}\t${a.p95.toFixed(0)}\t${a.max.toFixed(0)}\t${b.p50.toFixed(0)}\t${b.p95.toFixed(0)}\t${b.max.toFixed(0)}\t${tableTimeouts}\t${chartTimeouts}\t${mib(statusKib('VmHWM') - start).toFixed(1)}`;
}

async function main() {
  if (o.list) {
    console.log(STEPS.join('\n'));
    return;
  }
  resetPeak();
  const start = statusKib('VmRSS');
  let line;
  if (o.step < CALLS.length) line = await callStep(CALLS[o.step][0], CALLS[o.step][1], start);
  else if (o.step === CALLS.length) line = await walkStep(start);
  else line = await loadStep(start);
  agent.destroy();
  appendFileSync(join(o.out, 'summary.txt'), `${line}\n`);
}

main().catch((err) => {
  console.error(`scale_load: ${err.message}`);
  process.exit(1);
});
