// The dashboard by keyboard alone: Tab reaches the skip button and every view's link with a visible focus, Enter opens a view and puts the focus on its title, tables sort from their headers by Enter and Space, and the devices' pages turn.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openView, problemsOf, tableRows, useStandinAndBrowser, waitForRows } from './support.mjs';

const env = useStandinAndBrowser();

// What has the focus: its tag, text (or value) and whether its outline shows.
function focused(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    const style = getComputedStyle(el);
    return {
      tag: el.tagName.toLowerCase(),
      text: (el.textContent || el.value || '').trim(),
      sort: el.dataset?.sort ?? null,
      outlined: style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) >= 2,
      top: el.getBoundingClientRect().top,
    };
  });
}

// Presses Tab until the focus is on what matches, at most 60 times.
async function tabTo(page, matches, what) {
  for (let i = 0; i < 60; i++) {
    await page.keyboard.press('Tab');
    const f = await focused(page);
    if (matches(f)) return f;
  }
  return assert.fail(`Tab never reached ${what}`);
}

test("Tab reaches the skip button and each view's link with a visible focus; Enter opens the view", async (t) => {
  const page = await openView(t, env, 'overview');
  const order = [];
  for (let i = 0; i < 7; i++) {
    await page.keyboard.press('Tab');
    const f = await focused(page);
    assert.ok(f.outlined, `no visible focus on ${f.text}`);
    order.push(f.text);
    if (i === 0) assert.ok(f.top >= 0, 'the skip button shows when it has the focus');
  }
  assert.deepEqual(order, ['Skip to content', 'Quellmere', 'Overview', 'Operators', 'Devices', 'Gateways', 'Live']);

  // Back to Gateways and open it: the focus goes to the new view's title.
  await page.keyboard.press('Shift+Tab');
  assert.equal((await focused(page)).text, 'Gateways');
  await page.keyboard.press('Enter');
  await page.waitForURL(/#\/gateways$/);
  await page.waitForFunction(() => document.activeElement.tagName === 'H1' && document.activeElement.textContent === 'Gateways');

  assert.deepEqual(problemsOf(page), []);

  // The skip button takes the keyboard past the header to the view.
  const other = await openView(t, env, 'operators');
  await other.keyboard.press('Tab');
  assert.equal((await focused(other)).text, 'Skip to content');
  await other.keyboard.press('Enter');
  assert.deepEqual(await focused(other).then((f) => [f.tag, f.text]), ['h1', 'Operators']);
});

test('a table sorts from its header by Enter and Space, and the focus stays on the header', async (t) => {
  const { fixture } = env.api;
  const page = await openView(t, env, 'operators');
  await tabTo(page, (f) => f.sort === 'packets', 'the Uplinks header');
  const packets = (rows) => rows.map((row) => Number(row[2].replace(/,/g, '')));
  const byPackets = [...fixture.operators].sort((a, b) => b.packets - a.packets).map((o) => o.network);

  await page.keyboard.press('Enter');
  let rows = await tableRows(page, 'Operators');
  assert.deepEqual(rows.map((row) => row[0]), byPackets);
  assert.equal(await page.locator('th[aria-sort]').getAttribute('aria-sort'), 'descending');
  assert.equal((await focused(page)).sort, 'packets');

  await page.keyboard.press('Space');
  rows = await tableRows(page, 'Operators');
  assert.deepEqual(rows.map((row) => row[0]), [...byPackets].reverse());
  assert.deepEqual(packets(rows), [...packets(rows)].sort((a, b) => a - b));
  assert.equal(await page.locator('th[aria-sort]').getAttribute('aria-sort'), 'ascending');
  assert.equal((await focused(page)).sort, 'packets');
});

test("the devices' search, filters and pages work from the keyboard", async (t) => {
  const page = await openView(t, env, 'devices');
  const first = await waitForRows(page, 'Devices', (rows) => rows.length === 50);
  await tabTo(page, (f) => f.tag === 'input', 'the prefix field');
  await page.keyboard.type('27');
  const expected = env.api.fixture.devices.filter((d) => d.device_addr.startsWith('27')).length;
  await waitForRows(page, 'Devices', (rows) => rows.length === expected && rows.every((r) => r[0].startsWith('27')));
  await page.keyboard.press('Control+A');
  await page.keyboard.press('Backspace');
  await waitForRows(page, 'Devices', (rows) => rows.length === 50 && rows[0][0] === first[0][0]);

  await tabTo(page, (f) => f.text === 'Next →', 'the Next button');
  await page.keyboard.press('Enter');
  await page.locator('.pager span', { hasText: 'Page 2' }).first().waitFor();
  await tabTo(page, (f) => f.tag === 'a' && /^[0-9a-f]{8}$/.test(f.text), 'a device link');
  const addr = (await focused(page)).text;
  await page.keyboard.press('Enter');
  await page.waitForURL(new RegExp(`#/devices/${addr}$`));
  await page.locator('dl.facts dd', { hasText: addr }).waitFor();
  assert.deepEqual(problemsOf(page), []);
});
