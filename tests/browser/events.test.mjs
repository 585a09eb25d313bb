// The Events view and the alert badges: the API's events newest first with their subjects linked, filters that go to the server and into the URL, and the open alerts marked on the gateway list and the device page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openView, problemsOf, useStandinAndBrowser, waitForRows } from './support.mjs';

const env = useStandinAndBrowser();

test('lists the events as the API gives them, filtered by kind, state and subject', async (t) => {
  const { fixture } = env.api;
  const page = await openView(t, env, 'events');
  const rows = await waitForRows(page, 'Events', (r) => r.length === fixture.events.length);
  assert.deepEqual(rows.map((r) => [r[0], r[2], r[3], r[4]]),
    fixture.events.map((e) => [e.at, e.subject, e.state, e.text]));
  // Gateways and devices lead to their pages; an instance has none.
  const links = await page.locator('table[aria-label="Events"] tbody td:nth-child(3)').evaluateAll((cells) =>
    cells.map((c) => c.querySelector('a')?.getAttribute('href') ?? null));
  assert.deepEqual(links, ['#/gateways/0016c001ff10a2b3', '#/devices/260b9a7f', '#/devices/260b9a7f',
    '#/devices?network=Swisscom', null, null]);
  assert.match(await page.locator('.view-head + section p.muted').last().textContent(), /^6 events, 3 of them alerts/);

  await page.selectOption('#event-kind', 'device');
  await waitForRows(page, 'Events', (r) => r.length === 2 && r.every((row) => row[1] === 'Device'), 'the device events');
  assert.equal(env.api.calls('/api/events').at(-1).get('kind'), 'device');
  await page.selectOption('#event-state', 'silent');
  await waitForRows(page, 'Events', (r) => r.length === 1 && r[0][3] === 'silent', 'the silent device');
  assert.match(page.url(), /#\/events\?kind=device&state=silent$/);

  await page.selectOption('#event-kind', '');
  await page.selectOption('#event-state', '');
  await page.fill('#event-subject', '0016');
  await waitForRows(page, 'Events', (r) => r.length === 1 && r[0][2] === '0016c001ff10a2b3', 'the gateway events');
  await page.fill('#event-subject', 'b827<');
  assert.equal(await page.locator('#event-subject').getAttribute('aria-invalid'), 'true');
  assert.deepEqual(problemsOf(page), []);
});

test('an open alert is marked on its gateway in the list and on its device page', async (t) => {
  const page = await openView(t, env, 'gateways');
  await page.locator('tr[data-eui="0016c001ff10a2b3"] .badge-alert').waitFor();
  assert.equal(await page.locator('table[aria-label="Gateways"] .badge').count(), 1);
  assert.equal(await page.locator('tr[data-eui="0016c001ff10a2b3"] .badge-link').getAttribute('title'),
    'Gateway 0016c001ff10a2b3 has been quiet for 10 min.');

  // The device's latest event ended its alert: no badge.
  const device = await openView(t, env, 'devices/260b9a7f');
  assert.equal(await device.locator('.facts .badge').count(), 0);
  const silent = env.api.fixture.events.find((e) => e.state === 'silent');
  env.api.fixture.events.unshift({ ...silent, id: 'e7', at: '2026-12-17 09:59:00' });
  const again = await openView(t, env, 'devices/260b9a7f');
  await again.locator('.facts .badge-alert').waitFor();
  assert.match(await again.locator('.facts').textContent(), /Alertsilent Device 260b9a7f has sent nothing/);
  env.api.fixture.events.shift();
  assert.deepEqual(problemsOf(page), []);
});
