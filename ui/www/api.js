// Calls of the pairing API through the host's /webapi endpoint, and the
// sentences the page shows for what can go wrong.
//
// Every call resolves to the method's result or throws an ApiError: kind
// "module" (the method answered an error code), "auth" (HTTP 401: the token
// was refused), "host" (another host fault, with the host's message) or
// "network" (no answer at all), "timeout" (no answer within the call's
// bound) or "cancelled" (the administrator stopped waiting). A call that
// ended in "timeout" or "cancelled" may still be carried out by the server.

const API = 'VORN.TEV.Server.Pair';
const VERSION = 1;

// One sentence per error code of the module.
const CODE_TEXT = {
  101: 'The server module was called without its request or response.',
  114: 'A required parameter is missing from the request.',
  401: 'A parameter of the request has the wrong type.',
  402: 'The page asked for is out of range.',
  403: 'The server ran out of memory.',
  700: 'The synchronisation service\'s status could not be read.',
  704: 'The pairing registry is locked by another writer (the synchronisation service or another administrator), or its lock cannot be opened; nothing was changed. Try again in a moment.',
  705: 'The pairing registry cannot be read: its sections cannot be listed (the file may be malformed).',
  708: 'A section of the pairing registry cannot be written.',
  709: 'A section of the pairing registry cannot be read.',
  710: 'A share\'s pairing cannot be reset in the registry.',
  711: 'The registry\'s paired-client information lacks its client ID or server name.',
  712: 'A value cannot be stored while changing the registry.',
};

export class ApiError extends Error {
  constructor(kind, message, { code = null, status = null } = {}) {
    super(message);
    this.name = 'ApiError';
    this.kind = kind;
    this.code = code;
    this.status = status;
  }
}

// The readable sentence for a module error code, with the code.
export function codeMessage(code) {
  const text = CODE_TEXT[code] || 'The server answered with an error.';
  return `${text} (error code ${code})`;
}

function hostMessage(status, body) {
  const said = body && body.error && typeof body.error.message === 'string'
    ? body.error.message : '';
  switch (status) {
    case 401:
      return `The server refused the access token${said ? ` (${said})` : ''}.`;
    case 413:
      return `The request was too large for the server${said ? ` (${said})` : ''}.`;
    default:
      return status >= 500
        ? `The server failed to answer${said ? `: ${said}` : ''} (HTTP ${status}).`
        : `The server refused the request${said ? `: ${said}` : ''} (HTTP ${status}).`;
  }
}

// How long a call may take before the page stops waiting: reads, and the
// unpairing (the host answers 704 when the registry's lock stays held).
export const READ_TIMEOUT_MS = 20000;
export const DELETE_TIMEOUT_MS = 30000;

function noConnection() {
  return new ApiError('network',
    'No connection to the server: it may have stopped, or the network is down.');
}

// What TOKEN may do: "full" or "read-only" (GET /access). A host without
// read-only tokens answers 404 there: its tokens may do everything.
export async function access(token) {
  let response;
  try {
    response = await fetch('/access', {
      headers: { 'Authorization': `Bearer ${token}` },
      cache: 'no-store',
      credentials: 'omit',
    });
  } catch {
    throw noConnection();
  }
  if (response.status === 404) return 'full';
  let body = null;
  try {
    body = await response.json();
  } catch {
    body = null;
  }
  if (response.status === 200 && body && body.success === true && body.data) {
    return body.data.access === 'read-only' ? 'read-only' : 'full';
  }
  throw new ApiError(response.status === 401 ? 'auth' : 'host',
    hostMessage(response.status, body), { status: response.status });
}

// The page's settings from its host (GET /ui/config.json): { tokenFile },
// the path of the server's token file, or null when the host names none.
export async function settings() {
  try {
    const response = await fetch('/ui/config.json', { cache: 'no-store', credentials: 'omit' });
    if (!response.ok) return null;
    const body = await response.json();
    return body && typeof body.token_file === 'string' && body.token_file
      ? { tokenFile: body.token_file } : null;
  } catch {
    return null;
  }
}

// fetch with a time bound and the caller's SIGNAL (cancel).
async function bounded(url, init, { signal = null, timeout = READ_TIMEOUT_MS } = {}) {
  const timer = AbortSignal.timeout(timeout);
  const any = signal ? AbortSignal.any([signal, timer]) : timer;
  try {
    return await fetch(url, { ...init, signal: any });
  } catch {
    if (signal && signal.aborted) throw new ApiError('cancelled', 'Stopped waiting for the server.');
    if (timer.aborted) {
      throw new ApiError('timeout',
        `The server did not answer within ${Math.round(timeout / 1000)} s.`);
    }
    throw noConnection();
  }
}

// The recent unpairings that the host keeps (GET /audit), newest first, or
// null when the host keeps none (404).
export async function recentUnpairings(token, options = {}) {
  const response = await bounded('/audit', {
    headers: { 'Authorization': `Bearer ${token}` },
    cache: 'no-store',
    credentials: 'omit',
  }, options);
  if (response.status === 404) return null;
  let body = null;
  try {
    body = await response.json();
  } catch {
    body = null;
  }
  if (response.status === 200 && body && body.success === true && body.data
      && Array.isArray(body.data.unpairings)) {
    return body.data.unpairings;
  }
  throw new ApiError(response.status === 401 ? 'auth' : 'host',
    hostMessage(response.status, body), { status: response.status });
}

// Calls METHOD with PARAMS, authenticated with TOKEN; OPTIONS: { signal,
// timeout } (see bounded).
export async function call(token, method, params, options = {}) {
  const response = await bounded('/webapi', {
      method: 'POST',
    headers: {
      'Authorization': `Bearer ${token}`,
      'Content-Type': 'application/json',
    },
    body: JSON.stringify({ api: API, version: VERSION, method, params }),
    cache: 'no-store',
    credentials: 'omit',
  }, options);
  let body = null;
  try {
    body = await response.json();
  } catch {
    body = null;
  }
  if (response.status === 200 && body && typeof body.success === 'boolean') {
    if (body.success) return body.data;
    const code = body.error ? body.error.code : undefined;
    if (Number.isInteger(code)) {
      throw new ApiError('module', codeMessage(code), { code });
    }
    throw new ApiError('host', 'The server answered a failure without an error code.');
  }
  if (response.status === 200) {
    throw new ApiError('host', 'The server\'s answer could not be read.', { status: 200 });
  }
  throw new ApiError(response.status === 401 ? 'auth' : 'host',
    hostMessage(response.status, body), { status: response.status });
}
