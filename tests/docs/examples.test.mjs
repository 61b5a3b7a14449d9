// The examples of README.md, of every docs/*.md and of the manual page,
// each run as printed by bash against a real `webapi-host serve` on
// 127.0.0.1:5080 of the namespace run.sh made, over the sample registry:
// those that use the demo's files against a server as the demo runs it,
// the others against the installed service's address and token files.
// Each answer is checked against what the example's text says it does, and
// every example found must have its check.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { once } from 'node:events';

const HOST = process.env.VORN_WEBAPI_HOST;
const OUT = process.env.VORN_DOCS_OUT;
const ROOT = path.join(OUT, 'root');  // what the demo's examples take as the source tree
const SOURCE = new URL('../../', import.meta.url).pathname;
const EXAMPLES = path.join(SOURCE, 'examples/etc');
const API = 'VORN.TEV.Server.Pair';

function useSample() {
  for (const f of ['vornTEV.info', 'vornTEV.status']) {
    fs.copyFileSync(path.join(EXAMPLES, f), `/usr/vorn/etc/${f}`);
  }
}

// ---- the examples as printed

// Shell commands of LINES: comments and blank lines dropped; a VAR=value
// line kept as an assignment for the commands after it. `script` is the
// command's lines as printed, for bash (which reads a backslash before a
// newline inside quotes as text); `text`, its lines joined, for matching.
function commands(lines) {
  const out = [];
  let assignments = '';
  let printed = [];
  for (const raw of lines) {
    printed.push(raw);
    if (raw.endsWith('\\')) continue;
    const text = printed.map((l, i) => (i === 0 ? l : l.trimStart()).replace(/\\$/, '').trimEnd()).join(' ').trim();
    const script = printed.join('\n');
    printed = [];
    if (text === '' || text.startsWith('#')) continue;
    if (/^[A-Za-z_]\w*=\S+(\s+#.*)?$/.test(text)) {
      assignments += `${text}\n`;
      continue;
    }
    out.push({ text, assignments, script: assignments + script });
  }
  assert.deepEqual(printed, [], 'a continuation line ends the block');
  return out;
}

// The documents whose examples run: README.md and every docs/*.md.
function documents() {
  const docs = fs.readdirSync(path.join(SOURCE, 'docs')).filter((f) => f.endsWith('.md')).sort();
  return ['README.md', ...docs.map((f) => `docs/${f}`)];
}

// Whether a command line is an example: it starts with curl or webapi-host,
// or runs webapi-host's call, serve or methods (as the nsenter line does).
const isExample = (text) => /^(curl|webapi-host) /.test(text) ||
  /(^|[\s/])webapi-host (call|serve|methods)\b/.test(text);

// The examples of FILE: the example command lines of its shell code blocks
// (```sh, ```bash or ```shell; indented ones in lists too), each with the
// block's assignments before it.
function documentExamples(file) {
  const text = fs.readFileSync(path.join(SOURCE, file), 'utf8');
  const out = [];
  for (const [, indent, body] of text.matchAll(/^( *)```(?:sh|bash|shell)\n([\s\S]*?)\n\1```$/gm)) {
    const lines = body.split('\n').map((l) => (l.startsWith(indent) ? l.slice(indent.length) : l));
    for (const example of commands(lines)) {
      if (isExample(example.text)) out.push({ ...example, file });
    }
  }
  return out;
}

// Every document's examples, in order, split by the server they expect: the
// demo's (its files under build/, HTTPS) or the installed service's.
function docExamples() {
  const all = documents().flatMap(documentExamples);
  const forDemo = (e) => /https:\/\/|build\//.test(e.text);
  return { demo: all.filter(forDemo), service: all.filter((e) => !forDemo(e)) };
}

// The manual page's .EX blocks of EXAMPLES, as man shows them.
function manCommands() {
  const page = fs.readFileSync(path.join(SOURCE, 'packaging/webapi-host.1.in'), 'utf8');
  const section = page.slice(page.indexOf('\n.SH EXAMPLES\n'), page.indexOf('\n.SH SEE ALSO\n'));
  const lines = [];
  for (const block of section.split('\n.EX\n').slice(1)) {
    for (const line of block.slice(0, block.indexOf('\n.EE')).split('\n')) {
      const shown = line.replace(/\\e/g, '\u0000').replace(/\\-/g, '-').replace(/\\\(aq/g, "'")
        .replace(/\\\(dq/g, '"').replace(/\\&/g, '');
      assert.doesNotMatch(shown, /\\/, `an escape this test does not render: ${line}`);
      lines.push(shown.replaceAll('\u0000', '\\'));
    }
  }
  return commands(lines);
}

// Runs one example; its standard output.
function runText(example, cwd) {
  return execFileSync('bash', ['-euo', 'pipefail', '-c', example.script],
    { cwd, encoding: 'utf8', timeout: 20000 });
}

// The same call through `webapi-host call`, for what an example is
// compared with.
function reference(method, params) {
  const out = execFileSync(HOST, ['call', API, '1', method, JSON.stringify(params)], { encoding: 'utf8' });
  const answer = JSON.parse(out);
  assert.equal(answer.success, true, out);
  return answer.data;
}

// ---- the documents' links

// The anchors of a Markdown text's headings, as the forge renders them.
function anchors(text) {
  return new Set([...text.matchAll(/^#+ (.*)$/gm)].map(([, heading]) => heading.toLowerCase()
    .replace(/[^\p{L}\p{N} _-]/gu, '').replace(/ /g, '-')));
}

test('every relative link of the documents names a file (and a heading) that exists', () => {
  const checked = [];
  for (const file of [...documents(), 'CHANGELOG.md']) {
    const text = fs.readFileSync(path.join(SOURCE, file), 'utf8').replace(/^( *)```[\s\S]*?^\1```$/gm, '');
    for (const [, target] of text.matchAll(/\]\(([^)\s]+)\)/g)) {
      if (/^[a-z]+:/.test(target)) continue;
      const [name, anchor] = target.split('#');
      const linked = name === '' ? path.join(SOURCE, file) : path.join(SOURCE, path.dirname(file), name);
      assert.ok(fs.existsSync(linked), `${file}: ${target}: no such file`);
      if (anchor !== undefined) {
        assert.ok(anchors(fs.readFileSync(linked, 'utf8')).has(anchor), `${file}: ${target}: no such heading`);
      }
      checked.push(target);
    }
  }
  assert.ok(checked.includes('docs/api.md'), checked.join(' '));
});

// ---- a server as the examples find it

async function serve(args) {
  const log = fs.openSync(path.join(OUT, 'host.log'), 'a');
  const proc = spawn(HOST, ['serve', ...args], { stdio: ['ignore', 'pipe', log] });
  let out = '';
  proc.stdout.setEncoding('utf8');
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`host did not start: ${out}`)), 20000);
    proc.on('exit', (code) => reject(new Error(`host exited ${code}: ${out}`)));
    proc.stdout.on('data', (chunk) => {
      out += chunk;
      if (/^listening on /m.test(out)) {
        clearTimeout(timer);
        resolve();
      }
    });
  });
  proc.removeAllListeners('exit');
  return {
    proc,
    out: () => out,
    async stop() {
      if (proc.exitCode === null) {
        const exited = once(proc, 'exit');
        proc.kill('SIGTERM');
        const [code, signal] = await exited;
        fs.closeSync(log);
        assert.deepEqual({ code, signal }, { code: 0, signal: null }, 'the host stopped cleanly');
      }
    },
  };
}

// ---- what each example says it answers

const byName = (a, b) => a.name.toLowerCase().localeCompare(b.name.toLowerCase());
const ids = (data) => data.clients.map((c) => c.id);

function success(answer) {
  assert.equal(answer.success, true, JSON.stringify(answer));
  return answer.data;
}

const expect = {
  listByNameWithShares(answer) {
    const data = success(answer);
    assert.equal(data.clients.length, reference('list', { limit: 0 }).total);
    assert.deepEqual(data.clients, [...data.clients].sort(byName));
    for (const c of data.clients) assert.ok(c.additional.sync_shares.length > 0, c.id);
  },
  pageTwoDescending(answer) {
    const data = success(answer);
    const all = reference('list', { sort_by: 'name', sort_direction: 'desc' });
    assert.deepEqual(data, { clients: all.clients.slice(2, 4), total: 2, offset: 2 });
  },
  countOnly(answer) {
    assert.deepEqual(success(answer), { total: 4 });
  },
  getTwo(answer) {
    const data = success(answer);
    assert.deepEqual(ids(data), ['3F2A9C10', 'C4D11F03']);
    assert.equal(data.clients[1].name, '');  // no client section
  },
  unpairMusic(answer) {
    assert.equal(success(answer), null);
    const shares = reference('list', { additional: ['sync_shares'] }).clients
      .flatMap((c) => c.additional.sync_shares);
    assert.ok(!shares.includes('Music'), shares);
  },
  unpairClient(answer) {
    assert.equal(success(answer), null);
    assert.ok(!ids(reference('list', {})).includes('7B41D0E5'));
  },
  // The manual's two calls over HTTP (a POST and a GET of list), counted
  // on the page that the read-only token reads.
  metricsAfterTheManual(out) {
    assert.match(out, /^# TYPE webapi_host_http_requests_total counter$/m);
    assert.match(out,
      /^webapi_host_module_calls_total\{answer="success",api="VORN\.TEV\.Server\.Pair",method="list",version="1"\} 2$/m);
    assert.doesNotMatch(out, /^webapi_host_module_calls_total\{[^}]*method="delete"/m);
  },
  // The manual unpairs from the command line, which the service does not
  // see: its ring of unpairings is empty.
  noUnpairingsOverHttp(answer) {
    assert.deepEqual(answer, { success: true, data: { max_kept: 200, unpairings: [] } });
  },
  twoById(answer) {
    const data = success(answer);
    assert.equal(data.clients.length, 2);
    assert.deepEqual(ids(data), ids(reference('list', { sort_by: 'id' })).slice(0, 2));
    assert.deepEqual(ids(data), [...ids(data)].sort());
  },
};

// A check of an example's output parsed as JSON.
const json = (check) => (out) => {
  let answer;
  try {
    answer = JSON.parse(out);
  } catch {
    throw new Error(`answered: ${out}`);
  }
  check(answer);
};
const printsOk = (out) => assert.equal(out, 'ok\n');

// Runs EXAMPLES in order: each must be the one of WANTED at its place (its
// document and pattern) and its output pass the check; every example of
// WANTED must be found, and no other.
function runAll(examples, wanted, cwd) {
  const shown = (e) => `${e.file}: ${e.text}`;
  assert.deepEqual(examples.map((e, i) => (wanted[i] ? wanted[i][0] === e.file && wanted[i][1].test(e.text) : false)),
    examples.map(() => true), `examples:\n${examples.map(shown).join('\n')}`);
  assert.equal(examples.length, wanted.length, 'every checked example is in the text');
  examples.forEach((example, i) => {
    const [, , check] = wanted[i];
    try {
      check(runText(example, cwd));
    } catch (e) {
      e.message = `${shown(example)}\n${e.message}`;
      throw e;
    }
  });
}

test("the documents' examples against the demo's server, as printed", async () => {
  useSample();
  const build = path.join(ROOT, 'build');
  const server = await serve(['--token-file', path.join(build, 'demo-token'),
    '--tls-cert', path.join(build, 'demo-cert.pem'), '--tls-key', path.join(build, 'demo-key.pem')]);
  try {
    assert.match(server.out(), /listening on https:\/\/127\.0\.0\.1:5080\/webapi/);
    // The demo keeps its server's PID there, for the nsenter line.
    fs.writeFileSync(path.join(build, 'demo.pid'), `${server.proc.pid}\n`);
    const api = 'docs/api.md';
    runAll(docExamples().demo, [
      [api, /^curl .*"method":"list".*"sort_by":"name","additional":\["sync_shares"\]/, json(expect.listByNameWithShares)],
      [api, /^curl .* -G .*-d sort_by=name -d sort_direction=desc -d offset=2 -d limit=2/, json(expect.pageTwoDescending)],
      [api, /^curl .*"params":\{"limit":0\}/, json(expect.countOnly)],
      [api, /^curl .*"method":"get".*"3F2A9C10","C4D11F03"/, json(expect.getTwo)],
      [api, /^curl .*"id":"Music","id_type":"sync_share"/, json(expect.unpairMusic)],
      [api, /^curl .*"id":\["7B41D0E5"\],"id_type":"client"/, json(expect.unpairClient)],
      [api, /^nsenter .*build\/host\/webapi-host call VORN\.TEV\.Server\.Pair 1 list/, json(expect.twoById)],
      ['docs/operating.md', /^curl -s --cacert build\/demo-cert\.pem https:\/\/127\.0\.0\.1:5080\/healthz +# ok$/, printsOk],
    ], ROOT);
  } finally {
    await server.stop();
  }
});

test("the manual page's and the documents' examples against the installed service's address and token files", async () => {
  useSample();
  for (const f of ['token', 'read-token']) fs.rmSync(`/etc/webapi-host/${f}`, { force: true });
  const server = await serve(['--token-file', '/etc/webapi-host/token',
    '--read-token-file', '/etc/webapi-host/read-token']);
  try {
    assert.match(server.out(), /listening on http:\/\/127\.0\.0\.1:5080\/webapi/);
    const examples = manCommands().map((e) => ({ ...e, file: 'webapi-host.1' }));
    const serveExample = examples.pop();  // the last one serves; it runs below
    const man = 'webapi-host.1';
    const ops = 'docs/operating.md';
    runAll([...examples, ...docExamples().service], [
      [man, /^webapi-host call .* list '\{"sort_by":"name","additional":\["sync_shares"\]\}'$/,
        json(expect.listByNameWithShares)],
      [man, /^curl .*"sort_by":"name","additional":\["sync_shares"\]/, json(expect.listByNameWithShares)],
      [man, /^curl .* -G .*-d sort_by=name -d sort_direction=desc -d offset=2 -d limit=2/, json(expect.pageTwoDescending)],
      [man, /^webapi-host call .* get '\{"id":\["3F2A9C10","C4D11F03"\]\}'$/, json(expect.getTwo)],
      [man, /^webapi-host call .* delete '\{"id":"Music","id_type":"sync_share"\}'$/, json(expect.unpairMusic)],
      [man, /^webapi-host call .* delete '\{"id":\["7B41D0E5"\],"id_type":"client"\}'$/, json(expect.unpairClient)],
      // The documents' run after the manual's, so that the service has served calls.
      [ops, /^curl -s http:\/\/127\.0\.0\.1:5080\/healthz +# ok$/, printsOk],
      [ops, /^curl -s -H "Authorization: Bearer \$\(cat \/etc\/webapi-host\/read-token\)" http:\/\/127\.0\.0\.1:5080\/access$/,
        json((answer) => assert.deepEqual(answer, { success: true, data: { access: 'read-only' } }))],
      [ops, /^curl -s -H "Authorization: Bearer \$\(cat \/etc\/webapi-host\/read-token\)" http:\/\/127\.0\.0\.1:5080\/metrics$/,
        expect.metricsAfterTheManual],
      [ops, /^curl -s -H "Authorization: Bearer \$\(cat \/etc\/webapi-host\/read-token\)" http:\/\/127\.0\.0\.1:5080\/audit$/,
        json(expect.noUnpairingsOverHttp)],
    ], OUT);
    await server.stop();

    // Serving on every address with TLS: it comes up with the files it names.
    assert.match(serveExample.text, /^webapi-host serve --token-file \/etc\/webapi-host\/token --listen 0\.0\.0\.0:5080/);
    execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
      '-nodes', '-days', '2', '-subj', '/CN=127.0.0.1', '-keyout', '/etc/webapi-host/key.pem',
      '-out', '/etc/webapi-host/cert.pem'], { stdio: 'ignore' });
    const proc = spawn('bash', ['-c', `${serveExample.assignments}exec ${serveExample.script.slice(serveExample.assignments.length)}`], { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    proc.stdout.setEncoding('utf8');
    proc.stdout.on('data', (chunk) => { out += chunk; });
    const exited = once(proc, 'exit');
    for (let i = 0; i < 200 && !/^listening on /m.test(out) && proc.exitCode === null; i++) {
      await new Promise((r) => setTimeout(r, 50));
    }
    proc.kill('SIGTERM');
    assert.deepEqual(await exited, [0, null]);
    assert.match(out, /listening on https:\/\/0\.0\.0\.0:5080\/webapi/);
  } finally {
    await server.stop();
  }
});
