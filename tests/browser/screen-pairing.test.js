// The player page's pairing in Chromium against the real agent: the first
// visit registers and shows its code, polls every 3 seconds (Playwright's
// clock stands in for the wait), a reload keeps the screen, and a screen the
// host no longer knows registers anew; a claim in the console starts playback;
// a pairing request that gets no answer is tried again after 5 seconds.
// Screenshots of the pairing screen and the first picture go to
// build/screenshots/.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser } from './lib/browser.js';
import { png } from './lib/media.js';
import { player, rendered, staged, timerSet, pairLines, mediaSrc, withPlayer as withPlayerOn } from './lib/player.js';
import {
  getJSON, openConsole, toastShown, answerConfirm, claimScreen, pollScreen, uploadAd, createPlaylist, setItems,
  createSchedule,
} from './lib/helpers.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const outDir = process.env.CORVELLE_SCREENSHOTS || path.resolve(here, '../../build/screenshots');

let browser;
before(async () => {
  await mkdir(outDir, { recursive: true });
  browser = await launchBrowser();
});
after(async () => { await browser?.close(); });

const withPlayer = (viewport, fn) => withPlayerOn(browser, viewport, fn);

test('a first visit registers once, shows the code and polls every 3 seconds; a reload keeps the screen', async () => {
  await withPlayer({ width: 1280, height: 720 }, async (page, agent) => {
    await page.goto(agent.url + '/screen');
    assert.equal(await page.title(), 'Tessary Screen');
    let p = await rendered(page, 1);

    const screens = (await getJSON(agent, '/api/screens')).items;
    assert.equal(screens.length, 1);
    const [screen] = screens;
    assert.equal(screen.status, 'pending');
    assert.equal(p.id, screen.id);
    assert.equal(p.token, null);
    assert.deepEqual(p.lines, pairLines(screen.pairing_code));
    assert.equal(p.overlayShown, true);
    const poll = `/api/screen/poll/${screen.id}`;
    assert.deepEqual(p.calls.map((c) => [c.method, c.path]), [['POST', '/api/screen/register'], ['GET', poll]]);
    await page.screenshot({ path: path.join(outDir, 'screen-pairing-1280x720.png') });

    // nothing before 3 seconds have passed, then one poll of the same id each time
    await page.clock.runFor(2999);
    assert.equal((await player(page)).calls.length, 2);
    await page.clock.runFor(1);
    await rendered(page, 2);
    await page.clock.runFor(3000);
    p = await rendered(page, 3);
    assert.deepEqual(p.calls.map((c) => c.path), ['/api/screen/register', poll, poll, poll]);
    const at = p.calls.slice(1).map((c) => c.at);
    assert.deepEqual([at[1] - at[0], at[2] - at[1]], [3000, 3000]);
    assert.deepEqual(p.lines, pairLines(screen.pairing_code));

    // a reload of the pending screen polls the same id and no longer knows its code
    await page.reload();
    p = await rendered(page, 1);
    assert.deepEqual(p.calls.map((c) => [c.method, c.path]), [['GET', poll]]);
    assert.deepEqual(p.lines, pairLines(null));
    await page.screenshot({ path: path.join(outDir, 'screen-pairing-reloaded-1280x720.png') });
    assert.equal((await getJSON(agent, '/api/screens')).items.length, 1);
    // the console still lists the code
    assert.equal((await getJSON(agent, '/api/screens')).items[0].pairing_code, screen.pairing_code);
  });
});

test('a screen that the host no longer knows registers anew with a new code', async () => {
  await withPlayer({ width: 720, height: 1280 }, async (page, agent, session) => {
    await page.goto(agent.url + '/screen');
    let p = await rendered(page, 1);
    const first = (await getJSON(agent, '/api/screens')).items[0];
    await page.screenshot({ path: path.join(outDir, 'screen-pairing-720x1280.png') });

    assert.equal((await agent.api(`/api/screens/${first.id}`, { method: 'DELETE' })).status, 204);
    session.allowFailedResponse(404, '/api/screen/poll/');
    await page.clock.runFor(3000);
    p = await rendered(page, 2);
    const now = (await getJSON(agent, '/api/screens')).items;
    assert.equal(now.length, 1);
    const [second] = now;
    assert.notEqual(second.id, first.id);
    assert.equal(p.id, second.id);
    assert.deepEqual(p.lines, pairLines(second.pairing_code));
    assert.deepEqual(p.calls.map((c) => [c.method, c.path]), [
      ['POST', '/api/screen/register'], ['GET', `/api/screen/poll/${first.id}`],
      ['GET', `/api/screen/poll/${first.id}`],
      ['POST', '/api/screen/register'], ['GET', `/api/screen/poll/${second.id}`],
    ]);
  });
});

test('claiming the screen in the console hands the token to the page at its next poll and playback starts', async () => {
  await withPlayer({ width: 1280, height: 720 }, async (page, agent, session) => {
    const ad = await uploadAd(agent, 'Spring sale.png', png(640, 360), 'image/png');
    const playlist = await createPlaylist(agent, 'Lobby loop');
    await setItems(agent, playlist.id, [{ ad_id: ad.id, duration_ms: 8000 }]);
    await createSchedule(agent, { name: 'All day', playlist_id: playlist.id });

    await page.goto(agent.url + '/screen');
    await rendered(page, 1);
    const code = await page.locator('#overlay .code').innerText();

    // the operator finds the code in the console and claims the screen
    const console_ = await session.context.newPage();
    await openConsole(console_, agent, '#/screens');
    const row = console_.locator('tbody tr', { hasText: code });
    await row.getByRole('button', { name: 'Claim' }).click();
    await console_.getByLabel('Screen name').fill('Lobby TV');
    await console_.getByRole('button', { name: 'Claim screen' }).click();
    await toastShown(console_, 'Screen paired');

    await page.clock.runFor(3000);
    await page.waitForFunction(() => window.__player.calls.some((c) => c.path === '/api/screen/now'));
    const p = await player(page);
    assert.match(p.token, /^[0-9a-f]{64}$/);
    const [screen] = (await getJSON(agent, '/api/screens')).items;
    assert.deepEqual([screen.name, screen.status, screen.pairing_code], ['Lobby TV', 'paired', '']);
    assert.equal(p.id, screen.id);
    const last = p.calls[p.calls.length - 1];
    assert.deepEqual([last.method, last.path, last.token], ['GET', '/api/screen/now', p.token]);
    // the token went over once: a second poll of the id gets none
    const again = await pollScreen(agent, screen.id);
    assert.deepEqual(again.body, { status: 'paired' });

    // playback starts without a reload: the picture fetched from the host
    // with the token, the overlay gone
    const shown = await staged(page, 1);
    assert.deepEqual(shown.stage[0].shows, { tag: 'img', src: mediaSrc(ad.id, p.token), width: 640 });
    assert.equal(shown.overlayShown, false);
    await page.screenshot({ path: path.join(outDir, 'screen-playing-1280x720.png') });
  });
});

test('a paired screen whose page lost its token waits without a code until it is removed in the console', async () => {
  await withPlayer({ width: 1280, height: 720 }, async (page, agent, session) => {
    await page.goto(agent.url + '/screen');
    await rendered(page, 1);
    const [screen] = (await getJSON(agent, '/api/screens')).items;
    // the screen is claimed and its token collected elsewhere: the page never sees it
    await claimScreen(agent, screen.id, 'Lost');
    assert.match((await pollScreen(agent, screen.id)).body.screen_token, /^[0-9a-f]{64}$/);

    // the page comes back (a reload, a restart of the browser) with its id and no token
    await page.reload();
    let p = await rendered(page, 1);
    assert.deepEqual(p.lines, pairLines(null));
    await page.clock.runFor(3000);
    p = await rendered(page, 2);
    assert.deepEqual(p.lines, pairLines(null));
    assert.deepEqual(p.calls.map((c) => c.path), [`/api/screen/poll/${screen.id}`, `/api/screen/poll/${screen.id}`]);

    const console_ = await session.context.newPage();
    await openConsole(console_, agent, '#/screens');
    const asked = answerConfirm(console_, true);
    await console_.locator('tbody tr', { hasText: 'Lost' }).getByRole('button', { name: 'Remove screen' }).click();
    await asked;
    await toastShown(console_, 'Screen removed');

    session.allowFailedResponse(404, '/api/screen/poll/');
    await page.clock.runFor(3000);
    p = await rendered(page, 3);
    const [fresh] = (await getJSON(agent, '/api/screens')).items;
    assert.notEqual(fresh.id, screen.id);
    assert.equal(fresh.status, 'pending');
    assert.deepEqual(p.lines, pairLines(fresh.pairing_code));
    assert.equal(p.id, fresh.id);
    assert.deepEqual(p.calls.slice(2).map((c) => c.path),
      [`/api/screen/poll/${screen.id}`, '/api/screen/register', `/api/screen/poll/${fresh.id}`]);
  });
});

// A pairing request that gets no answer at all (the host restarting, the
// network gone) is tried again after 5 seconds, so a screen never stops
// pairing for good. Each row makes one of the two requests fail once.
describe('a pairing request that gets no answer is tried again after 5 seconds', () => {
  const rows = [
    {
      name: 'the registration',
      async beforeLoad(page) {
        // the connection refused once, as by a host that is just restarting
        let refused = false;
        await page.route('**/api/screen/register', (route) => {
          if (refused) return route.continue();
          refused = true;
          return route.abort('connectionrefused');
        });
      },
      calls: (id) => [
        ['POST', '/api/screen/register', 0, 'failed'],
        ['POST', '/api/screen/register', 5000, 201],
        ['GET', `/api/screen/poll/${id}`, 5000, 200],
      ],
      timers: [5000, 3000],
    },
    {
      name: 'a poll',
      async onCode(page, agent) {
        await agent.down();
        await page.clock.runFor(3000);
        assert.equal((await timerSet(page, 2)).ms, 5000);
        await agent.up();
        await page.clock.runFor(5000);
      },
      calls: (id) => [
        ['POST', '/api/screen/register', 0, 201],
        ['GET', `/api/screen/poll/${id}`, 0, 200],
        ['GET', `/api/screen/poll/${id}`, 3000, 'failed'],
        ['GET', `/api/screen/poll/${id}`, 8000, 200],
      ],
      timers: [3000, 5000, 3000],
    },
  ];
  for (const row of rows) {
    test(row.name, async () => {
      await withPlayer({ width: 1280, height: 720 }, async (page, agent, session) => {
        session.allowFailedResponse('net::ERR_CONNECTION_REFUSED', '/api/screen/');
        if (row.beforeLoad) {
          await row.beforeLoad(page);
          await page.goto(agent.url + '/screen');
          await timerSet(page, 1);
          await page.clock.runFor(5000);
        } else {
          await page.goto(agent.url + '/screen');
        }
        let p = await rendered(page, 1);
        if (row.onCode) {
          await row.onCode(page, agent);
          p = await rendered(page, 2);
        }
        await timerSet(page, row.timers.length);
        p = await player(page);
        const screens = (await getJSON(agent, '/api/screens')).items;
        assert.equal(screens.length, 1);
        const [screen] = screens;
        const start = p.calls[0].at;
        assert.deepEqual(p.calls.map((c) => [c.method, c.path, c.at - start, c.status]), row.calls(screen.id));
        assert.deepEqual(p.timers.map((t) => t.ms), row.timers);
        assert.deepEqual(p.lines, pairLines(screen.pairing_code));
      });
    });
  }
});
