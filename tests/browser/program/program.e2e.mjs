// The dashboard against the real program (started by run.sh with its database and fed by the gateway simulator): each view shows what the database holds, search and filters narrow the list, a new uplink shows live within a second, no console error; a screenshot of each view.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { join } from 'node:path';
import { DESKTOP, launch, screenshot } from '../harness.mjs';
import { en, openPage, openView, problemsOf, screenshotDir, settle, tableRows, waitForRows } from '../support.mjs';

for (const name of ['QUELLMERE_URL', 'QUELLMERE_SQL', 'QUELLMERE_GWSIM']) {
  if (!process.env[name]) throw new Error(`${name} is not set: run these tests through tests/browser/program/run.sh`);
}

const env = { api: { url: process.env.QUELLMERE_URL }, browser: null };
before(async () => { env.browser = await launch(); });
after(async () => { await env.browser?.close(); });

// The rows of a query on the program's database, each as an array of texts.
function sql(query) {
  const run = spawnSync('bash', ['-c', `${process.env.QUELLMERE_SQL} "$1"`, '_', query], { encoding: 'utf8' });
  if (run.status !== 0) throw new Error(`${query}: ${run.stderr}`);
  return run.stdout.split('\n').filter((line) => line !== '').map((line) => line.split('\t'));
}
const count = (query) => Number(sql(query)[0][0]);

test('overview: the figures are the counts the database holds', async (t) => {
  const page = await openView(t, env, 'overview');
  const figures = await page.locator('[data-figure]').evaluateAll((nodes) =>
    Object.fromEntries(nodes.map((n) => [n.dataset.figure, n.textContent])));
  assert.equal(figures.devices, en(count('SELECT COUNT(*) FROM devicelog')));
  assert.equal(figures.operators, en(count('SELECT COUNT(DISTINCT network) FROM devicelog')));
  assert.equal(figures['gateways-up'], en(count('SELECT COUNT(*) FROM quellmere_gateway')));
  assert.equal(figures['active-hour'], figures.devices);
  assert.deepEqual(problemsOf(page), []);
});

test('operators: one row per network with its devices', async (t) => {
  const page = await openView(t, env, 'operators');
  const expected = new Map(sql('SELECT network, COUNT(*) FROM devicelog GROUP BY network').map(([n, c]) => [n, en(Number(c))]));
  const rows = await tableRows(page, 'Operators');
  assert.equal(rows.length, expected.size);
  for (const row of rows) assert.equal(row[1], expected.get(row[0]), row[0]);
  assert.deepEqual(problemsOf(page), []);
});

test('devices: the prefix and the operator filter narrow the list to what the database holds', async (t) => {
  const page = await openView(t, env, 'devices');
  const total = count('SELECT COUNT(*) FROM devicelog');
  await waitForRows(page, 'Devices', (rows) => rows.length === Math.min(50, total));

  const [prefix] = sql('SELECT LEFT(device_addr, 3) FROM devicelog GROUP BY 1 ORDER BY COUNT(*) DESC LIMIT 1')[0];
  const withPrefix = sql(`SELECT device_addr FROM devicelog WHERE device_addr LIKE '${prefix}%'`).map((r) => r[0]).sort();
  assert.ok(withPrefix.length < total);
  await page.locator('#prefix').fill(prefix);
  const shown = await waitForRows(page, 'Devices', (rows) => rows.length === Math.min(50, withPrefix.length) &&
    rows.every((row) => row[0].startsWith(prefix)), `the devices starting with ${prefix}`);
  if (withPrefix.length <= 50) assert.deepEqual(shown.map((row) => row[0]).sort(), withPrefix);

  await page.locator('#prefix').fill('');
  const [network, devices] = sql('SELECT network, COUNT(*) FROM devicelog GROUP BY network ORDER BY 2 LIMIT 1')[0];
  await page.locator(`#network option[value="${network}"]`).waitFor({ state: 'attached' });
  await page.locator('#network').selectOption(network);
  await waitForRows(page, 'Devices', (rows) => rows.length === Math.min(50, Number(devices)) &&
    rows.every((row) => row[1] === network), `the ${devices} devices of ${network}`);
  assert.deepEqual(problemsOf(page), []);
});

test("a device's page and the gateways' list show the database's rows", async (t) => {
  const [addr, packets] = sql('SELECT device_addr, packet_counter FROM devicelog ORDER BY id LIMIT 1')[0];
  const page = await openView(t, env, `devices/${addr}`);
  const facts = await page.locator('dl.facts').textContent();
  assert.ok(facts.includes(en(Number(packets))), facts);
  assert.deepEqual(problemsOf(page), []);

  const gateways = await openView(t, env, 'gateways');
  const rows = await tableRows(gateways, 'Gateways');
  assert.deepEqual(rows.map((row) => row[0]).sort(), sql('SELECT gateway_eui FROM quellmere_gateway').map((r) => r[0]).sort());
  assert.deepEqual(problemsOf(gateways), []);
});

test('live: an uplink the simulator sends shows within a second', async (t) => {
  const page = await openPage(t, env, `${env.api.url}#/live`);
  await page.locator('.live-status[data-state="open"]').waitFor();
  const times = [];
  for (let n = 0; n < 3; n++) {
    const before = await page.locator('table[aria-label="Live uplinks"] tbody tr[data-device]').count();
    const start = performance.now();
    const sim = spawnSync(process.env.QUELLMERE_GWSIM, ['--gateways', '1', '--devices', '1', '--device-offset', String(5000 + n),
      '--count', '1', '--seed', String(11 + n)], { encoding: 'utf8' });
    assert.equal(sim.status, 0, sim.stderr);
    await page.locator('table[aria-label="Live uplinks"] tbody tr[data-device]').nth(before).waitFor({ timeout: 5000 });
    times.push(performance.now() - start);
  }
  t.diagnostic(`simulator started -> row shown in ${times.map((ms) => ms.toFixed(0)).join(' ms, ')} ms`);
  for (const ms of times) assert.ok(ms < 1000, `the row showed after ${ms.toFixed(0)} ms`);
  const shown = (await waitForRows(page, 'Live uplinks', (r) => r.length === 3)).map((row) => row[1]);
  for (const addr of shown) assert.equal(count(`SELECT COUNT(*) FROM devicelog WHERE device_addr = '${addr}'`), 1, addr);
  assert.deepEqual(problemsOf(page), []);
});

test('a screenshot of each view, without a console error', async (t) => {
  const dir = screenshotDir();
  const [addr] = sql('SELECT device_addr FROM devicelog ORDER BY id LIMIT 1')[0];
  for (const route of ['overview', 'operators', 'devices', `devices/${addr}`, 'gateways', 'live']) {
    const page = await openPage(t, env, `${env.api.url}#/${route}`);
    if (route === 'live') {
      await page.locator('.live-status[data-state="open"]').waitFor();
      spawnSync(process.env.QUELLMERE_GWSIM, ['--gateways', '2', '--devices', '8', '--device-offset', '6000', '--count', '8']);
      await waitForRows(page, 'Live uplinks', (rows) => rows.length >= 8);
    } else {
      await page.locator('.stamp', { hasText: 'Updated' }).waitFor();
    }
    await page.setViewportSize(DESKTOP);
    await settle(page);
    await screenshot(page, join(dir, `${route.startsWith('devices/') ? 'device' : route}.png`), DESKTOP);
    assert.deepEqual(problemsOf(page), [], route);
    await page.close();
  }
});
