// One device (#/devices/260b1234): its row of the device log, when it was first seen, and its uplinks per day.

import { barOptions, chartBox, drawChart } from '../charts.js';
import { el, fill, link, stamped } from '../dom.js';
import * as fmt from '../format.js';
import { ALERTING, stateBadge } from './events.js';

const EVERY_S = 30;
const ADDRESS = /^[0-9a-f]{8}$/i;

export default function device(root, ctx) {
  const addr = (ctx.match[0] ?? '').toLowerCase();
  const facts = el('dl', { class: 'facts' });
  const perDay = chartBox(`Uplinks per day of ${addr}`);
  const dayTotal = el('p', { class: 'muted' });

  fill(root,
    ctx.head(`Device ${addr}`),
    el('p', {}, link('#/devices', '← All devices')),
    el('div', { class: 'columns narrow-first' },
      el('section', { class: 'panel', 'aria-labelledby': 'row-title' }, el('h2', { id: 'row-title' }, 'Latest frame'), facts),
      el('section', { class: 'panel', 'aria-labelledby': 'days-title' },
        el('h2', { id: 'days-title' }, 'Uplinks per day'), perDay.element, dayTotal)));

  if (!ADDRESS.test(addr)) {
    ctx.problem('Device', `"${addr}" is not a DevAddr: a DevAddr is 8 hex digits.`);
    return;
  }

  ctx.poll('Device', EVERY_S * 1000, async () => {
    const [{ device: d, per_day: days = [] }, { events: latest = [] }] = await Promise.all([
      ctx.api(`devices/${addr}`), ctx.api('events', { kind: 'device', subject: addr, limit: 1 })]);
    const alert = latest.find((e) => e.subject === addr && ALERTING.has(e.state));
    const fact = (label, ...value) => [el('dt', {}, label), el('dd', {}, ...value)];
    fill(facts,
      fact('DevAddr', el('span', { class: 'mono' }, d.device_addr)),
      fact('Operator', d.network ? link(`#/devices?network=${encodeURIComponent(d.network)}`, d.network) : fmt.MISSING),
      fact('First seen', stamped(d.first_seen ?? fmt.MISSING, d.first_seen)),
      fact('Last heard', stamped(fmt.ago(d.last_heard_seconds_ago), d.last_heard), d.last_heard ? ` (${d.last_heard})` : ''),
      fact('Packets', fmt.count(d.packets)),
      fact('FCnt', fmt.count(d.fcnt)),
      fact('RSSI', fmt.dbm(d.rssi)),
      fact('SNR', fmt.db(d.snr)),
      fact('Gateway', d.gateway_eui ? link(`#/gateways/${d.gateway_eui}`, d.gateway_eui, { class: 'mono' }) : fmt.MISSING),
      fact('Payload', el('span', { class: 'mono' }, d.payload ? d.payload : '(empty)')),
      alert && fact('Alert', stateBadge(alert.state), ' ', link(`#/events?kind=device&subject=${addr}`, alert.text)));

    const total = days.reduce((sum, day) => sum + day.uplinks, 0);
    drawChart(perDay.canvas, {
      type: 'bar',
      data: {
        labels: days.map((day) => day.day),
        datasets: [{ label: 'Uplinks', data: days.map((day) => day.uplinks), backgroundColor: '#4e79a7', borderWidth: 0 }],
      },
      options: barOptions({ tickLabel: (day) => fmt.dayMonth(day), tooltipTitle: (day) => fmt.dayMonth(day) }),
    }, `Uplinks per day of ${addr}: ${fmt.count(total)} in ${fmt.count(days.length)} days`);
    dayTotal.textContent = days.length
      ? `${fmt.count(total)} uplinks from ${fmt.dayMonth(days[0].day)} to ${fmt.dayMonth(days[days.length - 1].day)}.`
      : 'No uplinks per day kept for this device.';
    ctx.stamp(EVERY_S);
  });
}
