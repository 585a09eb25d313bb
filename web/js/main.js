// The dashboard's entry: reads the route from the URL's hash (#/devices?prefix=26), shows its view, shows the views' problems, and ends a view's calls, timers and streams when another view takes its place.

import { getJson } from './api.js';
import { el, fill } from './dom.js';
import { poll } from './poll.js';
import overview from './views/overview.js';
import operators from './views/operators.js';
import devices from './views/devices.js';
import device from './views/device.js';
import gateways from './views/gateways.js';
import live from './views/live.js';
import events from './views/events.js';
import notFound from './views/not-found.js';

// Each view has its own URL so that it can be bookmarked; nav names the entry
// of the header that is marked as the current one.
const ROUTES = [
  { pattern: /^\/overview$/, nav: 'overview', view: overview },
  { pattern: /^\/operators$/, nav: 'operators', view: operators },
  { pattern: /^\/devices$/, nav: 'devices', view: devices },
  { pattern: /^\/devices\/([^/]+)$/, nav: 'devices', view: device },
  { pattern: /^\/gateways$/, nav: 'gateways', view: gateways },
  { pattern: /^\/gateways\/([^/]+)$/, nav: 'gateways', view: gateways },
  { pattern: /^\/live$/, nav: 'live', view: live },
  { pattern: /^\/events$/, nav: 'events', view: events },
];

const viewRoot = document.getElementById('view');
const problemsBox = document.getElementById('problems');
const main = document.getElementById('main');

function parseHash() {
  const hash = location.hash.replace(/^#/, '');
  const cut = hash.indexOf('?');
  const path = cut < 0 ? hash : hash.slice(0, cut);
  const query = cut < 0 ? '' : hash.slice(cut + 1);
  return { path, params: new URLSearchParams(query) };
}

// Problems of the current view, by what failed ("Overview figures"), shown
// above it until that thing works again.
const problems = new Map();
let retryAll = () => {};

function showProblems() {
  if (problems.size === 0) {
    problemsBox.hidden = true;
    problemsBox.replaceChildren();
    return;
  }
  fill(problemsBox,
    [...problems].map(([what, message]) => el('p', {}, el('strong', {}, `${what}: `), message)),
    el('p', {}, el('button', { type: 'button', class: 'action', onclick: () => retryAll() }, 'Try again')));
  problemsBox.hidden = false;
}

function clock() {
  return new Date().toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit', second: '2-digit' });
}

let current = null;

function render() {
  const { path, params } = parseHash();
  if (path === '' || path === '/') {
    history.replaceState(null, '', '#/overview');
    render();
    return;
  }
  let match = null;
  const route = ROUTES.find((r) => (match = path.match(r.pattern)));

  current?.controller.abort();
  problems.clear();
  showProblems();
  for (const a of document.querySelectorAll('.top nav a')) {
    if (route && a.dataset.view === route.nav) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  }

  const controller = new AbortController();
  const { signal } = controller;
  const pollers = [];
  let stampNode = null;
  retryAll = () => { for (const p of pollers) p.now(); };

  // What a view gets: its URL's parts, calls that end with the view, and
  // polling whose failures are shown as problems.
  const ctx = {
    path,
    params,
    match: match ? match.slice(1).map(decodeURIComponent) : [],
    signal,
    api: (apiPath, apiParams) => getJson(apiPath, apiParams, { signal }),

    // The view's title (focused when the view is opened by keyboard or a
    // link) and the line that says when its figures were fetched.
    head(title, ...extra) {
      document.title = `${title} · Quellmere`;
      stampNode = el('span', { class: 'stamp', 'aria-live': 'off' });
      return el('div', { class: 'view-head' }, el('h1', { tabindex: '-1' }, title), ...extra, stampNode);
    },
    stamp(everySeconds) {
      if (stampNode) stampNode.textContent = `Updated ${clock()}${everySeconds ? ` · every ${everySeconds} s` : ''}`;
    },

    // Runs task; an error is shown under the name what until a later run of
    // it succeeds. A call ended because the view was left is no error.
    async guard(what, task) {
      try {
        await task();
        if (problems.delete(what)) showProblems();
      } catch (err) {
        if (signal.aborted) return;
        problems.set(what, err?.message || String(err));
        showProblems();
      }
    },

    // guard(what, task) now and every intervalMs, paused while the tab is hidden.
    poll(what, intervalMs, task) {
      const poller = poll(signal, intervalMs, () => ctx.guard(what, task));
      pollers.push(poller);
      return poller;
    },

    // Shows a problem that is not a failed call (a bad search, a lost stream).
    problem(what, message) {
      if (signal.aborted) return;
      if (message) problems.set(what, message);
      else problems.delete(what);
      showProblems();
    },

    onLeave(fn) { signal.addEventListener('abort', fn, { once: true }); },

    // Writes the view's parameters into the URL (so that it can be bookmarked)
    // without drawing the view again.
    setParams(next) {
      const query = new URLSearchParams();
      for (const [key, value] of Object.entries(next)) if (value) query.set(key, value);
      const text = query.toString();
      history.replaceState(null, '', `#${path}${text ? `?${text}` : ''}`);
    },
  };

  current = { controller };
  viewRoot.replaceChildren();
  try {
    (route ? route.view : notFound)(viewRoot, ctx);
  } catch (err) {
    ctx.problem('This view', err.message);
  }
}

let first = true;
function onRoute() {
  render();
  // Opened from the header or a link: the keyboard goes to the new view's
  // title, as it would on a new page. Not on the first load.
  if (!first) viewRoot.querySelector('h1')?.focus({ preventScroll: false });
  first = false;
}

document.getElementById('skip').addEventListener('click', () => {
  (viewRoot.querySelector('h1') ?? main).focus();
});
window.addEventListener('hashchange', onRoute);
onRoute();
