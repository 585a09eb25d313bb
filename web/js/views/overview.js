// Overview (#/overview): devices in the table and how many were active lately, operators, gateways up and quiet, uplinks per hour stacked by operator, and each operator's share of the airtime.

import { barOptions, chartBox, colorMap, drawChart } from '../charts.js';
import { el, fill, sortableTable, link } from '../dom.js';
import * as fmt from '../format.js';

const FIGURES_EVERY_S = 10;
const TRAFFIC_EVERY_S = 30;
const HOURS = 48;

const TILES = [
  ['devices', 'Devices'],
  ['active-hour', 'Active, last hour'],
  ['active-day', 'Active, last day'],
  ['active-week', 'Active, last week'],
  ['new-today', 'New today'],
  ['operators', 'Operators'],
  ['gateways-up', 'Gateways up'],
  ['gateways-quiet', 'Gateways quiet'],
];

export default function overview(root, ctx) {
  const values = {};
  const tiles = el('ul', { class: 'tiles', 'aria-label': 'Figures' }, TILES.map(([key, label]) => {
    values[key] = el('span', { class: 'value', dataset: { figure: key } }, fmt.MISSING);
    return el('li', { class: 'tile' }, values[key], el('span', { class: 'label' }, label));
  }));
  const asOf = el('p', { class: 'muted' });

  const traffic = chartBox(`Uplinks per hour for the last ${HOURS} hours, by operator`);
  const trafficTotal = el('p', { class: 'muted' });
  const share = chartBox('Share of the airtime by operator', { small: true });
  const shareTable = sortableTable({
    label: 'Airtime by operator',
    columns: [
      { key: 'name', label: 'Operator', sortable: true, cell: (r) => link(`#/devices?network=${encodeURIComponent(r.name)}`, r.name) },
      { key: 'airtime_seconds', label: 'Airtime', numeric: true, sortable: true, cell: (r) => fmt.airtime(r.airtime_seconds) },
      { key: 'share', label: 'Share', numeric: true, sortable: true, cell: (r) => fmt.share(r.share) },
    ],
    sort: { key: 'share', order: 'desc' },
    emptyText: 'No airtime yet.',
  });

  fill(root,
    ctx.head('Overview'),
    tiles,
    asOf,
    el('div', { class: 'columns' },
      el('section', { class: 'panel', 'aria-labelledby': 'traffic-title' },
        el('h2', { id: 'traffic-title' }, `Uplinks per hour, last ${HOURS} hours`), traffic.element, trafficTotal),
      el('section', { class: 'panel', 'aria-labelledby': 'share-title' },
        el('h2', { id: 'share-title' }, `Airtime share, last ${HOURS} hours`), share.element, shareTable.element)));

  ctx.poll('Overview figures', FIGURES_EVERY_S * 1000, async () => {
    const o = await ctx.api('overview');
    values.devices.textContent = fmt.count(o.devices);
    values['active-hour'].textContent = fmt.count(o.active?.hour);
    values['active-day'].textContent = fmt.count(o.active?.day);
    values['active-week'].textContent = fmt.count(o.active?.week);
    values['new-today'].textContent = fmt.count(o.new_today);
    values.operators.textContent = fmt.count(o.operators);
    values['gateways-up'].textContent = fmt.count(o.gateways?.up);
    values['gateways-quiet'].textContent = fmt.count(o.gateways?.quiet);
    asOf.textContent = o.generated_at ? `Figures of ${o.generated_at} (the server's time).` : '';
    ctx.stamp(FIGURES_EVERY_S);
  });

  ctx.poll('Traffic', TRAFFIC_EVERY_S * 1000, async () => {
    const t = await ctx.api('traffic', { hours: HOURS, by: 'network' });
    const color = colorMap();
    const series = t.series ?? [];
    const total = series.reduce((sum, s) => sum + s.uplinks.reduce((a, b) => a + b, 0), 0);
    drawChart(traffic.canvas, {
      type: 'bar',
      data: {
        labels: t.hours,
        datasets: series.map((s) => ({ label: s.name, data: s.uplinks, backgroundColor: color(s.name), borderWidth: 0 })),
      },
      options: barOptions({
        stacked: true,
        tickLabel: (stamp) => (stamp.slice(11, 13) === '00' ? fmt.dayMonth(stamp) : fmt.hourOfDay(stamp)),
        tooltipTitle: (stamp) => `${fmt.dayMonth(stamp)} ${fmt.hourOfDay(stamp)}`,
      }),
    }, `Uplinks per hour for the last ${HOURS} hours by operator: ${fmt.count(total)} in all`);
    trafficTotal.textContent = `${fmt.count(total)} uplinks in ${HOURS} hours.`;
    trafficTotal.dataset.total = String(total);

    const shares = t.airtime_share ?? [];
    drawChart(share.canvas, {
      type: 'doughnut',
      data: {
        labels: shares.map((s) => s.name),
        datasets: [{ data: shares.map((s) => s.airtime_seconds), backgroundColor: shares.map((s) => color(s.name)), borderWidth: 1 }],
      },
      options: {
        plugins: {
          legend: { display: false },
          tooltip: { callbacks: { label: (item) => `${item.label}: ${fmt.share(shares[item.dataIndex].share)}` } },
        },
      },
    });
    shareTable.setRows(shares);
  });
}
