// Shared steps of the player page tests: a page with Playwright's clock
// paused, and a recorder that keeps, in the page, what the player asked the
// host, which timers it set, what the stage showed and what its videos did,
// each stamped with the page's own (test-controlled) clock.
import assert from 'node:assert/strict';
import { withPage } from './browser.js';
import { startAgent } from './agent.js';
import { getJSON, claimScreen } from './helpers.js';

// Runs in the page before any of its scripts (after the clock is installed,
// so the timers it sees are the clock's).
function recordPlayer() {
  const calls = [];
  const timers = [];
  const stage = [];
  const media = [];
  let renders = 0;
  Object.defineProperty(window, '__player', {
    value: { calls, timers, stage, media, renders: () => renders },
  });

  const realFetch = window.fetch;
  window.fetch = function (input, init) {
    const url = new URL(typeof input === 'string' ? input : input.url, location.href);
    const headers = new Headers((init && init.headers) || undefined);
    const call = {
      method: (init && init.method) || 'GET',
      path: url.pathname,
      at: Date.now(),
      token: headers.get('X-Screen-Token'),
      status: null,
    };
    calls.push(call);
    const answer = realFetch.apply(this, arguments);
    answer.then((res) => { call.status = res.status; }, () => { call.status = 'failed'; });
    return answer;
  };

  const realSetTimeout = window.setTimeout;
  window.setTimeout = function (fn, ms) {
    timers.push({ ms, at: Date.now() });
    return realSetTimeout.apply(this, arguments);
  };

  function describe(node) {
    if (!node) return null;
    const d = { tag: node.tagName.toLowerCase(), src: node.getAttribute('src') };
    if (node.tagName === 'IMG') d.width = node.naturalWidth;
    if (node.tagName === 'VIDEO') Object.assign(d, { muted: node.muted, autoplay: node.autoplay, inline: node.playsInline });
    return d;
  }
  // Media events do not bubble; listening while they go down to the target
  // still sees them.
  for (const type of ['playing', 'ended', 'error']) {
    document.addEventListener(type, (e) => {
      const t = e.target;
      if (!t || (t.tagName !== 'VIDEO' && t.tagName !== 'IMG')) return;
      media.push({
        type, tag: t.tagName.toLowerCase(), src: t.getAttribute('src'), at: Date.now(),
        currentTime: t.currentTime, duration: t.duration,
      });
    }, true);
  }
  document.addEventListener('DOMContentLoaded', () => {
    const stageEl = document.getElementById('stage');
    new MutationObserver(() => {
      stage.push({ at: Date.now(), count: stageEl.children.length, shows: describe(stageEl.firstElementChild) });
    }).observe(stageEl, { childList: true });
    new MutationObserver((records) => { renders += records.length; })
      .observe(document.getElementById('overlay'), { childList: true });
  });
}

// What the recorder holds, with the overlay's lines and the stored keys
// (null when storage cannot be read).
export async function player(page) {
  return page.evaluate(() => {
    const stored = (key) => { try { return localStorage.getItem(key); } catch { return null; } };
    return {
      calls: window.__player.calls.map((c) => ({ ...c })),
      timers: window.__player.timers.slice(),
      stage: window.__player.stage.slice(),
      media: window.__player.media.slice(),
      renders: window.__player.renders(),
      lines: Array.from(document.querySelectorAll('#overlay > div')).map((d) => [d.className, d.textContent]),
      overlayShown: getComputedStyle(document.getElementById('overlay')).display !== 'none',
      onStage: document.getElementById('stage').children.length,
      id: stored('signage_screen_id'),
      token: stored('signage_screen_token'),
    };
  });
}

// Waits until the overlay has been drawn n times since the page loaded.
export async function rendered(page, n) {
  await page.waitForFunction((k) => window.__player.renders() >= k, n);
  return player(page);
}

// Waits until the stage has changed n times since the page loaded.
export async function staged(page, n) {
  await page.waitForFunction((k) => window.__player.stage.length >= k, n);
  return player(page);
}

// Waits until the page has asked for what plays now n times since it loaded
// and that answer (or failure) has come back.
export async function asked(page, n) {
  await page.waitForFunction((k) => {
    const now = window.__player.calls.filter((c) => c.path === '/api/screen/now');
    return now.length >= k && now[k - 1].status !== null;
  }, n);
  return player(page);
}

// Waits until the page has set n timers since it loaded, and gives the last.
export async function timerSet(page, n) {
  await page.waitForFunction((k) => window.__player.timers.length >= k, n);
  const p = await player(page);
  return p.timers[n - 1];
}

export const nowCalls = (p) => p.calls.filter((c) => c.path === '/api/screen/now');

export const pairLines = (code) => [
  ['muted', 'Pair this screen from the dashboard'],
  ...(code ? [['code', code]] : []),
  ['muted', 'Enter this code in Screens → add screen'],
];

export const idleLines = [['muted', 'Nothing scheduled right now']];

// The media URL the page must use for an ad: the host's URL with the token.
export const mediaSrc = (adId, token) => `/api/screen/media/${adId}?t=${encodeURIComponent(token)}`;

// A fresh agent and a page with the recorder, its clock paused at a fixed
// moment; only the test moves it on. Page options may add init scripts
// that run before the recorder (options.before).
export async function withPlayer(browser, viewport, fn, options = {}) {
  const agent = await startAgent();
  const start = new Date('2026-05-01T10:00:00Z');
  try {
    await withPage(browser, { viewport, clock: start }, async (page, session) => {
      await page.clock.pauseAt(new Date(start.getTime() + 60000));
      if (options.before) await page.addInitScript(options.before);
      await page.addInitScript(recordPlayer);
      await fn(page, agent, session);
    });
  } finally {
    await agent.stop();
  }
}

// Opens /screen, claims the new screen through the API and lets the page
// collect its token at the next poll; resolves once the page has asked what
// plays now. Returns the screen's id and token.
export async function pairThroughPage(page, agent, name = 'Test screen') {
  await page.goto(agent.url + '/screen');
  await rendered(page, 1);
  const pending = (await getJSON(agent, '/api/screens')).items.filter((s) => s.status === 'pending');
  assert.equal(pending.length, 1);
  await claimScreen(agent, pending[0].id, name);
  await page.clock.runFor(3000);
  const p = await asked(page, 1);
  assert.match(p.token, /^[0-9a-f]{64}$/);
  return { id: pending[0].id, token: p.token };
}
