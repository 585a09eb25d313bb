// The Gateways view on a network of 130 gateways: a page of 50 at a time with the API's cursor, sorted by the server from the column headers, searched by the first digits of the EUI, the map of the page, a chosen gateway's facts from its own call; and the list is never asked for whole.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { makeFixture } from './fixture.mjs';
import { openPage, openView, problemsOf, useStandinAndBrowser, waitForRows } from './support.mjs';

const env = useStandinAndBrowser({ fixture: makeFixture({ extraGateways: 126 }) });

const euis = (rows) => rows.map((row) => row[0]);
// The fixture's gateways in the order of the API: most recently seen first, then by EUI.
function bySeen(gateways) {
  return [...gateways].sort((a, b) => a.last_seen_seconds_ago - b.last_seen_seconds_ago ||
    (a.gateway_eui < b.gateway_eui ? 1 : -1)).map((g) => g.gateway_eui);
}

test('pages through every gateway once, most recently seen first, and back', async (t) => {
  const { fixture } = env.api;
  assert.equal(fixture.gateways.length, 130);
  const page = await openView(t, env, 'gateways');
  const expected = bySeen(fixture.gateways);
  const pages = [];
  for (let n = 1; ; n++) {
    const rows = await waitForRows(page, 'Gateways', (r) => r.length > 0 && !pages.some((p) => p[0] === r[0][0]), `page ${n}`);
    pages.push(euis(rows));
    const first = (n - 1) * 50 + 1;
    assert.deepEqual(await page.locator('.pager span').allTextContents(),
      Array(2).fill(`Page ${n} · gateways ${first}–${first + rows.length - 1}`));
    const nextButton = page.getByRole('button', { name: 'Next →' }).nth(n % 2);
    if (await nextButton.isDisabled()) break;
    await nextButton.click();
  }
  assert.deepEqual(pages.map((p) => p.length), [50, 50, 30]);
  assert.deepEqual(pages.flat(), expected);
  const up = fixture.gateways.filter((g) => g.status === 'up').length;
  assert.match(await page.locator('.view-head + p').textContent(), new RegExp(`^${up} up, ${130 - up} quiet\\.`));

  await page.getByRole('button', { name: '← Previous' }).first().click();
  await waitForRows(page, 'Gateways', (r) => r[0][0] === pages[1][0], 'page 2 again');
  // Every call asked for a page, never for the whole list.
  assert.ok(env.api.calls('/api/gateways').every((q) => q.get('limit') === '50'));
  assert.deepEqual(problemsOf(page), []);
});

test('the EUI search narrows the list and stays in the URL; the header sorts by EUI through the API', async (t) => {
  const { fixture } = env.api;
  const page = await openView(t, env, 'gateways');
  await waitForRows(page, 'Gateways', (rows) => rows.length === 50);
  const prefix = '00800000a000000';
  const matching = fixture.gateways.filter((g) => g.gateway_eui.startsWith(prefix));
  assert.ok(matching.length > 0 && matching.length < 50);
  await page.locator('#gateway-prefix').fill(prefix.toUpperCase());
  await waitForRows(page, 'Gateways', (rows) => JSON.stringify(euis(rows)) === JSON.stringify(bySeen(matching)),
    `the ${matching.length} gateways starting with ${prefix}`);
  await page.waitForURL(new RegExp(`#/gateways\\?prefix=${prefix}$`));

  await page.locator('th button', { hasText: 'Gateway' }).click();
  const ascending = matching.map((g) => g.gateway_eui).sort();
  await waitForRows(page, 'Gateways', (rows) => JSON.stringify(euis(rows)) === JSON.stringify(ascending), 'by EUI');
  const last = env.api.calls('/api/gateways').at(-1);
  assert.equal(last.get('sort'), 'gateway_eui');
  assert.equal(last.get('order'), 'asc');
  await page.waitForURL(new RegExp(`prefix=${prefix}&sort=gateway_eui$`));

  // The bookmarked URL shows the same search.
  const again = await openPage(t, env, page.url());
  await waitForRows(again, 'Gateways', (rows) => JSON.stringify(euis(rows)) === JSON.stringify(ascending), 'the same from the URL');
  assert.equal(await again.locator('#gateway-prefix').inputValue(), prefix);

  // Not hex: said on the page, never sent.
  const calls = env.api.calls('/api/gateways').length;
  await page.locator('#gateway-prefix').fill('00zz');
  await page.locator('#gateway-prefix-hint', { hasText: 'hex digits' }).waitFor();
  await page.waitForTimeout(500);
  assert.ok(env.api.calls('/api/gateways').slice(calls).every((q) => q.get('prefix') !== '00zz'));
  assert.deepEqual([...problemsOf(page), ...problemsOf(again)], []);
});

test("the map shows the page's gateways that report a position; a chosen gateway's facts come from its own call", async (t) => {
  const { fixture } = env.api;
  const page = await openView(t, env, 'gateways');
  const shown = new Set(euis(await waitForRows(page, 'Gateways', (rows) => rows.length === 50)));
  const placed = fixture.gateways.filter((g) => shown.has(g.gateway_eui) && g.latitude !== null);
  await page.locator('.leaflet-tile-loaded').first().waitFor();
  assert.equal(await page.locator('.leaflet-overlay-pane path').count(), placed.length);
  assert.equal(await page.locator('#gateway-map + p').textContent(),
    `${placed.length} of the 50 gateways of this page report a position.`);

  // A gateway on a later page: its facts all the same.
  const later = bySeen(fixture.gateways)[120];
  const g = fixture.gateways.find((x) => x.gateway_eui === later);
  const chosen = await openView(t, env, `gateways/${later}`);
  await chosen.locator('dl.facts dt', { hasText: 'Uplinks' }).waitFor();
  const facts = await chosen.locator('dl.facts').evaluate((dl) =>
    Object.fromEntries([...dl.querySelectorAll('dt')].map((dt) => [dt.textContent, dt.nextElementSibling.textContent])));
  assert.equal(facts.Address, g.last_address);
  assert.equal(facts.Uplinks, g.uplinks.toLocaleString('en-US'));
  assert.ok(env.api.calls(`/api/gateways/${later}`).length > 0);

  // An EUI that no gateway has: said on the page.
  const unknown = await openPage(t, env, `${env.api.url}#/gateways/0000000000000001`);
  await unknown.locator('#problems', { hasText: 'no gateway 0000000000000001' }).waitFor();
  assert.deepEqual([...problemsOf(page), ...problemsOf(chosen)], []);
});
