// The view for an address the dashboard does not know: says so and links to the views.

import { el, fill, link } from '../dom.js';

export default function notFound(root, ctx) {
  fill(root,
    ctx.head('No such page'),
    el('p', {}, `The dashboard has no page "${ctx.path}". The views are:`),
    el('ul', {},
      el('li', {}, link('#/overview', 'Overview')),
      el('li', {}, link('#/operators', 'Operators')),
      el('li', {}, link('#/devices', 'Devices')),
      el('li', {}, link('#/gateways', 'Gateways')),
      el('li', {}, link('#/live', 'Live'))));
}
