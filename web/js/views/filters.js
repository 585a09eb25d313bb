// The operator and gateway choices shared by the Devices and Live views: two selects filled from api/operators and api/gateways.

import { el } from '../dom.js';

export const GATEWAY_EUI = /^[0-9a-f]{16}$/i;

function option(value, text, selected) {
  return el('option', { value, selected: selected || undefined }, text);
}

// Two selects showing state.network and state.gateway at once (from the URL),
// then every operator and gateway once the lists arrive; a value that is not
// (or no longer) among them stays selectable.
export function filterSelects(ctx, state, idPrefix) {
  const network = el('select', { id: `${idPrefix}network`, name: 'network' }, option('', 'All operators', !state.network));
  const gateway = el('select', { id: `${idPrefix}gateway`, name: 'gateway' }, option('', 'All gateways', !state.gateway));
  if (state.network) network.append(option(state.network, state.network, true));
  if (state.gateway) gateway.append(option(state.gateway, state.gateway, true));

  ctx.guard('Operator and gateway lists', async () => {
    const [ops, gws] = await Promise.all([ctx.api('operators'), ctx.api('gateways')]);
    const names = (ops.operators ?? []).map((o) => o.network).sort((a, b) => a.localeCompare(b));
    if (state.network && !names.includes(state.network)) names.unshift(state.network);
    network.replaceChildren(option('', 'All operators', !state.network), ...names.map((n) => option(n, n, n === state.network)));
    const euis = (gws.gateways ?? []).map((g) => g.gateway_eui).sort();
    if (state.gateway && !euis.includes(state.gateway)) euis.unshift(state.gateway);
    gateway.replaceChildren(option('', 'All gateways', !state.gateway), ...euis.map((e) => option(e, e, e === state.gateway)));
  });

  return {
    network,
    gateway,
    labels: [
      el('label', { for: network.id }, 'Operator', network),
      el('label', { for: gateway.id }, 'Gateway', gateway),
    ],
  };
}
