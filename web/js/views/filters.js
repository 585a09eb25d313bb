// The filters shared by the views: the operator and gateway filters of the Devices and Live views (a select of the operators, from api/operators, and a search for a gateway by the first digits of its EUI, whose matches come a page at a time from api/gateways, never the list of every gateway), and the prefix search of the Devices and Gateways lists.

import { el } from '../dom.js';

export const GATEWAY_EUI = /^[0-9a-f]{16}$/i;
const EUI_START = /^[0-9a-f]{0,16}$/i;
// Matches offered while typing, at most.
const SUGGESTIONS = 20;
const TYPING_PAUSE_MS = 250;
// The pause in typing after which a list's prefix search is made.
const PREFIX_PAUSE_MS = 300;

function option(value, text, selected) {
  return el('option', { value, selected: selected || undefined }, text);
}

// A select showing state.network at once (from the URL), then every operator
// once the list arrives (a value not, or no longer, among them stays
// selectable), and a search field for the gateway: a whole EUI (16 hex
// digits) filters by that gateway, an empty field by none; while typing, the
// gateways whose EUI starts with what is typed are offered.
// onChange(key) is called after state.network or state.gateway changed.
export function filterSelects(ctx, state, idPrefix, onChange) {
  const network = el('select', { id: `${idPrefix}network`, name: 'network' }, option('', 'All operators', !state.network));
  if (state.network) network.append(option(state.network, state.network, true));
  const listId = `${idPrefix}gateway-matches`;
  const hintId = `${idPrefix}gateway-hint`;
  const matches = el('datalist', { id: listId });
  const gateway = el('input', {
    type: 'search', id: `${idPrefix}gateway`, name: 'gateway', value: state.gateway, maxlength: '16', list: listId,
    autocomplete: 'off', spellcheck: 'false', placeholder: 'EUI or its first digits', 'aria-describedby': hintId,
    class: 'mono eui',
  });
  const hint = el('p', { class: 'hint', id: hintId, 'aria-live': 'polite' });

  ctx.guard('Operator list', async () => {
    const ops = await ctx.api('operators');
    const names = (ops.operators ?? []).map((o) => o.network).sort((a, b) => a.localeCompare(b));
    if (state.network && !names.includes(state.network)) names.unshift(state.network);
    network.replaceChildren(option('', 'All operators', !state.network), ...names.map((n) => option(n, n, n === state.network)));
  });
  network.addEventListener('change', () => { state.network = network.value; onChange('network'); });

  // The matches of the latest text typed; an older answer is dropped.
  let asked = '';
  let typing = null;
  async function suggest(text) {
    asked = text;
    const answer = await ctx.api('gateways', { prefix: text, sort: 'gateway_eui', order: 'asc', limit: SUGGESTIONS });
    if (asked !== text) return;
    const euis = (answer.gateways ?? []).map((g) => g.gateway_eui);
    matches.replaceChildren(...euis.map((e) => option(e, e, false)));
    hint.classList.toggle('note', euis.length > 0);
    hint.textContent = euis.length === 0
      ? `No gateway's EUI starts with ${text}.`
      : `${euis.length}${answer.next ? ' or more' : ''} ${euis.length === 1 ? 'gateway matches' : 'gateways match'}: pick one, or type all 16 digits.`;
  }

  function apply(eui) {
    if (eui === state.gateway) return;
    state.gateway = eui;
    onChange('gateway');
  }

  gateway.addEventListener('input', () => {
    clearTimeout(typing);
    const text = gateway.value.trim().toLowerCase();
    if (!EUI_START.test(text)) {
      gateway.classList.add('invalid');
      gateway.setAttribute('aria-invalid', 'true');
      hint.classList.remove('note');
      hint.textContent = 'A gateway EUI is 16 hex digits (0-9, a-f).';
      return;
    }
    gateway.classList.remove('invalid');
    gateway.removeAttribute('aria-invalid');
    if (text === '' || GATEWAY_EUI.test(text)) {
      hint.textContent = '';
      apply(text);
      return;
    }
    typing = setTimeout(() => ctx.guard('Gateway search', () => suggest(text)), TYPING_PAUSE_MS);
  });
  ctx.onLeave(() => clearTimeout(typing));

  return {
    network,
    gateway,
    labels: [
      el('label', { for: network.id }, 'Operator', network),
      el('label', { for: gateway.id }, 'Gateway', gateway, matches),
    ],
    hint,
  };
}

// Checks what is typed into a prefix search field `input` against `pattern`
// (a wrong one is marked, `message` shown in `hint`) and, after a pause in
// typing, calls onText(text) with a valid text in lower case when it differs
// from current().
export function prefixSearch(ctx, input, hint, pattern, message, current, onText) {
  let typing = null;
  input.addEventListener('input', () => {
    clearTimeout(typing);
    const text = input.value.trim();
    if (!pattern.test(text)) {
      input.classList.add('invalid');
      input.setAttribute('aria-invalid', 'true');
      hint.textContent = message;
      return;
    }
    input.classList.remove('invalid');
    input.removeAttribute('aria-invalid');
    hint.textContent = '';
    typing = setTimeout(() => {
      if (text.toLowerCase() !== current()) onText(text.toLowerCase());
    }, PREFIX_PAUSE_MS);
  });
  ctx.onLeave(() => clearTimeout(typing));
}
