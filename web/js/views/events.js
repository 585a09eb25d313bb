// Events (#/events?kind=gateway&state=quiet&subject=b827): what Quellmere's alerts raised, newest first, filtered by kind, state and the start of the subject; a gateway's or a device's subject leads to its page.

import { el, fill, link, sortableTable } from '../dom.js';
import { prefixSearch } from './filters.js';

const EVERY_S = 15;
const LIMIT = 200;
const SUBJECT_START = /^[\p{L}\p{N} ._\-/]{0,64}$/u;
export const KINDS = ['gateway', 'device', 'database', 'journal', 'uplinks_dropped', 'gateway_crc', 'operator'];
const KIND_LABELS = {
  gateway: 'Gateway', device: 'Device', database: 'Database', journal: 'Journal',
  uplinks_dropped: 'Uplinks dropped', gateway_crc: 'Gateway CRC errors', operator: 'New operator',
};
// The states of an alert still on (a badge until the event that ends it);
// the others end one, or tell news (new).
export const ALERTING = new Set(['quiet', 'silent', 'down', 'high']);

// The subject of an event, linked to its page where it has one.
export function subjectCell(e) {
  if (e.kind === 'gateway' || e.kind === 'gateway_crc') return link(`#/gateways/${encodeURIComponent(e.subject)}`, e.subject, { class: 'mono' });
  if (e.kind === 'device') return link(`#/devices/${encodeURIComponent(e.subject)}`, e.subject, { class: 'mono' });
  if (e.kind === 'operator') return link(`#/devices?network=${encodeURIComponent(e.subject)}`, e.subject);
  return e.subject;
}

// A small label of an event's state, marked as an alert or its end.
export function stateBadge(state) {
  return el('span', { class: `badge ${ALERTING.has(state) ? 'badge-alert' : 'badge-ok'}` }, state);
}

export default function events(root, ctx) {
  const p = ctx.params;
  const state = {
    kind: KINDS.includes(p.get('kind')) ? p.get('kind') : '',
    state: /^[a-z_]{1,16}$/.test(p.get('state') ?? '') ? p.get('state') : '',
    subject: SUBJECT_START.test(p.get('subject') ?? '') ? (p.get('subject') ?? '').toLowerCase() : '',
  };
  const summary = el('p', { class: 'muted', 'aria-live': 'polite' });
  const table = sortableTable({
    label: 'Events',
    columns: [
      { key: 'at', label: 'When', nowrap: true, cell: (e) => el('span', { class: 'mono' }, e.at) },
      { key: 'kind', label: 'Kind', cell: (e) => KIND_LABELS[e.kind] ?? e.kind },
      { key: 'subject', label: 'Subject', cell: subjectCell },
      { key: 'state', label: 'State', cell: (e) => stateBadge(e.state) },
      { key: 'text', label: 'What happened', cell: (e) => e.text },
    ],
    emptyText: 'No event matches.',
  });

  const kindSelect = el('select', { id: 'event-kind', name: 'kind' },
    el('option', { value: '' }, 'All kinds'),
    ...KINDS.map((k) => el('option', { value: k, selected: k === state.kind }, KIND_LABELS[k])));
  const stateSelect = el('select', { id: 'event-state', name: 'state' },
    el('option', { value: '' }, 'Any state'),
    ...['quiet', 'silent', 'down', 'high', 'back', 'up', 'normal', 'new']
      .map((s) => el('option', { value: s, selected: s === state.state }, s)));
  const subjectInput = el('input', {
    type: 'search', id: 'event-subject', name: 'subject', value: state.subject, maxlength: '64',
    autocomplete: 'off', spellcheck: 'false', placeholder: 'e.g. b827eb or 260b', class: 'mono', 'aria-describedby': 'event-subject-hint',
  });
  const subjectHint = el('p', { class: 'hint', id: 'event-subject-hint', 'aria-live': 'polite' });

  const refresh = () => {
    ctx.setParams(state);
    poller.now();
  };
  kindSelect.addEventListener('change', () => { state.kind = kindSelect.value; refresh(); });
  stateSelect.addEventListener('change', () => { state.state = stateSelect.value; refresh(); });
  prefixSearch(ctx, subjectInput, subjectHint, SUBJECT_START, 'A subject starts with letters, digits, blanks, "." or "-".',
    () => state.subject, (value) => { state.subject = value; refresh(); });

  fill(root,
    ctx.head('Events'),
    el('section', { class: 'panel' },
      el('form', { class: 'controls', role: 'search', 'aria-label': 'Filter the events', onsubmit: (ev) => ev.preventDefault() },
        el('label', { for: 'event-kind' }, 'Kind', kindSelect),
        el('label', { for: 'event-state' }, 'State', stateSelect),
        el('label', { for: 'event-subject' }, 'Subject starts with', subjectInput)),
      subjectHint, summary, table.element));

  const poller = ctx.poll('Events', EVERY_S * 1000, async () => {
    const { events: rows = [] } = await ctx.api('events', { kind: state.kind, state: state.state, subject: state.subject, limit: LIMIT });
    table.setRows(rows);
    const alerting = rows.filter((e) => ALERTING.has(e.state)).length;
    summary.textContent = rows.length
      ? `${rows.length}${rows.length === LIMIT ? '+' : ''} events, ${alerting} of them alerts, newest first.`
      : 'No event yet: they come from the rules of [Alerts] in config.ini.';
    ctx.stamp(EVERY_S);
  });
}
