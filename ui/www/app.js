// The administrator's page: sign-in, the table of paired clients (sorted
// and paged by the server), finding clients by name, ID or share, selecting
// clients, unpairing with a confirmation dialog, and the recent unpairings.
//
// The view (sort column, direction, page, page size, search) lives in the
// URL, so reload and the back button keep it; after a failed load the URL
// goes back to the view still shown. The token lives in sessionStorage, for
// this tab only, and goes out only as the Authorization header. Registry
// texts are inserted as text, never as markup, each isolated (names.js).
//
// Every client with its shares is listed once (`list` with shares) and kept
// for FRESH_MS at most, and never across a change: a search filters it
// here (its count and rows come from the same list), and it tells which
// share names are ambiguous. A share name that appears in more than one
// place is either another client's share or a piece of a name holding a
// comma (a client's share list is split at commas): a `delete` of it by
// name could unpair another client's share, so such a client is offered
// only the unpairing by its ID.
//
// What is confirmed is what is unpaired: right before a `delete` the page
// reads the clients again; when their shares changed since they were shown,
// the dialog shows what changed and asks again. Afterwards it reads them
// once more and reports, per client, what is still paired.
//
// Keyboard: each row of the table is one tab stop (a roving tabindex over
// its controls): Tab moves from row to row, Left/Right/Home/End among the
// row's controls, Up/Down to the row above or below. After an action focus
// goes where the eye goes: the table's caption after sign-in and page
// changes, the control that was used after sorting and resizing, the
// notice after an unpairing.
import {
  access, call, settings, recentUnpairings, ApiError, DELETE_TIMEOUT_MS,
} from '/ui/api.js';
import { fold, cut, isolated, hasHidden } from '/ui/names.js';

const TOKEN_KEY = 'vorn-pair-token';
const SIZES = [25, 50, 100];
const FRESH_MS = 30000;       // the list of every client is read again when older
const NAME_CHARS = 80;        // a longer name is cut in the table (the full name in its title)
const SHARE_CHARS = 60;
const SHARES_SHOWN = 6;       // a longer share list is collapsed to its first ones
const MAX_SELECTED = 500;     // clients in one unpairing

const $ = (id) => document.getElementById(id);

let token = sessionStorage.getItem(TOKEN_KEY) || '';
let generation = 0;       // the load whose answer is shown; older answers are dropped
let busy = false;         // a request of the view or an unpairing is running
let pending = null;       // the unpairing the dialog asks about
let returnFocus = null;   // where focus goes when the dialog closes
let mayUnpair = true;     // the token is not read-only
let index = null;         // { key, at, promise } of every client with its shares
let searchTimer = 0;
let loadAbort = null;     // stops waiting for the running load
let runAbort = null;      // stops waiting for the running unpairing
let failures = 0;         // loads failed in a row
const selected = new Map();  // client ID -> the client as shown

// ---- the view, kept in the URL

function readView() {
  const q = new URLSearchParams(location.search);
  const size = Number(q.get('size'));
  const page = Number(q.get('page'));
  return {
    sort: q.get('sort') === 'name' ? 'name' : 'id',
    dir: q.get('dir') === 'desc' ? 'desc' : 'asc',
    size: SIZES.includes(size) ? size : SIZES[0],
    page: Number.isInteger(page) && page >= 1 ? page : 1,
    q: (q.get('q') || '').trim(),
  };
}

function viewUrl(view) {
  const q = new URLSearchParams({
    sort: view.sort, dir: view.dir, page: String(view.page), size: String(view.size),
  });
  if (view.q) q.set('q', view.q);
  return `${location.pathname}?${q}`;
}

// Shows VIEW; FOCUS is where focus goes once it is shown (see placeFocus).
function go(view, { replace = false, focus = null } = {}) {
  const url = viewUrl(view);
  if (replace) history.replaceState(null, '', url);
  else history.pushState(null, '', url);
  load({ focus });
}

// ---- small helpers

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// CLIENT in a sentence or a control's name; a long name is cut there.
function clientLabel(client) {
  const name = cut(client.name, 200);
  return client.name ? `${name.text}${name.cut ? '…' : ''} (${client.id})` : `${client.id} (no name)`;
}

// A client as a line of nodes: the name and the ID, each isolated.
function clientNodes(client, reveal = false) {
  const out = [];
  if (client.name) out.push(isolated(client.name, { reveal, className: 'who-name' }), ' (');
  else out.push(el('span', 'no-name', 'no name'), ' (');
  out.push(isolated(client.id, { reveal, className: 'who-id' }), ')');
  return out;
}

function plural(n, one, many) {
  return `${n} ${n === 1 ? one : many}`;
}

function sharesOf(client) {
  return (client.additional && client.additional.sync_shares) || client.shares || [];
}

// ---- notices: what the last action did, and whether the list is current

let actionNote = null;  // { kind, text, details: [nodes...] }
let loadNote = null;    // the last load's failure

function renderNotice() {
  const notice = $('notice');
  const parts = [];
  if (actionNote) {
    parts.push(el('p', 'notice-line', actionNote.text));
    if (actionNote.details && actionNote.details.length > 0) {
      const more = el('details', 'notice-details');
      more.append(el('summary', '', actionNote.detailsLabel || 'Show each client'));
      const list = el('ul');
      list.tabIndex = 0;  // it may scroll: reachable by keyboard
      for (const line of actionNote.details) {
        const li = el('li');
        li.append(...line);
        list.append(li);
      }
      more.append(list);
      parts.push(more);
    }
  }
  if (loadNote) parts.push(el('p', 'notice-line', loadNote));
  notice.replaceChildren(...parts);
  const kind = loadNote || (actionNote && actionNote.kind === 'error') ? 'error' : actionNote ? actionNote.kind : '';
  notice.className = `message ${kind}`;
  notice.hidden = parts.length === 0;
}

function showAction(kind, text, details = [], detailsLabel = '') {
  actionNote = { kind, text, details, detailsLabel };
  renderNotice();
}

function clearNotice() {
  actionNote = null;
  loadNote = null;
  renderNotice();
}

// The notice in view (it sits above the table, where the eye is).
function noticeInView(focus = false) {
  const notice = $('notice');
  if (notice.hidden) return;
  if (focus) notice.focus({ preventScroll: true });
  const top = notice.getBoundingClientRect().top;
  if (top < 0 || top > window.innerHeight * 0.6) notice.scrollIntoView({ block: 'start' });
}

function setBusy(on) {
  busy = on;
  $('table-wrap').setAttribute('aria-busy', on ? 'true' : 'false');
  for (const b of document.querySelectorAll('#clients button, #clients select, #clients input[type=checkbox]')) {
    if (on && b.id !== 'loading-cancel') b.disabled = true;
  }
  if (!on) updateControls();
}

function showLoading(text) {
  $('loading-text').textContent = text;
  $('loading').hidden = false;
  $('loading-cancel').disabled = false;
}

// ---- sign-in and sign-out

function showSignIn(message, kind = 'error') {
  $('clients').hidden = true;
  $('sign-out').hidden = true;
  $('sign-in').hidden = false;
  const error = $('sign-in-error');
  error.className = `message ${kind}`;
  error.textContent = message || '';
  error.hidden = !message;
  $('token').value = '';
  $('token').focus();
}

function showClients() {
  $('sign-in').hidden = true;
  $('sign-out').hidden = false;
  $('clients').hidden = false;
}

function forgetToken(message, kind = 'error') {
  generation++;
  token = '';
  index = null;
  selected.clear();
  sessionStorage.removeItem(TOKEN_KEY);
  $('rows').replaceChildren();
  $('history-list').replaceChildren();
  $('count').textContent = '…';
  clearNotice();
  pending = null;
  busy = false;
  if ($('confirm').open) $('confirm').close();
  $('loading').hidden = true;
  setBusy(false);
  showSignIn(message, kind);
}

// A refused token: the token file may have changed since sign-in.
function refused(e, what = '') {
  forgetToken(`${e.message}${what ? ` ${what}` : ''} Sign in again with the current content of the token file.`);
}

async function signIn(event) {
  event.preventDefault();
  const value = $('token').value.trim();
  const error = $('sign-in-error');
  // A header value cannot hold spaces or non-ASCII characters; the token
  // file holds none.
  const bad = value && !/^[\x21-\x7e]+$/.test(value);
  if (!value || bad) {
    error.className = 'message error';
    error.textContent = bad
      ? 'This is not a token: a token has no spaces and only plain ASCII characters.'
      : 'Enter the access token.';
    error.hidden = false;
    $('token').focus();
    return;
  }
  const button = $('sign-in-button');
  button.disabled = true;
  button.textContent = 'Signing in…';
  error.hidden = true;
  try {
    try {
      // A host without /access (404) took no token yet: a call checks it.
      await call(value, 'list', { limit: 0 });
    } catch (e) {
      // An error code is an answer of the module: the host took the token.
      // The view shows the error.
      if (e.kind !== 'module') throw e;
    }
    const allowed = await access(value);
    token = value;
    sessionStorage.setItem(TOKEN_KEY, token);
    $('token').value = '';
    setAccess(allowed);
    showClients();
    load({ focus: 'table' });
    loadHistory();
  } catch (e) {
    error.className = 'message error';
    error.textContent = e.kind === 'auth'
      ? 'This token was not accepted. Copy the whole content of the token file and try again.'
      : e.message;
    error.hidden = false;
    $('token').select();
    $('token').focus();
  } finally {
    button.disabled = false;
    button.textContent = 'Sign in';
  }
}

// What the token may do: a read-only token sees no unpair controls.
function setAccess(allowed) {
  mayUnpair = allowed !== 'read-only';
  $('read-only-note').hidden = mayUnpair;
  $('client-table').classList.toggle('read-only', !mayUnpair);
}

// Asks what the stored token may do, then shows the view.
async function enter() {
  showClients();
  try {
    setAccess(await access(token));
  } catch (e) {
    if (e.kind === 'auth') {
      refused(e);
      return;
    }
    loadNote = e.message;
    renderNotice();
  }
  load();
  loadHistory();
}

// ---- every client with its shares

// PROMISE, or a "cancelled" ApiError as soon as SIGNAL aborts: a wait on a
// list that other loads share is stopped without stopping the list.
function untilAborted(promise, signal) {
  if (!signal) return promise;
  return Promise.race([promise, new Promise((resolve, reject) => {
    const stop = () => reject(new ApiError('cancelled', 'Stopped waiting for the server.'));
    if (signal.aborted) stop();
    else signal.addEventListener('abort', stop, { once: true });
  })]);
}

// Every client of the registry in the order of VIEW's sort, with its shares,
// `hay` (what a search looks in, folded) and `owners` (how often each share
// name appears). Kept for FRESH_MS, or until FORCE.
function everyClient(view, { force = false, signal = null } = {}) {
  const key = `${view.sort} ${view.dir}`;
  const now = Date.now();
  if (force || !index || index.key !== key || now - index.at > FRESH_MS) {
    const promise = call(token, 'list', {
      sort_by: view.sort, sort_direction: view.dir, additional: ['sync_shares'],
    }).then((all) => {
      const clients = (all.clients || []).map((c) => {
        const shares = sharesOf(c);
        return { id: c.id, name: c.name, shares, hay: fold(`${c.id}\n${c.name}\n${shares.join('\n')}`) };
      });
      const owners = new Map();
      for (const c of clients) for (const s of c.shares) owners.set(s, (owners.get(s) || 0) + 1);
      return { clients, owners, at: Date.now() };
    });
    const mine = { key, at: now, promise };
    index = mine;
    promise.catch(() => { if (index === mine) index = null; });
  }
  return untilAborted(index.promise, signal);
}

// Whether each of CLIENT's shares can be unpaired by its name alone: every
// name is non-empty and appears once among all clients' shares.
function sharesUnambiguous(client, owners) {
  if (!owners) return false;
  return client.shares.every((s) => s !== '' && owners.get(s) === 1);
}

// ---- the table

let shown = { view: readView(), count: 0, total: 0, clients: [], owners: null, at: 0, stale: false };

// The page of VIEW in the server's order, with the counts.
async function loadPage(view, signal) {
  const [all, page, every] = await Promise.all([
    call(token, 'list', { limit: 0 }, { signal }),
    call(token, 'list', {
      sort_by: view.sort,
      sort_direction: view.dir,
      offset: (view.page - 1) * view.size,
      limit: view.size,
      additional: ['sync_shares'],
    }, { signal }),
    mayUnpair ? everyClient(view, { signal }) : null,
  ]);
  const clients = (page.clients || []).map((c) => ({ id: c.id, name: c.name, shares: sharesOf(c) }));
  return {
    count: all.total, total: all.total, clients, owners: every ? every.owners : null,
    at: every ? Math.min(every.at, Date.now()) : Date.now(),
  };
}

// The page of VIEW's search: the matches among every client (folded
// substring of name, ID or share name), from one list.
async function loadSearch(view, signal) {
  const every = await everyClient(view, { signal });
  const needle = fold(view.q);
  const matches = every.clients.filter((c) => c.hay.includes(needle));
  const first = (view.page - 1) * view.size;
  return {
    count: matches.length, total: every.clients.length, matches,
    clients: matches.slice(first, first + view.size), owners: every.owners, at: every.at,
  };
}

// FOCUS: "table" (the caption, or the empty table's sentence, with the
// table's top brought into view) or an element of the page.
function placeFocus(focus) {
  if (focus === 'table') {
    const target = $('client-table').hidden ? $('empty') : $('caption');
    target.focus({ preventScroll: true });
    const top = $('table-wrap').getBoundingClientRect().top;
    if (top < 0 || top > window.innerHeight * 0.5) $('table-wrap').scrollIntoView({ block: 'start' });
  } else if (focus && document.contains(focus) && !focus.disabled) {
    focus.focus();
  }
}

async function load({ focus = null } = {}) {
  const view = readView();
  const canonical = viewUrl(view);
  if (`${location.pathname}${location.search}` !== canonical) history.replaceState(null, '', canonical);
  const mine = ++generation;
  if (loadAbort) loadAbort.abort();
  const abort = new AbortController();
  loadAbort = abort;
  $('page-size').value = String(view.size);
  if ($('search').value.trim() !== view.q) $('search').value = view.q;
  showLoading(view.q ? 'Searching…' : 'Loading…');
  setBusy(true);
  let failed = false;
  try {
    const got = view.q ? await loadSearch(view, abort.signal) : await loadPage(view, abort.signal);
    if (mine !== generation) return;
    const pages = Math.max(1, Math.ceil(got.count / view.size));
    if (view.page > pages) {
      // The registry shrank under this page: show its last page instead.
      go({ ...view, page: pages }, { replace: true, focus });
      return;
    }
    shown = { view, ...got, stale: false };
    failures = 0;
    loadNote = null;
    renderNotice();
    render();
  } catch (e) {
    if (mine !== generation) return;
    if (e.kind === 'auth') {
      refused(e, actionNote ? 'The list could not be read again after the unpairing.' : '');
      return;
    }
    failed = true;
    // What is shown stays, marked as not current, and so does the URL.
    if (e.kind !== 'cancelled') {
      failures++;
      shown.stale = true;
      loadNote = failures > 1
        ? `Failed again (${failures} times in a row): ${e.message} The rows shown are not current; their actions are off until a refresh succeeds.`
        : `${e.message} The rows shown are not current; their actions are off until a refresh succeeds.`;
    } else {
      loadNote = shown.stale ? loadNote : 'Stopped waiting: the rows shown are those of before.';
    }
    history.replaceState(null, '', viewUrl(shown.view));
    $('search').value = shown.view.q;
    renderNotice();
    render();
  } finally {
    if (mine === generation) {
      if (loadAbort === abort) loadAbort = null;
      $('loading').hidden = true;
      setBusy(false);
      if (failed) noticeInView(focus !== null);
      else placeFocus(focus);
    }
  }
}

function render() {
  const { view, count, total, clients, stale } = shown;
  const paired = plural(total, 'paired client', 'paired clients');
  if (view.q) {
    $('count').textContent = count === 0
      ? `None of ${paired} matches “${view.q}”`
      : `${count} of ${paired} ${count === 1 ? 'matches' : 'match'} “${view.q}”`;
  } else {
    $('count').textContent = count === 0 ? 'No paired clients' : paired;
  }
  // Said to screen readers while the search field keeps focus.
  const said = view.q ? $('count').textContent : '';
  if ($('search-status').textContent !== said) $('search-status').textContent = said;
  const first = (view.page - 1) * view.size + 1;
  const last = Math.min(count, view.page * view.size);
  const order = `by ${view.sort === 'name' ? 'name' : 'ID'}, ${view.dir === 'asc' ? 'ascending' : 'descending'}`;
  $('caption').textContent = (view.q
    ? `Clients ${first}–${last} of ${count} matching “${view.q}”, ${order}`
    : `Clients ${first}–${last} of ${count}, ${order}`) + (stale ? ' (not current)' : '');
  $('empty').textContent = view.q
    ? `No paired client’s name, ID or share holds “${view.q}”.` : 'No client is paired with this server.';
  $('table-wrap').classList.toggle('stale', stale);

  for (const th of document.querySelectorAll('th[data-sort]')) {
    const active = th.dataset.sort === view.sort;
    th.setAttribute('aria-sort', active ? (view.dir === 'asc' ? 'ascending' : 'descending') : 'none');
    th.querySelector('.arrow').textContent = active ? (view.dir === 'asc' ? ' ▲' : ' ▼') : '';
  }

  const rows = clients.map(renderClient);
  $('rows').replaceChildren(...rows);
  for (const tr of rows) rowControls(tr).forEach((b, i) => { b.tabIndex = i === 0 ? 0 : -1; });
  $('empty').hidden = count !== 0;
  $('client-table').hidden = count === 0;
  renderUpdated();
  renderPager();
  renderSelection();
}

function renderUpdated() {
  if (!shown.at) {
    $('updated').textContent = '';
    return;
  }
  const s = Math.max(0, Math.round((Date.now() - shown.at) / 1000));
  $('updated').textContent = `${shown.stale ? 'Last read' : 'Updated'} ${s < 5 ? 'just now' : `${s} s ago`}`;
}

function renderClient(client) {
  const { shares } = client;
  const tr = el('tr');
  tr.dataset.id = client.id;
  const label = clientLabel(client);

  const pick = el('td', 'col-select');
  if (mayUnpair) {
    const box = el('input', 'pick');
    box.type = 'checkbox';
    box.checked = selected.has(client.id);
    box.setAttribute('aria-label', `Select ${label}`);
    box.addEventListener('change', () => {
      if (box.checked) selected.set(client.id, client);
      else selected.delete(client.id);
      renderSelection();
    });
    const hit = el('label', 'pick-hit');
    hit.append(box);
    pick.append(hit);
  }

  const id = el('td', 'col-id');
  id.dataset.label = 'ID';
  const code = el('code', 'client-id');
  code.append(isolated(client.id));
  id.append(code);

  const name = el('td', 'col-name');
  name.dataset.label = 'Name';
  if (client.name) {
    const short = cut(client.name, NAME_CHARS);
    const span = isolated(short.cut ? `${short.text}…` : short.text,
      { className: 'client-name', reveal: hasHidden(short.text) });
    if (short.cut || hasHidden(client.name)) span.title = client.name;
    name.append(span);
    if (short.cut) name.append(el('span', 'cut-note', `${Array.from(client.name).length} characters`));
  } else {
    name.append(el('span', 'client-name no-name', 'no name'));
  }

  const shareCell = el('td', 'col-shares');
  shareCell.dataset.label = 'Shares';
  const byName = mayUnpair && sharesUnambiguous(client, shown.owners);
  if (shares.length === 0) {
    shareCell.append(el('span', 'no-name', 'no shares'));
  } else {
    shareCell.append(el('span', 'share-count', plural(shares.length, 'share', 'shares')));
    const list = el('ul', 'share-list');
    for (const share of shares) {
      const li = el('li', 'share');
      const short = cut(share, SHARE_CHARS);
      const text = isolated(short.cut ? `${short.text}…` : short.text, { className: 'share-name' });
      if (short.cut) text.title = share;
      li.append(text);
      if (byName) {
        const b = el('button', 'link unpair-share', 'Unpair');
        b.type = 'button';
        b.setAttribute('aria-label', `Unpair share ${share} of ${label}`);
        b.addEventListener('click', () => askUnpair(b, { kind: 'share', clients: [client], share }));
        li.append(b);
      }
      list.append(li);
    }
    shareCell.append(list);
    if (shares.length > SHARES_SHOWN + 2) {
      // A long list shows its first shares; the rest on demand.
      list.classList.add('collapsed');
      const more = el('button', 'link more-shares', `Show all ${shares.length} shares`);
      more.type = 'button';
      more.setAttribute('aria-expanded', 'false');
      more.addEventListener('click', () => {
        const open = list.classList.toggle('collapsed') === false;
        more.setAttribute('aria-expanded', String(open));
        more.textContent = open ? `Show the first ${SHARES_SHOWN} shares only` : `Show all ${shares.length} shares`;
      });
      shareCell.append(more);
    }
    if (mayUnpair && !byName && shown.owners) {
      shareCell.append(el('p', 'share-note', 'A share name of this client also appears in another '
        + 'client’s list (a name may hold a comma), so its shares are unpaired only together, by the client’s ID.'));
    }
  }

  const actions = el('td', 'col-actions');
  if (shares.length > 0 && mayUnpair) {
    const all = el('button', 'danger-quiet unpair-all', 'Unpair all shares');
    all.type = 'button';
    all.setAttribute('aria-label', `Unpair all shares of ${label}`);
    all.addEventListener('click', () => askUnpair(all, { kind: 'clients', clients: [client] }));
    actions.append(all);
  }

  tr.append(pick, id, name, shareCell, actions);
  return tr;
}

function rowControls(tr) {
  return [...tr.querySelectorAll('button, input')];
}

// The keys that move within a row and between rows (see the top).
function onRowKey(event) {
  const control = event.target.closest('button, input');
  const tr = event.target.closest('tr');
  if (!control || !tr || event.altKey || event.ctrlKey || event.metaKey || event.shiftKey) return;
  const controls = rowControls(tr);
  const at = controls.indexOf(control);
  let target = null;
  switch (event.key) {
    case 'ArrowRight': target = controls[Math.min(at + 1, controls.length - 1)]; break;
    case 'ArrowLeft': target = controls[Math.max(at - 1, 0)]; break;
    case 'Home': target = controls[0]; break;
    case 'End': target = controls[controls.length - 1]; break;
    case 'ArrowDown':
    case 'ArrowUp': {
      const other = event.key === 'ArrowDown' ? tr.nextElementSibling : tr.previousElementSibling;
      const theirs = other ? rowControls(other) : [];
      if (theirs.length > 0) target = theirs[Math.min(at, theirs.length - 1)];
      break;
    }
    default:
      return;
  }
  event.preventDefault();
  if (target) target.focus();
}

// The row's tab stop follows focus, so Tab comes back to the control last used.
function onRowFocus(event) {
  const control = event.target.closest('button, input');
  const tr = event.target.closest('tr');
  if (!control || !tr) return;
  for (const b of rowControls(tr)) b.tabIndex = b === control ? 0 : -1;
}

// Page numbers: the first, the last, and two on each side of the current.
function pageNumbers(current, pages) {
  const wanted = new Set([1, pages]);
  for (let p = current - 2; p <= current + 2; p++) if (p >= 1 && p <= pages) wanted.add(p);
  const sorted = [...wanted].sort((a, b) => a - b);
  const out = [];
  sorted.forEach((p, i) => {
    if (i > 0 && p - sorted[i - 1] > 1) out.push(null);
    out.push(p);
  });
  return out;
}

function renderPager() {
  const { view, count } = shown;
  const pages = Math.max(1, Math.ceil(count / view.size));
  $('pager').hidden = count === 0;
  const items = [];
  for (const p of pageNumbers(view.page, pages)) {
    const li = el('li');
    if (p === null) {
      li.append(el('span', 'gap', '…'));
    } else {
      const b = el('button', p === view.page ? 'page current' : 'page', String(p));
      b.type = 'button';
      b.dataset.page = String(p);
      b.setAttribute('aria-label', `Page ${p}`);
      if (p === view.page) b.setAttribute('aria-current', 'page');
      b.addEventListener('click', () => go({ ...shown.view, page: p }, { focus: 'table' }));
      li.append(b);
    }
    items.push(li);
  }
  const first = (view.page - 1) * view.size + 1;
  const last = Math.min(count, view.page * view.size);
  const range = el('li', 'range', `${first}–${last} of ${count}`);
  items.push(range);
  $('pages').replaceChildren(...items);
  updateControls();
}

function updateControls() {
  if (busy) return;
  const { view, count, stale } = shown;
  const pages = Math.max(1, Math.ceil(count / view.size));
  for (const b of document.querySelectorAll('#clients button, #clients select, #clients input[type=checkbox]')) {
    b.disabled = false;
  }
  // Rows that are not current offer nothing to act on.
  if (stale) {
    for (const b of document.querySelectorAll('#rows button, #rows input, #select-page, #bulk-bar button')) {
      b.disabled = true;
    }
    $('bulk-clear').disabled = false;
  }
  $('prev').disabled = view.page <= 1;
  $('next').disabled = view.page >= pages;
  $('bulk-unpair').disabled = stale || selected.size === 0;
}

// ---- selection

function renderSelection() {
  const page = shown.clients.filter((c) => c.shares.length > 0);
  const all = $('select-page');
  const on = page.filter((c) => selected.has(c.id)).length;
  all.checked = on > 0 && on === page.length;
  all.indeterminate = on > 0 && on < page.length;
  all.closest('th').hidden = !mayUnpair;
  const matching = shown.view.q && shown.matches ? shown.matches : null;
  const bar = $('bulk-bar');
  bar.hidden = !mayUnpair || (selected.size === 0 && !(matching && matching.length > page.length));
  $('bulk-count').textContent = selected.size === 0 ? 'No client selected'
    : `${plural(selected.size, 'client', 'clients')} selected`;
  const pick = $('select-matching');
  pick.hidden = !matching || matching.length <= page.length;
  if (matching) {
    pick.textContent = matching.length > MAX_SELECTED
      ? `All ${matching.length} matches: too many at once (at most ${MAX_SELECTED})`
      : `Select all ${matching.length} matches`;
  }
  updateControls();
  if (matching && matching.length > MAX_SELECTED) pick.disabled = true;
}

function selectPage(on) {
  for (const c of shown.clients) {
    if (c.shares.length === 0) continue;
    if (on) selected.set(c.id, c);
    else selected.delete(c.id);
  }
  for (const box of document.querySelectorAll('#rows input.pick')) box.checked = on;
  renderSelection();
}

function selectMatching() {
  if (!shown.matches || shown.matches.length > MAX_SELECTED) return;
  for (const c of shown.matches) if (c.shares.length > 0) selected.set(c.id, c);
  render();
}

// ---- unpairing

// The dialog's content for PLAN: { kind: "share" | "clients", clients,
// share }; CHANGED, a sentence of what changed since it was shown.
function fillDialog(plan, changed = '') {
  const { kind, clients, share } = plan;
  const one = clients.length === 1 ? clients[0] : null;
  $('confirm-title').textContent = kind === 'share' ? 'Unpair a share'
    : one ? 'Unpair all shares of a client' : `Unpair ${plural(clients.length, 'client', 'clients')}`;
  const who = $('confirm-who');
  const count = clients.reduce((n, c) => n + c.shares.length, 0);
  if (one) who.replaceChildren(...clientNodes(one, true));
  else who.replaceChildren(`${plural(clients.length, 'client', 'clients')}, ${plural(count, 'share', 'shares')} in all`);
  $('confirm-text').textContent = kind === 'share'
    ? 'Unpair this share from the client? The client stops synchronising it.'
    : one ? `Unpair every share of this client? It stops synchronising ${one.shares.length === 1 ? 'it' : `these ${one.shares.length}`}.`
      : 'Unpair every share of these clients? They stop synchronising them.';
  const shares = kind === 'share' ? [share] : one ? one.shares : [];
  $('confirm-shares').replaceChildren(...shares.map((s) => {
    const li = el('li');
    li.append(isolated(s, { reveal: true, className: 'share-name' }));
    return li;
  }));
  $('confirm-clients').replaceChildren(...(one ? [] : clients.map((c) => {
    const li = el('li');
    li.append(...clientNodes(c, true), ` — ${plural(c.shares.length, 'share', 'shares')}`);
    return li;
  })));
  $('confirm-changed').textContent = changed;
  $('confirm-changed').hidden = !changed;
  $('confirm-ok').textContent = changed ? 'Unpair as shown now'
    : kind === 'share' ? 'Unpair share'
      : one ? `Unpair ${plural(one.shares.length, 'share', 'shares')}` : `Unpair ${plural(clients.length, 'client', 'clients')}`;
  $('confirm-progress').hidden = true;
  $('confirm-ok').disabled = false;
  $('confirm-cancel').disabled = false;
  $('confirm-cancel').textContent = 'Cancel';
  $('confirm-body').scrollTop = 0;
}

function askUnpair(button, plan) {
  if (busy || shown.stale) return;
  pending = plan;
  returnFocus = button;
  fillDialog(plan);
  $('confirm').showModal();
  $('confirm-ok').focus();
}

function askBulk() {
  if (busy || shown.stale || selected.size === 0) return;
  askUnpair($('bulk-unpair'), { kind: 'clients', clients: [...selected.values()] });
}

function closeDialog() {
  if (runAbort) {
    runAbort.abort();  // stops waiting; the run reports what it knows
    return;
  }
  if (busy) return;
  pending = null;
  $('confirm').close();
}

function progress(text) {
  $('confirm-progress-text').textContent = text;
  $('confirm-progress').hidden = false;
}

// The shares each of IDS synchronises now: a map of ID -> client (absent:
// no longer paired).
async function readNow(ids, signal) {
  const answer = await call(token, 'get', { id: ids, additional: ['sync_shares'] }, { signal });
  const now = new Map();
  for (const c of answer.clients || []) now.set(c.id, { id: c.id, name: c.name, shares: sharesOf(c) });
  return now;
}

const sameList = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);

// What changed between PLAN's clients as shown and NOW, as a sentence
// ('' when nothing did), and the plan as it is now.
function compare(plan, now, owners) {
  const notes = [];
  const clients = [];
  const gone = [];
  for (const c of plan.clients) {
    const current = now.get(c.id);
    if (!current) {
      gone.push(c);
      continue;
    }
    const added = current.shares.filter((s) => !c.shares.includes(s));
    const removed = c.shares.filter((s) => !current.shares.includes(s));
    if (added.length > 0) notes.push(`${clientLabel(c)} now also has ${added.map((s) => `“${s}”`).join(', ')}`);
    if (removed.length > 0) notes.push(`${clientLabel(c)} no longer has ${removed.map((s) => `“${s}”`).join(', ')}`);
    if (added.length === 0 && removed.length === 0 && !sameList(current.shares, c.shares)) {
      notes.push(`${clientLabel(c)} lists its shares in another order`);
    }
    clients.push(current);
  }
  if (gone.length > 0) notes.push(`${gone.map(clientLabel).join(', ')} ${gone.length === 1 ? 'is' : 'are'} no longer paired (unpaired elsewhere)`);
  let next = { ...plan, clients };
  if (plan.kind === 'share' && clients.length === 1) {
    const c = clients[0];
    if (!c.shares.includes(plan.share)) {
      notes.push(`the share “${plan.share}” is no longer paired`);
      next = { kind: 'clients', clients: [] };
    } else if (!sharesUnambiguous(c, owners)) {
      // Since shown, its name came to appear elsewhere: unpair by ID only.
      notes.push(`the share name “${plan.share}” now also appears in another client’s list, so it cannot be unpaired on its own; the whole client can be`);
      next = { kind: 'clients', clients };
    }
  }
  return { changed: notes.length > 0 ? `Changed since shown: ${notes.join('; ')}.` : '', plan: next, gone };
}

async function runUnpair() {
  if (busy || !pending) return;
  const plan = pending;
  const ids = plan.clients.map((c) => c.id);
  const abort = new AbortController();
  runAbort = abort;
  const signal = abort.signal;
  $('confirm-ok').disabled = true;
  $('confirm-cancel').textContent = 'Stop waiting';
  setBusy(true);
  $('confirm-cancel').disabled = false;
  const started = performance.now();
  let stage = 'check';
  let result = null;
  try {
    progress(`Reading ${plural(ids.length, 'client', 'clients')} again…`);
    const [now, every] = await Promise.all([
      readNow(ids, signal),
      plan.kind === 'share' ? everyClient(shown.view, { force: true, signal }) : null,
    ]);
    const seen = compare(plan, now, every ? every.owners : null);
    const gone = [...(plan.gone || []), ...seen.gone];
    if (seen.changed) {
      // Ask again, showing what is paired now (and again if it changes again).
      runAbort = null;
      setBusy(false);
      if (seen.plan.clients.length === 0) {
        pending = null;
        $('confirm').close();
        showAction('error', `Nothing was unpaired: ${seen.changed.replace(/^Changed since shown: /, '')}`);
        stage = 'done';
      } else {
        pending = { ...seen.plan, gone };
        fillDialog(pending, seen.changed);
        $('confirm-ok').focus();
        return;
      }
    } else {
      stage = 'delete';
      const targets = plan.clients.filter((c) => now.has(c.id)).map((c) => c.id);
      const params = plan.kind === 'share'
        ? { id: [plan.share], id_type: 'sync_share' }
        : { id: targets, id_type: 'client' };
      progress(plan.kind === 'share' ? 'Unpairing the share…' : `Unpairing ${plural(targets.length, 'client', 'clients')}…`);
      await call(token, 'delete', params, { signal, timeout: DELETE_TIMEOUT_MS });
      stage = 'verify';
      progress('Checking the result…');
      let after = await readNow(ids, signal);
      // A registry in the older single-source layout is only converted by the
      // first delete; the same request then unpairs.
      if (leftOf(plan, after).some((l) => l.left.length > 0)) {
        stage = 'delete';
        await call(token, 'delete', params, { signal, timeout: DELETE_TIMEOUT_MS });
        stage = 'verify';
        after = await readNow(ids, signal);
      }
      result = report(plan, after, gone, performance.now() - started);
      stage = 'done';
    }
  } catch (e) {
    if (e.kind === 'auth') {
      runAbort = null;
      refused(e, stage === 'verify'
        ? 'The unpairing was answered as done, but its result could not be checked.'
        : 'The unpairing was not done.');
      return;
    }
    result = await failed(plan, stage, e);
  } finally {
    if (runAbort === abort) runAbort = null;
  }
  if (stage !== 'done' && !result) return;
  pending = null;
  busy = false;
  if ($('confirm').open) $('confirm').close();
  setBusy(false);
  selected.clear();
  index = null;  // the list of every client is out of date
  if (result) showAction(result.kind, result.text, result.details, result.label);
  // For the browser test's figures: the time from confirm to the result.
  if (result && result.ms !== undefined) $('notice').dataset.ms = String(Math.round(result.ms));
  await load();
  loadHistory();
  noticeInView(true);
}

// Per client of PLAN, the shares of it that are still paired in AFTER.
function leftOf(plan, after) {
  return plan.clients.map((c) => {
    const now = after.get(c.id);
    const mine = plan.kind === 'share' ? [plan.share] : c.shares;
    return { client: c, left: now ? mine.filter((s) => now.shares.includes(s)) : [] };
  });
}

function report(plan, after, gone, ms) {
  const results = leftOf(plan, after);
  const failedOnes = results.filter((r) => r.left.length > 0);
  const details = [
    ...results.map((r) => [...clientNodes(r.client), r.left.length > 0
      ? `: still paired (${r.left.map((s) => `“${s}”`).join(', ')})`
      : plan.kind === 'share' ? `: unpaired “${plan.share}”` : `: unpaired (${plural(r.client.shares.length, 'share', 'shares')})`]),
    ...gone.map((c) => [...clientNodes(c), ': was already unpaired elsewhere; nothing sent for it']),
  ];
  const one = results.length === 1 ? results[0].client : null;
  let text;
  if (failedOnes.length > 0) {
    text = `The server answered the unpairing as done, but ${plural(failedOnes.length, 'client is', 'clients are')} still paired: `
      + `${failedOnes.map((r) => `${r.left.map((s) => `“${s}”`).join(', ')} of ${clientLabel(r.client)}`).join('; ')}.`;
  } else if (plan.kind === 'share') {
    text = `Unpaired the share “${plan.share}” of ${clientLabel(one)}.`;
  } else if (one) {
    text = `Unpaired all shares of ${clientLabel(one)}: ${one.shares.map((s) => `“${s}”`).join(', ')}.`;
  } else {
    const shares = results.reduce((n, r) => n + r.client.shares.length, 0);
    text = `Unpaired ${plural(results.length, 'client', 'clients')} (${plural(shares, 'share', 'shares')}).`;
  }
  if (gone.length > 0) text += ` ${plural(gone.length, 'client was', 'clients were')} already unpaired elsewhere.`;
  return {
    ms,
    kind: failedOnes.length > 0 ? 'error' : 'success', text,
    details: results.length + gone.length > 1 || failedOnes.length > 0 ? details : [],
    label: `Show each of the ${plural(results.length + gone.length, 'client', 'clients')}`,
  };
}

// A failure at STAGE: what is known, checked again where it can be.
async function failed(plan, stage, e) {
  const waited = e.kind === 'timeout' || e.kind === 'cancelled';
  if (stage === 'check') {
    return { kind: 'error', text: `Nothing was unpaired: the clients could not be read again first. ${e.message}` };
  }
  let text = stage === 'delete'
    ? (waited ? `No answer to the unpairing: ${e.message} The server may still carry it out.`
      : `The unpairing failed: ${e.message}`)
    : `The unpairing was answered, but its result could not be checked: ${e.message}`;
  let details = [];
  try {
    progress('Checking what is paired now…');
    const after = await readNow(plan.clients.map((c) => c.id), AbortSignal.timeout(10000));
    const results = leftOf(plan, after);
    const done = results.filter((r) => r.left.length === 0).length;
    text += ` Read again now: ${done} of ${plural(results.length, 'client', 'clients')} unpaired.`;
    details = results.map((r) => [...clientNodes(r.client), r.left.length > 0
      ? `: still paired (${r.left.map((s) => `“${s}”`).join(', ')})` : ': unpaired']);
  } catch (again) {
    if (again.kind === 'auth') return { kind: 'error', text: `${text} ${again.message}` };
    text += ` What is paired now could not be read either: ${again.message}`;
  }
  return { kind: 'error', text, details, label: 'Show each client' };
}

// ---- recent unpairings

function when(ms) {
  const d = new Date(ms);
  return d.toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'medium' });
}

async function loadHistory() {
  const state = $('history-state');
  state.textContent = 'Loading the recent unpairings…';
  try {
    const entries = await recentUnpairings(token);
    if (entries === null) {
      $('history').hidden = true;
      return;
    }
    $('history').hidden = false;
    state.textContent = entries.length === 0 ? 'No unpairing since the server started.'
      : `${plural(entries.length, 'request', 'requests')}, newest first.`;
    $('history-list').replaceChildren(...entries.map(renderEntry));
  } catch (e) {
    if (e.kind === 'auth') {
      refused(e);
      return;
    }
    state.textContent = `The recent unpairings could not be read: ${e.message}`;
  }
}

function renderEntry(entry) {
  const li = el('li', `history-entry ${entry.outcome === 'success' ? 'ok' : 'bad'}`);
  const head = el('p', 'history-line');
  const time = el('time', '', when(entry.time));
  time.dateTime = new Date(entry.time).toISOString();
  const outcome = entry.outcome === 'success' ? 'done'
    : entry.outcome.startsWith('error:') ? `failed, error ${entry.outcome.slice(6)}`
      : entry.outcome === 'refused:read-only' ? 'refused: read-only token' : entry.outcome;
  const byShare = entry.id_type === 'sync_share';
  head.append(time, ` · ${outcome} · ${entry.token} token from `, isolated(entry.peer));
  const what = el('p', 'history-what');
  const ids = entry.ids || [];
  const more = (entry.more_ids || 0);
  what.append(`${byShare ? 'Shares' : 'Clients'} (${ids.length + more}): `);
  ids.slice(0, 8).forEach((id, i) => {
    if (i > 0) what.append(', ');
    what.append(isolated(cut(id, SHARE_CHARS).text, { reveal: true, className: 'history-id' }));
  });
  if (ids.length + more > 8) what.append(` and ${ids.length + more - 8} more`);
  li.append(head, what);
  return li;
}

// ---- wiring

function start() {
  $('sign-in-form').addEventListener('submit', signIn);
  $('sign-out').addEventListener('click', () => forgetToken('Signed out: this tab no longer holds the token.', 'success'));
  $('refresh').addEventListener('click', () => {
    actionNote = null;
    renderNotice();
    index = null;
    load({ focus: $('refresh') });
    loadHistory();
  });
  $('loading-cancel').addEventListener('click', () => { if (loadAbort) loadAbort.abort(); });
  $('history-refresh').addEventListener('click', loadHistory);
  $('page-size').addEventListener('change', () => {
    go({ ...shown.view, size: Number($('page-size').value), page: 1 }, { focus: $('page-size') });
  });
  for (const b of document.querySelectorAll('button.sort')) {
    b.addEventListener('click', () => {
      const view = shown.view;
      const dir = view.sort === b.dataset.sort && view.dir === 'asc' ? 'desc' : 'asc';
      go({ ...view, sort: b.dataset.sort, dir, page: 1 }, { focus: b });
    });
  }
  $('prev').addEventListener('click', () => {
    const view = shown.view;
    if (view.page > 1) go({ ...view, page: view.page - 1 }, { focus: 'table' });
  });
  $('next').addEventListener('click', () => {
    const view = shown.view;
    go({ ...view, page: view.page + 1 }, { focus: 'table' });
  });
  $('select-page').addEventListener('change', () => selectPage($('select-page').checked));
  $('select-matching').addEventListener('click', selectMatching);
  $('bulk-clear').addEventListener('click', () => {
    selected.clear();
    render();
  });
  $('bulk-unpair').addEventListener('click', askBulk);
  $('rows').addEventListener('keydown', onRowKey);
  $('rows').addEventListener('focusin', onRowFocus);
  // Typing searches after a short pause; a new search is a step of the
  // history, its refinements replace it. Enter searches at once.
  const search = (now) => {
    clearTimeout(searchTimer);
    const run = () => {
      const view = shown.view;
      const q = $('search').value.trim();
      if ((q === view.q && !shown.stale) || !token) return;
      go({ ...view, q, page: 1 }, { replace: view.q !== '' && q !== '' });
    };
    if (now) run();
    else searchTimer = setTimeout(run, 150);
  };
  $('search').addEventListener('input', () => search(false));
  $('search-form').addEventListener('submit', (event) => {
    event.preventDefault();
    search(true);
  });
  // The list of every client is asked for as soon as a search may start.
  $('search').addEventListener('focus', () => {
    if (token) everyClient(shown.view).catch(() => {});
  });
  settings().then((s) => {
    if (!s) return;
    $('token-file').textContent = s.tokenFile;
    $('token-command').textContent = `sudo cat ${s.tokenFile}`;
    for (const part of document.querySelectorAll('#token-hint .token-file')) part.hidden = false;
  });
  $('confirm-ok').addEventListener('click', runUnpair);
  $('confirm-cancel').addEventListener('click', closeDialog);
  // Escape cancels; while the request runs it stops waiting for it.
  $('confirm').addEventListener('cancel', (event) => {
    event.preventDefault();
    closeDialog();
  });
  $('confirm').addEventListener('close', () => {
    if (returnFocus && document.contains(returnFocus) && !returnFocus.disabled) returnFocus.focus();
    returnFocus = null;
  });
  window.addEventListener('popstate', () => { if (token) load(); });
  setInterval(() => { if (token && !$('clients').hidden) renderUpdated(); }, 5000);

  if (token) {
    enter();
  } else {
    showSignIn('');
  }
}

start();
