// Browser test of the administrator's page: headless chromium against a real
// `webapi-host serve` on a loopback port, over registries written into the
// namespace's private /usr/vorn/etc (run.sh sets that up). What the page
// shows is compared with what the API answers for the same parameters, and
// what its unpairing writes with what the same delete calls write.
import { test, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';
import { once } from 'node:events';

const HOST = process.env.VORN_WEBAPI_HOST;
const OUT = process.env.VORN_UI_OUT;
const ETC = '/usr/vorn/etc';
const REGISTRY = `${ETC}/vornTEV.info`;
const STATUS = `${ETC}/vornTEV.status`;
const EXAMPLES = new URL('../../examples/etc/', import.meta.url).pathname;
const API = 'VORN.TEV.Server.Pair';

const requireOut = createRequire(path.join(OUT, 'package.json'));
const { chromium } = requireOut('playwright-core');
// A host with read-only tokens is started with one too.
const READ_TOKENS = execFileSync(HOST, ['serve', '--help'], { encoding: 'utf8' }).includes('--read-token-file');
const AXE_SOURCE = fs.readFileSync(requireOut.resolve('axe-core/axe.min.js'), 'utf8');

function chromiumPath() {
  if (process.env.VORN_CHROMIUM) return process.env.VORN_CHROMIUM;
  return execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
}

// ---- registries

function registryText(sections) {
  let text = '';
  for (const [name, values] of sections) {
    text += `[${name}]\n`;
    for (const [key, value] of Object.entries(values)) text += `\t${key}="${value}"\n`;
  }
  return text;
}

const MULTI = ['PairedClientInfo', { clientID: 'TEVMULTI-SRC-SUPPORT', serverName: 'TEVMULTI-SRC-SUPPORT' }];
const MARKUP = '<img src=x onerror=alert(1)>';

// 60 clients whose ID order, name order and case differ; a few without a
// name; one whose name is markup; one to three shares each.
function sixtyClients() {
  const words = ['alpha', 'Bravo', 'charlie', 'Delta', 'echo', 'Foxtrot', 'golf', 'Hotel', 'india',
    'Juliet', 'kilo', 'Lima'];
  const shares = [];
  const clients = [];
  for (let i = 0; i < 60; i++) {
    const id = `${i % 2 ? 'c' : 'C'}${((i * 7919) % 1000).toString().padStart(3, '0')}-${i}`;
    let name = `${words[(i * 5) % words.length]} ${words[(i * 7 + 3) % words.length]} ${i}`;
    if (i % 17 === 5) name = '';
    if (i === 22) name = MARKUP;
    clients.push([`CLIENTID_${id}`, { ServerName: name }]);
    for (let s = 0; s <= i % 3; s++) {
      shares.push([`SHARE_share-${i}-${s}`, { RunningID: id, CompleteID: `${id}-${s}` }]);
    }
  }
  shares.push(['SHARE_Unpaired', { RunningID: '', CompleteID: '' }]);
  return [MULTI, ...shares, ...clients];
}

function writeRegistry(text, statusText = null) {
  fs.writeFileSync(REGISTRY, text);
  fs.rmSync(STATUS, { force: true });
  if (statusText !== null) fs.writeFileSync(STATUS, statusText);
}

function useSample() {
  writeRegistry(fs.readFileSync(`${EXAMPLES}/vornTEV.info`, 'utf8'),
    fs.readFileSync(`${EXAMPLES}/vornTEV.status`, 'utf8'));
}

const readRegistry = () => fs.readFileSync(REGISTRY, 'utf8');

// ---- the host

class Host {
  constructor(tokenFile) {
    this.tokenFile = tokenFile;
  }

  async start(port = 0) {
    this.log = fs.openSync(path.join(OUT, 'host.log'), 'a');
    const readOnly = READ_TOKENS ? ['--read-token-file', path.join(OUT, 'read-token')] : [];
    this.proc = spawn(HOST, ['serve', '--listen', `127.0.0.1:${port}`, '--token-file', this.tokenFile, ...readOnly],
      { stdio: ['ignore', 'pipe', this.log] });
    let out = '';
    this.proc.stdout.setEncoding('utf8');
    await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`host did not start: ${out}`)), 20000);
      this.proc.on('exit', (code) => reject(new Error(`host exited ${code}: ${out}`)));
      this.proc.stdout.on('data', (chunk) => {
        out += chunk;
        const m = /listening on http:\/\/127\.0\.0\.1:(\d+)\//.exec(out);
        if (m) {
          clearTimeout(timer);
          this.port = Number(m[1]);
          resolve();
        }
      });
    });
    this.proc.removeAllListeners('exit');
    this.token = fs.readFileSync(this.tokenFile, 'utf8').trim();
    if (READ_TOKENS) this.readToken = fs.readFileSync(path.join(OUT, 'read-token'), 'utf8').trim();
    this.url = `http://127.0.0.1:${this.port}`;
  }

  // Stops the host; fails unless it stopped cleanly (a sanitizer's report
  // makes the exit code non-zero).
  async stop() {
    const exited = this.proc.exitCode === null ? once(this.proc, 'exit') : null;
    if (exited) this.proc.kill('SIGTERM');
    const [code, signal] = exited ? await exited : [this.proc.exitCode, this.proc.signalCode];
    fs.closeSync(this.log);
    assert.deepEqual({ code, signal }, { code: 0, signal: null }, 'the host stopped cleanly (see host.log)');
  }

  // One API call, as the page makes it; answers the parsed envelope.
  async call(method, params, token = this.token) {
    const res = await fetch(`${this.url}/webapi`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({ api: API, version: 1, method, params }),
    });
    return { status: res.status, headers: res.headers, body: await res.json() };
  }

  async data(method, params) {
    const { status, body } = await this.call(method, params);
    assert.equal(status, 200);
    assert.equal(body.success, true, JSON.stringify(body));
    return body.data;
  }
}

// ---- the browser

let browser;
let host;
let page;
let context;
let consoleErrors;
let hostHasAccess;  // the host answers GET /access (read-only tokens)

before(async () => {
  fs.mkdirSync(ETC, { recursive: true });
  fs.rmSync(path.join(OUT, 'host.log'), { force: true });
  for (const f of ['token', 'other-token', 'read-token']) fs.rmSync(path.join(OUT, f), { force: true });
  useSample();
  host = new Host(path.join(OUT, 'token'));
  await host.start();
  hostHasAccess = (await fetch(`${host.url}/access`, { headers: { Authorization: `Bearer ${host.token}` } }))
    .status !== 404;
  browser = await chromium.launch({
    executablePath: chromiumPath(),
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  if (browser) await browser.close();
  if (host) await host.stop();
});

async function newPage(options = {}) {
  context = await browser.newContext({ viewport: { width: 1280, height: 800 }, ...options });
  page = await context.newPage();
  page.setDefaultTimeout(10000);
  consoleErrors = [];
  page.on('console', (msg) => {
    if (msg.type() !== 'error') return;
    // A host without read-only tokens answers the page's GET /access 404.
    if (!hostHasAccess && msg.location().url.endsWith('/access') && msg.text().includes('status of 404')) return;
    consoleErrors.push(msg.text());
  });
  page.on('pageerror', (err) => consoleErrors.push(`page error: ${err.message}`));
  page.on('dialog', (d) => { consoleErrors.push(`unexpected dialog: ${d.message()}`); d.dismiss(); });
  return page;
}

// Fails on every console error that is not an expected failed load
// (`allowed`: the HTTP statuses or network errors the test provokes).
function assertNoConsoleErrors(allowed = []) {
  const unexpected = consoleErrors.filter((text) => !allowed.some((a) =>
    text.startsWith('Failed to load resource') && text.includes(a)));
  assert.deepEqual(unexpected, [], 'console errors');
}

beforeEach(() => {
  consoleErrors = [];
});

afterEach(async () => {
  if (context) await context.close();
  context = null;
});

async function signIn(p, token = host.token) {
  await p.goto(`${host.url}/`);
  await p.locator('#token').fill(token);
  await p.locator('#token').press('Enter');
}

// axe-core's violations on the page as it is now (none expected): rule,
// impact and the elements.
async function axeViolations(p) {
  if (!(await p.evaluate(() => 'axe' in window))) await p.evaluate(AXE_SOURCE);
  const { violations, passes } = await p.evaluate(async () => {
    const r = await window.axe.run(document);
    return { violations: r.violations, passes: r.passes.length };
  });
  assert.ok(passes > 10, `axe-core checked the page (${passes} rules passed)`);
  return violations.map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
}

async function assertAccessible(p, view) {
  assert.deepEqual(await axeViolations(p), [], `axe-core on ${view}`);
}

// The id (or else the tag and text) of the focused element.
function focused(p) {
  return p.evaluate(() => {
    const a = document.activeElement;
    return a.id || a.getAttribute('aria-label') || `${a.tagName.toLowerCase()}: ${a.textContent.trim()}`;
  });
}

// Waits until the view's requests are answered.
async function settled(p) {
  await p.locator('#clients:not([hidden]) #table-wrap[aria-busy="false"]').waitFor();
}

// The notice after an action; fails at once when it says something else.
async function notice(p, kind) {
  const n = p.locator('#notice:not([hidden])');
  await n.waitFor();
  // Its sentences; the list of clients behind "Show each" is not one.
  const text = (await n.locator('.notice-line').allTextContents()).join(' ');
  assert.equal(await n.getAttribute('class'), `message ${kind}`, text);
  return text;
}

async function shownRows(p) {
  return p.$$eval('#rows tr', (trs) => trs.map((tr) => {
    const name = tr.querySelector('.client-name');
    return {
      id: tr.querySelector('.client-id').textContent,
      name: name.classList.contains('no-name') ? '' : name.textContent,
      shares: [...tr.querySelectorAll('.share-name')].map((s) => s.textContent),
    };
  }));
}

function asRows(clients) {
  return clients.map((c) => ({ id: c.id, name: c.name, shares: c.additional.sync_shares }));
}

async function expectView(p, { sort, dir, page: n, size }) {
  await settled(p);
  const q = new URL(p.url()).searchParams;
  assert.deepEqual({ sort: q.get('sort'), dir: q.get('dir'), page: q.get('page'), size: q.get('size') },
    { sort, dir, page: String(n), size: String(size) });
  const want = await host.data('list', {
    sort_by: sort, sort_direction: dir, offset: (n - 1) * size, limit: size, additional: ['sync_shares'],
  });
  const rows = await shownRows(p);
  assert.ok(rows.length > 0);
  assert.deepEqual(rows, asRows(want.clients));
  const { total } = await host.data('list', { limit: 0 });
  assert.equal(await p.locator('#count').textContent(), `${total} paired clients`);
}

// ---- sign-in

test('sign-in refuses a wrong token, accepts the right one; sign-out forgets it', async () => {
  useSample();
  const p = await newPage();
  await p.goto(`${host.url}/`);
  await p.locator('#sign-in').waitFor();
  assert.equal(await p.locator('#clients').isHidden(), true);

  await signIn(p, 'not a tökén');
  await assert.doesNotReject(p.locator('#sign-in-error').getByText('This is not a token').waitFor());
  await signIn(p, 'f'.repeat(64));
  await assert.doesNotReject(p.locator('#sign-in-error').getByText('not accepted').waitFor());
  assert.equal(await p.locator('#clients').isHidden(), true);
  assert.equal(await p.evaluate(() => sessionStorage.length), 0);

  await p.locator('#token').fill(host.token);
  await p.locator('#sign-in-button').click();
  await settled(p);
  assert.equal(await p.locator('#count').textContent(), '4 paired clients');
  assert.equal(await p.locator('#read-only-note').isHidden(), true);  // a full token
  assert.ok(await p.locator('#rows button.unpair-all').count() > 0);
  assert.equal(await p.evaluate(() => Object.values(sessionStorage).join()), host.token);
  assert.equal(await p.evaluate(() => document.cookie), '');

  await p.reload();
  await settled(p);  // the tab keeps the token
  await p.locator('#sign-out').click();
  await p.locator('#sign-in').waitFor();
  assert.equal(await p.evaluate(() => sessionStorage.length), 0);
  assert.equal(await p.locator('#rows tr').count(), 0);
  await p.reload();
  await p.locator('#sign-in').waitFor();
  assert.equal(await p.locator('#clients').isHidden(), true);
  assertNoConsoleErrors(['status of 401']);
});

// ---- rows, sorting, paging

test('rows, both sort orders and paging over 60 clients match list; reload and back keep the view', async () => {
  writeRegistry(registryText(sixtyClients()));
  const p = await newPage();
  const requests = [];
  p.on('request', (r) => requests.push(r.url()));
  await signIn(p);
  await expectView(p, { sort: 'id', dir: 'asc', page: 1, size: 25 });
  assert.equal(await p.locator('#count').textContent(), '60 paired clients');

  await p.locator('th.col-id button.sort').click();
  await expectView(p, { sort: 'id', dir: 'desc', page: 1, size: 25 });
  await p.locator('th.col-name button.sort').focus();  // the keyboard sorts too
  await p.keyboard.press('Enter');
  await expectView(p, { sort: 'name', dir: 'asc', page: 1, size: 25 });
  assert.equal(await p.locator('th.col-name').getAttribute('aria-sort'), 'ascending');
  await p.locator('#next').click();
  await expectView(p, { sort: 'name', dir: 'asc', page: 2, size: 25 });
  await p.locator('#pages button[data-page="3"]').click();
  await expectView(p, { sort: 'name', dir: 'asc', page: 3, size: 25 });
  assert.equal(await p.locator('#rows tr').count(), 10);
  assert.equal(await p.locator('#next').isDisabled(), true);
  await p.locator('th.col-name button.sort').click();
  await expectView(p, { sort: 'name', dir: 'desc', page: 1, size: 25 });
  assert.equal(await p.locator('th.col-name').getAttribute('aria-sort'), 'descending');
  await p.locator('#next').click();
  await expectView(p, { sort: 'name', dir: 'desc', page: 2, size: 25 });

  await p.reload();
  await expectView(p, { sort: 'name', dir: 'desc', page: 2, size: 25 });
  await p.screenshot({ path: path.join(OUT, 'page-sixty.png'), fullPage: true });
  await p.goBack();
  await expectView(p, { sort: 'name', dir: 'desc', page: 1, size: 25 });
  await p.goForward();
  await expectView(p, { sort: 'name', dir: 'desc', page: 2, size: 25 });

  await p.locator('#page-size').selectOption('50');
  await expectView(p, { sort: 'name', dir: 'desc', page: 1, size: 50 });
  await p.locator('#next').click();
  await expectView(p, { sort: 'name', dir: 'desc', page: 2, size: 50 });
  await p.locator('#page-size').selectOption('100');
  await expectView(p, { sort: 'name', dir: 'desc', page: 1, size: 100 });
  assert.equal(await p.locator('#rows tr').count(), 60);
  assert.equal(await p.locator('#next').isDisabled(), true);

  // Empty names show as "no name"; markup in a name is text and runs nothing.
  assert.ok(await p.locator('#rows .no-name', { hasText: 'no name' }).count() >= 3);
  const markup = p.locator('#rows tr', { has: p.locator('.client-name', { hasText: MARKUP }) });
  assert.equal(await markup.count(), 1);
  assert.equal(await p.locator('#rows img').count(), 0);
  assert.equal(requests.filter((u) => new URL(u).pathname === '/x').length, 0);
  // Everything the page loaded is its own; the icon is the linked one.
  const paths = new Set(requests.map((u) => new URL(u).pathname));
  assert.deepEqual([...paths].sort(),
    ['/', '/access', '/audit', '/ui/api.js', '/ui/app.js', '/ui/config.json', '/ui/favicon.svg',
      '/ui/names.js', '/ui/style.css', '/webapi']);
  assert.ok(requests.every((u) => u.startsWith(`${host.url}/`)));
  assertNoConsoleErrors();  // an alert() would have shown as an unexpected dialog
});

// ---- keyboard

test('focus goes where the eye goes after sign-in, sorting, paging and resizing; a row is one tab stop', async () => {
  writeRegistry(registryText(sixtyClients()));
  const p = await newPage();
  await signIn(p);
  await settled(p);
  await p.waitForFunction(() => document.activeElement.id === 'caption');
  assert.equal(await p.locator('#caption').textContent(), 'Clients 1–25 of 60, by ID, ascending');

  // Sorting, by mouse and by keyboard: the sort button keeps focus.
  await p.locator('th.col-name button.sort').click();
  await expectView(p, { sort: 'name', dir: 'asc', page: 1, size: 25 });
  await p.waitForFunction(() => document.activeElement.matches('th.col-name button.sort'));
  await p.keyboard.press('Enter');
  await expectView(p, { sort: 'name', dir: 'desc', page: 1, size: 25 });
  await p.waitForFunction(() => document.activeElement.matches('th.col-name button.sort'));

  // A page change from the bottom of the view: the caption, the table's top in view.
  await p.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
  assert.ok(await p.evaluate(() => document.getElementById('table-wrap').getBoundingClientRect().top < -100),
    'the view is scrolled down');
  await p.locator('#next').focus();
  await p.keyboard.press('Enter');
  await expectView(p, { sort: 'name', dir: 'desc', page: 2, size: 25 });
  await p.waitForFunction(() => document.activeElement.id === 'caption');
  const top = await p.evaluate(() => document.getElementById('table-wrap').getBoundingClientRect().top);
  assert.ok(Math.abs(top) < 2, `the table's top is at the top of the view: ${top}`);
  await assertAccessible(p, 'a middle page of three');
  await p.locator('#pages button[data-page="3"]').click();
  await expectView(p, { sort: 'name', dir: 'desc', page: 3, size: 25 });
  assert.equal(await focused(p), 'caption');

  // Resizing: the size control keeps focus.
  await p.locator('#page-size').focus();
  await p.keyboard.press('ArrowDown');  // 50
  await expectView(p, { sort: 'name', dir: 'desc', page: 1, size: 50 });
  await p.waitForFunction(() => document.activeElement.id === 'page-size');
  await p.locator('#page-size').selectOption('25');
  await expectView(p, { sort: 'name', dir: 'desc', page: 1, size: 25 });

  // One tab stop per row: Tab from the last heading visits each row once, then the pager.
  await p.locator('th.col-name button.sort').focus();
  const stops = [];
  for (let i = 0; i < 30; i++) {
    await p.keyboard.press('Tab');
    const where = await p.evaluate(() => {
      const tr = document.activeElement.closest('#rows tr');
      return tr ? tr.dataset.id : null;
    });
    if (where === null) break;
    stops.push(where);
  }
  const ids = (await shownRows(p)).map((r) => r.id);
  assert.deepEqual(stops, ids);
  assert.equal(ids.length, 25);
  // Within a row: Right/Left/End/Home among its buttons, Down/Up to the
  // next and previous row; Tab comes back to the button last used.
  const rowOf = (i) => p.locator('#rows tr').nth(i);
  const labels = async (i) => rowOf(i).locator('button, input').evaluateAll((bs) => bs.map((b) => b.getAttribute('aria-label')));
  const first = await labels(0);
  const second = await labels(1);
  await rowOf(0).locator('input').first().focus();
  await p.keyboard.press('ArrowRight');
  assert.equal(await focused(p), first[1]);
  await p.keyboard.press('End');
  assert.equal(await focused(p), first.at(-1));
  assert.match(first.at(-1), /^Unpair all shares of /);
  await p.keyboard.press('Home');
  assert.equal(await focused(p), first[0]);
  await p.keyboard.press('ArrowRight');
  await p.keyboard.press('ArrowDown');
  assert.equal(await focused(p), second[Math.min(1, second.length - 1)]);
  await p.keyboard.press('ArrowUp');
  assert.equal(await focused(p), first[1]);
  await p.keyboard.press('Shift+Tab');
  assert.ok(await p.evaluate(() => document.activeElement.matches('th.col-name button.sort')));
  await p.keyboard.press('Tab');
  assert.equal(await focused(p), first[1]);
  // Enter on a row's button asks as before; Escape cancels and comes back.
  await p.keyboard.press('Enter');
  await p.locator('#confirm').waitFor();
  await p.keyboard.press('Escape');
  await p.waitForFunction((label) => document.activeElement.getAttribute('aria-label') === label, first[1]);
  assertNoConsoleErrors();
});

// ---- finding a client

// Folded as a person reads it: accents, case and Unicode forms ignored.
const FOLD = { 'ł': 'l', 'ø': 'o', 'đ': 'd', 'ð': 'd', 'ħ': 'h', 'ı': 'i', 'ŧ': 't', 'ß': 'ss', 'æ': 'ae', 'œ': 'oe', 'þ': 'th' };
const folded = (t) => [...t.normalize('NFKD').replace(/\p{M}/gu, '').toLocaleLowerCase()].map((c) => FOLD[c] || c).join('');

// The matches of Q (ID, name or share name, folded) in list's order of SORT and DIR.
async function matchesOf(q, sort, dir) {
  const all = await host.data('list', { sort_by: sort, sort_direction: dir, additional: ['sync_shares'] });
  const needle = folded(q);
  return {
    all: all.clients.length,
    matches: all.clients.filter((c) =>
      folded(`${c.id}\n${c.name}\n${c.additional.sync_shares.join('\n')}`).includes(needle)),
  };
}

async function expectSearch(p, { q, sort, dir, page: n, size }) {
  await settled(p);
  const url = new URL(p.url()).searchParams;
  assert.deepEqual({ q: url.get('q'), sort: url.get('sort'), dir: url.get('dir'), page: url.get('page') },
    { q, sort, dir, page: String(n) });
  const { all, matches } = await matchesOf(q, sort, dir);
  assert.deepEqual(await shownRows(p), asRows(matches.slice((n - 1) * size, n * size)));
  const count = await p.locator('#count').textContent();
  if (matches.length === 0) assert.equal(count, `None of ${all} paired clients matches “${q}”`);
  else assert.equal(count, `${matches.length} of ${all} paired clients ${matches.length === 1 ? 'matches' : 'match'} “${q}”`);
  return matches;
}

// Types Q into the search field and waits for its results.
async function search(p, q) {
  await p.locator('#search').fill(q);
  await p.waitForFunction((want) => new URL(location.href).searchParams.get('q') === (want || null), q);
  await settled(p);
}

test('the search finds clients by a part of the name or ID, pages them, keeps them in the URL and unpairs', async () => {
  writeRegistry(registryText(sixtyClients()));
  const p = await newPage();
  const bodies = [];
  p.on('request', (r) => { if (r.method() === 'POST') bodies.push(r.postDataJSON()); });
  await signIn(p);
  await settled(p);

  await search(p, 'LIMA');  // case does not matter
  let matches = await expectSearch(p, { q: 'LIMA', sort: 'id', dir: 'asc', page: 1, size: 25 });
  assert.ok(matches.length > 3 && matches.length < 25, `${matches.length} matches`);
  assert.equal(await focused(p), 'search');  // typing keeps focus
  assert.equal(await p.locator('#search-status').textContent(), await p.locator('#count').textContent());
  await assertAccessible(p, 'search results');
  // The search listed every client with its shares once; its rows and count come from that list.
  const lists = bodies.filter((b) => b.method === 'list' && !('limit' in b.params));
  assert.deepEqual(lists.map((b) => b.params),
    [{ sort_by: 'id', sort_direction: 'asc', additional: ['sync_shares'] }]);
  assert.equal(bodies.filter((b) => b.method === 'get').length, 0);

  // By ID.
  await search(p, 'c0');
  matches = await expectSearch(p, { q: 'c0', sort: 'id', dir: 'asc', page: 1, size: 25 });
  assert.ok(matches.some((c) => c.id.startsWith('C0')) && matches.some((c) => c.id.startsWith('c0')));
  assert.ok(matches.every((c) => !c.name.toLowerCase().includes('c0')));
  // More matches than a page: paged and sorted like the table.
  await search(p, 'o');
  matches = await expectSearch(p, { q: 'o', sort: 'id', dir: 'asc', page: 1, size: 25 });
  assert.ok(matches.length > 25, `${matches.length} matches`);
  await p.locator('#next').click();
  await expectSearch(p, { q: 'o', sort: 'id', dir: 'asc', page: 2, size: 25 });
  assert.equal(await focused(p), 'caption');
  assert.equal(await p.locator('#caption').textContent(),
    `Clients 26–${matches.length} of ${matches.length} matching “o”, by ID, ascending`);
  await p.locator('th.col-name button.sort').click();
  await expectSearch(p, { q: 'o', sort: 'name', dir: 'asc', page: 1, size: 25 });
  await p.reload();
  await expectSearch(p, { q: 'o', sort: 'name', dir: 'asc', page: 1, size: 25 });
  assert.equal(await p.locator('#search').inputValue(), 'o');
  await p.goBack();
  await expectSearch(p, { q: 'o', sort: 'id', dir: 'asc', page: 2, size: 25 });

  // Nothing matches: a sentence, no table.
  await search(p, 'no such client');
  await expectSearch(p, { q: 'no such client', sort: 'id', dir: 'asc', page: 1, size: 25 });
  assert.equal(await p.locator('#client-table').isHidden(), true);
  assert.equal(await p.locator('#empty').textContent(), 'No paired client’s name, ID or share holds “no such client”.');
  await assertAccessible(p, 'a search without matches');

  // Unpairing from the results: the client leaves them.
  await search(p, 'lima');
  const [gone] = (await shownRows(p));
  await p.locator(`#rows tr[data-id="${gone.id}"] button.unpair-all`).click();
  await p.locator('#confirm-ok').click();
  await notice(p, 'success');
  await settled(p);
  const left = await expectSearch(p, { q: 'lima', sort: 'id', dir: 'asc', page: 1, size: 25 });
  assert.ok(!left.some((c) => c.id === gone.id));

  // An emptied field is the whole table again.
  await search(p, '');
  await expectView(p, { sort: 'id', dir: 'asc', page: 1, size: 25 });
  assertNoConsoleErrors();
});

test('the search at 50,000 clients: first results after typing (figure printed)', async () => {
  const sections = [MULTI];
  const clients = [];
  for (let i = 0; i < 50000; i++) {
    const id = `${(i * 2654435761 % 4294967296).toString(16).toUpperCase().padStart(8, '0')}-${i}`;
    sections.push([`SHARE_s${i}`, { RunningID: id, CompleteID: `c${i}` }]);
    clients.push([`CLIENTID_${id}`, { ServerName: `Workstation ${i} ${i % 7 === 0 ? 'Lab' : 'Office'}` }]);
  }
  writeRegistry(registryText([...sections, ...clients]));
  const p = await newPage();
  p.setDefaultTimeout(60000);
  await signIn(p);
  await settled(p);
  assert.equal(await p.locator('#count').textContent(), '50000 paired clients');

  // As a person does: into the field, and type at once. The time runs from
  // the click, which asks for the list of every client.
  const q = 'station 4242';
  const started = Date.now();
  await p.locator('#search').click();
  await p.keyboard.type(q);
  await p.locator('#rows tr').first().waitFor();
  await p.waitForFunction((want) => new URL(location.href).searchParams.get('q') === want, q);
  await settled(p);
  const first = Date.now() - started;
  const listed = await p.evaluate(() => performance.getEntriesByType('resource')
    .filter((e) => e.name.endsWith('/webapi')).map((e) => ({ ms: e.duration, bytes: e.encodedBodySize }))
    .sort((a, b) => b.bytes - a.bytes)[0]);
  const { matches } = await matchesOf(q, 'id', 'asc');
  assert.deepEqual(await shownRows(p), asRows(matches.slice(0, 25)));
  assert.equal(matches.length, 11);  // 4242 and 42420 to 42429

  // Another search: the list of every client is kept.
  const again = Date.now();
  await search(p, 'Lab');
  const second = Date.now() - again;
  assert.equal(await p.locator('#count').textContent(), '7143 of 50000 paired clients match “Lab”');
  console.log(`# search at 50,000 clients: first results ${first} ms after the click into the field ` +
    `(then ${q.length} keys typed; the list of every client, asked for on focus, took ` +
    `${Math.round(listed.ms)} ms for ${(listed.bytes / 1e6).toFixed(2)} MB); a second search ${second} ms`);

  // 25 clients of one page unpaired at once: one delete request naming them.
  await search(p, '');
  const deletes = [];
  p.on('request', (r) => { if (r.method() === 'POST' && r.postDataJSON().method === 'delete') deletes.push(r.postDataJSON()); });
  await p.locator('#select-page').check();
  await p.locator('#bulk-unpair').click();
  assert.equal(await p.locator('#confirm-title').textContent(), 'Unpair 25 clients');
  const clicked = Date.now();
  await p.locator('#confirm-ok').click();
  assert.equal(await notice(p, 'success'), 'Unpaired 25 clients (25 shares).');
  const toResult = Date.now() - clicked;
  await settled(p);
  assert.equal(deletes.length, 1);
  assert.equal(deletes[0].params.id.length, 25);
  assert.equal(await p.locator('#count').textContent(), '49975 paired clients');
  const deleteMs = await p.evaluate(() => performance.getEntriesByType('resource')
    .filter((e) => e.name.endsWith('/webapi')).map((e) => e.duration));
  console.log(`# unpairing 25 clients at 50,000: ${await p.locator('#notice').getAttribute('data-ms')} ms from ` +
    `confirm to result in the page (${toResult} ms to the notice, the list read again included); ` +
    `the slowest API call of the page took ${Math.round(Math.max(...deleteMs))} ms`);
  assertNoConsoleErrors();
});

// ---- sign-in hint and read-only tokens

test("the sign-in names this host's token file, never the demo's or the token", async () => {
  const p = await newPage();
  await p.goto(`${host.url}/`);
  await p.locator('#token-hint .token-file:not([hidden])').first().waitFor();
  assert.equal(await p.locator('#token-hint .token-file[hidden]').count(), 0);
  const hint = await p.locator('#token-hint').textContent();
  assert.equal(await p.locator('#token-file').textContent(), host.tokenFile);
  assert.equal(await p.locator('#token-command').textContent(), `sudo cat ${host.tokenFile}`);
  assert.doesNotMatch(hint, /demo/);
  assert.ok(!hint.includes(host.token));
  assertNoConsoleErrors();
});

test('a read-only token sees the clients without unpair controls, and a note says so', async () => {
  useSample();
  const p = await newPage();
  let asked = 0;
  if (READ_TOKENS) {
    assert.ok(hostHasAccess, 'a host with read-only tokens answers /access');
  } else {
    // A host without read-only tokens: its /access answer as such a host gives it.
    await p.route('**/access', async (route) => {
      asked++;
      const ok = route.request().headers().authorization === `Bearer ${host.token}`;
      await route.fulfill({ status: ok ? 200 : 401, contentType: 'application/json',
        body: JSON.stringify(ok ? { success: true, data: { access: 'read-only' } }
          : { success: false, error: { message: 'wrong credential' } }) });
    });
  }
  await signIn(p, READ_TOKENS ? host.readToken : host.token);
  await settled(p);
  assert.ok(READ_TOKENS || asked > 0);
  assert.equal(await p.locator('#read-only-note').isVisible(), true);
  assert.match(await p.locator('#read-only-note').textContent(), /read-only/);
  assert.equal(await p.locator('#rows button').count(), 0);
  assert.equal(await p.locator('#client-table th.col-actions').isVisible(), false);
  assert.deepEqual(asRows((await host.data('list', { additional: ['sync_shares'] })).clients), await shownRows(p));
  await assertAccessible(p, 'a read-only view');
  // The same with a search, and after a reload (the tab asks again).
  await search(p, 'pc');
  assert.equal(await p.locator('#rows button').count(), 0);
  await p.reload();
  await settled(p);
  assert.equal(await p.locator('#read-only-note').isVisible(), true);
  assert.equal(await p.locator('#rows button').count(), 0);
  assertNoConsoleErrors();
});

// ---- unpairing

// Runs `act` on the page over `registry`, then the same calls over the API
// on a fresh copy; both must leave the same file, and change it.
async function sameAsApi(registry, act, calls) {
  writeRegistry(registry.text, registry.status);
  const p = await newPage();
  await signIn(p);
  await settled(p);
  await act(p);
  const byPage = readRegistry();
  assert.notEqual(byPage, registry.text, 'the page changed nothing');
  writeRegistry(registry.text, registry.status);
  for (const params of calls) assert.equal((await host.call('delete', params)).body.success, true);
  assert.equal(byPage, readRegistry());
  assertNoConsoleErrors();
  return p;
}

const sample = () => ({
  text: fs.readFileSync(`${EXAMPLES}/vornTEV.info`, 'utf8'),
  status: fs.readFileSync(`${EXAMPLES}/vornTEV.status`, 'utf8'),
});

test('unpairing one share, confirmed with Enter, writes what the delete call writes', async () => {
  await sameAsApi(sample(), async (p) => {
    const row = p.locator('#rows tr[data-id="90C2E7AA"]');
    await row.getByRole('button', { name: 'Unpair share Music of design-mac (90C2E7AA)' }).click();
    const dialog = p.locator('#confirm');
    await dialog.waitFor();
    assert.equal(await p.locator('#confirm-who').textContent(), 'design-mac (90C2E7AA)');
    assert.deepEqual(await p.locator('#confirm-shares li').allTextContents(), ['Music']);
    await p.keyboard.press('Enter');
    assert.equal(await notice(p, 'success'), 'Unpaired the share “Music” of design-mac (90C2E7AA).');
    await settled(p);
    await assertAccessible(p, 'a success notice');
    assert.deepEqual((await shownRows(p)).find((r) => r.id === '90C2E7AA').shares, ['Projects']);
  }, [{ id: 'Music', id_type: 'sync_share' }]);
});

test('unpairing all shares of a client writes what the delete call writes', async () => {
  await sameAsApi(sample(), async (p) => {
    // Delete calls wait at a gate, to see the dialog while its request runs.
    let open;
    const gate = new Promise((resolve) => { open = resolve; });
    await p.route('**/webapi', async (route) => {
      if (route.request().postDataJSON().method === 'delete') await gate;
      await route.continue();
    });
    await p.getByRole('button', { name: 'Unpair all shares of alice-laptop (3F2A9C10)' }).click();
    assert.deepEqual(await p.locator('#confirm-shares li').allTextContents(), ['Photos', 'Documents']);
    assert.equal(await p.locator('#confirm-who').textContent(), 'alice-laptop (3F2A9C10)');
    await p.locator('#confirm-ok').click();
    await p.locator('#confirm-progress').waitFor();
    for (const id of ['#confirm-ok', '#refresh', '#page-size']) {
      assert.equal(await p.locator(id).isDisabled(), true, id);
    }
    // While it runs, the one thing to do is to stop waiting (see the lock test).
    assert.equal(await p.locator('#confirm-cancel').textContent(), 'Stop waiting');
    assert.equal(await p.locator('#confirm-cancel').isDisabled(), false);
    assert.equal(await p.locator('#confirm-progress-text').textContent(), 'Unpairing 1 client…');
    open();
    assert.equal(await notice(p, 'success'),
      'Unpaired all shares of alice-laptop (3F2A9C10): “Photos”, “Documents”.');
    await settled(p);
    assert.equal(await p.locator('#rows tr[data-id="3F2A9C10"]').count(), 0);
    assert.equal(await p.locator('#count').textContent(), '3 paired clients');
  }, [{ id: ['3F2A9C10'], id_type: 'client' }]);
});

test('cancelling the dialog, by button or Escape, changes nothing', async () => {
  useSample();
  const before = readRegistry();
  const p = await newPage();
  await signIn(p);
  await settled(p);
  const all = p.getByRole('button', { name: 'Unpair all shares of Build server (7B41D0E5)' });
  await all.click();
  await p.locator('#confirm-cancel').click();
  assert.equal(await p.locator('#confirm').isVisible(), false);
  await p.getByRole('button', { name: 'Unpair share Videos of Reception PC (E8F0A6B2)' }).click();
  await p.locator('#confirm').waitFor();
  await p.keyboard.press('Escape');
  assert.equal(await p.locator('#confirm').isVisible(), false);
  // Focus goes back to the button that opened the dialog.
  await p.waitForFunction(() => document.activeElement.getAttribute('aria-label') ===
    'Unpair share Videos of Reception PC (E8F0A6B2)');
  await p.locator('#refresh').click();
  await settled(p);
  assert.equal(readRegistry(), before);
  assert.equal(await p.locator('#notice').isHidden(), true);
  assertNoConsoleErrors();
});

test('a single-source registry is unpaired with one click', async () => {
  const single = {
    text: registryText([
      ['PairedClientInfo', { clientID: 'solo', serverName: 'Solo PC' }],
      ['SHARE_docs', { RunningID: 'solo', CompleteID: 'c-1' }],
      ['SHARE_photos', { RunningID: 'solo', CompleteID: 'c-2' }],
    ]),
    status: registryText([['Server', { ClientID: 'solo', ClientName: 'Solo PC' }]]),
  };
  const params = { id: 'docs', id_type: 'sync_share' };
  await sameAsApi(single, async (p) => {
    await p.getByRole('button', { name: 'Unpair share docs of Solo PC (solo)' }).click();
    await p.locator('#confirm-ok').click();
    assert.equal(await notice(p, 'success'), 'Unpaired the share “docs” of Solo PC (solo).');
    await settled(p);
    assert.deepEqual((await shownRows(p)).find((r) => r.id === 'solo').shares, ['photos']);
  }, [params, params]);  // the first converts the layout, the second unpairs
  const after = await host.data('get', { id: 'solo', additional: ['sync_shares'] });
  assert.deepEqual(after.clients[0].additional.sync_shares, ['photos']);
});

// ---- errors

test('a malformed registry shows error 705 as a sentence', async () => {
  writeRegistry(`\tRunningID="before any section"\n${registryText(sixtyClients())}`);
  const p = await newPage();
  await signIn(p);
  const text = await notice(p, 'error');
  assert.match(text, /pairing registry cannot be read/);
  assert.match(text, /\(error code 705\)/);
  await assertAccessible(p, 'an error notice');

  // Every code of the API reference's table of error codes has its own sentence.
  const readme = fs.readFileSync(new URL('../../docs/api.md', import.meta.url), 'utf8');
  const start = readme.indexOf('### Error codes');
  const end = readme.indexOf('\n## ', start);
  const codeTable = readme.slice(start, end < 0 ? undefined : end);
  const codes = [...codeTable.matchAll(/^\| (\d{3}) \| /gm)].map((m) => Number(m[1]));
  assert.ok(codes.length >= 13, `codes in docs/api.md: ${codes}`);
  const sentences = await p.evaluate(async (list) => {
    const { codeMessage } = await import('/ui/api.js');
    return list.map(codeMessage);
  }, codes);
  const unknown = await p.evaluate(async () => (await import('/ui/api.js')).codeMessage(999));
  codes.forEach((code, i) => {
    assert.ok(sentences[i].endsWith(`(error code ${code})`), sentences[i]);
    assert.notEqual(sentences[i].replace(/\d+/g, ''), unknown.replace(/\d+/g, ''), `code ${code}`);
  });
  assert.equal(new Set(sentences.map((t) => t.replace(/\(error code \d+\)/, ''))).size, codes.length);
  assertNoConsoleErrors();
});

test('host faults: a changed token file and a stopped host show their messages', async () => {
  useSample();
  const p = await newPage();
  await signIn(p);
  await settled(p);
  const port = host.port;
  await host.stop();
  await p.locator('#refresh').click();
  assert.match(await notice(p, 'error'), /^No connection to the server/);

  // The same port, another token: the page still holds the old one.
  host = new Host(path.join(OUT, 'other-token'));
  await host.start(port);
  await p.locator('#refresh').click();
  await p.locator('#sign-in').waitFor();
  assert.equal(await p.locator('#sign-in-error').textContent(),
    'The server refused the access token (wrong credential). ' +
    'Sign in again with the current content of the token file.');
  assert.equal(await p.evaluate(() => sessionStorage.length), 0);
  await p.locator('#token').fill(host.token);
  await p.locator('#token').press('Enter');
  await settled(p);
  assert.equal(await p.locator('#count').textContent(), '4 paired clients');
  assertNoConsoleErrors(['status of 401', 'ERR_CONNECTION_REFUSED']);
});

// ---- the faults of the destructive path

// Clients whose names and shares come from hostile or simply varied
// machines: a share name holding a comma that splits into another client's
// share name, a right-to-left override, mixed scripts, accents in composed
// and decomposed forms, a 64 KiB name and a client with 40 shares.
const RLO = '\u202e';
const LONG = 'Very long name '.repeat(4500);
function hostileClients() {
  const clients = [
    ['A1CE0001', 'alice-laptop', ['Photos', 'Documents']],
    ['MA110001', 'mallory', ['Decoy,Photos']],
    ['EVIL0001', `${RLO}gpj.exe`, ['Inbox']],
    ['HEB00001', 'שרת backup 2', ['גיבוי']],
    ['PL000001', 'Łódź office', ['Fotos Ärger']],
    ['TR000001', 'İstanbul depo', ['Arşiv']],
    ['DE000001', 'Jürgen’s PC', ['Musik']],
    ['BR000001', 'São Paulo', ['Vídeos']],
    ['ZO000001', 'Zoë (composed)', ['z1']],
    ['ZO000002', 'Zoe\u0308 (decomposed)', ['z2']],
    ['LONG0001', LONG, ['long-1']],
    ['NAS00001', 'Home NAS', Array.from({ length: 40 }, (_, i) => `Backup volume ${i + 1}`)],
  ];
  const sections = [MULTI];
  for (const [id, , shares] of clients) {
    shares.forEach((share, i) => sections.push([`SHARE_${share}`, { RunningID: id, CompleteID: `${id}-${i}` }]));
  }
  for (const [id, name] of clients) sections.push([`CLIENTID_${id}`, { ServerName: name }]);
  return registryText(sections);
}

// The delete calls the page makes from now on.
function deletesOf(p) {
  const out = [];
  p.on('request', (r) => {
    if (r.method() === 'POST' && new URL(r.url()).pathname === '/webapi' && r.postDataJSON().method === 'delete') {
      out.push(r.postDataJSON().params);
    }
  });
  return out;
}

// Answers the page's calls of METHOD with BODY (status 200 unless STATUS).
async function answerCalls(p, method, body, status = 200) {
  await p.route('**/webapi', async (route) => {
    if (route.request().postDataJSON().method !== method) return route.continue();
    return route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(body) });
  });
}

test('fault 1: a share gained after the page loaded is shown before anything is unpaired', async () => {
  useSample();
  const p = await newPage();
  const deletes = deletesOf(p);
  await signIn(p);
  await settled(p);
  await p.getByRole('button', { name: 'Unpair all shares of alice-laptop (3F2A9C10)' }).click();
  assert.deepEqual(await p.locator('#confirm-shares li').allTextContents(), ['Photos', 'Documents']);
  // The client gains a share while the dialog is open.
  fs.appendFileSync(REGISTRY, registryText([['SHARE_Taxes', { RunningID: '3F2A9C10', CompleteID: 'x' }]]));
  await p.locator('#confirm-ok').click();
  await p.locator('#confirm-changed:not([hidden])').waitFor();
  assert.match(await p.locator('#confirm-changed').textContent(), /now also has “Taxes”/);
  assert.deepEqual(await p.locator('#confirm-shares li').allTextContents(), ['Photos', 'Documents', 'Taxes']);
  assert.equal(await p.locator('#confirm-ok').textContent(), 'Unpair as shown now');
  assert.deepEqual(deletes, [], 'nothing was sent before the second confirmation');
  await assertAccessible(p, 'a dialog showing what changed');
  await p.locator('#confirm-ok').click();
  assert.equal(await notice(p, 'success'),
    'Unpaired all shares of alice-laptop (3F2A9C10): “Photos”, “Documents”, “Taxes”.');
  assert.deepEqual(deletes, [{ id: ['3F2A9C10'], id_type: 'client' }]);

  // A client unpaired elsewhere meanwhile: nothing is sent, and the notice says so.
  await settled(p);
  await p.getByRole('button', { name: 'Unpair all shares of Build server (7B41D0E5)' }).click();
  await host.data('delete', { id: ['7B41D0E5'], id_type: 'client' });
  await p.locator('#confirm-ok').click();
  await p.locator('#notice .notice-line', { hasText: 'Nothing was unpaired' }).waitFor();
  assert.equal(await notice(p, 'error'),
    'Nothing was unpaired: Build server (7B41D0E5) is no longer paired (unpaired elsewhere).');
  assert.equal(deletes.length, 1);
  assertNoConsoleErrors();
});

test('fault 2: no per-share unpair for a name that could select another client’s share', async () => {
  writeRegistry(hostileClients());
  const p = await newPage();
  const deletes = deletesOf(p);
  await signIn(p);
  await settled(p);
  const row = (id) => p.locator(`#rows tr[data-id="${id}"]`);
  // mallory's "Decoy,Photos" lists as "Decoy" and "Photos": alice's
  // "Photos" appears twice, so neither client offers per-share unpairing.
  assert.deepEqual((await shownRows(p)).find((r) => r.id === 'MA110001').shares, ['Decoy', 'Photos']);
  for (const id of ['MA110001', 'A1CE0001']) {
    assert.equal(await row(id).locator('button.unpair-share').count(), 0, id);
    assert.match(await row(id).locator('.share-note').textContent(), /also appears in another client’s list/);
  }
  assert.equal(await row('DE000001').locator('button.unpair-share').count(), 1);  // an unambiguous share
  await row('MA110001').locator('button.unpair-all').click();
  await p.locator('#confirm-ok').click();
  await notice(p, 'success');
  assert.deepEqual(deletes, [{ id: ['MA110001'], id_type: 'client' }]);
  const alice = await host.data('get', { id: ['A1CE0001', 'MA110001'], additional: ['sync_shares'] });
  assert.deepEqual(asRows(alice.clients), [{ id: 'A1CE0001', name: 'alice-laptop', shares: ['Photos', 'Documents'] }]);
  assertNoConsoleErrors();
});

test('fault 3: many clients in one confirmed request, a result per client, and the recent unpairings', async () => {
  writeRegistry(registryText(sixtyClients()));
  const p = await newPage();
  const deletes = deletesOf(p);
  await signIn(p);
  await settled(p);
  await p.locator('#select-page').check();
  assert.equal(await p.locator('#bulk-count').textContent(), '25 clients selected');
  const picked = (await shownRows(p)).map((r) => r.id);
  await p.locator('#bulk-unpair').click();
  assert.equal(await p.locator('#confirm-title').textContent(), 'Unpair 25 clients');
  assert.equal(await p.locator('#confirm-clients li').count(), 25);
  const shares = (await shownRows(p)).reduce((n, r) => n + r.shares.length, 0);
  assert.equal(await p.locator('#confirm-who').textContent(), `25 clients, ${shares} shares in all`);
  await assertAccessible(p, 'the dialog of many clients');
  await p.locator('#confirm-ok').click();
  assert.equal(await notice(p, 'success'), `Unpaired 25 clients (${shares} shares).`);
  assert.equal(await p.locator('#notice summary').textContent(), 'Show each of the 25 clients');
  assert.deepEqual(deletes, [{ id: picked, id_type: 'client' }]);
  assert.equal(await p.locator('#notice details').getAttribute('open'), null, 'the list is on demand');
  assert.equal(await p.locator('#notice details li').count(), 25);
  await settled(p);
  assert.equal(await p.locator('#count').textContent(), '35 paired clients');

  // The host's recent unpairings show it, also after a reload, with how to pair again.
  const entry = p.locator('#history-list li').first();
  await entry.waitFor();
  assert.match(await entry.textContent(), /done · full token from 127\.0\.0\.1Clients \(25\): /);
  await p.locator('#notice details summary').click();
  await assertAccessible(p, 'a notice with each client shown');
  await p.screenshot({ path: path.join(OUT, 'page-bulk-result.png'), fullPage: true });
  await p.reload();
  await settled(p);
  await p.locator('#history-list li').first().waitFor();
  assert.match(await p.locator('#history-list li').first().textContent(), /Clients \(25\)/);
  assert.match(await p.locator('#history').textContent(), /to pair a client again, pair it with this server from the client/);
  await assertAccessible(p, 'the recent unpairings and a summary notice');

  // All the matches of a search, across pages.
  await search(p, 'o');
  const matches = Number((await p.locator('#count').textContent()).split(' ')[0]);
  assert.ok(matches > 25);
  await p.locator('#select-matching').click();
  assert.equal(await p.locator('#bulk-count').textContent(), `${matches} clients selected`);
  assertNoConsoleErrors();
});

test('fault 4: after a failure the rows are marked stale, the error stays in view, the URL matches', async () => {
  writeRegistry(registryText(sixtyClients()));
  const p = await newPage({ viewport: { width: 1440, height: 600 } });
  await signIn(p);
  await settled(p);
  const port = host.port;
  await host.stop();
  await p.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
  await p.locator('#next').click();
  const text = await notice(p, 'error');
  assert.match(text, /^No connection to the server.*not current; their actions are off/);
  await settled(p);
  const box = await p.locator('#notice').boundingBox();
  assert.ok(box.y >= 0 && box.y < 600, `the error is in view: ${box.y}`);
  assert.equal(new URL(p.url()).searchParams.get('page'), '1', 'the URL names the page shown');
  assert.equal(await p.locator('#rows button:enabled, #rows input:enabled').count(), 0);
  assert.match(await p.locator('#caption').textContent(), /\(not current\)$/);
  await assertAccessible(p, 'stale rows');
  await p.locator('#next').click();
  await p.locator('#notice .notice-line', { hasText: 'Failed again' }).waitFor();
  assert.match(await notice(p, 'error'), /^Failed again \(2 times in a row\): No connection/);
  host = new Host(host.tokenFile);  // the same token as before
  await host.start(port);
  await p.locator('#refresh').click();
  await settled(p);
  assert.equal(await p.locator('#notice').isHidden(), true);
  assert.ok(await p.locator('#rows button:enabled').count() > 25);

  // The unpairing's own error stays when the list cannot be read again either.
  await p.route('**/webapi', async (route) => {
    const { method } = route.request().postDataJSON();
    const code = method === 'delete' ? 709 : method === 'list' ? 705 : 0;
    if (!code) return route.continue();
    return route.fulfill({ contentType: 'application/json', body: JSON.stringify({ success: false, error: { code } }) });
  });
  await p.locator('#rows button.unpair-all').first().click();
  await p.locator('#confirm-ok').click();
  // The unpairing's notice comes first; the reload's failure joins it.
  await p.locator('#notice', { hasText: '(error code 705)' }).waitFor();
  const both = await notice(p, 'error');
  assert.match(both, /^The unpairing failed: .*\(error code 709\) Read again now: 0 of 1 client unpaired\./);
  assert.match(both, /\(error code 705\)/);
  assertNoConsoleErrors(['ERR_CONNECTION_REFUSED']);
});

test('fault 5: the search folds case, accents and forms, finds shares, and reads a fresh list', async () => {
  writeRegistry(hostileClients());
  const p = await newPage();
  await p.clock.install();
  await signIn(p);
  await settled(p);
  const cases = [
    ['lodz', ['PL000001']], ['istanbul', ['TR000001']], ['jurgen', ['DE000001']],
    ['sao paulo', ['BR000001']], ['zoe', ['ZO000001', 'ZO000002']], ['ZOË', ['ZO000001', 'ZO000002']],
    ['arger', ['PL000001']], ['backup volume 40', ['NAS00001']], ['ARSIV', ['TR000001']],
  ];
  for (const [q, ids] of cases) {
    await search(p, q);
    assert.deepEqual((await shownRows(p)).map((r) => r.id), ids, q);
    await expectSearch(p, { q, sort: 'id', dir: 'asc', page: 1, size: 25 });
  }
  // A client paired after the list was read is found once it is older than its bound.
  fs.appendFileSync(REGISTRY, registryText([['SHARE_new-share', { RunningID: 'NEW00001', CompleteID: 'n' }],
    ['CLIENTID_NEW00001', { ServerName: 'Łukasz new' }]]));
  await p.clock.fastForward(31000);
  assert.match(await p.locator('#updated').textContent(), /^Updated 3\d s ago$/);
  await search(p, 'lukasz');
  assert.deepEqual((await shownRows(p)).map((r) => r.id), ['NEW00001']);
  await expectSearch(p, { q: 'lukasz', sort: 'id', dir: 'asc', page: 1, size: 25 });
  assertNoConsoleErrors();
});

test('fault 6 and 704: a held lock reads as such, and a slow unpairing can be stopped', async () => {
  useSample();
  const p = await newPage();
  await signIn(p);
  await settled(p);
  await answerCalls(p, 'delete', { success: false, error: { code: 704 } });
  await p.getByRole('button', { name: 'Unpair all shares of design-mac (90C2E7AA)' }).click();
  await p.locator('#confirm-ok').click();
  assert.match(await notice(p, 'error'), /locked by another writer.*Read again now: 0 of 1 client unpaired\./);
  await settled(p);

  // A delete that never answers: Stop waiting, and what is paired is read again.
  await p.unroute('**/webapi');
  await p.route('**/webapi', (route) => {
    if (route.request().postDataJSON().method !== 'delete') return route.continue();
    return new Promise(() => {});  // no answer
  });
  await p.getByRole('button', { name: 'Unpair all shares of design-mac (90C2E7AA)' }).click();
  await p.locator('#confirm-ok').click();
  await p.locator('#confirm-progress-text', { hasText: 'Unpairing 1 client…' }).waitFor();
  await assertAccessible(p, 'an unpairing in progress');
  await p.keyboard.press('Escape');
  await p.locator('#notice .notice-line', { hasText: 'No answer' }).waitFor();
  assert.match(await notice(p, 'error'),
    /^No answer to the unpairing: Stopped waiting for the server\. The server may still carry it out\. Read again now: 0 of 1 client unpaired\./);
  assert.equal(await p.locator('#confirm').isVisible(), false);

  // A list that never answers: Stop waiting keeps the rows shown.
  await settled(p);
  await p.unroute('**/webapi');
  await p.route('**/webapi', () => new Promise(() => {}));
  await p.locator('#refresh').click();
  await p.locator('#loading-cancel').click();
  assert.equal(await notice(p, 'error'), 'Stopped waiting: the rows shown are those of before.');
  await settled(p);
  assert.equal(await p.locator('#rows tr').count(), 4);
  assertNoConsoleErrors();
});

test('faults 7 and 8: names cannot spoof or swamp; chips, counts and a dialog that keeps the client in view', async () => {
  writeRegistry(hostileClients());
  const p = await newPage({ viewport: { width: 1440, height: 900 } });
  await signIn(p);
  await settled(p);
  const row = (id) => p.locator(`#rows tr[data-id="${id}"]`);
  // Every name is isolated; the override shows as a code in the table and the dialog.
  assert.equal(await row('EVIL0001').locator('.client-name').textContent(), '⟨U+202E⟩gpj.exe');
  assert.equal(await row('HEB00001').locator('.client-name').getAttribute('dir'), 'auto');
  assert.equal(await row('HEB00001').locator('.client-name').evaluate((n) => n.tagName), 'BDI');
  await row('EVIL0001').locator('button.unpair-all').click();
  assert.equal(await p.locator('#confirm-who').textContent(), '⟨U+202E⟩gpj.exe (EVIL0001)');
  assert.equal(await p.locator('#confirm-who .hidden-char').count(), 1);
  await p.screenshot({ path: path.join(OUT, 'page-dialog-override.png') });
  await p.keyboard.press('Escape');
  // A 64 KiB name: cut, its length said, the whole name in its title.
  const long = await row('LONG0001').boundingBox();
  assert.ok(long.height < 200, `the long name's row is ${long.height} px tall`);
  assert.equal(await row('LONG0001').locator('.client-name').getAttribute('title'), LONG);
  assert.equal(await row('LONG0001').locator('.cut-note').textContent(), `${LONG.length} characters`);
  // 40 shares: chips that wrap, with their count.
  const nas = row('NAS00001');
  assert.equal(await nas.locator('.share-count').textContent(), '40 shares');
  const lines = async () => new Set(await nas.locator('li.share:visible').evaluateAll((lis) => lis.map((li) => li.offsetTop))).size;
  assert.equal(await nas.locator('li.share:visible').count(), 6, 'the first shares; the rest on demand');
  assert.ok((await nas.boundingBox()).height < 250);
  await nas.getByRole('button', { name: 'Show all 40 shares' }).click();
  assert.equal(await nas.locator('li.share:visible').count(), 40);
  assert.ok(await lines() <= 20, `the 40 shares wrap as chips, several to a line: ${await lines()} lines`);
  await nas.locator('button.unpair-all').click();
  for (const id of ['#confirm-who', '#confirm-ok', '#confirm-cancel']) {
    const b = await p.locator(id).boundingBox();
    assert.ok(b.y >= 0 && b.y + b.height <= 900, `${id} is in view: ${b.y}`);
  }
  assert.equal(await p.locator('#confirm-who').textContent(), 'Home NAS (NAS00001)');
  assert.equal(await focused(p), 'confirm-ok');
  await p.screenshot({ path: path.join(OUT, 'page-dialog-40.png') });
  await assertAccessible(p, 'the dialog of 40 shares');
  await p.keyboard.press('Escape');
  await assertAccessible(p, 'hostile names');
  await p.screenshot({ path: path.join(OUT, 'page-hostile-wide.png'), fullPage: true });
  await context.close();

  // The phone: targets of 44 px at least, the sort bar's buttons side by side.
  const phone = await newPage({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
  await signIn(phone);
  await settled(phone);
  const small = await phone.$$eval('#clients button, #clients select, #clients input', (all) => all
    .filter((b) => b.offsetParent !== null)
    .map((b) => ({ what: b.getAttribute('aria-label') || b.id || b.textContent,
      r: (b.type === 'checkbox' ? b.closest('label') : b).getBoundingClientRect() }))
    .filter(({ r }) => r.height < 44 || (r.width < 44))
    .map(({ what, r }) => `${what}: ${Math.round(r.width)}×${Math.round(r.height)}`));
  assert.deepEqual(small, [], 'touch targets under 44 px');
  const idSort = await phone.locator('th.col-id button.sort').boundingBox();
  const nameSort = await phone.locator('th.col-name button.sort').boundingBox();
  assert.ok(nameSort.x - (idSort.x + idSort.width) < 40, `NAME follows ID: ${nameSort.x}`);
  // The loading line sits above the table.
  assert.ok((await phone.locator('#status-bar').boundingBox()).y < (await phone.locator('#table-wrap').boundingBox()).y);
  await phone.screenshot({ path: path.join(OUT, 'page-hostile-phone.png'), fullPage: true });
  await assertAccessible(phone, 'hostile names on the phone');
  assertNoConsoleErrors();
});

test('fault 9: a token refused during an unpairing says the unpairing was not done', async () => {
  useSample();
  const before = readRegistry();
  const p = await newPage();
  await signIn(p);
  await settled(p);
  await answerCalls(p, 'delete', { success: false, error: { message: 'wrong credential' } }, 401);
  await p.getByRole('button', { name: 'Unpair all shares of design-mac (90C2E7AA)' }).click();
  await p.locator('#confirm-ok').click();
  await p.locator('#sign-in').waitFor();
  assert.equal(await p.locator('#sign-in-error').textContent(),
    'The server refused the access token (wrong credential). The unpairing was not done. ' +
    'Sign in again with the current content of the token file.');
  assert.equal(readRegistry(), before);
  assertNoConsoleErrors(['status of 401']);
});

// ---- headers

test('the page and its assets carry the security headers and their content types', async () => {
  const types = {
    '/': 'text/html; charset=utf-8',
    '/ui/app.js': 'text/javascript; charset=utf-8',
    '/ui/api.js': 'text/javascript; charset=utf-8',
    '/ui/style.css': 'text/css; charset=utf-8',
    '/ui/favicon.svg': 'image/svg+xml',
  };
  for (const [asset, type] of Object.entries(types)) {
    const res = await fetch(`${host.url}${asset}`);
    assert.equal(res.status, 200, asset);
    assert.equal(res.headers.get('content-type'), type, asset);
    const csp = res.headers.get('content-security-policy') || '';
    assert.match(csp, /(^|; )default-src 'self'(;|$)/, asset);
    assert.match(csp, /(^|; )frame-ancestors 'none'(;|$)/, asset);
    assert.doesNotMatch(csp, /unsafe-inline|unsafe-eval/, asset);
    assert.equal(res.headers.get('x-content-type-options'), 'nosniff', asset);
    assert.equal(res.headers.get('referrer-policy'), 'no-referrer', asset);
  }
  const api = await host.call('list', { limit: 0 });
  assert.equal(api.headers.get('cache-control'), 'no-store');
  const refused = await host.call('list', { limit: 0 }, 'wrong');
  assert.equal(refused.status, 401);
  assert.equal(refused.headers.get('cache-control'), 'no-store');
});

// ---- screenshots

test('screenshots and axe-core at a wide and a phone width, light and dark', async () => {
  useSample();
  const shots = [
    ['page-wide.png', { viewport: { width: 1440, height: 900 } }],
    ['page-phone.png', { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true }],
    ['page-wide-dark.png', { viewport: { width: 1440, height: 900 }, colorScheme: 'dark' }],
    ['page-phone-dark.png', { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true,
      colorScheme: 'dark' }],
  ];
  for (const [file, options] of shots) {
    const p = await newPage(options);
    await signIn(p);
    await settled(p);
    if (file.startsWith('page-phone')) {
      // The table is a list: cells stack, the header row is a sort bar.
      const display = await p.locator('#rows tr').first().evaluate((tr) => getComputedStyle(tr).display);
      assert.equal(display, 'block');
      const box = await p.locator('#rows tr').first().boundingBox();
      assert.ok(box.width <= 390, `row fits the phone's width: ${box.width}`);
    }
    await p.screenshot({ path: path.join(OUT, file), fullPage: true });
    await assertAccessible(p, `the table, ${file}`);
    await p.getByRole('button', { name: 'Unpair all shares of design-mac (90C2E7AA)' }).click();
    await p.locator('#confirm').waitFor();
    if (file === 'page-wide.png') await p.screenshot({ path: path.join(OUT, 'page-dialog.png') });
    await assertAccessible(p, `the dialog, ${file}`);
    await p.keyboard.press('Escape');
    await p.locator('#sign-out').click();
    await p.locator('#sign-in').waitFor();
    if (file === 'page-wide.png') await p.screenshot({ path: path.join(OUT, 'page-sign-in.png') });
    await assertAccessible(p, `the sign-in after sign-out, ${file}`);
    await signIn(p, 'f'.repeat(64));
    await p.locator('#sign-in-error:not([hidden])').waitFor();
    await assertAccessible(p, `a refused sign-in, ${file}`);
    assertNoConsoleErrors(['status of 401']);
    await context.close();
    context = null;
  }
});
