// Each view of the dashboard shows the stand-in API's figures (checked against the fixture), without a console error, and fits a phone's width; screenshots of every view at desktop and phone width.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { DESKTOP, PHONE, launch, screenshot } from './harness.mjs';
import { liveUplink, startStandin } from './standin-api.mjs';
import {
  assertPng, chartData, en, openPage, openView, problemsOf, screenshotDir, settle, tableRows, useStandinAndBrowser, waitForRows,
} from './support.mjs';

const env = useStandinAndBrowser();

// What the page's own formatting (web/js/format.js, tested in format.test.mjs)
// makes of values: [[function, value], ...] -> [text, ...].
function formatted(page, calls) {
  return page.evaluate(async (list) => {
    const fmt = await import('./js/format.js');
    return list.map(([fn, value]) => fmt[fn](value));
  }, calls);
}

const sum = (values) => values.reduce((a, b) => a + b, 0);

test('overview: the figures, the hourly chart by operator and the airtime shares of the API', async (t) => {
  const { fixture } = env.api;
  const page = await openView(t, env, 'overview');
  await page.locator('[data-total]').waitFor();
  const o = fixture.overview;
  const figures = await page.locator('[data-figure]').evaluateAll((nodes) =>
    Object.fromEntries(nodes.map((n) => [n.dataset.figure, n.textContent])));
  assert.deepEqual(figures, {
    devices: en(o.devices),
    'active-hour': en(o.active.hour),
    'active-day': en(o.active.day),
    'active-week': en(o.active.week),
    'new-today': en(o.new_today),
    operators: en(o.operators),
    'gateways-up': en(o.gateways.up),
    'gateways-quiet': en(o.gateways.quiet),
  });

  const chart = await chartData(page, 'canvas[aria-label^="Uplinks per hour"]');
  assert.deepEqual(chart.labels, fixture.hours);
  assert.deepEqual(chart.datasets, fixture.traffic.network.map((s) => ({ label: s.name, data: s.uplinks })));
  const total = sum(fixture.traffic.network.map((s) => sum(s.uplinks)));
  assert.ok(total > 1000, 'the fixture should need a thousands separator');
  assert.equal(await page.locator('[data-total]').textContent(), `${en(total)} uplinks in 48 hours.`);

  const shares = fixture.traffic.airtimeShare;
  const expected = await formatted(page, shares.flatMap((s) => [['airtime', s.airtime_seconds], ['share', s.share]]));
  assert.deepEqual(await tableRows(page, 'Airtime by operator'),
    shares.map((s, i) => [s.name, expected[2 * i], expected[2 * i + 1]]));
  assert.deepEqual(problemsOf(page), []);
});

test('operators: one row per operator as the API gives them, and a click shows its devices', async (t) => {
  const { fixture } = env.api;
  const page = await openView(t, env, 'operators');
  const rows = fixture.operators;
  const columns = ['count', 'count', 'share', 'airtime', 'dbm', 'db', 'ago'];
  const fields = ['devices', 'packets', 'share', 'airtime_seconds_24h', 'rssi_mean', 'snr_mean', 'last_heard_seconds_ago'];
  const texts = await formatted(page, rows.flatMap((r) => fields.map((f, i) => [columns[i], r[f]])));
  const expected = rows.map((r, n) => [r.network, ...texts.slice(n * fields.length, (n + 1) * fields.length)]);
  assert.deepEqual(await tableRows(page, 'Operators'), expected);
  assert.ok(expected.some((row) => row[2].includes(',')), 'some packet count has a thousands separator');

  await page.getByRole('link', { name: 'KPN', exact: true }).click();
  await page.waitForURL(/#\/devices\?network=KPN$/);
  const kpn = fixture.devices.filter((d) => d.network === 'KPN').map((d) => d.device_addr).sort();
  const shown = await waitForRows(page, 'Devices', (r) => r.length === kpn.length && r.every((row) => row[1] === 'KPN'));
  assert.deepEqual(shown.map((row) => row[0]).sort(), kpn);
  assert.equal(await page.locator('#network').inputValue(), 'KPN');
  assert.deepEqual(problemsOf(page), []);
});

test("a device's page: its row, first seen and uplinks per day", async (t) => {
  const { fixture } = env.api;
  const d = fixture.devices.find((x) => x.device_addr === '260b1234');
  const page = await openView(t, env, 'devices/260b1234');
  const facts = await page.locator('dl.facts').evaluate((dl) =>
    Object.fromEntries([...dl.querySelectorAll('dt')].map((dt) => [dt.textContent, dt.nextElementSibling.textContent])));
  const [ago, packets, fcnt, rssi, snr] = await formatted(page,
    [['ago', d.last_heard_seconds_ago], ['count', d.packets], ['count', d.fcnt], ['dbm', d.rssi], ['db', d.snr]]);
  assert.deepEqual(facts, {
    DevAddr: '260b1234',
    Operator: d.network,
    'First seen': d.first_seen,
    'Last heard': `${ago} (${d.last_heard})`,
    Packets: packets,
    FCnt: fcnt,
    RSSI: rssi,
    SNR: snr,
    Gateway: d.gateway_eui,
    Payload: d.payload || '(empty)',
  });
  const days = fixture.perDay.get('260b1234');
  const chart = await chartData(page, 'canvas[aria-label^="Uplinks per day"]');
  assert.deepEqual(chart.labels, days.map((x) => x.day));
  assert.deepEqual(chart.datasets[0].data, days.map((x) => x.uplinks));
  assert.deepEqual(problemsOf(page), []);
});

test('gateways: status and how long quiet, counters, CRC error ratio, uplinks per hour, and the map with tiles', async (t) => {
  const { api } = env;
  const { fixture } = api;
  const page = await openView(t, env, 'gateways');
  await page.locator('[data-total]').waitFor();
  const fields = ['rx_received', 'rx_ok', 'rx_forwarded', 'downlinks_received', 'tx_emitted', 'ack_ratio', 'uplinks', 'crc_failed', 'crc_error_ratio', 'join_requests'];
  const kinds = ['count', 'count', 'count', 'count', 'count', 'percent', 'count', 'count', 'share', 'count'];
  // Every column fits a 1,280-px window: the table never scrolls sideways there.
  const overflow = await page.locator('.table-wrap[aria-label="Gateways"]').evaluate((w) => w.scrollWidth - w.clientWidth);
  assert.ok(overflow <= 0, `the gateways table is ${overflow} px wider than its box`);
  const byEui = Object.fromEntries((await tableRows(page, 'Gateways')).map((row) => [row[0], row]));
  assert.equal(Object.keys(byEui).length, fixture.gateways.length);
  for (const g of fixture.gateways) {
    const texts = await formatted(page, [['duration', g.last_seen_seconds_ago], ['ago', g.last_seen_seconds_ago],
      ...fields.map((f, i) => [kinds[i], g[f]])]);
    const status = g.status === 'up' ? 'up' : `quiet for ${texts[0]}`;
    const [received, ok, forwarded, downlinks, sent, ack, uplinks, crcFailed, crcShare, joins] = texts.slice(2);
    assert.deepEqual(byEui[g.gateway_eui],
      [g.gateway_eui, status, texts[1], received, ok, forwarded, downlinks, sent, ack, uplinks, `${crcFailed} (${crcShare})`, joins],
      g.gateway_eui);
  }
  assert.equal(byEui['0016c001ff10a2b3'][1], 'quiet for 21 min');
  assert.match(byEui['0016c001ff10a2b3'][10], / \(27%\)$/);

  // Uplinks per hour of every gateway.
  const chart = await chartData(page, 'canvas[aria-label^="Uplinks per hour"]');
  assert.deepEqual(chart.datasets, fixture.traffic.gateway.map((s) => ({ label: s.name, data: s.uplinks })));

  // One marker per gateway with a position, on tiles from the API's tile_url.
  const placed = fixture.gateways.filter((g) => g.latitude !== null);
  await page.locator('.leaflet-tile-loaded').first().waitFor();
  assert.equal(await page.locator('.leaflet-overlay-pane path.gateway-up, .leaflet-overlay-pane path.gateway-quiet').count(), placed.length);
  assert.equal(await page.locator('.leaflet-overlay-pane path.gateway-quiet').count(), 1);
  assert.ok(api.requests.some((r) => r.path.startsWith('/tiles/')));

  // One gateway chosen: its facts and its own uplinks per hour.
  await page.getByRole('link', { name: 'b827ebfffe510001' }).first().click();
  await page.waitForURL(/#\/gateways\/b827ebfffe510001$/);
  await page.locator('h1', { hasText: 'Gateway b827ebfffe510001' }).waitFor();
  await page.locator('dl.facts dt', { hasText: 'Position' }).waitFor();
  const g = fixture.gateways.find((x) => x.gateway_eui === 'b827ebfffe510001');
  const position = await page.locator('dl.facts dt:text-is("Position") + dd').textContent();
  assert.equal(position, `${g.latitude}, ${g.longitude}, ${g.altitude} m`);
  await page.waitForFunction(() => {
    const canvas = document.querySelector('canvas[aria-label^="Uplinks per hour"]');
    return canvas && window.Chart.getChart(canvas)?.data.datasets.length === 1;
  });
  const own = await chartData(page, 'canvas[aria-label^="Uplinks per hour"]');
  assert.deepEqual(own.datasets[0].data, fixture.traffic.gateway.find((s) => s.name === g.gateway_eui).uplinks);
  assert.deepEqual(problemsOf(page), []);
});

test('gateways without map tiles: the markers still show, on a plain background', async (t) => {
  const api = await startStandin({ tiles: false });
  const browser = await launch();
  try {
    const page = await openView(t, { api, browser }, 'gateways');
    const placed = api.fixture.gateways.filter((g) => g.latitude !== null);
    await page.locator('.leaflet-overlay-pane path').first().waitFor();
    assert.equal(await page.locator('.leaflet-overlay-pane path').count(), placed.length);
    assert.equal(await page.locator('.leaflet-tile').count(), 0);
    assert.ok(!api.requests.some((r) => r.path.startsWith('/tiles/')));
    assert.match(await page.locator('#gateway-map + p').textContent(), /plain background; set tile_url in the \[HTTP\] section of config\.ini/);
    assert.deepEqual(problemsOf(page), []);
  } finally {
    await browser.close();
    await api.close();
  }
});

test('every view at desktop and phone width: screenshots, nothing wider than a phone, no console error', async (t) => {
  const dir = screenshotDir();
  const views = ['overview', 'operators', 'devices', 'devices/260b1234', 'gateways', 'gateways/b827ebfffe510000', 'live'];
  for (const route of views) {
    const page = await openPage(t, env, `${env.api.url}#/${route}`);
    if (route === 'live') {
      await page.locator('.live-status[data-state="open"]').waitFor();
      for (const d of env.api.fixture.devices.slice(0, 40).filter((_, i) => i % 5 === 0)) env.api.sendUplink(liveUplink(d));
      await waitForRows(page, 'Live uplinks', (rows) => rows.length === 8);
    } else {
      await page.locator('.stamp', { hasText: 'Updated' }).waitFor();
    }
    if (route.startsWith('gateways')) await page.locator('.leaflet-tile-loaded').first().waitFor();
    const name = route.replace(/\//g, '-');
    for (const [size, viewport] of [['desktop', DESKTOP], ['phone', PHONE]]) {
      await page.setViewportSize(viewport);
      await settle(page);
      // Wide tables scroll inside their own box; the page itself never does.
      const width = await page.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(width <= viewport.width, `${route} at ${size}: the page is ${width} px wide`);
      const file = join(dir, `${name}-${size}.png`);
      await screenshot(page, file, viewport);
      assertPng(file, viewport);
    }
    assert.deepEqual(problemsOf(page), [], route);
    await page.close();
  }

  // Dark when the system is.
  const page = await openView(t, env, 'gateways');
  await page.emulateMedia({ colorScheme: 'dark' });
  await page.locator('.leaflet-tile-loaded').first().waitFor();
  await settle(page);
  const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  const [r, g, b] = background.match(/\d+/g).map(Number);
  assert.ok(r + g + b < 150, `the background is ${background} in dark mode`);
  const file = join(dir, 'gateways-dark-desktop.png');
  await screenshot(page, file, DESKTOP);
  assertPng(file, DESKTOP);
  assert.deepEqual(problemsOf(page), []);
});
