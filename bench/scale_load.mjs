// The gateways' calls and view for bench/scale.sh on a big network: each call the gateways view and the filters make, timed on one kept connection, with the growth of quellmere's resident memory while they run; paging through every gateway; the gateways view loaded in a headless Chromium.
//
//   node bench/scale_load.mjs --url http://127.0.0.1:PORT --pid PID --out DIR [--calls N] [--loads M] [--ready-timeout S]
//
// Memory: before each series of calls (and before the loads) quellmere's peak
// resident set (VmHWM) is reset (/proc/PID/clear_refs, 5); the series' growth
// is its VmHWM after the series less its VmRSS before. Writes
//   DIR/summary.txt   api NAME count p50 p95 max errors bytes growth_mib
//                     walk pages gateways ms growth_mib errors
//                     load count p50 p95 max timeouts growth_mib
//   DIR/browser.tsv   every HTTP answer >= 400 the page got, and its errors
import http from 'node:http';
import { appendFileSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { launch } from '../tests/browser/harness.mjs';

function options(argv) {
  const o = { url: '', pid: 0, out: '', calls: 20, loads: 10, readyTimeout: 120 };
  for (let i = 2; i < argv.length; i += 2) {
    const [name, value] = [argv[i], argv[i + 1]];
    if (name === '--url') o.url = value.replace(/\/$/, '');
    else if (name === '--pid') o.pid = Number(value);
    else if (name === '--out') o.out = value;
    else if (name === '--calls') o.calls = Number(value);
    else if (name === '--loads') o.loads = Number(value);
    else if (name === '--ready-timeout') o.readyTimeout = Number(value);
    else throw new Error(`unknown option ${name}`);
  }
  if (!o.url || !o.out || !(o.pid > 0)) throw new Error('usage: --url URL --pid PID --out DIR');
  return o;
}

const o = options(process.argv);
const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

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

async function waitReady() {
  const deadline = Date.now() + o.readyTimeout * 1000;
  for (;;) {
    const r = await get('/api/gateways?limit=1');
    if (r.status === 200) return;
    if (Date.now() > deadline) throw new Error(`/api/gateways did not answer 200 within ${o.readyTimeout} s (last: ${r.status})`);
    await sleep(500);
  }
}

// The calls, as the view and the filters make them; names from the data.
async function calls() {
  const first = await get('/api/gateways?limit=50');
  const eui = first.body?.gateways?.[0]?.gateway_eui;
  if (!eui) throw new Error(`no gateway to ask for (${first.status})`);
  const next = first.body.next ? `&cursor=${encodeURIComponent(first.body.next)}` : '';
  return [
    ['first page of 50 (the view)', '/api/gateways?limit=50'],
    ['next page of 50', `/api/gateways?limit=50${next}`],
    ['search by 13 EUI digits, 50 (the view)', `/api/gateways?prefix=${eui.slice(0, 13)}&limit=50`],
    ['search by 13 EUI digits, 20 (the filters)', `/api/gateways?prefix=${eui.slice(0, 13)}&sort=gateway_eui&order=asc&limit=20`],
    ['one gateway (the chosen one)', `/api/gateways/${eui}`],
    ['traffic by gateway, busiest 8 (the chart)', '/api/traffic?hours=48&by=gateway&top=8'],
    ['no parameters (a script)', '/api/gateways'],
  ];
}

async function gatewaysShown(page) {
  await page.locator('table[aria-label="Gateways"] tbody tr[data-eui]').first().waitFor({ timeout: 60000 });
  await page.locator('.stamp', { hasText: 'Updated' }).waitFor({ timeout: 60000 });
  await page.locator('[data-total]').waitFor({ state: 'attached', timeout: 60000 });
}

async function main() {
  const lines = [];
  const browserFile = join(o.out, 'browser.tsv');
  writeFileSync(browserFile, '');
  await waitReady();
  const list = await calls();
  for (const [, path] of list) await get(path);  // warm-up, not counted

  for (const [name, path] of list) {
    const ms = [];
    let errors = 0;
    let bytes = 0;
    resetPeak();
    const before = statusKib('VmRSS');
    for (let i = 0; i < o.calls; i++) {
      const r = await get(path);
      ms.push(r.ms);
      bytes = r.bytes;
      if (r.status !== 200) errors += 1;
    }
    const s = stats(ms);
    lines.push(`api\t${name}\t${ms.length}\t${s.p50.toFixed(1)}\t${s.p95.toFixed(1)}\t${s.max.toFixed(1)}\t${errors}\t${bytes}\t${mib(statusKib('VmHWM') - before).toFixed(1)}`);
  }

  // Every gateway, 1,000 a page, as a script pages through them.
  {
    resetPeak();
    const before = statusKib('VmRSS');
    const start = performance.now();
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
    lines.push(`walk\t${pages}\t${gateways}\t${seen.size}\t${(performance.now() - start).toFixed(0)}\t${mib(statusKib('VmHWM') - before).toFixed(1)}\t${errors}`);
  }

  const browser = await launch();
  try {
    const warm = await browser.context.newPage();
    await warm.goto(`${o.url}/#/gateways`, { waitUntil: 'commit', timeout: 60000 });
    await gatewaysShown(warm).catch(() => {});
    await warm.close();
    const loads = [];
    let timeouts = 0;
    resetPeak();
    const before = statusKib('VmRSS');
    for (let i = 0; i < o.loads; i++) {
      const page = await browser.context.newPage();
      page.on('response', (res) => { if (res.status() >= 400) appendFileSync(browserFile, `HTTP ${res.status()} ${res.url()}\n`); });
      page.on('pageerror', (err) => appendFileSync(browserFile, `page error: ${err.message}\n`));
      const start = performance.now();
      try {
        await page.goto(`${o.url}/#/gateways`, { waitUntil: 'commit', timeout: 60000 });
        await gatewaysShown(page);
        loads.push(performance.now() - start);
      } catch (err) {
        timeouts += 1;
        appendFileSync(browserFile, `load: ${err.message.split('\n')[0]}\n`);
      }
      await page.close();
    }
    const s = stats(loads);
    lines.push(`load\t${loads.length}\t${s.p50.toFixed(0)}\t${s.p95.toFixed(0)}\t${s.max.toFixed(0)}\t${timeouts}\t${mib(statusKib('VmHWM') - before).toFixed(1)}`);
  } finally {
    await browser.close();
    agent.destroy();
  }
  writeFileSync(join(o.out, 'summary.txt'), `${lines.join('\n')}\n`);
}

main().catch((err) => {
  console.error(`scale_load: ${err.message}`);
  process.exit(1);
});
