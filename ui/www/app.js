// The administrator's page: sign-in, the table of paired clients (sorted
// and paged by the server), finding clients by name or ID, and unpairing
// with a confirmation dialog.
//
// The view (sort column, direction, page, page size, search) lives in the
// URL, so reload and the back button keep it. The token lives in
// sessionStorage, for this tab only, and goes out only as the Authorization
// header. Registry texts are inserted as text, never as markup.
//
// A search lists every client's ID and name once (one `list` without
// shares, kept until the registry may have changed), filters them here and
// asks `get` for the shares of the page's rows only.
//
// Keyboard: each row of the table is one tab stop (a roving tabindex over
// its buttons): Tab moves from row to row, Left/Right/Home/End among the
// row's buttons, Up/Down to the row above or below. After an action focus
// goes where the eye goes: the table's caption after sign-in and page
// changes, the control that was used after sorting and resizing.
import { access, call, settings } from '/ui/api.js';

const TOKEN_KEY = 'vorn-pair-token';
const SIZES = [25, 50, 100];

const $ = (id) => document.getElementById(id);

let token = sessionStorage.getItem(TOKEN_KEY) || '';
let generation = 0;       // the load whose answer is shown; older answers are dropped
let busy = false;         // a request of the view or an unpairing is running
let pending = null;       // the unpairing the dialog asks about
let returnFocus = null;   // where focus goes when the dialog closes
let mayUnpair = true;     // the token is not read-only
let index = null;         // the search's { key, promise } of every client's ID and name
let searchTimer = 0;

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

function clientLabel(client) {
  return client.name ? `${client.name} (${client.id})` : `${client.id} (no name)`;
}

function quoteList(names) {
  return names.map((n) => `“${n}”`).join(', ');
}

function plural(n, one, many) {
  return `${n} ${n === 1 ? one : many}`;
}

let noticeFromLoad = false;  // the notice says why the last load failed

function showNotice(text, kind, fromLoad = false) {
  noticeFromLoad = fromLoad;
  const notice = $('notice');
  notice.textContent = text;
  notice.className = `message ${kind}`;
  notice.hidden = false;
}

function clearNotice() {
  $('notice').hidden = true;
  $('notice').textContent = '';
}

function setBusy(on) {
  busy = on;
  $('table-wrap').setAttribute('aria-busy', on ? 'true' : 'false');
  for (const b of document.querySelectorAll('#clients button, #clients select')) {
    if (on) b.disabled = true;
  }
  if (!on) updateControls();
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
  sessionStorage.removeItem(TOKEN_KEY);
  $('rows').replaceChildren();
  $('count').textContent = '…';
  clearNotice();
  if ($('confirm').open) $('confirm').close();
  setBusy(false);
  showSignIn(message, kind);
}

// A refused token: the token file may have changed since sign-in.
function onError(e, fromLoad = false) {
  if (e.kind === 'auth') {
    forgetToken(`${e.message} Sign in again with the current content of the token file.`);
    return;
  }
  showNotice(e.message, 'error', fromLoad);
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
    onError(e);
    if (!token) return;
  }
  load();
}

// ---- the table

let shown = { view: readView(), count: 0, total: 0, clients: [] };

// Every client's ID and name in the order of VIEW's sort, listed once for
// all searches in that order; `hay` is what a search looks in.
function searchIndex(view) {
  const key = `${view.sort} ${view.dir}`;
  if (!index || index.key !== key) {
    const promise = call(token, 'list', { sort_by: view.sort, sort_direction: view.dir })
      .then((all) => (all.clients || []).map((c) => ({
        id: c.id, hay: `${c.id}\n${c.name}`.toLowerCase(),
      })));
    const mine = { key, promise };
    index = mine;
    promise.catch(() => { if (index === mine) index = null; });
  }
  return index.promise;
}

// The page of VIEW without a search: the server sorts and pages.
async function loadPage(view) {
  const [all, page] = await Promise.all([
    call(token, 'list', { limit: 0 }),
    call(token, 'list', {
      sort_by: view.sort,
      sort_direction: view.dir,
      offset: (view.page - 1) * view.size,
      limit: view.size,
      additional: ['sync_shares'],
    }),
  ]);
  return { count: all.total, total: all.total, clients: page.clients || [] };
}

// The page of VIEW's search: the matches of every client's ID and name
// (case-insensitive substring), then the shares of the page's rows.
async function loadSearch(view) {
  const all = await searchIndex(view);
  const needle = view.q.toLowerCase();
  const ids = [];
  for (const c of all) if (c.hay.includes(needle)) ids.push(c.id);
  const first = (view.page - 1) * view.size;
  const ofPage = ids.slice(first, first + view.size);
  if (ofPage.length === 0) return { count: ids.length, total: all.length, clients: [] };
  const got = await call(token, 'get', { id: ofPage, additional: ['sync_shares'] });
  return { count: ids.length, total: all.length, clients: got.clients || [] };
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
  $('page-size').value = String(view.size);
  if ($('search').value.trim() !== view.q) $('search').value = view.q;
  $('loading').hidden = false;
  setBusy(true);
  try {
    const got = view.q ? await loadSearch(view) : await loadPage(view);
    if (mine !== generation) return;
    const pages = Math.max(1, Math.ceil(got.count / view.size));
    if (view.page > pages) {
      // The registry shrank under this page: show its last page instead.
      go({ ...view, page: pages }, { replace: true, focus });
      return;
    }
    shown = { view, ...got };
    if (noticeFromLoad) clearNotice();
    render();
  } catch (e) {
    if (mine !== generation) return;
    onError(e, true);
  } finally {
    if (mine === generation) {
      $('loading').hidden = true;
      setBusy(false);
      placeFocus(focus);
    }
  }
}

function render() {
  const { view, count, total, clients } = shown;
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
  $('caption').textContent = view.q
    ? `Clients ${first}–${last} of ${count} matching “${view.q}”, ${order}`
    : `Clients ${first}–${last} of ${count}, ${order}`;
  $('empty').textContent = view.q
    ? `No client’s name or ID holds “${view.q}”.` : 'No client is paired with this server.';

  for (const th of document.querySelectorAll('th[data-sort]')) {
    const active = th.dataset.sort === view.sort;
    th.setAttribute('aria-sort', active ? (view.dir === 'asc' ? 'ascending' : 'descending') : 'none');
    th.querySelector('.arrow').textContent = active ? (view.dir === 'asc' ? ' ▲' : ' ▼') : '';
  }

  const rows = clients.map(renderClient);
  $('rows').replaceChildren(...rows);
  for (const tr of rows) rowButtons(tr).forEach((b, i) => { b.tabIndex = i === 0 ? 0 : -1; });
  $('empty').hidden = count !== 0;
  $('client-table').hidden = count === 0;
  renderPager();
}

function renderClient(client) {
  const shares = (client.additional && client.additional.sync_shares) || [];
  const tr = el('tr');
  tr.dataset.id = client.id;

  const id = el('td', 'col-id');
  id.dataset.label = 'ID';
  id.append(el('code', 'client-id', client.id));

  const name = el('td', 'col-name');
  name.dataset.label = 'Name';
  if (client.name) name.append(el('span', 'client-name', client.name));
  else name.append(el('span', 'client-name no-name', 'no name'));

  const shareCell = el('td', 'col-shares');
  shareCell.dataset.label = 'Shares';
  if (shares.length === 0) {
    shareCell.append(el('span', 'no-name', 'no shares'));
  } else {
    const list = el('ul', 'share-list');
    for (const share of shares) {
      const li = el('li', 'share');
      li.append(el('span', 'share-name', share));
      if (mayUnpair) {
        const b = el('button', 'link unpair-share', 'Unpair');
        b.type = 'button';
        b.setAttribute('aria-label', `Unpair share ${share} of ${clientLabel(client)}`);
        b.addEventListener('click', () => askUnpair(b, client, [share], 'share'));
        li.append(b);
      }
      list.append(li);
    }
    shareCell.append(list);
  }

  const actions = el('td', 'col-actions');
  if (shares.length > 0 && mayUnpair) {
    const all = el('button', 'danger-quiet unpair-all', 'Unpair all shares');
    all.type = 'button';
    all.setAttribute('aria-label', `Unpair all shares of ${clientLabel(client)}`);
    all.addEventListener('click', () => askUnpair(all, client, shares, 'client'));
    actions.append(all);
  }

  tr.append(id, name, shareCell, actions);
  return tr;
}

function rowButtons(tr) {
  return [...tr.querySelectorAll('button')];
}

// The keys that move within a row and between rows (see the top).
function onRowKey(event) {
  const button = event.target.closest('button');
  const tr = event.target.closest('tr');
  if (!button || !tr || event.altKey || event.ctrlKey || event.metaKey || event.shiftKey) return;
  const buttons = rowButtons(tr);
  const at = buttons.indexOf(button);
  let target = null;
  switch (event.key) {
    case 'ArrowRight': target = buttons[Math.min(at + 1, buttons.length - 1)]; break;
    case 'ArrowLeft': target = buttons[Math.max(at - 1, 0)]; break;
    case 'Home': target = buttons[0]; break;
    case 'End': target = buttons[buttons.length - 1]; break;
    case 'ArrowDown':
    case 'ArrowUp': {
      const other = event.key === 'ArrowDown' ? tr.nextElementSibling : tr.previousElementSibling;
      const theirs = other ? rowButtons(other) : [];
      if (theirs.length > 0) target = theirs[Math.min(at, theirs.length - 1)];
      break;
    }
    default:
      return;
  }
  event.preventDefault();
  if (target) target.focus();
}

// The row's tab stop follows focus, so Tab comes back to the button last used.
function onRowFocus(event) {
  const button = event.target.closest('button');
  const tr = event.target.closest('tr');
  if (!button || !tr) return;
  for (const b of rowButtons(tr)) b.tabIndex = b === button ? 0 : -1;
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
      b.addEventListener('click', () => go({ ...readView(), page: p }, { focus: 'table' }));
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
  const { view, count } = shown;
  const pages = Math.max(1, Math.ceil(count / view.size));
  for (const b of document.querySelectorAll('#clients button, #clients select')) b.disabled = false;
  $('prev').disabled = view.page <= 1;
  $('next').disabled = view.page >= pages;
}

// ---- unpairing

function askUnpair(button, client, shares, kind) {
  if (busy) return;
  pending = { client, shares, kind };
  returnFocus = button;
  const who = clientLabel(client);
  $('confirm-title').textContent = kind === 'share' ? 'Unpair a share' : 'Unpair all shares of a client';
  $('confirm-text').textContent = kind === 'share'
    ? `Unpair this share from ${who}? The client stops synchronising it.`
    : `Unpair every share of ${who}? The client stops synchronising ${shares.length === 1 ? 'it' : 'them'}.`;
  $('confirm-shares').replaceChildren(...shares.map((s) => el('li', 'share-name', s)));
  $('confirm-ok').textContent = kind === 'share' ? 'Unpair share' : `Unpair ${plural(shares.length, 'share', 'shares')}`;
  $('confirm-progress').hidden = true;
  $('confirm-ok').disabled = false;
  $('confirm-cancel').disabled = false;
  $('confirm').showModal();
  $('confirm-ok').focus();
}

function closeDialog() {
  if (busy) return;
  pending = null;
  $('confirm').close();
}

// The shares of `shares` that `client` still synchronises.
async function stillPaired(client, shares) {
  const answer = await call(token, 'get', { id: [client.id], additional: ['sync_shares'] });
  const present = new Set();
  for (const c of answer.clients || []) {
    for (const s of (c.additional && c.additional.sync_shares) || []) present.add(s);
  }
  return shares.filter((s) => present.has(s));
}

async function runUnpair() {
  if (busy || !pending) return;
  const { client, shares, kind } = pending;
  const params = kind === 'share'
    ? { id: shares[0], id_type: 'sync_share' }
    : { id: [client.id], id_type: 'client' };
  busy = true;
  $('confirm-ok').disabled = true;
  $('confirm-cancel').disabled = true;
  $('confirm-progress').hidden = false;
  setBusy(true);
  try {
    await call(token, 'delete', params);
    let left = await stillPaired(client, shares);
    // A registry in the older single-source layout is only converted by the
    // first delete; the same request then unpairs.
    if (left.length > 0) {
      await call(token, 'delete', params);
      left = await stillPaired(client, shares);
    }
    const who = clientLabel(client);
    if (left.length > 0) {
      showNotice(`The server answered the unpairing as done, but ${quoteList(left)} of ${who} ${left.length === 1 ? 'is' : 'are'} still paired.`, 'error');
    } else {
      showNotice(kind === 'share'
        ? `Unpaired the share ${quoteList(shares)} of ${who}.`
        : `Unpaired all shares of ${who}: ${quoteList(shares)}.`, 'success');
    }
  } catch (e) {
    onError(e);
  } finally {
    busy = false;
    pending = null;
    if ($('confirm').open) $('confirm').close();
    setBusy(false);
  }
  if (!token) return;  // signed out: the token was refused
  index = null;  // the search's list of clients is out of date
  await load();
  $('notice').focus();
}

// ---- wiring

function start() {
  $('sign-in-form').addEventListener('submit', signIn);
  $('sign-out').addEventListener('click', () => forgetToken('Signed out: this tab no longer holds the token.', 'success'));
  $('refresh').addEventListener('click', () => {
    clearNotice();
    index = null;
    load({ focus: $('refresh') });
  });
  $('page-size').addEventListener('change', () => {
    go({ ...readView(), size: Number($('page-size').value), page: 1 }, { focus: $('page-size') });
  });
  for (const b of document.querySelectorAll('button.sort')) {
    b.addEventListener('click', () => {
      const view = readView();
      const dir = view.sort === b.dataset.sort && view.dir === 'asc' ? 'desc' : 'asc';
      go({ ...view, sort: b.dataset.sort, dir, page: 1 }, { focus: b });
    });
  }
  $('prev').addEventListener('click', () => {
    const view = readView();
    if (view.page > 1) go({ ...view, page: view.page - 1 }, { focus: 'table' });
  });
  $('next').addEventListener('click', () => {
    const view = readView();
    go({ ...view, page: view.page + 1 }, { focus: 'table' });
  });
  $('rows').addEventListener('keydown', onRowKey);
  $('rows').addEventListener('focusin', onRowFocus);
  // Typing searches after a short pause; a new search is a step of the
  // history, its refinements replace it. Enter searches at once.
  const search = (now) => {
    clearTimeout(searchTimer);
    const run = () => {
      const view = readView();
      const q = $('search').value.trim();
      if (q === view.q || !token) return;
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
    if (token) searchIndex(readView()).catch(() => {});
  });
  settings().then((s) => {
    if (!s) return;
    $('token-file').textContent = s.tokenFile;
    $('token-command').textContent = `sudo cat ${s.tokenFile}`;
    for (const part of document.querySelectorAll('#token-hint .token-file')) part.hidden = false;
  });
  $('confirm-ok').addEventListener('click', runUnpair);
  $('confirm-cancel').addEventListener('click', closeDialog);
  // Escape cancels, except while the request runs.
  $('confirm').addEventListener('cancel', (event) => {
    event.preventDefault();
    closeDialog();
  });
  $('confirm').addEventListener('close', () => {
    if (returnFocus && document.contains(returnFocus)) returnFocus.focus();
    returnFocus = null;
  });
  window.addEventListener('popstate', () => { if (token) load(); });

  if (token) {
    enter();
  } else {
    showSignIn('');
  }
}

start();
