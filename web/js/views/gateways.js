// Gateways (#/gateways, one chosen: #/gateways/b827ebfffe510000): status up or quiet for how long, last seen, address, the forwarder's counters, CRC error ratio, uplinks per hour, and a map of those that report a position.

import { barOptions, chartBox, colorMap, drawChart } from '../charts.js';
import { el, fill, link, sortableTable, stamped } from '../dom.js';
import * as fmt from '../format.js';
import { gatewayMap } from '../map.js';

const EVERY_S = 10;
const HOURS_EVERY_S = 30;
const HOURS = 48;
// The busiest gateways get a colour each in the chart of all; the rest are summed.
const CHART_GATEWAYS = 8;
const EUI = /^[0-9a-f]{16}$/i;

function status(g) {
  if (g.status === 'up') return el('span', { class: 'status-up' }, 'up');
  return el('span', { class: 'status-quiet' }, `quiet for ${fmt.duration(g.last_seen_seconds_ago)}`);
}

export default function gateways(root, ctx) {
  const chosen = ctx.match[0] ? ctx.match[0].toLowerCase() : null;
  const summary = el('p', { class: 'muted' });
  const facts = el('dl', { class: 'facts' });
  const mapBox = el('div', { class: 'map', id: 'gateway-map', role: 'region', 'aria-label': 'Map of the gateways that report a position' });
  const mapNote = el('p', { class: 'muted' });
  const hours = chartBox(chosen ? `Uplinks per hour heard by ${chosen}` : `Uplinks per hour by gateway, last ${HOURS} hours`);
  const hoursTotal = el('p', { class: 'muted' });

  const table = sortableTable({
    label: 'Gateways',
    columns: [
      { key: 'gateway_eui', label: 'Gateway', sortable: true, cell: (g) => link(`#/gateways/${g.gateway_eui}`, g.gateway_eui, { class: 'mono' }) },
      {
        key: 'status', label: 'Status', sortable: true, defaultOrder: 'desc', nowrap: true,
        // Up first, then the quiet ones, the most recently heard first.
        value: (g) => (g.status === 'up' ? 1e12 : 0) - (g.last_seen_seconds_ago ?? 1e11),
        cell: status,
      },
      {
        key: 'last_seen', label: 'Last seen', sortable: true, defaultOrder: 'desc', nowrap: true,
        value: (g) => (g.last_seen_seconds_ago == null ? null : -g.last_seen_seconds_ago),
        cell: (g) => stamped(fmt.ago(g.last_seen_seconds_ago), g.last_seen),
      },
      { key: 'last_address', label: 'Address', cell: (g) => el('span', { class: 'mono' }, g.last_address ?? fmt.MISSING) },
      { key: 'rx_received', label: 'Received', numeric: true, sortable: true, cell: (g) => fmt.count(g.rx_received) },
      { key: 'rx_ok', label: 'CRC ok', numeric: true, sortable: true, cell: (g) => fmt.count(g.rx_ok) },
      { key: 'rx_forwarded', label: 'Forwarded', numeric: true, sortable: true, cell: (g) => fmt.count(g.rx_forwarded) },
      { key: 'downlinks_received', label: 'Downlinks', numeric: true, sortable: true, cell: (g) => fmt.count(g.downlinks_received) },
      { key: 'tx_emitted', label: 'Sent', numeric: true, sortable: true, cell: (g) => fmt.count(g.tx_emitted) },
      { key: 'ack_ratio', label: 'ACK ratio', numeric: true, sortable: true, cell: (g) => fmt.percent(g.ack_ratio) },
      { key: 'uplinks', label: 'Uplinks', numeric: true, sortable: true, cell: (g) => fmt.count(g.uplinks) },
      { key: 'crc_failed', label: 'CRC failed', numeric: true, sortable: true, cell: (g) => fmt.count(g.crc_failed) },
      { key: 'crc_error_ratio', label: 'CRC errors', numeric: true, sortable: true, cell: (g) => fmt.share(g.crc_error_ratio) },
      { key: 'join_requests', label: 'Joins', numeric: true, sortable: true, cell: (g) => fmt.count(g.join_requests) },
    ],
    sort: { key: 'status', order: 'desc' },
    rowAttrs: (g) => ({ 'aria-current': g.gateway_eui === chosen ? 'true' : undefined, dataset: { eui: g.gateway_eui } }),
    emptyText: 'No gateway heard yet.',
  });

  fill(root,
    ctx.head(chosen ? `Gateway ${chosen}` : 'Gateways'),
    summary,
    chosen && el('section', { class: 'panel', 'aria-labelledby': 'chosen-title' },
      el('h2', { id: 'chosen-title' }, 'This gateway'), el('p', {}, link('#/gateways', '← All gateways')), facts),
    el('section', { class: 'panel', 'aria-labelledby': 'table-title' }, el('h2', { id: 'table-title' }, 'All gateways'), table.element),
    el('div', { class: 'columns' },
      el('section', { class: 'panel', 'aria-labelledby': 'hours-title' },
        el('h2', { id: 'hours-title' }, chosen ? `Uplinks per hour heard by ${chosen}` : `Uplinks per hour by gateway, last ${HOURS} hours`),
        hours.element, hoursTotal),
      el('section', { class: 'panel', 'aria-labelledby': 'map-title' }, el('h2', { id: 'map-title' }, 'Map'), mapBox, mapNote)));

  let map = null;
  let mapFailed = false;
  ctx.onLeave(() => map?.remove());

  ctx.poll('Gateways', EVERY_S * 1000, async () => {
    const answer = await ctx.api('gateways');
    const rows = answer.gateways ?? [];
    table.setRows(rows);
    const up = rows.filter((g) => g.status === 'up').length;
    summary.textContent = `${fmt.count(up)} up, ${fmt.count(rows.length - up)} quiet. ` +
      `A gateway is quiet after ${fmt.duration(answer.quiet_after_seconds)} without a datagram.`;

    if (chosen) {
      const g = rows.find((row) => row.gateway_eui === chosen);
      if (!g) throw new Error(`no gateway ${chosen} in the gateway table`);
      const fact = (label, ...value) => [el('dt', {}, label), el('dd', {}, ...value)];
      const position = g.latitude == null || g.longitude == null
        ? 'not reported'
        : `${g.latitude}, ${g.longitude}${g.altitude == null ? '' : `, ${fmt.count(g.altitude)} m`}`;
      fill(facts,
        fact('Status', status(g)),
        fact('Last seen', stamped(fmt.ago(g.last_seen_seconds_ago), g.last_seen), g.last_seen ? ` (${g.last_seen})` : ''),
        fact('First seen', g.first_seen ?? fmt.MISSING),
        fact('Address', el('span', { class: 'mono' }, g.last_address ?? fmt.MISSING)),
        fact('Protocol version', g.protocol_version ?? fmt.MISSING),
        fact('Position', position),
        fact('Uplinks', fmt.count(g.uplinks)),
        fact('CRC failed', `${fmt.count(g.crc_failed)} (${fmt.share(g.crc_error_ratio)})`),
        fact('Join requests', fmt.count(g.join_requests)),
        fact('Other entries', fmt.count(g.other_entries)));
    }

    const placed = rows.filter((g) => typeof g.latitude === 'number' && typeof g.longitude === 'number');
    mapNote.textContent = placed.length
      ? `${fmt.count(placed.length)} of ${fmt.count(rows.length)} gateways report a position.${answer.tile_url ? '' : ' No map tiles are set up: the markers show on a plain background.'}`
      : 'No gateway reports a position.';
    if (!map && !mapFailed && placed.length) {
      try {
        map = await gatewayMap(mapBox);
      } catch (err) {
        mapFailed = true;
        throw err;
      }
    }
    map?.show(placed.map((g) => ({
      lat: g.latitude,
      lon: g.longitude,
      up: g.status === 'up',
      label: `${g.gateway_eui} · ${g.status === 'up' ? 'up' : `quiet for ${fmt.duration(g.last_seen_seconds_ago)}`}`,
      onSelect: () => { location.hash = `#/gateways/${g.gateway_eui}`; },
    })), answer.tile_url || '');
    ctx.stamp(EVERY_S);
  });

  if (chosen && !EUI.test(chosen)) {
    ctx.problem('Gateway', `"${chosen}" is not a gateway EUI: a gateway EUI is 16 hex digits.`);
    return;
  }

  ctx.poll('Uplinks per hour', HOURS_EVERY_S * 1000, async () => {
    let labels;
    let datasets;
    if (chosen) {
      const h = await ctx.api(`gateways/${chosen}/hours`, { hours: HOURS });
      labels = h.hours ?? [];
      datasets = [{ label: 'Uplinks', data: h.uplinks ?? [], backgroundColor: '#4e79a7', borderWidth: 0 }];
    } else {
      // The busiest gateways apart, the rest summed by the server.
      const t = await ctx.api('traffic', { hours: HOURS, by: 'gateway', top: CHART_GATEWAYS });
      labels = t.hours ?? [];
      const shown = [...(t.series ?? [])];
      if (t.others) {
        shown.push({ name: `${fmt.count(t.others.count)} other gateways`, uplinks: t.others.uplinks });
      }
      const color = colorMap();
      datasets = shown.map((s) => ({ label: s.name, data: s.uplinks, backgroundColor: color(s.name), borderWidth: 0 }));
    }
    const sum = datasets.reduce((all, d) => all + d.data.reduce((a, b) => a + b, 0), 0);
    drawChart(hours.canvas, {
      type: 'bar',
      data: { labels, datasets },
      options: barOptions({
        stacked: !chosen,
        tickLabel: (stamp) => (stamp.slice(11, 13) === '00' ? fmt.dayMonth(stamp) : fmt.hourOfDay(stamp)),
        tooltipTitle: (stamp) => `${fmt.dayMonth(stamp)} ${fmt.hourOfDay(stamp)}`,
      }),
    }, `Uplinks per hour, last ${HOURS} hours: ${fmt.count(sum)} in all`);
    hoursTotal.textContent = `${fmt.count(sum)} uplinks heard in ${HOURS} hours.`;
    hoursTotal.dataset.total = String(sum);
  });
}
