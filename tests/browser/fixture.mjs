// The stand-in API's data: 130 devices of six operators heard by four gateways, with 48 hours of traffic, made the same way on every run (a seeded generator) so that tests can check the page's figures against it.

// The server's clock in the fixture: every "..._seconds_ago" is counted from here.
export const GENERATED_AT = '2026-12-17 10:00:00';
const NOW_MS = Date.UTC(2026, 11, 17, 10, 0, 0);
export const QUIET_AFTER_SECONDS = 300;
export const HOURS = 48;

// mulberry32: small, fast and the same everywhere.
function generator(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const pad = (n) => String(n).padStart(2, '0');

// "YYYY-MM-DD HH:MM:SS" of the fixture's server clock, secondsAgo before its now.
export function stampAgo(secondsAgo) {
  const d = new Date(NOW_MS - secondsAgo * 1000);
  return `${d.getUTCFullYear()}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())} ` +
    `${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())}:${pad(d.getUTCSeconds())}`;
}

const round1 = (x) => Math.round(x * 10) / 10;

export const OPERATORS = [
  { network: 'The Things Network', prefixes: [0x26, 0x27], devices: 48 },
  { network: 'KPN', prefixes: [0x14, 0x15], devices: 24 },
  { network: 'Orange', prefixes: [0x1e, 0x1f], devices: 22 },
  { network: 'The Helium Foundation', prefixes: [0x78, 0x79], devices: 18 },
  { network: 'Swisscom', prefixes: [0x08, 0x09], devices: 12 },
  { network: 'Private/experimental nodes', prefixes: [0x00, 0x02], devices: 6 },
];

export const GATEWAYS = [
  { gateway_eui: 'b827ebfffe510000', last_seen_seconds_ago: 12, latitude: 52.0907, longitude: 5.1214, altitude: 14, weight: 4 },
  { gateway_eui: 'b827ebfffe510001', last_seen_seconds_ago: 4, latitude: 52.3676, longitude: 4.9041, altitude: 2, weight: 3 },
  { gateway_eui: '0016c001ff10a2b3', last_seen_seconds_ago: 1260, latitude: 51.9244, longitude: 4.4777, altitude: null, weight: 2 },
  { gateway_eui: 'a840411d2bd84150', last_seen_seconds_ago: 31, latitude: null, longitude: null, altitude: null, weight: 1 },
];

function makeDevices(random) {
  const devices = [];
  const taken = new Set();
  const gatewayPick = [];
  for (const g of GATEWAYS) for (let i = 0; i < g.weight; i++) gatewayPick.push(g.gateway_eui);
  for (const op of OPERATORS) {
    for (let i = 0; i < op.devices; i++) {
      let addr;
      // Two known addresses of The Things Network for the device page.
      if (op.network === 'The Things Network' && i === 0) addr = '260b1234';
      else if (op.network === 'The Things Network' && i === 1) addr = '260b9a7f';
      else {
        do {
          const first = op.prefixes[Math.floor(random() * op.prefixes.length)];
          addr = [first, ...[0, 1, 2].map(() => Math.floor(random() * 256))]
            .map((b) => b.toString(16).padStart(2, '0')).join('');
        } while (taken.has(addr));
      }
      taken.add(addr);
      // Ages from seconds to ten days, most of them recent.
      const ago = Math.max(2, Math.round(864000 * random() ** 3));
      const firstSeenAgo = ago + Math.round(2592000 * random() ** 2);
      const packets = 1 + Math.floor(5000 * random() ** 2);
      const payloadBytes = Math.floor(random() * 20);
      devices.push({
        device_addr: addr,
        network: op.network,
        last_heard: stampAgo(ago),
        last_heard_seconds_ago: ago,
        fcnt: packets + Math.floor(random() * 50),
        packets,
        rssi: round1(-125 + 85 * random()),
        snr: round1(-18 + 28 * random()),
        gateway_eui: gatewayPick[Math.floor(random() * gatewayPick.length)],
        payload: Array.from({ length: payloadBytes }, () => Math.floor(random() * 256).toString(16).padStart(2, '0')).join(''),
        first_seen: stampAgo(firstSeenAgo),
        first_seen_seconds_ago: firstSeenAgo,
      });
    }
  }
  return devices;
}

function makeHours() {
  const hours = [];
  const lastHourAgo = (NOW_MS / 1000) % 3600;
  for (let i = HOURS - 1; i >= 0; i--) hours.push(stampAgo(lastHourAgo + i * 3600));
  return hours;
}

// One series a name: uplinks per hour and their airtime.
function makeSeries(random, names, scale) {
  return names.map((name, n) => {
    const uplinks = [];
    const airtime = [];
    for (let h = 0; h < HOURS; h++) {
      // A day's rhythm plus noise, fewer for the later names.
      const daily = 1 + 0.6 * Math.sin((h / 24) * 2 * Math.PI);
      const count = Math.round(scale * daily * (1 + random()) / (n + 1));
      uplinks.push(count);
      airtime.push(Math.round(count * (0.05 + 0.3 * random()) * 1000) / 1000);
    }
    return { name, uplinks, airtime_seconds: airtime };
  });
}

function sum(values) {
  return values.reduce((a, b) => a + b, 0);
}

// extraGateways: that many more gateways (EUIs 00800000a000xxxx) that heard
// none of the devices, for paging through the list.
export function makeFixture({ extraGateways = 0 } = {}) {
  const random = generator(19);
  const devices = makeDevices(random);
  const hours = makeHours();
  const byNetwork = makeSeries(random, OPERATORS.map((o) => o.network), 60);
  const byGateway = makeSeries(random, GATEWAYS.map((g) => g.gateway_eui), 70);
  const airtimeTotal = sum(byNetwork.map((s) => sum(s.airtime_seconds)));
  const airtimeShare = byNetwork
    .map((s) => ({ name: s.name, airtime_seconds: Math.round(sum(s.airtime_seconds) * 10) / 10, share: sum(s.airtime_seconds) / airtimeTotal }))
    .sort((a, b) => b.share - a.share);

  const packetsTotal = sum(devices.map((d) => d.packets));
  const operators = OPERATORS.map((op) => {
    const mine = devices.filter((d) => d.network === op.network);
    const traffic = byNetwork.find((s) => s.name === op.network);
    const newest = mine.reduce((a, b) => (a.last_heard_seconds_ago <= b.last_heard_seconds_ago ? a : b));
    return {
      network: op.network,
      devices: mine.length,
      packets: sum(mine.map((d) => d.packets)),
      share: sum(mine.map((d) => d.packets)) / packetsTotal,
      airtime_seconds_24h: Math.round(sum(traffic.airtime_seconds.slice(-24)) * 10) / 10,
      rssi_mean: round1(sum(mine.map((d) => d.rssi)) / mine.length),
      snr_mean: round1(sum(mine.map((d) => d.snr)) / mine.length),
      last_heard: newest.last_heard,
      last_heard_seconds_ago: newest.last_heard_seconds_ago,
    };
  }).sort((a, b) => b.devices - a.devices);

  const gateways = GATEWAYS.map((g, i) => {
    const rxReceived = 4000 + 1500 * (4 - i) + i * 37;
    const crcFailed = Math.round(rxReceived * [0.04, 0.11, 0.27, 0.0][i]);
    const uplinks = devices.filter((d) => d.gateway_eui === g.gateway_eui).length * 31 + i;
    return {
      gateway_eui: g.gateway_eui,
      status: g.last_seen_seconds_ago <= QUIET_AFTER_SECONDS ? 'up' : 'quiet',
      last_seen: stampAgo(g.last_seen_seconds_ago),
      last_seen_seconds_ago: g.last_seen_seconds_ago,
      first_seen: stampAgo(86400 * (20 + i * 3)),
      last_address: `192.0.2.${10 + i}:${40123 + i}`,
      protocol_version: 2,
      latitude: g.latitude,
      longitude: g.longitude,
      altitude: g.altitude,
      rx_received: rxReceived,
      rx_ok: rxReceived - crcFailed,
      rx_forwarded: rxReceived - crcFailed,
      downlinks_received: 12 * i,
      tx_emitted: 11 * i,
      ack_ratio: [100.0, 99.5, 87.5, 100.0][i],
      uplinks,
      crc_failed: crcFailed,
      join_requests: 3 + i,
      other_entries: i,
      crc_error_ratio: rxReceived ? crcFailed / rxReceived : null,
    };
  });

  const extra = generator(23);
  for (let i = 0; i < extraGateways; i++) {
    const ago = Math.round(3 + 4000 * extra() ** 2);
    const rxReceived = Math.floor(20000 * extra());
    const crcFailed = Math.floor(rxReceived * 0.1 * extra());
    const placed = i % 3 !== 0;
    gateways.push({
      gateway_eui: `00800000a000${i.toString(16).padStart(4, '0')}`,
      status: ago <= QUIET_AFTER_SECONDS ? 'up' : 'quiet',
      last_seen: stampAgo(ago),
      last_seen_seconds_ago: ago,
      first_seen: stampAgo(86400 * 30),
      last_address: `198.51.100.${i % 250}:${30000 + i}`,
      protocol_version: 2,
      latitude: placed ? Math.round((50.5 + 3 * extra()) * 1e4) / 1e4 : null,
      longitude: placed ? Math.round((3.5 + 4 * extra()) * 1e4) / 1e4 : null,
      altitude: null,
      rx_received: rxReceived,
      rx_ok: rxReceived - crcFailed,
      rx_forwarded: rxReceived - crcFailed,
      downlinks_received: 0,
      tx_emitted: 0,
      ack_ratio: null,
      uplinks: rxReceived - crcFailed,
      crc_failed: crcFailed,
      join_requests: 0,
      other_entries: 0,
      crc_error_ratio: rxReceived ? crcFailed / rxReceived : null,
    });
  }

  const overview = {
    devices: devices.length,
    active: {
      hour: devices.filter((d) => d.last_heard_seconds_ago <= 3600).length,
      day: devices.filter((d) => d.last_heard_seconds_ago <= 86400).length,
      week: devices.filter((d) => d.last_heard_seconds_ago <= 7 * 86400).length,
    },
    new_today: devices.filter((d) => d.first_seen.startsWith(GENERATED_AT.slice(0, 10))).length,
    operators: operators.length,
    gateways: {
      up: gateways.filter((g) => g.status === 'up').length,
      quiet: gateways.filter((g) => g.status === 'quiet').length,
    },
    generated_at: GENERATED_AT,
  };

  // Uplinks per day of each device from its first day on (at most 30 days).
  const perDay = new Map(devices.map((d) => {
    const days = Math.min(30, Math.floor(d.first_seen_seconds_ago / 86400) + 1);
    const list = [];
    for (let i = days - 1; i >= 0; i--) {
      list.push({ day: stampAgo(i * 86400).slice(0, 10), uplinks: Math.floor(random() * 120) });
    }
    return [d.device_addr, list];
  }));

  // What the alerts raised, newest first: the quiet gateway's alert is still
  // open, the device's ended; the database was down for a while.
  const event = (id, ago, kind, subject, state, text, details = {}) =>
    ({ id, at: stampAgo(ago), kind, subject, state, text, details });
  const events = [
    event('e6', 660, 'gateway', '0016c001ff10a2b3', 'quiet', 'Gateway 0016c001ff10a2b3 has been quiet for 10 min.', { last_seen: stampAgo(1260), quiet_seconds: 600 }),
    event('e5', 3000, 'device', '260b9a7f', 'back', 'Device 260b9a7f is heard again.'),
    event('e4', 7200, 'device', '260b9a7f', 'silent', 'Device 260b9a7f has sent nothing for 1 h 30 min (it usually sends every 15 min).', { interval_seconds: 900 }),
    event('e3', 9000, 'operator', 'Swisscom', 'new', 'First device of Swisscom heard: 08a1b2c3.', { device: '08a1b2c3' }),
    event('e2', 86000, 'database', 'host-a:journal', 'up', 'The database is reachable again after 3 min.'),
    event('e1', 86400, 'database', 'host-a:journal', 'down', 'The database has been unreachable for 60 s.'),
  ];

  return {
    overview,
    hours,
    events,
    traffic: { network: byNetwork, gateway: byGateway, airtimeShare },
    operators,
    devices,
    perDay,
    gateways,
    quietAfterSeconds: QUIET_AFTER_SECONDS,
  };
}
