// The Devices view: search by DevAddr prefix, filters by operator and gateway, sorting by the server from the column headers, paging with the API's cursor, and URLs that bring a search back.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, openView, problemsOf, useStandinAndBrowser, waitForRows } from './support.mjs';

const env = useStandinAndBrowser();

const addrs = (rows) => rows.map((row) => row[0]).sort();
const sameSet = (rows, devices) =>
  rows.length === devices.length && JSON.stringify(addrs(rows)) === JSON.stringify(devices.map((d) => d.device_addr).sort());

test('typing a DevAddr prefix narrows the list to the devices that start with it, and the URL keeps it', async (t) => {
  const { fixture } = env.api;
  const page = await openView(t, env, 'devices');
  await waitForRows(page, 'Devices', (rows) => rows.length === 50);

  for (const prefix of ['26', '260B', '1e']) {
    const expected = fixture.devices.filter((d) => d.device_addr.startsWith(prefix.toLowerCase()));
    assert.ok(expected.length > 0 && expected.length < 50, `${prefix}: the fixture should fit one page`);
    await page.locator('#prefix').fill(prefix);
    await waitForRows(page, 'Devices', (rows) => sameSet(rows, expected), `the ${expected.length} devices starting with ${prefix}`);
    await page.waitForURL(new RegExp(`#/devices\\?prefix=${prefix.toLowerCase()}$`));
  }

  // A prefix that is not hex: said on the page, and never sent.
  const calls = env.api.calls('/api/devices').length;
  await page.locator('#prefix').fill('26zz');
  await page.locator('#prefix-hint', { hasText: 'hex digits' }).waitFor();
  assert.equal(await page.locator('#prefix').getAttribute('aria-invalid'), 'true');
  await page.waitForTimeout(500);
  assert.ok(env.api.calls('/api/devices').slice(calls).every((q) => q.get('prefix') !== '26zz'));
  assert.deepEqual(problemsOf(page), []);
});

test('operator and gateway filters narrow the list together with the prefix; the URL opens the same search', async (t) => {
  const { fixture } = env.api;
  const page = await openView(t, env, 'devices');
  const network = 'The Things Network';
  const gateway = 'b827ebfffe510000';

  await page.locator('#network option[value="KPN"]').waitFor({ state: 'attached' });
  await page.locator('#network').selectOption(network);
  const ttn = fixture.devices.filter((d) => d.network === network);
  // 48 devices: one page.
  await waitForRows(page, 'Devices', (rows) => sameSet(rows, ttn), `the ${ttn.length} devices of ${network}`);

  // The gateway by the first digits of its EUI: its matches are offered, a
  // whole EUI filters the list.
  await page.locator('#gateway').fill('b827ebfffe51');
  await page.locator('#gateway-matches option[value="b827ebfffe510001"]').waitFor({ state: 'attached' });
  assert.deepEqual(await page.locator('#gateway-matches option').evaluateAll((nodes) => nodes.map((o) => o.value)),
    fixture.gateways.map((g) => g.gateway_eui).filter((e) => e.startsWith('b827ebfffe51')).sort());
  const searched = env.api.calls('/api/gateways').at(-1);
  assert.equal(searched.get('prefix'), 'b827ebfffe51');
  assert.equal(searched.get('limit'), '20');
  await page.locator('#gateway-hint', { hasText: '2 gateways match' }).waitFor();
  await page.locator('#gateway').fill(gateway);
  const both = ttn.filter((d) => d.gateway_eui === gateway);
  assert.ok(both.length > 0 && both.length < ttn.length);
  await waitForRows(page, 'Devices', (rows) => sameSet(rows, both), 'the devices of both filters');

  await page.locator('#prefix').fill('27');
  const all3 = both.filter((d) => d.device_addr.startsWith('27'));
  assert.ok(all3.length > 0 && all3.length < both.length);
  await waitForRows(page, 'Devices', (rows) => sameSet(rows, all3), 'the devices of all three');
  await page.waitForURL(/prefix=27/);
  const url = page.url();
  assert.match(url, /network=The(\+|%20)Things(\+|%20)Network/);
  assert.match(url, new RegExp(`gateway=${gateway}`));

  // The bookmarked URL shows the same search with its choices set.
  const again = await openPage(t, env, url);
  await waitForRows(again, 'Devices', (rows) => sameSet(rows, all3), 'the same devices from the URL');
  assert.equal(await again.locator('#prefix').inputValue(), '27');
  assert.equal(await again.locator('#network').inputValue(), network);
  assert.equal(await again.locator('#gateway').inputValue(), gateway);
  assert.deepEqual(problemsOf(again), []);
  // The filter asks for the gateways that match what is typed, never for all.
  assert.ok(env.api.calls('/api/gateways').every((q) => q.get('prefix') && q.get('limit') === '20'));
});

test('a gateway EUI that is not hex is said on the page and filters nothing', async (t) => {
  const page = await openView(t, env, 'devices');
  await waitForRows(page, 'Devices', (rows) => rows.length === 50);
  const calls = env.api.calls('/api/devices').length;
  await page.locator('#gateway').fill('b827ebzz');
  await page.locator('#gateway-hint', { hasText: '16 hex digits' }).waitFor();
  assert.equal(await page.locator('#gateway').getAttribute('aria-invalid'), 'true');
  await page.locator('#gateway').fill('0123');
  await page.locator('#gateway-hint', { hasText: "No gateway's EUI starts with 0123" }).waitFor();
  await page.waitForTimeout(400);
  assert.ok(env.api.calls('/api/devices').slice(calls).every((q) => !q.get('gateway')));
  assert.deepEqual(problemsOf(page), []);
});

test('pages through every device once with the cursor, and back', async (t) => {
  const { fixture } = env.api;
  const page = await openView(t, env, 'devices');
  const seen = [];
  const pages = [];
  for (let n = 1; ; n++) {
    const rows = await waitForRows(page, 'Devices', (r) => r.length > 0 && !pages.some((p) => p[0][0] === r[0][0]), `page ${n}`);
    pages.push(rows);
    seen.push(...rows.map((row) => row[0]));
    const first = (n - 1) * 50 + 1;
    assert.deepEqual(await page.locator('.pager span').allTextContents(), Array(2).fill(`Page ${n} · devices ${first}–${first + rows.length - 1}`));
    // The pager below the table, then the one above it.
    const nextButton = page.getByRole('button', { name: 'Next →' }).nth(n % 2);
    if (await nextButton.isDisabled()) break;
    await nextButton.click();
  }
  assert.deepEqual(pages.map((p) => p.length), [50, 50, fixture.devices.length - 100]);
  assert.equal(new Set(seen).size, fixture.devices.length);
  assert.deepEqual([...seen].sort(), fixture.devices.map((d) => d.device_addr).sort());
  // Each call after the first carried the cursor of the answer before it.
  assert.ok(env.api.calls('/api/devices').filter((q) => q.get('cursor')).length >= 2);

  await page.getByRole('button', { name: '← Previous' }).first().click();
  await waitForRows(page, 'Devices', (r) => r[0][0] === pages[1][0][0], 'page 2 again');
  await page.getByRole('button', { name: '← Previous' }).last().click();
  await waitForRows(page, 'Devices', (r) => r[0][0] === pages[0][0][0], 'page 1 again');
  assert.equal(await page.getByRole('button', { name: '← Previous' }).first().isDisabled(), true);
  assert.deepEqual(problemsOf(page), []);
});

test('the column headers sort by packets, RSSI and last heard, through the API', async (t) => {
  const { fixture } = env.api;
  const page = await openView(t, env, 'devices?network=KPN');
  const kpn = fixture.devices.filter((d) => d.network === 'KPN');
  const byAddr = new Map(kpn.map((d) => [d.device_addr, d]));
  const order = (rows, field) => rows.map((row) => byAddr.get(row[0])[field]);
  const sorted = (values, sign) => values.every((v, i) => i === 0 || sign * (v - values[i - 1]) >= 0);

  for (const [header, field, param] of [['Packets', 'packets', 'packets'], ['RSSI', 'rssi', 'rssi']]) {
    await page.locator('th button', { hasText: header }).click();
    let rows = await waitForRows(page, 'Devices', (r) => r.length === kpn.length && sorted(order(r, field), -1), `${header} descending`);
    assert.equal(await page.locator('th[aria-sort]').textContent(), `${header}▼`);
    assert.equal(byAddr.get(rows[0][0])[field], Math.max(...kpn.map((d) => d[field])));
    await page.locator('th button', { hasText: header }).click();
    rows = await waitForRows(page, 'Devices', (r) => r.length === kpn.length && sorted(order(r, field), 1), `${header} ascending`);
    assert.equal(await page.locator('th[aria-sort]').getAttribute('aria-sort'), 'ascending');
    const last = env.api.calls('/api/devices').at(-1);
    assert.equal(last.get('sort'), param);
    assert.equal(last.get('order'), 'asc');
  }
  await page.waitForURL(/sort=rssi&order=asc/);
  await page.locator('th button', { hasText: 'Last heard' }).click();
  await waitForRows(page, 'Devices', (r) => sorted(order(r, 'last_heard_seconds_ago'), 1), 'the most recently heard first');
  assert.deepEqual(problemsOf(page), []);
});
