// Calls of the JSON API under api/ (relative, so that a reverse proxy may serve the page under a sub-path): every failure becomes an ApiError whose message a person can read.

// The server cuts a call off after its own budget (about 2 s) with a 503;
// this bound is for a connection that stalls without any answer.
export const CALL_TIMEOUT_MS = 10000;

export class ApiError extends Error {
  constructor(message, { status = 0, path = '' } = {}) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.path = path;
  }
}

// api/PATH?params, leaving out empty parameters.
export function apiUrl(path, params = {}) {
  const query = new URLSearchParams();
  for (const [key, value] of Object.entries(params)) {
    if (value !== undefined && value !== null && value !== '') query.set(key, String(value));
  }
  const text = query.toString();
  return `api/${path}${text ? `?${text}` : ''}`;
}

// GETs api/PATH and returns its JSON. signal (optional) ends the call without
// an error the caller must show: it rejects with the signal's AbortError.
export async function getJson(path, params = {}, { signal, timeoutMs = CALL_TIMEOUT_MS } = {}) {
  const url = apiUrl(path, params);
  const where = url.split('?')[0];
  const controller = new AbortController();
  let timedOut = false;
  const timer = setTimeout(() => { timedOut = true; controller.abort(); }, timeoutMs);
  const forward = () => controller.abort();
  signal?.addEventListener('abort', forward);

  let response = null;
  let text;
  try {
    response = await fetch(url, { signal: controller.signal, cache: 'no-store', headers: { Accept: 'application/json' } });
    text = await response.text();
  } catch (err) {
    if (signal?.aborted) throw err;
    if (timedOut) {
      throw new ApiError(`${where}: no answer within ${timeoutMs / 1000} s`, { path: where });
    }
    if (response) {
      throw new ApiError(`${where}: the answer was cut off (HTTP ${response.status})`, { status: response.status, path: where });
    }
    throw new ApiError(`${where}: cannot reach Quellmere (${err.message})`, { path: where });
  } finally {
    clearTimeout(timer);
    signal?.removeEventListener('abort', forward);
  }

  let body;
  try {
    body = JSON.parse(text);
  } catch {
    body = undefined;
  }
  if (!response.ok) {
    const reason = body && typeof body.error === 'string' ? body.error : `${response.status} ${response.statusText}`.trim();
    throw new ApiError(`${where}: ${reason} (HTTP ${response.status})`, { status: response.status, path: where });
  }
  if (body === undefined || body === null || typeof body !== 'object') {
    throw new ApiError(`${where}: the answer was cut off or is not JSON`, { status: response.status, path: where });
  }
  return body;
}
