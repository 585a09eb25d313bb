// How the page writes numbers, ages and times (web/js/format.js), run in the browser with the locale en-US.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, useStandinAndBrowser } from './support.mjs';

const env = useStandinAndBrowser();

// [function, value, text]
const CASES = [
  ['count', 0, '0'], ['count', 43120, '43,120'], ['count', 1234567, '1,234,567'], ['count', null, '–'],
  ['dbm', -98.2, '-98.2 dBm'], ['dbm', -57, '-57 dBm'], ['dbm', -57.04, '-57 dBm'], ['dbm', undefined, '–'],
  ['db', 9.5, '9.5 dB'], ['db', -12.3, '-12.3 dB'], ['db', 0, '0 dB'],
  ['airtime', 0.144, '0.14 s'], ['airtime', 12.5, '12.5 s'], ['airtime', 120.5, '120.5 s'], ['airtime', 12345.6, '12,346 s'],
  ['share', 0.61, '61%'], ['share', 0.4234, '42.3%'], ['share', 1, '100%'], ['share', 0, '0%'], ['share', null, '–'],
  ['percent', 99.5, '99.5%'], ['percent', 100, '100%'],
  ['mhz', 868.1, '868.1 MHz'], ['mhz', 868.525, '868.525 MHz'],
  ['duration', 0, '0 s'], ['duration', 45, '45 s'], ['duration', 59.6, '1 min'], ['duration', 180, '3 min'],
  ['duration', 1260, '21 min'], ['duration', 3600, '1 h'], ['duration', 3720, '1 h 2 min'], ['duration', 86399, '23 h 59 min'],
  ['duration', 86400, '1 day'], ['duration', 3 * 86400 + 5, '3 days'], ['duration', 400 * 86400, '400 days'],
  ['ago', 0, 'just now'], ['ago', 1.5, 'just now'], ['ago', 2, '2 s ago'], ['ago', 180, '3 min ago'], ['ago', 7200, '2 h ago'],
  ['ago', null, '–'],
  ['timeOfDay', '2026-12-17 09:59:58', '09:59:58'], ['timeOfDay', null, '–'],
  ['dayMonth', '2026-12-01', '1 Dec'], ['dayMonth', '2026-01-31 08:00:00', '31 Jan'],
  ['hourOfDay', '2026-12-15 11:00:00', '11:00'],
];

test('numbers, units, shares, ages and times are written for people', async (t) => {
  const page = await openPage(t, env, `${env.api.url}#/overview`);
  const texts = await page.evaluate(async (cases) => {
    const fmt = await import('./js/format.js');
    return cases.map(([fn, value]) => fmt[fn](value));
  }, CASES);
  assert.deepEqual(CASES.map(([fn, value], i) => [fn, value, texts[i]]), CASES);
});
