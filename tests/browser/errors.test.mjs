// What goes wrong is shown on the page, not swallowed: an API error with the server's message, an answer cut off halfway, a call that gets no answer, a refused live stream, an unknown device, address or page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { launch } from './harness.mjs';
import { openPage, problemsOf, useStandinAndBrowser } from './support.mjs';

const env = useStandinAndBrowser();

async function problemText(page) {
  await page.locator('#problems').waitFor({ state: 'visible' });
  return page.locator('#problems').innerText();
}

test("an API error shows the server's message until the call works again", async (t) => {
  env.api.fail('/api/overview', { status: 503, error: 'the query took longer than its budget of 2 s' });
  try {
    const page = await openPage(t, env, `${env.api.url}#/overview`);
    assert.match(await problemText(page), /Overview figures: api\/overview: the query took longer than its budget of 2 s \(HTTP 503\)/);
    // The browser itself logs the failed call; nothing else went wrong.
    const problems = problemsOf(page);
    assert.ok(problems.some((p) => p.startsWith('HTTP 503: GET')), problems.join('\n'));
    assert.ok(problems.every((p) => p.includes('503')), problems.join('\n'));

    env.api.heal();
    await page.getByRole('button', { name: 'Try again' }).click();
    await page.locator('#problems').waitFor({ state: 'hidden' });
    assert.equal(await page.locator('[data-figure="devices"]').textContent(), String(env.api.fixture.overview.devices));
  } finally {
    env.api.heal();
  }
});

test('an answer cut off halfway is shown as such', async (t) => {
  env.api.fail('/api/operators', 'cut');
  try {
    const page = await openPage(t, env, `${env.api.url}#/operators`);
    assert.match(await problemText(page), /Operators: api\/operators: the answer was cut off/);
  } finally {
    env.api.heal();
  }
});

test('a call that gets no answer is ended by the page after 10 s and shown', async (t) => {
  env.api.fail('/api/gateways', 'hang');
  // The page's own clock is moved on instead of waiting 10 s.
  const browser = await launch();
  try {
    await browser.context.clock.install();
    const page = await browser.open(`${env.api.url}#/gateways`);
    await page.locator('h1', { hasText: 'Gateways' }).waitFor();
    await page.waitForTimeout(300);
    assert.equal(await page.locator('#problems').isVisible(), false);
    await page.clock.runFor(10_500);
    assert.match(await problemText(page), /Gateways: api\/gateways: no answer within 10 s/);
  } finally {
    await browser.close();
    env.api.heal();
  }
});

test('a live stream the server refuses is shown, and tried again', async (t) => {
  env.api.fail('/api/live', { status: 500, error: 'no more streams' });
  try {
    const page = await openPage(t, env, `${env.api.url}#/live`);
    assert.match(await problemText(page), /Live stream: the server refused the stream of live uplinks/);
    assert.match(await page.locator('.live-status').textContent(), /Disconnected · trying again in 5 s/);
    env.api.heal();
    await page.locator('.live-status[data-state="open"]').waitFor({ timeout: 8000 });
    await page.locator('#problems').waitFor({ state: 'hidden' });
  } finally {
    env.api.heal();
  }
});

test('an unknown device, a malformed address and an unknown page are said so', async (t) => {
  const page = await openPage(t, env, `${env.api.url}#/devices/26ffffff`);
  assert.match(await problemText(page), /Device: api\/devices\/26ffffff: no device 26ffffff \(HTTP 404\)/);

  const calls = env.api.requests.length;
  const bad = await openPage(t, env, `${env.api.url}#/devices/26zz`);
  assert.match(await problemText(bad), /"26zz" is not a DevAddr: a DevAddr is 8 hex digits/);
  assert.ok(!env.api.requests.slice(calls).some((r) => r.path.startsWith('/api/devices/')));
  assert.deepEqual(problemsOf(bad), []);

  const nowhere = await openPage(t, env, `${env.api.url}#/nowhere`);
  await nowhere.locator('h1', { hasText: 'No such page' }).waitFor();
  assert.equal(await nowhere.getByRole('link', { name: 'Gateways' }).count(), 2);
  assert.deepEqual(problemsOf(nowhere), []);
  // The tests' check for console errors does see one.
  await nowhere.evaluate(() => console.error('made on purpose'));
  assert.deepEqual(problemsOf(nowhere), ['console error: made on purpose']);
});
