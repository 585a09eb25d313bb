// Devices (#/devices?prefix=26&network=...&gateway=...&sort=packets&order=desc): search by DevAddr prefix, filter by operator and by a gateway found by its EUI's first digits, sorted by the server, a page at a time with the API's cursor.

import { el, fill, link, sortableTable, stamped } from '../dom.js';
import * as fmt from '../format.js';
import { filterSelects, GATEWAY_EUI, prefixSearch } from './filters.js';

const EVERY_S = 15;
const PAGE = 50;
const SORTS = ['last_heard', 'packets', 'rssi'];
const PREFIX = /^[0-9a-f]{0,8}$/i;

export default function devices(root, ctx) {
  const p = ctx.params;
  const state = {
    prefix: PREFIX.test(p.get('prefix') ?? '') ? (p.get('prefix') ?? '').toLowerCase() : '',
    network: p.get('network') ?? '',
    gateway: GATEWAY_EUI.test(p.get('gateway') ?? '') ? p.get('gateway').toLowerCase() : '',
    sort: SORTS.includes(p.get('sort')) ? p.get('sort') : 'last_heard',
    order: p.get('order') === 'asc' ? 'asc' : 'desc',
  };
  // Keyset paging: the cursor of each page shown so far; the first page has none.
  let cursors = [null];
  let next = null;

  const prefixInput = el('input', {
    type: 'search', id: 'prefix', name: 'prefix', value: state.prefix, maxlength: '8',
    autocomplete: 'off', spellcheck: 'false', placeholder: 'e.g. 26 or 260b', 'aria-describedby': 'prefix-hint',
  });
  const prefixHint = el('p', { class: 'hint', id: 'prefix-hint', 'aria-live': 'polite' });
  const filters = filterSelects(ctx, state, '', () => changed());
  const summary = el('p', { class: 'muted', 'aria-live': 'polite' });
  // The same pager above the table (a few Tabs away) and below it.
  const pagers = ['top', 'bottom'].map((where) => {
    const previous = el('button', { type: 'button', class: 'action', disabled: true }, '← Previous');
    const nextButton = el('button', { type: 'button', class: 'action', disabled: true }, 'Next →');
    const info = el('span', { class: 'muted' });
    previous.addEventListener('click', () => { if (cursors.length > 1) { cursors.pop(); poller.now(); } });
    nextButton.addEventListener('click', () => { if (next) { cursors.push(next); poller.now(); } });
    return { previous, nextButton, info, element: el('div', { class: `pager pager-${where}` }, previous, nextButton, info) };
  });

  const table = sortableTable({
    label: 'Devices',
    columns: [
      { key: 'device_addr', label: 'DevAddr', cell: (r) => link(`#/devices/${r.device_addr}`, r.device_addr, { class: 'mono' }) },
      { key: 'network', label: 'Operator', nowrap: true },
      { key: 'last_heard', label: 'Last heard', sortable: true, nowrap: true, defaultOrder: 'desc', cell: (r) => stamped(fmt.ago(r.last_heard_seconds_ago), r.last_heard) },
      { key: 'fcnt', label: 'FCnt', numeric: true, cell: (r) => fmt.count(r.fcnt) },
      { key: 'packets', label: 'Packets', numeric: true, sortable: true, cell: (r) => fmt.count(r.packets) },
      { key: 'rssi', label: 'RSSI', numeric: true, sortable: true, cell: (r) => fmt.dbm(r.rssi) },
      { key: 'snr', label: 'SNR', numeric: true, cell: (r) => fmt.db(r.snr) },
      { key: 'gateway_eui', label: 'Gateway', cell: (r) => link(`#/gateways/${r.gateway_eui}`, r.gateway_eui, { class: 'mono' }) },
    ],
    sort: { key: state.sort, order: state.order },
    onSort: (key, order) => { state.sort = key; state.order = order; changed(); },
    emptyText: 'No device matches.',
  });

  fill(root,
    ctx.head('Devices'),
    el('section', { class: 'panel' },
      el('form', { class: 'controls', role: 'search', onsubmit: (e) => e.preventDefault() },
        el('label', { for: 'prefix' }, 'DevAddr starts with', prefixInput),
        filters.labels),
      prefixHint,
      filters.hint,
      summary,
      pagers[0].element,
      table.element,
      pagers[1].element));

  function describe() {
    const parts = [];
    if (state.prefix) parts.push(`DevAddr starting with ${state.prefix}`);
    if (state.network) parts.push(`of ${state.network}`);
    if (state.gateway) parts.push(`last heard by ${state.gateway}`);
    return parts.length ? `Devices ${parts.join(', ')}.` : 'All devices.';
  }

  // A new search, filter or sort: back to the first page, into the URL.
  function changed() {
    cursors = [null];
    next = null;
    ctx.setParams({ prefix: state.prefix, network: state.network, gateway: state.gateway,
      sort: state.sort === 'last_heard' ? '' : state.sort, order: state.order === 'desc' ? '' : state.order });
    poller.now();
  }

  prefixSearch(ctx, prefixInput, prefixHint, PREFIX, 'A DevAddr prefix is up to 8 hex digits (0-9, a-f).',
    () => state.prefix, (text) => {
      state.prefix = text;
      changed();
    });

  const key = () => JSON.stringify([state, cursors]);
  const poller = ctx.poll('Devices', EVERY_S * 1000, async () => {
    const asked = key();
    const answer = await ctx.api('devices', {
      prefix: state.prefix, network: state.network, gateway: state.gateway,
      sort: state.sort, order: state.order, limit: PAGE, cursor: cursors[cursors.length - 1],
    });
    // A newer search was made meanwhile: its own run follows.
    if (asked !== key()) return;
    const rows = answer.devices ?? [];
    next = answer.next ?? null;
    table.setRows(rows);
    const page = cursors.length;
    const first = (page - 1) * PAGE + 1;
    for (const pager of pagers) {
      pager.info.textContent = rows.length
        ? `Page ${fmt.count(page)} · devices ${fmt.count(first)}–${fmt.count(first + rows.length - 1)}`
        : `Page ${fmt.count(page)}`;
      pager.previous.disabled = page <= 1;
      pager.nextButton.disabled = !next;
    }
    summary.textContent = describe();
    ctx.stamp(EVERY_S);
  });
}
