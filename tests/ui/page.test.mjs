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

const { chromium } = createRequire(path.join(OUT, 'package.json'))('playwright-core');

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
    this.proc = spawn(HOST, ['serve', '--listen', `127.0.0.1:${port}`, '--token-file', this.tokenFile],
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

before(async () => {
  fs.mkdirSync(ETC, { recursive: true });
  fs.rmSync(path.join(OUT, 'host.log'), { force: true });
  for (const f of ['token', 'other-token']) fs.rmSync(path.join(OUT, f), { force: true });
  useSample();
  host = new Host(path.join(OUT, 'token'));
  await host.start();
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
  page.on('console', (msg) => { if (msg.type() === 'error') consoleErrors.push(msg.text()); });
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

// Waits until the view's requests are answered.
async function settled(p) {
  await p.locator('#clients:not([hidden]) #table-wrap[aria-busy="false"]').waitFor();
}

// The notice after an action; fails at once when it says something else.
async function notice(p, kind) {
  const n = p.locator('#notice:not([hidden])');
  await n.waitFor();
  const text = await n.textContent();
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
    ['/', '/ui/api.js', '/ui/app.js', '/ui/favicon.svg', '/ui/style.css', '/webapi']);
  assert.ok(requests.every((u) => u.startsWith(`${host.url}/`)));
  assertNoConsoleErrors();  // an alert() would have shown as an unexpected dialog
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
    assert.match(await p.locator('#confirm-text').textContent(), /design-mac \(90C2E7AA\)/);
    assert.deepEqual(await p.locator('#confirm-shares li').allTextContents(), ['Music']);
    await p.keyboard.press('Enter');
    assert.equal(await notice(p, 'success'), 'Unpaired the share “Music” of design-mac (90C2E7AA).');
    await settled(p);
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
    assert.match(await p.locator('#confirm-text').textContent(), /alice-laptop \(3F2A9C10\)/);
    await p.locator('#confirm-ok').click();
    await p.locator('#confirm-progress').waitFor();
    for (const id of ['#confirm-ok', '#confirm-cancel', '#refresh', '#page-size']) {
      assert.equal(await p.locator(id).isDisabled(), true, id);
    }
    await p.keyboard.press('Escape');  // no cancelling a running request
    assert.equal(await p.locator('#confirm').isVisible(), true);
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

  // Every code of the README's table of error codes has its own sentence.
  const readme = fs.readFileSync(new URL('../../README.md', import.meta.url), 'utf8');
  const start = readme.indexOf('### Error codes');
  const end = readme.indexOf('\n## ', start);
  const codeTable = readme.slice(start, end < 0 ? undefined : end);
  const codes = [...codeTable.matchAll(/^\| (\d{3}) \| /gm)].map((m) => Number(m[1]));
  assert.ok(codes.length >= 13, `codes in README: ${codes}`);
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

test('screenshots at a wide and a phone width, light and dark', async () => {
  useSample();
  const shots = [
    ['page-wide.png', { viewport: { width: 1280, height: 720 } }],
    ['page-phone.png', { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true }],
    ['page-wide-dark.png', { viewport: { width: 1280, height: 720 }, colorScheme: 'dark' }],
  ];
  for (const [file, options] of shots) {
    const p = await newPage(options);
    await signIn(p);
    await settled(p);
    if (file === 'page-phone.png') {
      // The table is a list: cells stack, the header row is a sort bar.
      const display = await p.locator('#rows tr').first().evaluate((tr) => getComputedStyle(tr).display);
      assert.equal(display, 'block');
      const box = await p.locator('#rows tr').first().boundingBox();
      assert.ok(box.width <= 390, `row fits the phone's width: ${box.width}`);
    }
    await p.screenshot({ path: path.join(OUT, file), fullPage: true });
    if (file === 'page-wide.png') {
      await p.getByRole('button', { name: 'Unpair all shares of design-mac (90C2E7AA)' }).click();
      await p.screenshot({ path: path.join(OUT, 'page-dialog.png') });
      await p.keyboard.press('Escape');
      await p.locator('#sign-out').click();
      await p.locator('#sign-in').waitFor();
      await p.screenshot({ path: path.join(OUT, 'page-sign-in.png') });
    }
    assertNoConsoleErrors();
    await context.close();
    context = null;
  }
});
