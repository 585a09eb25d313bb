// The Live view: an uplink pushed by the server shows within a second with its gateway, RSSI, SNR, data rate and FCnt; pause holds new uplinks until resumed; the operator and gateway filters reach the stream; the server's count of left-out uplinks is shown.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { performance } from 'node:perf_hooks';
import { liveUplink } from './standin-api.mjs';
import { en, openPage, problemsOf, useStandinAndBrowser, waitForRows } from './support.mjs';

const env = useStandinAndBrowser();

// Opens the live view and waits until its stream is open.
async function openLive(t, route = 'live') {
  const page = await openPage(t, env, `${env.api.url}#/${route}`);
  await page.locator('.live-status[data-state="open"]').waitFor();
  return page;
}

// Waits until the streams the stand-in holds are exactly these ({network, gateway}).
async function waitForStreams(expected) {
  const deadline = Date.now() + 5000;
  while (JSON.stringify(env.api.liveClients()) !== JSON.stringify(expected)) {
    if (Date.now() > deadline) assert.deepEqual(env.api.liveClients(), expected);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

test('a stored uplink shows at the top within a second, with gateway, RSSI, SNR, data rate and FCnt', async (t) => {
  const [a, b] = env.api.fixture.devices;
  const page = await openLive(t);
  const times = [];
  for (const [device, fcnt] of [[a, 1001], [b, 123456]]) {
    const uplink = liveUplink(device, { fcnt, rssi: -103.5, snr: -7.25, gateway: '0016c001ff10a2b3' });
    const start = performance.now();
    assert.equal(env.api.sendUplink(uplink), 1);
    await page.locator(`tr[data-device="${device.device_addr}"][data-fcnt="${fcnt}"]`).waitFor({ timeout: 5000 });
    times.push(performance.now() - start);
  }
  t.diagnostic(`uplink sent -> row shown in ${times.map((ms) => ms.toFixed(0)).join(' ms, ')} ms`);
  for (const ms of times) assert.ok(ms < 1000, `the row showed after ${ms.toFixed(0)} ms`);

  const rows = await waitForRows(page, 'Live uplinks', (r) => r.length === 2);
  assert.deepEqual(rows[0], ['10:00:00', b.device_addr, b.network, '0016c001ff10a2b3', '-103.5 dBm', '-7.3 dB', 'SF7BW125', '868.1 MHz', en(123456)]);
  assert.equal(rows[1][1], a.device_addr);
  assert.deepEqual(problemsOf(page), []);
});

test('pause holds new uplinks and says how many; resume shows them, newest first', async (t) => {
  const devices = env.api.fixture.devices.slice(10, 13);
  const page = await openLive(t);
  env.api.sendUplink(liveUplink(devices[0]));
  await waitForRows(page, 'Live uplinks', (r) => r.length === 1);

  await page.getByRole('button', { name: 'Pause' }).click();
  assert.equal(await page.locator('#pause').getAttribute('aria-pressed'), 'true');
  env.api.sendUplink(liveUplink(devices[1]));
  env.api.sendUplink(liveUplink(devices[2]));
  await page.locator('.live-status', { hasText: '2 new uplinks held' }).waitFor();
  assert.equal((await waitForRows(page, 'Live uplinks', () => true)).length, 1);

  await page.getByRole('button', { name: 'Resume' }).click();
  const rows = await waitForRows(page, 'Live uplinks', (r) => r.length === 3);
  assert.deepEqual(rows.map((r) => r[1]), [devices[2], devices[1], devices[0]].map((d) => d.device_addr));
  assert.equal(await page.locator('.live-status').getAttribute('data-state'), 'open');
  assert.deepEqual(problemsOf(page), []);
});

test('the operator and gateway filters reach the stream and the URL', async (t) => {
  const { devices } = env.api.fixture;
  const kpn = devices.find((d) => d.network === 'KPN');
  const ttn = devices.find((d) => d.network === 'The Things Network');
  await waitForStreams([]);
  const page = await openLive(t);
  await page.locator('#live-network option[value="KPN"]').waitFor({ state: 'attached' });
  await page.locator('#live-network').selectOption('KPN');
  await page.waitForURL(/#\/live\?network=KPN$/);
  // The page has moved to a stream of KPN's uplinks only.
  await waitForStreams([{ network: 'KPN', gateway: '' }]);
  env.api.sendUplink(liveUplink(ttn));
  env.api.sendUplink(liveUplink(kpn));
  const rows = await waitForRows(page, 'Live uplinks', (r) => r.length === 1 && r[0][1] === kpn.device_addr);
  assert.equal(rows[0][2], 'KPN');

  await page.locator('#live-gateway').fill('b827ebfffe510001');
  await page.waitForURL(/#\/live\?network=KPN&gateway=b827ebfffe510001$/);
  await waitForStreams([{ network: 'KPN', gateway: 'b827ebfffe510001' }]);
  assert.equal(await page.locator('table[aria-label="Live uplinks"] td.empty').count(), 1);

  await page.close();

  // Opened from its URL, the view asks for the same stream at once.
  await waitForStreams([]);
  const again = await openLive(t, 'live?network=KPN&gateway=b827ebfffe510001');
  await waitForStreams([{ network: 'KPN', gateway: 'b827ebfffe510001' }]);
  assert.equal(await again.locator('#live-network').inputValue(), 'KPN');
  assert.deepEqual([...problemsOf(page), ...problemsOf(again)], []);
});

test("the server's count of uplinks left out for a slow page is shown", async (t) => {
  const page = await openLive(t);
  env.api.sendDropped(1234);
  await page.locator('p', { hasText: `left out ${en(1234)} uplinks` }).waitFor();
  assert.deepEqual(problemsOf(page), []);
});
