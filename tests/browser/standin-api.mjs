// A stand-in for Quellmere's HTTP server in the dashboard's browser tests: serves the page's files from web/ and answers the JSON API (api/overview, traffic, operators, devices, gateways in pages, a gateway, events, live as Server-Sent Events) from the fixture, with the parameter checks of the API, plus faults on demand.
//
//   const api = await startStandin();        // 127.0.0.1, a free port
//   api.url                                  // http://127.0.0.1:PORT/
//   api.sendUplink({...}); api.fail('/api/overview', {status: 503, error: '...'}); api.heal();
//   await api.close();
//
// Run alone to look at the page by hand: node standin-api.mjs [PORT]
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { deflateSync } from 'node:zlib';
import { dirname, extname, join, normalize, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { makeFixture, stampAgo } from './fixture.mjs';

const here = dirname(fileURLToPath(import.meta.url));
export const WEB_DIR = join(here, '..', '..', 'web');

// As the program serves its built-in files (cmake/embed_web_assets.cmake).
const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.json': 'application/json',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
  '.ico': 'image/x-icon',
  '.md': 'text/markdown; charset=utf-8',
  '.txt': 'text/plain; charset=utf-8',
  '': 'text/plain; charset=utf-8',
};

const SORTS = {
  last_heard: (d) => -d.last_heard_seconds_ago,
  packets: (d) => d.packets,
  rssi: (d) => d.rssi,
};

class BadRequest extends Error {}

// A grey 256x256 PNG, the stand-in's map tile.
function tilePng() {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (bytes) => {
    let c = 0xffffffff;
    for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
    const out = Buffer.alloc(12 + data.length);
    out.writeUInt32BE(data.length, 0);
    body.copy(out, 4);
    out.writeUInt32BE(crc(body), 8 + data.length);
    return out;
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(256, 0);
  header.writeUInt32BE(256, 4);
  header[8] = 8; // bit depth
  header[9] = 0; // greyscale
  const rows = Buffer.alloc(257 * 256, 0xc8);
  for (let y = 0; y < 256; y++) rows[y * 257] = 0; // filter byte of each row
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header), chunk('IDAT', deflateSync(rows)), chunk('IEND', Buffer.alloc(0))]);
}

function listRow(d) {
  const { first_seen: _first, first_seen_seconds_ago: _ago, ...row } = d;
  return row;
}

function integerParam(query, name, fallback, min, max) {
  const text = query.get(name);
  if (text === null || text === '') return fallback;
  if (!/^\d+$/.test(text) || Number(text) < min || Number(text) > max) {
    throw new BadRequest(`${name} must be a whole number from ${min} to ${max}`);
  }
  return Number(text);
}

// Starts the stand-in on 127.0.0.1. tiles: true makes tile_url point at the
// stand-in's own grey tiles, false leaves it empty (no map tiles).
export async function startStandin({ port = 0, tiles = true, fixture = makeFixture(), webDir = WEB_DIR } = {}) {
  const requests = [];
  const faults = new Map();
  const liveClients = new Set();
  const sockets = new Set();
  const tile = tilePng();
  let tileUrl = '';

  function answer(res, status, body) {
    const text = JSON.stringify(body);
    res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8', 'Content-Length': Buffer.byteLength(text), 'Cache-Control': 'no-store' });
    res.end(text);
  }

  function devicesAnswer(query) {
    const prefix = query.get('prefix') ?? '';
    if (!/^[0-9a-fA-F]{0,8}$/.test(prefix)) throw new BadRequest('prefix must be up to 8 hex digits');
    const network = query.get('network') ?? '';
    const gateway = (query.get('gateway') ?? '').toLowerCase();
    if (gateway && !/^[0-9a-f]{16}$/.test(gateway)) throw new BadRequest('gateway must be 16 hex digits');
    const sort = query.get('sort') ?? 'last_heard';
    if (!SORTS[sort]) throw new BadRequest('sort must be last_heard, packets or rssi');
    const order = query.get('order') ?? 'desc';
    if (order !== 'desc' && order !== 'asc') throw new BadRequest('order must be desc or asc');
    const limit = integerParam(query, 'limit', 50, 1, 200);
    let offset = 0;
    const cursor = query.get('cursor');
    if (cursor) {
      try {
        offset = JSON.parse(Buffer.from(cursor, 'base64url').toString('utf8')).offset;
      } catch {
        offset = -1;
      }
      if (!Number.isInteger(offset) || offset < 0) throw new BadRequest('cursor is not one this server gave');
    }
    const key = SORTS[sort];
    const sign = order === 'asc' ? 1 : -1;
    const rows = fixture.devices
      .filter((d) => d.device_addr.startsWith(prefix.toLowerCase()))
      .filter((d) => !network || d.network === network)
      .filter((d) => !gateway || d.gateway_eui === gateway)
      .sort((a, b) => sign * (key(a) - key(b)) || (a.device_addr < b.device_addr ? -1 : 1));
    const page = rows.slice(offset, offset + limit);
    const more = offset + limit < rows.length;
    return {
      devices: page.map(listRow),
      next: more ? Buffer.from(JSON.stringify({ offset: offset + limit })).toString('base64url') : null,
    };
  }

  // The gateway list as the program pages it: by last_seen (then EUI) or by
  // EUI, from after the cursor, `limit` at a time; the cursor here is the
  // position in the list (opaque to the page all the same).
  function gatewaysAnswer(query) {
    const prefix = (query.get('prefix') ?? '').toLowerCase();
    if (!/^[0-9a-f]{0,16}$/.test(prefix)) throw new BadRequest('prefix must be up to 16 hex digits of a gateway EUI');
    const sort = query.get('sort') || 'last_seen';
    if (sort !== 'last_seen' && sort !== 'gateway_eui') throw new BadRequest('sort must be last_seen or gateway_eui');
    const order = query.get('order') || 'desc';
    if (order !== 'desc' && order !== 'asc') throw new BadRequest('order must be asc or desc');
    const limit = integerParam(query, 'limit', 100, 1, 1000);
    let offset = 0;
    const cursor = query.get('cursor');
    if (cursor) {
      const match = cursor.match(/^g(\d+)$/);
      if (!match) throw new BadRequest('cursor is not one this list gave (start again without it)');
      offset = Number(match[1]);
    }
    const sign = order === 'asc' ? 1 : -1;
    const byEui = (a, b) => (a.gateway_eui < b.gateway_eui ? -1 : a.gateway_eui > b.gateway_eui ? 1 : 0);
    const rows = fixture.gateways
      .filter((g) => g.gateway_eui.startsWith(prefix))
      .sort((a, b) => sign * (sort === 'gateway_eui' ? byEui(a, b) : (b.last_seen_seconds_ago - a.last_seen_seconds_ago) || byEui(a, b)));
    const page = rows.slice(offset, offset + limit);
    const up = fixture.gateways.filter((g) => g.status === 'up').length;
    return {
      gateways: page,
      next: offset + limit < rows.length ? `g${offset + limit}` : null,
      counts: { up, quiet: fixture.gateways.length - up },
      quiet_after_seconds: fixture.quietAfterSeconds,
      tile_url: tileUrl,
    };
  }

  function trafficAnswer(query) {
    const hours = integerParam(query, 'hours', 48, 1, 720);
    const by = query.get('by') ?? 'network';
    if (by !== 'network' && by !== 'gateway') throw new BadRequest('by must be network or gateway');
    const top = integerParam(query, 'top', 0, 1, 1000);
    const cut = (list) => list.slice(Math.max(0, list.length - hours));
    let series = fixture.traffic[by].map((s) => ({ name: s.name, uplinks: cut(s.uplinks), airtime_seconds: cut(s.airtime_seconds) }));
    const body = { hours: cut(fixture.hours), series, airtime_share: fixture.traffic.airtimeShare };
    if (top > 0) {
      // The busiest apart, the rest summed, as the program answers.
      const total = (s) => s.uplinks.reduce((a, b) => a + b, 0);
      series = [...series].sort((a, b) => total(b) - total(a));
      const rest = series.slice(top);
      const sum = (key) => body.hours.map((_, i) => rest.reduce((all, s) => all + s[key][i], 0));
      body.series = series.slice(0, top);
      body.others = rest.length ? { count: rest.length, uplinks: sum('uplinks'), airtime_seconds: sum('airtime_seconds'), share: 0 } : null;
    }
    return body;
  }

  function api(path, query, res) {
    let match;
    if (path === '/api/overview') return answer(res, 200, fixture.overview);
    if (path === '/api/traffic') return answer(res, 200, trafficAnswer(query));
    if (path === '/api/operators') return answer(res, 200, { operators: fixture.operators });
    if (path === '/api/devices') return answer(res, 200, devicesAnswer(query));
    if ((match = path.match(/^\/api\/devices\/([^/]*)$/))) {
      const addr = decodeURIComponent(match[1]).toLowerCase();
      if (!/^[0-9a-f]{8}$/.test(addr)) throw new BadRequest(`${addr} is not a DevAddr (8 hex digits)`);
      const device = fixture.devices.find((d) => d.device_addr === addr);
      if (!device) return answer(res, 404, { error: `no device ${addr}` });
      const { first_seen_seconds_ago: _ago, ...row } = device;
      return answer(res, 200, { device: row, per_day: fixture.perDay.get(addr) });
    }
    if (path === '/api/gateways') return answer(res, 200, gatewaysAnswer(query));
    if (path === '/api/events') {
      const kind = query.get('kind') ?? '';
      const state = query.get('state') ?? '';
      const subject = (query.get('subject') ?? '').toLowerCase();
      if (!/^[a-z_]{0,16}$/.test(kind)) throw new BadRequest('kind must be a kind of event');
      const limit = integerParam(query, 'limit', 100, 1, 1000);
      const rows = fixture.events
        .filter((e) => !kind || e.kind === kind)
        .filter((e) => !state || e.state === state)
        .filter((e) => e.subject.toLowerCase().startsWith(subject));
      return answer(res, 200, { events: rows.slice(0, limit) });
    }
    if (path === '/api/events/active') {
      // The latest event of each subject, when it is an alert.
      const latest = new Map();
      for (const e of fixture.events) if (!latest.has(`${e.kind}/${e.subject}`)) latest.set(`${e.kind}/${e.subject}`, e);
      const alerting = new Set(['quiet', 'silent', 'down', 'high']);
      return answer(res, 200, { events: [...latest.values()].filter((e) => alerting.has(e.state)) });
    }
    if ((match = path.match(/^\/api\/gateways\/([^/]*)$/))) {
      const eui = decodeURIComponent(match[1]).toLowerCase();
      if (!/^[0-9a-f]{16}$/.test(eui)) throw new BadRequest(`${eui} is not a gateway EUI (16 hex digits)`);
      const gateway = fixture.gateways.find((g) => g.gateway_eui === eui);
      if (!gateway) return answer(res, 404, { error: `no gateway ${eui}` });
      return answer(res, 200, { gateway, quiet_after_seconds: fixture.quietAfterSeconds });
    }
    if ((match = path.match(/^\/api\/gateways\/([^/]*)\/hours$/))) {
      const eui = decodeURIComponent(match[1]).toLowerCase();
      if (!/^[0-9a-f]{16}$/.test(eui)) throw new BadRequest(`${eui} is not a gateway EUI (16 hex digits)`);
      if (!fixture.gateways.some((g) => g.gateway_eui === eui)) return answer(res, 404, { error: `no gateway ${eui}` });
      // A gateway that heard nothing in the window: zeros, as the program answers.
      const series = fixture.traffic.gateway.find((s) => s.name === eui) ?? { uplinks: fixture.hours.map(() => 0) };
      const hours = integerParam(query, 'hours', 48, 1, 720);
      return answer(res, 200, { hours: fixture.hours.slice(-hours), uplinks: series.uplinks.slice(-hours) });
    }
    if (path === '/api/live') {
      const gateway = (query.get('gateway') ?? '').toLowerCase();
      if (gateway && !/^[0-9a-f]{16}$/.test(gateway)) throw new BadRequest('gateway must be 16 hex digits');
      res.writeHead(200, { 'Content-Type': 'text/event-stream; charset=utf-8', 'Cache-Control': 'no-store', Connection: 'keep-alive' });
      res.write(': connected\n\n');
      const client = { res, network: query.get('network') ?? '', gateway };
      liveClients.add(client);
      res.on('close', () => liveClients.delete(client));
      return undefined;
    }
    return answer(res, 404, { error: `no API call ${path}` });
  }

  // Faults a test asks for: an error answer, an answer cut off halfway, or none at all.
  function injected(fault, res) {
    if (fault === 'hang') return;
    if (fault === 'cut') {
      const text = JSON.stringify(fixture.overview);
      res.writeHead(200, { 'Content-Type': 'application/json; charset=utf-8', 'Content-Length': Buffer.byteLength(text) });
      res.write(text.slice(0, 20));
      setTimeout(() => res.socket?.destroy(), 50);
      return;
    }
    answer(res, fault.status, { error: fault.error });
  }

  async function file(path, res) {
    const relative = normalize(decodeURIComponent(path === '/' ? '/index.html' : path)).slice(1);
    const parts = relative.split(sep);
    const npm = parts[0] === 'node_modules' || relative === 'package.json' || relative === 'package-lock.json';
    if (!relative || relative.startsWith('..') || npm || parts.some((p) => p.startsWith('.'))) {
      return answer(res, 404, { error: `no file ${path}` });
    }
    try {
      const bytes = await readFile(join(webDir, relative));
      const name = parts[parts.length - 1];
      const type = CONTENT_TYPES[extname(name).toLowerCase()] ?? (name.startsWith('LICENSE') ? CONTENT_TYPES[''] : 'application/octet-stream');
      res.writeHead(200, { 'Content-Type': type, 'Content-Length': bytes.length, 'Cache-Control': 'no-cache' });
      res.end(bytes);
    } catch {
      answer(res, 404, { error: `no file ${path}` });
    }
    return undefined;
  }

  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://stand-in');
    requests.push({ path: url.pathname, query: url.searchParams, at: Date.now() });
    if (req.method !== 'GET') return answer(res, 405, { error: 'read-only: GET only' });
    if (url.pathname.startsWith('/tiles/')) {
      res.writeHead(200, { 'Content-Type': 'image/png', 'Content-Length': tile.length });
      return res.end(tile);
    }
    if (url.pathname.startsWith('/api/')) {
      const fault = faults.get(url.pathname);
      if (fault) return injected(fault, res);
      try {
        return api(url.pathname, url.searchParams, res);
      } catch (err) {
        if (err instanceof BadRequest) return answer(res, 400, { error: err.message });
        throw err;
      }
    }
    return file(url.pathname, res);
  });
  server.on('connection', (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', resolve);
  });
  const url = `http://127.0.0.1:${server.address().port}/`;
  if (tiles) tileUrl = `${url}tiles/{z}/{x}/{y}.png`;

  return {
    url,
    fixture,
    requests,
    // API calls made so far to path (e.g. '/api/devices'), each a URLSearchParams.
    calls(path) { return requests.filter((r) => r.path === path).map((r) => r.query); },
    // Every later call to path gets fault: {status, error}, 'cut' or 'hang'.
    fail(path, fault) { faults.set(path, fault); },
    heal() { faults.clear(); },
    // Live clients connected now (each {network, gateway}).
    liveClients() { return [...liveClients].map(({ network, gateway }) => ({ network, gateway })); },
    // Pushes an uplink to the live clients whose filter it passes; returns how many.
    sendUplink(uplink) {
      let sent = 0;
      for (const c of liveClients) {
        if (c.network && c.network !== uplink.network) continue;
        if (c.gateway && c.gateway !== uplink.gateway_eui) continue;
        c.res.write(`event: uplink\ndata: ${JSON.stringify(uplink)}\n\n`);
        sent++;
      }
      return sent;
    },
    sendDropped(count) {
      for (const c of liveClients) c.res.write(`event: dropped\ndata: ${JSON.stringify({ count })}\n\n`);
    },
    async close() {
      for (const socket of sockets) socket.destroy();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

// An uplink as api/live sends it, of a fixture device.
export function liveUplink(device, { fcnt = device.fcnt + 1, rssi = -57, snr = 9.5, gateway = device.gateway_eui, secondsAgo = 0 } = {}) {
  return {
    stored_at: stampAgo(secondsAgo),
    received_at: stampAgo(secondsAgo),
    device_addr: device.device_addr,
    network: device.network,
    gateway_eui: gateway,
    rssi,
    snr,
    datarate: 'SF7BW125',
    frequency_mhz: 868.1,
    fcnt,
  };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const api = await startStandin({ port: Number(process.argv[2] ?? 0) });
  console.log(`stand-in API and page on ${api.url} (Ctrl-C ends it)`);
  // Something for the live view to show.
  let n = 0;
  setInterval(() => {
    const device = api.fixture.devices[n++ % api.fixture.devices.length];
    api.sendUplink(liveUplink(device, { fcnt: device.fcnt + n }));
  }, 1500);
}
