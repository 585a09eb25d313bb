// Numbers, ages and times written for people, in the browser's language; a missing value (null) shows as a dash.

const MISSING = '–';

const integer = new Intl.NumberFormat(undefined, { maximumFractionDigits: 0 });
const oneDecimal = new Intl.NumberFormat(undefined, { minimumFractionDigits: 1, maximumFractionDigits: 1 });
const upToOneDecimal = new Intl.NumberFormat(undefined, { maximumFractionDigits: 1 });
const upToTwoDecimals = new Intl.NumberFormat(undefined, { maximumFractionDigits: 2 });
const upToThreeDecimals = new Intl.NumberFormat(undefined, { maximumFractionDigits: 3 });

const missing = (value) => value === null || value === undefined || Number.isNaN(value);

// 43120 -> "43,120"
export function count(value) {
  return missing(value) ? MISSING : integer.format(value);
}

// -98.2 -> "-98.2 dBm"; received signal strength
export function dbm(value) {
  return missing(value) ? MISSING : `${upToOneDecimal.format(value)} dBm`;
}

// 4.1 -> "4.1 dB"; signal to noise ratio
export function db(value) {
  return missing(value) ? MISSING : `${upToOneDecimal.format(value)} dB`;
}

// Seconds of airtime: 0.144 -> "0.14 s", 120.5 -> "120.5 s", 12345.6 -> "12,346 s"
export function airtime(value) {
  if (missing(value)) return MISSING;
  if (value >= 1000) return `${integer.format(value)} s`;
  if (value >= 10) return `${upToOneDecimal.format(value)} s`;
  return `${upToTwoDecimals.format(value)} s`;
}

// A share from 0 to 1: 0.61 -> "61%", 0.4234 -> "42.3%"
export function share(value) {
  return missing(value) ? MISSING : `${upToOneDecimal.format(value * 100)}%`;
}

// A percentage already from 0 to 100: 99.5 -> "99.5%"
export function percent(value) {
  return missing(value) ? MISSING : `${upToOneDecimal.format(value)}%`;
}

// 868.1 -> "868.1 MHz"
export function mhz(value) {
  return missing(value) ? MISSING : `${upToThreeDecimals.format(value)} MHz`;
}

// A span of seconds, in its largest sensible unit: "45 s", "3 min", "2 h 5 min", "3 days"
export function duration(seconds) {
  if (missing(seconds)) return MISSING;
  const s = Math.max(0, Math.round(seconds));
  if (s < 60) return `${s} s`;
  const minutes = Math.floor(s / 60);
  if (minutes < 60) return `${minutes} min`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return minutes % 60 ? `${hours} h ${minutes % 60} min` : `${hours} h`;
  const days = Math.floor(hours / 24);
  return days === 1 ? '1 day' : `${integer.format(days)} days`;
}

// An age in seconds: "just now", "12 s ago", "3 min ago"
export function ago(seconds) {
  if (missing(seconds)) return MISSING;
  if (seconds < 2) return 'just now';
  return `${duration(seconds)} ago`;
}

// "2026-12-17 09:59:58" -> "09:59:58", the time of day of the server's local time
export function timeOfDay(stamp) {
  return stamp ? stamp.slice(11, 19) : MISSING;
}

const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

// "2026-12-01" or "2026-12-01 08:00:00" -> "1 Dec"; the date as the server wrote it, no time zone applied
export function dayMonth(stamp) {
  if (!stamp) return MISSING;
  const month = MONTHS[Number(stamp.slice(5, 7)) - 1] ?? '?';
  return `${Number(stamp.slice(8, 10))} ${month}`;
}

// "2026-12-15 11:00:00" -> "11:00"
export function hourOfDay(stamp) {
  return stamp ? stamp.slice(11, 16) : MISSING;
}

export { MISSING };
