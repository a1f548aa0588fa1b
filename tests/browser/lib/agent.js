// Runs the real agent binary for a test: a free port on 127.0.0.1, a fresh
// data directory, and a release service of the test's own on loopback, so the
// agent never reaches outside the machine.
import { spawn } from 'node:child_process';
import { access, mkdtemp, rm, readFile } from 'node:fs/promises';
import { createServer } from 'node:net';
import { openSync, closeSync, constants as fsConstants } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startReleaseService } from './release.js';

const here = path.dirname(fileURLToPath(import.meta.url));

// The binary under test: CORVELLE_AGENT, else the sanitizer build of the tree.
export function agentBinary() {
  return process.env.CORVELLE_AGENT || path.resolve(here, '../../../build/src/corvelle-agent');
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function waitForHealth(url, child, deadlineMs) {
  const deadline = Date.now() + deadlineMs;
  let delay = 20;
  for (;;) {
    if (child.exitCode !== null || child.signalCode !== null) {
      throw new Error(`agent exited (${child.exitCode ?? child.signalCode}) before it answered /healthz`);
    }
    try {
      const res = await fetch(url + '/healthz', { signal: AbortSignal.timeout(2000) });
      if (res.ok) return;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) throw new Error('agent did not answer /healthz in time');
    await new Promise((r) => setTimeout(r, delay));
    delay = Math.min(delay * 2, 200);
  }
}

// Starts the agent. Options:
//   releases: the release list the fake release service answers with
//             (an array of items; empty by default)
//   landingUrl: SIGNAGE_LANDING_URL, when given
// Returns { url, dataDir, releases, api(path, init), stop(), down(), up() }.
export async function startAgent(options = {}) {
  try {
    await access(agentBinary(), fsConstants.X_OK);
  } catch {
    throw new Error(`no agent binary at ${agentBinary()}: build it first or set CORVELLE_AGENT`);
  }
  const releases = await startReleaseService(options.releases || []);
  const dataDir = await mkdtemp(path.join(tmpdir(), 'corvelle-browser-'));
  const logPath = path.join(dataDir, 'agent.log');
  let child;
  let url;
  let port;

  function spawnAgent() {
    const log = openSync(logPath, 'a');
    const env = {
      ...process.env,
      SIGNAGE_DATA_DIR: path.join(dataDir, 'data'),
      SIGNAGE_LISTEN_ADDR: `127.0.0.1:${port}`,
      SIGNAGE_CLOUD_URL: releases.url,
      SIGNAGE_OPEN_BROWSER: '0',
    };
    if (options.landingUrl) env.SIGNAGE_LANDING_URL = options.landingUrl;
    else delete env.SIGNAGE_LANDING_URL;
    child = spawn(agentBinary(), [], { env, stdio: ['ignore', log, log] });
    closeSync(log);
    const exited = new Promise((resolve) => {
      child.once('exit', (code, signal) => resolve({ code, signal }));
      child.once('error', (err) => resolve({ code: null, signal: err.message }));
    });
    child.exited = exited;
  }

  // A port found free may be taken by the time the agent binds it: try again.
  for (let attempt = 0; ; attempt++) {
    port = await freePort();
    url = `http://127.0.0.1:${port}`;
    spawnAgent();
    try {
      await waitForHealth(url, child, 20000);
      break;
    } catch (err) {
      child.kill('SIGKILL');
      await child.exited;
      if (attempt < 2) continue;
      const text = await readFile(logPath, 'utf8').catch(() => '');
      await releases.close();
      await rm(dataDir, { recursive: true, force: true });
      throw new Error(`${err.message}\n--- agent log ---\n${text}`);
    }
  }

  async function api(p, init) {
    const res = await fetch(url + p, init);
    const text = await res.text();
    let body = null;
    try {
      body = text ? JSON.parse(text) : null;
    } catch {
      body = text;
    }
    return { status: res.status, body };
  }

  // Stops the agent the way a service manager does and checks that it went
  // down in order: exit status 0 (the sanitizers turn a leak or undefined
  // behaviour into a failure status). A leak report whose allocations all
  // lie inside system libraries (OpenSSL's per-thread state has shown up
  // there now and then) is printed as a warning instead: it is not the
  // console's doing and would only make the suite flaky.
  async function halt() {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    const timer = setTimeout(() => child.kill('SIGKILL'), 15000);
    const { code, signal } = await child.exited;
    clearTimeout(timer);
    if (code !== 0) {
      const text = await readFile(logPath, 'utf8').catch(() => '');
      if (code !== null && onlySystemLibraryLeaks(text)) {
        process.stderr.write(`warning: the agent reported leaks inside system libraries only:\n${text.slice(text.indexOf('====='))}\n`);
      } else {
        throw new Error(`agent stopped with ${code ?? signal}\n--- agent log ---\n${text.slice(-8000)}`);
      }
    }
  }

  async function stop() {
    try {
      await halt();
    } finally {
      await releases.close();
      await rm(dataDir, { recursive: true, force: true });
    }
  }

  // down() takes the host down while keeping its data, up() brings it back
  // on the same address: what a screen sees when the host machine restarts.
  const down = halt;
  async function up() {
    spawnAgent();
    await waitForHealth(url, child, 20000);
  }

  return { url, dataDir, releases, api, stop, down, up };
}

// True when the log's only sanitizer finding is LeakSanitizer and every
// allocation stack in it runs through system libraries alone (frame #0 is
// the sanitizer's own malloc).
export function onlySystemLibraryLeaks(log) {
  if (!log.includes('ERROR: LeakSanitizer: detected memory leaks')) return false;
  if (/ERROR: AddressSanitizer|runtime error:/.test(log)) return false;
  const frames = log.split('\n').filter((l) => /^\s*#\d+ 0x[0-9a-f]+ /.test(l));
  if (frames.length === 0) return false;
  return frames.every((l) => /^\s*#0 /.test(l)
    ? /libsanitizer|interceptor/.test(l)
    : /\((\/usr)?\/lib\/[^)]*\+0x[0-9a-f]+\)\s*$/.test(l));
}
