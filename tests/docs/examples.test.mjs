// The examples of README.md (with the demo running) and of the manual page
// (the installed service), each run as printed by bash against a real
// `webapi-host serve` on 127.0.0.1:5080 of the namespace run.sh made, over
// the sample registry; each answer is checked against what the example's
// text says it does.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { once } from 'node:events';

const HOST = process.env.VORN_WEBAPI_HOST;
const OUT = process.env.VORN_DOCS_OUT;
const ROOT = path.join(OUT, 'root');  // what the README's examples take as the source tree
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

// The README's block after "Examples, with the demo running" (or after
// `marker`).
function readmeCommands(marker = 'Examples, with the demo running') {
  const readme = fs.readFileSync(path.join(SOURCE, 'README.md'), 'utf8');
  const at = readme.indexOf(marker);
  assert.ok(at >= 0, `the README has ${marker}`);
  const start = readme.indexOf('```sh\n', at) + 6;
  const end = readme.indexOf('\n```', start);
  return commands(readme.slice(start, end).split('\n'));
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

// Runs one example; its standard output parsed as JSON.
function run(example, cwd) {
  const out = execFileSync('bash', ['-euo', 'pipefail', '-c', example.script],
    { cwd, encoding: 'utf8', timeout: 20000 });
  try {
    return JSON.parse(out);
  } catch {
    throw new Error(`${example.text}\nanswered: ${out}`);
  }
}

// The liveness examples: [the installed service's, the demo's], each
// printed to answer "ok".
function livenessCommands() {
  const [service, demo, ...more] = readmeCommands('**Liveness.**');
  assert.deepEqual(more, []);
  assert.match(service.text, /^curl -s http:\/\/127\.0\.0\.1:5080\/healthz +# ok$/);
  assert.match(demo.text, /^curl -s --cacert build\/demo-cert\.pem https:\/\/127\.0\.0\.1:5080\/healthz +# ok$/);
  return [service, demo];
}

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
  twoById(answer) {
    const data = success(answer);
    assert.equal(data.clients.length, 2);
    assert.deepEqual(ids(data), ids(reference('list', { sort_by: 'id' })).slice(0, 2));
    assert.deepEqual(ids(data), [...ids(data)].sort());
  },
};

// Runs EXAMPLES in order: each must match its pattern and answer as its
// check says.
function runAll(examples, wanted, cwd) {
  assert.deepEqual(examples.map((e, i) => (wanted[i] ? wanted[i][0].test(e.text) : false)),
    examples.map(() => true), `examples:\n${examples.map((e) => e.text).join('\n')}`);
  assert.equal(examples.length, wanted.length, 'every checked example is in the text');
  examples.forEach((example, i) => {
    const [, check] = wanted[i];
    try {
      check(run(example, cwd));
    } catch (e) {
      e.message = `${example.text}\n${e.message}`;
      throw e;
    }
  });
}

test("README: the HTTP examples against the demo's server, as printed", async () => {
  useSample();
  const build = path.join(ROOT, 'build');
  const server = await serve(['--token-file', path.join(build, 'demo-token'),
    '--tls-cert', path.join(build, 'demo-cert.pem'), '--tls-key', path.join(build, 'demo-key.pem')]);
  try {
    assert.match(server.out(), /listening on https:\/\/127\.0\.0\.1:5080\/webapi/);
    // The demo keeps its server's PID there, for the nsenter line.
    fs.writeFileSync(path.join(build, 'demo.pid'), `${server.proc.pid}\n`);
    runAll(readmeCommands(), [
      [/^curl .*"method":"list".*"sort_by":"name","additional":\["sync_shares"\]/, expect.listByNameWithShares],
      [/^curl .* -G .*-d sort_by=name -d sort_direction=desc -d offset=2 -d limit=2/, expect.pageTwoDescending],
      [/^curl .*"params":\{"limit":0\}/, expect.countOnly],
      [/^curl .*"method":"get".*"3F2A9C10","C4D11F03"/, expect.getTwo],
      [/^curl .*"id":"Music","id_type":"sync_share"/, expect.unpairMusic],
      [/^curl .*"id":\["7B41D0E5"\],"id_type":"client"/, expect.unpairClient],
      [/^nsenter .*build\/host\/webapi-host call VORN\.TEV\.Server\.Pair 1 list/, expect.twoById],
    ], ROOT);
    assert.equal(runText(livenessCommands()[1], ROOT), 'ok\n');
  } finally {
    await server.stop();
  }
});

test("the manual page's examples against the installed service's address and token file", async () => {
  useSample();
  fs.rmSync('/etc/webapi-host/token', { force: true });
  const server = await serve(['--token-file', '/etc/webapi-host/token']);
  try {
    assert.match(server.out(), /listening on http:\/\/127\.0\.0\.1:5080\/webapi/);
    assert.equal(runText(livenessCommands()[0], OUT), 'ok\n');
    const examples = manCommands();
    const serveExample = examples.pop();  // the last one serves; it runs below
    runAll(examples, [
      [/^webapi-host call .* list '\{"sort_by":"name","additional":\["sync_shares"\]\}'$/,
        expect.listByNameWithShares],
      [/^curl .*"sort_by":"name","additional":\["sync_shares"\]/, expect.listByNameWithShares],
      [/^curl .* -G .*-d sort_by=name -d sort_direction=desc -d offset=2 -d limit=2/, expect.pageTwoDescending],
      [/^webapi-host call .* get '\{"id":\["3F2A9C10","C4D11F03"\]\}'$/, expect.getTwo],
      [/^webapi-host call .* delete '\{"id":"Music","id_type":"sync_share"\}'$/, expect.unpairMusic],
      [/^webapi-host call .* delete '\{"id":\["7B41D0E5"\],"id_type":"client"\}'$/, expect.unpairClient],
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
