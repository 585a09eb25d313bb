// Gateways (#/gateways?prefix=b827&sort=gateway_eui&order=asc, one chosen: #/gateways/b827ebfffe510000): a page at a time with the API's cursor, searched by the first digits of the EUI and sorted by the server (last seen, or EUI); status up or quiet for how long, last seen, address, the forwarder's counters, CRC error ratio, uplinks per hour, and a map of the page's gateways that report a position.

import { barOptions, chartBox, colorMap, drawChart } from '../charts.js';
import { el, fill, link, sortableTable, stamped } from '../dom.js';
import * as fmt from '../format.js';
import { gatewayMap } from '../map.js';
import { prefixSearch } from './filters.js';

const EVERY_S = 10;
const HOURS_EVERY_S = 30;
const HOURS = 48;
const PAGE = 50;
// The busiest gateways get a colour each in the chart of all; the rest are summed.
const CHART_GATEWAYS = 8;
const EUI = /^[0-9a-f]{16}$/i;
const EUI_START = /^[0-9a-f]{0,16}$/i;
const SORTS = ['last_seen', 'gateway_eui'];

function status(g) {
  if (g.status === 'up') return el('span', { class: 'status-up' }, 'up');
  return el('span', { class: 'status-quiet' }, `quiet for ${fmt.duration(g.last_seen_seconds_ago)}`);
}

export default function gateways(root, ctx) {
  const chosen = ctx.match[0] ? ctx.match[0].toLowerCase() : null;
  const p = ctx.params;
  const state = {
    prefix: EUI_START.test(p.get('prefix') ?? '') ? (p.get('prefix') ?? '').toLowerCase() : '',
    sort: SORTS.includes(p.get('sort')) ? p.get('sort') : 'last_seen',
  };
  state.order = p.get('order') === 'asc' || p.get('order') === 'desc' ? p.get('order') : (state.sort === 'gateway_eui' ? 'asc' : 'desc');
  // Keyset paging: the cursor of each page shown so far; the first page has none.
  let cursors = [null];
  let next = null;

  const summary = el('p', { class: 'muted' });
  const facts = el('dl', { class: 'facts' });
  const mapBox = el('div', { class: 'map', id: 'gateway-map', role: 'region', 'aria-label': 'Map of the gateways of this page that report a position' });
  const mapNote = el('p', { class: 'muted' });
  const hours = chartBox(chosen ? `Uplinks per hour heard by ${chosen}` : `Uplinks per hour by gateway, last ${HOURS} hours`);
  const hoursTotal = el('p', { class: 'muted' });

  const prefixInput = el('input', {
    type: 'search', id: 'gateway-prefix', name: 'prefix', value: state.prefix, maxlength: '16',
    autocomplete: 'off', spellcheck: 'false', placeholder: 'e.g. b827eb', class: 'mono eui', 'aria-describedby': 'gateway-prefix-hint',
  });
  const prefixHint = el('p', { class: 'hint', id: 'gateway-prefix-hint', 'aria-live': 'polite' });
  const listNote = el('p', { class: 'muted', 'aria-live': 'polite' });
  // The same pager above the table and below it.
  const pagers = ['top', 'bottom'].map((where) => {
    const previous = el('button', { type: 'button', class: 'action', disabled: true }, '← Previous');
    const nextButton = el('button', { type: 'button', class: 'action', disabled: true }, 'Next →');
    const info = el('span', { class: 'muted' });
    previous.addEventListener('click', () => { if (cursors.length > 1) { cursors.pop(); poller.now(); } });
    nextButton.addEventListener('click', () => { if (next) { cursors.push(next); poller.now(); } });
    return { previous, nextButton, info, element: el('div', { class: `pager pager-${where}` }, previous, nextButton, info) };
  });

  const table = sortableTable({
    label: 'Gateways',
    columns: [
      { key: 'gateway_eui', label: 'Gateway', sortable: true, cell: (g) => link(`#/gateways/${g.gateway_eui}`, g.gateway_eui, { class: 'mono' }) },
      { key: 'status', label: 'Status', nowrap: true, cell: status },
      {
        // Most recently seen first: the gateways up, then the quiet ones.
        key: 'last_seen', label: 'Last seen', sortable: true, defaultOrder: 'desc', nowrap: true,
        cell: (g) => stamped(fmt.ago(g.last_seen_seconds_ago), g.last_seen),
      },
      { key: 'rx_received', label: 'Received', numeric: true, cell: (g) => fmt.count(g.rx_received) },
      { key: 'rx_ok', label: 'CRC ok', numeric: true, cell: (g) => fmt.count(g.rx_ok) },
      { key: 'rx_forwarded', label: 'Forwarded', numeric: true, cell: (g) => fmt.count(g.rx_forwarded) },
      { key: 'downlinks_received', label: 'Downlinks', numeric: true, cell: (g) => fmt.count(g.downlinks_received) },
      { key: 'tx_emitted', label: 'Sent', numeric: true, cell: (g) => fmt.count(g.tx_emitted) },
      { key: 'ack_ratio', label: 'ACK ratio', numeric: true, cell: (g) => fmt.percent(g.ack_ratio) },
      { key: 'uplinks', label: 'Uplinks', numeric: true, cell: (g) => fmt.count(g.uplinks) },
      {
        key: 'crc_failed', label: 'CRC failed', numeric: true, nowrap: true,
        cell: (g) => `${fmt.count(g.crc_failed)} (${fmt.share(g.crc_error_ratio)})`,
      },
      { key: 'join_requests', label: 'Joins', numeric: true, cell: (g) => fmt.count(g.join_requests) },
    ],
    sort: { key: state.sort, order: state.order },
    onSort: (key, order) => { state.sort = key; state.order = order; changed(); },
    rowAttrs: (g) => ({ 'aria-current': g.gateway_eui === chosen ? 'true' : undefined, dataset: { eui: g.gateway_eui } }),
    emptyText: 'No gateway heard yet.',
  });

  fill(root,
    ctx.head(chosen ? `Gateway ${chosen}` : 'Gateways'),
    summary,
    chosen && el('section', { class: 'panel', 'aria-labelledby': 'chosen-title' },
      el('h2', { id: 'chosen-title' }, 'This gateway'), el('p', {}, link('#/gateways', '← All gateways')), facts),
    el('section', { class: 'panel', 'aria-labelledby': 'table-title' },
      el('h2', { id: 'table-title' }, 'All gateways'),
      el('form', { class: 'controls', role: 'search', onsubmit: (e) => e.preventDefault() },
        el('label', { for: 'gateway-prefix' }, 'EUI starts with', prefixInput)),
      prefixHint,
      listNote,
      pagers[0].element,
      table.element,
      pagers[1].element),
    el('div', { class: 'columns' },
      el('section', { class: 'panel', 'aria-labelledby': 'hours-title' },
        el('h2', { id: 'hours-title' }, chosen ? `Uplinks per hour heard by ${chosen}` : `Uplinks per hour by gateway, last ${HOURS} hours`),
        hours.element, hoursTotal),
      el('section', { class: 'panel', 'aria-labelledby': 'map-title' }, el('h2', { id: 'map-title' }, 'Map of this page'), mapBox, mapNote)));

  let map = null;
  let mapFailed = false;
  ctx.onLeave(() => map?.remove());

  // A new search or sort: back to the first page, into the URL.
  function changed() {
    cursors = [null];
    next = null;
    const defaultOrder = state.sort === 'gateway_eui' ? 'asc' : 'desc';
    ctx.setParams({ prefix: state.prefix, sort: state.sort === 'last_seen' ? '' : state.sort,
      order: state.order === defaultOrder ? '' : state.order });
    poller.now();
  }

  prefixSearch(ctx, prefixInput, prefixHint, EUI_START, 'A gateway EUI is up to 16 hex digits (0-9, a-f).',
    () => state.prefix, (text) => {
      state.prefix = text;
      changed();
    });

  const key = () => JSON.stringify([state, cursors]);
  const poller = ctx.poll('Gateways', EVERY_S * 1000, async () => {
    const asked = key();
    const answer = await ctx.api('gateways', {
      prefix: state.prefix, sort: state.sort, order: state.order, limit: PAGE, cursor: cursors[cursors.length - 1],
    });
    // A newer search was made meanwhile: its own run follows.
    if (asked !== key()) return;
    const rows = answer.gateways ?? [];
    next = answer.next ?? null;
    table.setRows(rows);
    const page = cursors.length;
    const first = (page - 1) * PAGE + 1;
    for (const pager of pagers) {
      pager.info.textContent = rows.length
        ? `Page ${fmt.count(page)} · gateways ${fmt.count(first)}–${fmt.count(first + rows.length - 1)}`
        : `Page ${fmt.count(page)}`;
      pager.previous.disabled = page <= 1;
      pager.nextButton.disabled = !next;
    }
    const counts = answer.counts;
    summary.textContent = counts
      ? `${fmt.count(counts.up)} up, ${fmt.count(counts.quiet)} quiet. A gateway is quiet after ${fmt.duration(answer.quiet_after_seconds)} without a datagram.`
      : `A gateway is quiet after ${fmt.duration(answer.quiet_after_seconds)} without a datagram.`;
    listNote.textContent = state.prefix ? `Gateways whose EUI starts with ${state.prefix}.` : '';

    const placed = rows.filter((g) => typeof g.latitude === 'number' && typeof g.longitude === 'number');
    mapNote.textContent = placed.length
      ? `${fmt.count(placed.length)} of the ${fmt.count(rows.length)} gateways of this page report a position.${answer.tile_url ? '' : ' No map tiles are set up: the markers show on a plain background; set tile_url in the [HTTP] section of config.ini (for example https://tile.openstreetmap.org/{z}/{x}/{y}.png) for a map.'}`
      : 'No gateway of this page reports a position.';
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

  if (chosen) {
    ctx.poll('This gateway', EVERY_S * 1000, async () => {
      const { gateway: g } = await ctx.api(`gateways/${chosen}`);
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
    });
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
