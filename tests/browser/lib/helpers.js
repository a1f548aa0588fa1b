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

// Waits for a toast with exactly this text and tells whether it is an error
// toast; found and read in one step, so a toast that goes meanwhile cannot
// leave the test waiting.
export async function toastShown(page, text) {
  const handle = await page.waitForFunction((t) => {
    const node = Array.from(document.querySelectorAll('#toasts .toast')).find((n) => n.textContent === t);
    return node ? node.className : false;
  }, text);
  return (await handle.jsonValue()).split(/\s+/).includes('err');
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

// A screen as the player page makes one: registered, pending.
export async function registerScreen(agent) {
  const res = await agent.api('/api/screen/register', { method: 'POST' });
  assert.equal(res.status, 201, JSON.stringify(res.body));
  return res.body; // { screen_id, pairing_code }
}

export async function pollScreen(agent, id) {
  return agent.api(`/api/screen/poll/${id}`);
}

export async function claimScreen(agent, id, name) {
  const res = await agent.api(`/api/screens/${id}/claim`, json('POST', { name }));
  assert.equal(res.status, 204, JSON.stringify(res.body));
}
