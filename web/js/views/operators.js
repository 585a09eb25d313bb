// Operators (#/operators): one row per network operator with its devices, uplinks, share, airtime and signal; an operator's name leads to its devices.

import { el, fill, link, sortableTable, stamped } from '../dom.js';
import * as fmt from '../format.js';

const EVERY_S = 15;

export default function operators(root, ctx) {
  const table = sortableTable({
    label: 'Operators',
    columns: [
      {
        key: 'network', label: 'Operator', sortable: true,
        cell: (r) => link(`#/devices?network=${encodeURIComponent(r.network)}`, r.network, { title: `Devices of ${r.network}` }),
      },
      { key: 'devices', label: 'Devices', numeric: true, sortable: true, cell: (r) => fmt.count(r.devices) },
      { key: 'packets', label: 'Uplinks', numeric: true, sortable: true, cell: (r) => fmt.count(r.packets) },
      { key: 'share', label: 'Share', numeric: true, sortable: true, cell: (r) => fmt.share(r.share) },
      { key: 'airtime_seconds_24h', label: 'Airtime 24 h', numeric: true, sortable: true, cell: (r) => fmt.airtime(r.airtime_seconds_24h) },
      { key: 'rssi_mean', label: 'Mean RSSI', numeric: true, sortable: true, cell: (r) => fmt.dbm(r.rssi_mean) },
      { key: 'snr_mean', label: 'Mean SNR', numeric: true, sortable: true, cell: (r) => fmt.db(r.snr_mean) },
      {
        // Descending is the most recent first.
        key: 'last_heard', label: 'Last heard', sortable: true, defaultOrder: 'desc', nowrap: true,
        value: (r) => (r.last_heard_seconds_ago == null ? null : -r.last_heard_seconds_ago),
        cell: (r) => stamped(fmt.ago(r.last_heard_seconds_ago), r.last_heard),
      },
    ],
    sort: { key: 'devices', order: 'desc' },
    emptyText: 'No operator heard yet.',
  });
  const summary = el('p', { class: 'muted' });

  fill(root,
    ctx.head('Operators'),
    el('section', { class: 'panel' }, summary, table.element));

  ctx.poll('Operators', EVERY_S * 1000, async () => {
    const { operators: rows = [] } = await ctx.api('operators');
    table.setRows(rows);
    const devices = rows.reduce((sum, r) => sum + (r.devices ?? 0), 0);
    summary.textContent = `${fmt.count(rows.length)} operators, ${fmt.count(devices)} devices. Choose an operator to see its devices.`;
    ctx.stamp(EVERY_S);
  });
}
