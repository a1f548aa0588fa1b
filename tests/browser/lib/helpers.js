// Shared steps of the console tests: seeding content through the real API,
// opening the console, and waiting for conditions instead of sleeping.
import assert from 'node:assert/strict';

// Retries an assertion until it holds or the time is up; the last failure is
// the one reported.
export async function eventually(check, { timeout = 5000, interval = 25 } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    try {
      return await check();
    } catch (err) {
      if (Date.now() > deadline) throw err;
    }
    await new Promise((r) => setTimeout(r, interval));
  }
}

export async function uploadAd(agent, name, buffer, mimeType) {
  const form = new FormData();
  form.append('file', new Blob([buffer], { type: mimeType }), name);
  form.append('name', name);
  const res = await agent.api('/api/ads', { method: 'POST', body: form });
  assert.equal(res.status, 201, `upload of ${name}: ${JSON.stringify(res.body)}`);
  return res.body;
}

function json(method, body) {
  return { method, headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) };
}

export async function createPlaylist(agent, name) {
  const res = await agent.api('/api/playlists', json('POST', { name }));
  assert.equal(res.status, 201, JSON.stringify(res.body));
  return res.body;
}

export async function setItems(agent, playlistId, items) {
  const res = await agent.api(`/api/playlists/${playlistId}/items`, json('PUT', { items }));
  assert.equal(res.status, 204, JSON.stringify(res.body));
}

export async function createSchedule(agent, body) {
  const res = await agent.api('/api/schedules', json('POST', body));
  assert.equal(res.status, 201, JSON.stringify(res.body));
  return res.body;
}

export async function getJSON(agent, p) {
  const res = await agent.api(p);
  assert.equal(res.status, 200, `${p}: ${JSON.stringify(res.body)}`);
  return res.body;
}

// Opens the console at a hash and waits until the view is drawn.
export async function openConsole(page, agent, hash = '') {
  await page.goto(agent.url + '/' + hash);
  await viewDrawn(page);
}

// The shell is up and the content area holds a finished view.
export async function viewDrawn(page) {
  await page.locator('.shell .content').waitFor();
  await page.waitForFunction(() => {
    const c = document.querySelector('.shell .content');
    return c && c.children.length > 0 && !c.querySelector('.loading');
  });
}

export function toast(page, text) {
  return page.locator('#toasts .toast', { hasText: text });
}

// Waits for a toast with exactly this text and tells whether it is an error toast.
export async function toastShown(page, text) {
  const t = page.locator('#toasts .toast').filter({ hasText: new RegExp('^' + escapeRe(text) + '$') });
  await t.first().waitFor();
  return (await t.first().getAttribute('class')).split(/\s+/).includes('err');
}

function escapeRe(s) {
  return s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

// Fails the test when the page opens a browser dialog that it does not expect.
export function refuseDialogs(page) {
  const seen = [];
  page.on('dialog', (d) => {
    seen.push(d.message());
    d.dismiss().catch(() => {});
  });
  return seen;
}

// Answers the next confirmation with yes or no and returns its text.
export function answerConfirm(page, accept) {
  return new Promise((resolve) => {
    page.once('dialog', async (d) => {
      const text = d.message();
      if (accept) await d.accept();
      else await d.dismiss();
      resolve(text);
    });
  });
}
