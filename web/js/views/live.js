// Live (#/live?network=...&gateway=...): uplinks as they are stored, pushed by the server as Server-Sent Events from api/live; pausable (what arrives meanwhile is held and shown on resuming) and filtered by operator and gateway.

import { apiUrl } from '../api.js';
import { el, fill, link } from '../dom.js';
import * as fmt from '../format.js';
import { filterSelects, GATEWAY_EUI } from './filters.js';

// Rows kept on the page, and uplinks held while paused; older ones go.
const KEEP = 200;
const RETRY_MS = 5000;

export default function live(root, ctx) {
  const state = {
    network: ctx.params.get('network') ?? '',
    gateway: GATEWAY_EUI.test(ctx.params.get('gateway') ?? '') ? ctx.params.get('gateway').toLowerCase() : '',
  };
  let paused = false;
  let held = [];
  let shown = 0;
  let dropped = 0;
  let source = null;
  let retry = null;

  const filters = filterSelects(ctx, state, 'live-', () => refilter());
  const pause = el('button', { type: 'button', class: 'action', id: 'pause', 'aria-pressed': 'false' }, 'Pause');
  const status = el('p', { class: 'live-status', role: 'status', 'aria-live': 'polite' });
  const note = el('p', { class: 'muted' });
  const tbody = el('tbody');
  const emptyRow = el('tr', {}, el('td', { class: 'empty', colspan: '9' }, 'Waiting for uplinks…'));
  tbody.append(emptyRow);
  const header = ['Received', 'DevAddr', 'Operator', 'Gateway', 'RSSI', 'SNR', 'Data rate', 'Frequency', 'FCnt'];
  const numeric = new Set(['RSSI', 'SNR', 'Frequency', 'FCnt']);
  const table = el('div', { class: 'table-wrap', tabindex: '0', role: 'region', 'aria-label': 'Live uplinks' },
    el('table', { class: 'live-table', 'aria-label': 'Live uplinks' },
      el('thead', {}, el('tr', {}, header.map((h) => el('th', { scope: 'col', class: numeric.has(h) ? 'num' : undefined }, h)))),
      tbody));

  fill(root,
    ctx.head('Live'),
    el('section', { class: 'panel' },
      el('div', { class: 'controls' },
        filters.labels,
        pause),
      filters.hint,
      status,
      note,
      table));

  // kind: open, connecting, paused or closed (the colour of the line).
  function setStatus(kind, text) {
    status.dataset.state = kind;
    status.textContent = text;
  }

  function describeStream() {
    if (source?.readyState === EventSource.OPEN) setStatus('open', 'Connected · new uplinks appear at the top');
    else setStatus('connecting', 'Connecting…');
  }

  function describeHeld() {
    if (!paused) return;
    setStatus('paused', `Paused · ${fmt.count(held.length)} new ${held.length === 1 ? 'uplink' : 'uplinks'} held${held.length >= KEEP ? ` (the newest ${KEEP})` : ''}`);
  }

  function describeNote() {
    const parts = [`The newest ${KEEP} uplinks stay on the page (${fmt.count(shown)} shown).`];
    if (dropped) parts.push(`The server left out ${fmt.count(dropped)} uplinks this page did not take in fast enough.`);
    note.textContent = parts.join(' ');
  }

  function row(u, fresh) {
    return el('tr', { class: fresh ? 'new' : undefined, dataset: { device: u.device_addr, fcnt: String(u.fcnt ?? '') } },
      el('td', { class: 'nowrap' }, el('span', { title: u.received_at ?? u.stored_at }, fmt.timeOfDay(u.received_at ?? u.stored_at))),
      el('td', {}, link(`#/devices/${u.device_addr}`, u.device_addr, { class: 'mono' })),
      el('td', {}, u.network ?? fmt.MISSING),
      el('td', {}, u.gateway_eui ? link(`#/gateways/${u.gateway_eui}`, u.gateway_eui, { class: 'mono' }) : fmt.MISSING),
      el('td', { class: 'num' }, fmt.dbm(u.rssi)),
      el('td', { class: 'num' }, fmt.db(u.snr)),
      el('td', { class: 'nowrap' }, u.datarate ?? fmt.MISSING),
      el('td', { class: 'num' }, fmt.mhz(u.frequency_mhz)),
      el('td', { class: 'num' }, fmt.count(u.fcnt)));
  }

  // Newest first; uplinks come oldest first.
  function show(uplinks) {
    if (!uplinks.length) return;
    emptyRow.remove();
    const rows = uplinks.map((u) => row(u, true)).reverse();
    tbody.prepend(...rows);
    while (tbody.rows.length > KEEP) tbody.lastElementChild.remove();
    shown = tbody.rows.length;
    describeNote();
  }

  function connect() {
    source?.close();
    clearTimeout(retry);
    setStatus('connecting', 'Connecting…');
    const es = new EventSource(apiUrl('live', { network: state.network, gateway: state.gateway }));
    source = es;
    es.addEventListener('open', () => {
      ctx.problem('Live stream', null);
      if (paused) describeHeld(); else describeStream();
    });
    es.addEventListener('uplink', (event) => {
      let u;
      try {
        u = JSON.parse(event.data);
      } catch {
        ctx.problem('Live stream', 'an uplink event was not JSON');
        return;
      }
      if (paused) {
        held.push(u);
        if (held.length > KEEP) held = held.slice(-KEEP);
        describeHeld();
      } else {
        show([u]);
      }
    });
    es.addEventListener('dropped', (event) => {
      let n = 0;
      try {
        const data = JSON.parse(event.data);
        n = typeof data === 'number' ? data : Number(data.count ?? 0);
      } catch { /* a count that cannot be read is left out */ }
      dropped += n || 0;
      describeNote();
    });
    es.addEventListener('error', () => {
      if (source !== es) return;
      if (es.readyState === EventSource.CONNECTING) {
        // The browser tries again by itself.
        setStatus('connecting', 'Connection lost · reconnecting…');
        return;
      }
      // Closed for good (the server answered with an error): try again later.
      setStatus('closed', `Disconnected · trying again in ${RETRY_MS / 1000} s`);
      ctx.problem('Live stream', 'the server refused the stream of live uplinks');
      retry = setTimeout(connect, RETRY_MS);
    });
  }

  pause.addEventListener('click', () => {
    paused = !paused;
    pause.setAttribute('aria-pressed', String(paused));
    pause.textContent = paused ? 'Resume' : 'Pause';
    if (paused) {
      describeHeld();
    } else {
      const waiting = held;
      held = [];
      show(waiting);
      describeStream();
    }
  });

  function refilter() {
    ctx.setParams({ network: state.network, gateway: state.gateway });
    tbody.replaceChildren(emptyRow);
    held = [];
    shown = 0;
    describeHeld();
    describeNote();
    connect();
  }

  ctx.onLeave(() => { source?.close(); source = null; clearTimeout(retry); });
  describeNote();
  connect();
}
