// Shared by the dashboard's browser tests: a stand-in API and a browser per test file, waiting for a view's figures, reading tables, and where screenshots go.
import { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launch } from './harness.mjs';
import { startStandin } from './standin-api.mjs';

// Starts a stand-in API and a browser before the file's tests and ends both
// after them. The returned object's api and browser are set once started.
export function useStandinAndBrowser(options = {}) {
  const env = { api: null, browser: null };
  before(async () => {
    env.api = await startStandin(options);
    env.browser = await launch();
  });
  after(async () => {
    await env.browser?.close();
    await env.api?.close();
  });
  return env;
}

// Opens url in env's browser; the page is closed when test t ends, passed
// or not, so that a failed test leaves no page (or live stream) behind.
export async function openPage(t, env, url) {
  const page = await env.browser.open(url);
  t.after(() => page.close());
  return page;
}

// Opens #/route and waits until the view has shown its first figures (its
// "Updated ..." line).
export async function openView(t, env, route) {
  const page = await openPage(t, env, `${env.api.url}#/${route}`);
  await page.locator('.stamp', { hasText: 'Updated' }).waitFor();
  return page;
}

// The text of each cell of the table's body rows: [[cell, ...], ...].
export function tableRows(page, label) {
  return page.locator(`table[aria-label="${label}"] tbody tr`).evaluateAll((rows) =>
    rows.map((row) => [...row.cells].map((cell) => cell.textContent.trim())));
}

// Waits until the table's rows, as tableRows gives them, pass check.
export async function waitForRows(page, label, check, what = 'the rows expected') {
  const deadline = Date.now() + 5000;
  let rows;
  for (;;) {
    rows = await tableRows(page, label);
    if (check(rows)) return rows;
    if (Date.now() > deadline) assert.fail(`${label}: ${what} did not show; rows: ${JSON.stringify(rows.slice(0, 5))}...`);
    await page.waitForTimeout(50);
  }
}

export const en = (n) => n.toLocaleString('en-US');

// page.problems less the requests the page ended itself (net::ERR_ABORTED):
// a view that is left or a live stream whose filter changes ends its calls.
export function problemsOf(page) {
  return page.problems.filter((p) => !/^request failed: .*: net::ERR_ABORTED$/.test(p));
}

// The data that a chart on the canvas draws: [{label, data}].
export function chartData(page, canvasSelector) {
  return page.locator(canvasSelector).evaluate((canvas) => {
    const chart = window.Chart.getChart(canvas);
    return { labels: chart.data.labels, datasets: chart.data.datasets.map((d) => ({ label: d.label, data: d.data })) };
  });
}

// Waits for two frames: charts redraw after a resize on the next frame.
export function settle(page) {
  return page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
}

// The folder for screenshots: QUELLMERE_SCREENSHOTS when set (kept), or a
// temporary one.
export function screenshotDir() {
  const dir = process.env.QUELLMERE_SCREENSHOTS;
  if (dir) {
    mkdirSync(dir, { recursive: true });
    return dir;
  }
  return mkdtempSync(join(tmpdir(), 'quellmere-screenshots-'));
}

// A PNG of the given width and height: its signature and IHDR say so.
export function assertPng(file, { width, height }) {
  const bytes = readFileSync(file);
  assert.ok(bytes.length > 1000, `${file} is only ${bytes.length} bytes`);
  assert.deepEqual([...bytes.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a], `${file} is not a PNG`);
  assert.equal(bytes.readUInt32BE(16), width, `${file}: width`);
  assert.equal(bytes.readUInt32BE(20), height, `${file}: height`);
}
