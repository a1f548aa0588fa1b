// The player page's playback in Chromium against the real agent: real media
// files made here and served by the host, Playwright's clock standing in
// for every wait of the page. Covers a reload and a removal of a playing
// screen, how long images and videos stay up, what the page does when the
// host fails it, and an empty play list. Screenshots of a letter-boxed
// picture and of the idle screen go to build/screenshots/.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir, rm } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser } from './lib/browser.js';
import { png, webm } from './lib/media.js';
import {
  player, rendered, staged, asked, timerSet, nowCalls, pairLines, idleLines, mediaSrc, withPlayer,
  pairThroughPage,
} from './lib/player.js';
import {
  getJSON, openConsole, toastShown, answerConfirm, claimScreen, uploadAd, createPlaylist, setItems,
  createSchedule,
} from './lib/helpers.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const outDir = process.env.CORVELLE_SCREENSHOTS || path.resolve(here, '../../build/screenshots');
const landscape = { width: 1280, height: 720 };

let browser;
let clip; // a real WebM of about 800 ms, recorded once
before(async () => {
  await mkdir(outDir, { recursive: true });
  browser = await launchBrowser();
  clip = await webm(browser, 800);
});
after(async () => { await browser?.close(); });

// One playlist with these items ({ ad_id, duration_ms }), played all day.
async function playAllDay(agent, items) {
  const playlist = await createPlaylist(agent, 'Loop');
  await setItems(agent, playlist.id, items);
  const schedule = await createSchedule(agent, { name: 'All day', playlist_id: playlist.id });
  return { playlist, schedule };
}

const image = (adId, token, width) => ({ tag: 'img', src: mediaSrc(adId, token), width });

test('a reload plays at once without pairing; removing the screen in the console sends the page back to a new code', async () => {
  await withPlayer(browser, landscape, async (page, agent, session) => {
    const ad = await uploadAd(agent, 'Welcome.png', png(320, 180), 'image/png');
    await playAllDay(agent, [{ ad_id: ad.id, duration_ms: 4000 }]);
    const { id, token } = await pairThroughPage(page, agent, 'Hall TV');
    await staged(page, 1);

    await page.reload();
    let p = await staged(page, 1);
    assert.deepEqual(p.calls.map((c) => [c.method, c.path, c.token, c.status]),
      [['GET', '/api/screen/now', token, 200]]);
    assert.deepEqual(p.stage[0].shows, image(ad.id, token, 320));
    assert.equal(p.overlayShown, false);
    assert.equal(p.renders, 0);
    assert.deepEqual((await getJSON(agent, '/api/screens')).items.map((s) => [s.id, s.status]), [[id, 'paired']]);

    const console_ = await session.context.newPage();
    await openConsole(console_, agent, '#/screens');
    const confirmed = answerConfirm(console_, true);
    await console_.locator('tbody tr', { hasText: 'Hall TV' }).getByRole('button', { name: 'Remove screen' }).click();
    await confirmed;
    await toastShown(console_, 'Screen removed');
    await console_.close();

    // when the picture's time is up the host turns the token down; the page
    // empties the stage, polls its stored id, learns it is gone and registers
    session.allowFailedResponse(401, '/api/screen/now');
    session.allowFailedResponse(404, '/api/screen/poll/');
    await page.clock.runFor(4000);
    p = await rendered(page, 1);
    const [fresh] = (await getJSON(agent, '/api/screens')).items;
    assert.notEqual(fresh.id, id);
    assert.equal(fresh.status, 'pending');
    assert.deepEqual(p.calls.slice(1).map((c) => [c.method, c.path, c.status]), [
      ['GET', '/api/screen/now', 401],
      ['GET', `/api/screen/poll/${id}`, 404],
      ['POST', '/api/screen/register', 201],
      ['GET', `/api/screen/poll/${fresh.id}`, 200],
    ]);
    assert.deepEqual(p.lines, pairLines(fresh.pairing_code));
    assert.deepEqual([p.onStage, p.overlayShown, p.id, p.token], [0, true, fresh.id, null]);
    const emptied = p.stage[p.stage.length - 1];
    assert.deepEqual([emptied.count, emptied.at], [0, nowCalls(p)[1].at]);
  });
});

test('each picture is held for its time, at least a second, ten seconds when the answer gives none; passes follow without a blank', async () => {
  // The host always gives a time of its own (10 s when none was set); the
  // last two rows take it out of the host's answer on the way to the page.
  const holds = [
    { stored: 500, answered: 500, held: 1000 },
    { stored: 2500, answered: 2500, held: 2500, size: [180, 320] },
    { stored: 3000, answered: undefined, held: 10000 },
    { stored: 3000, answered: 0, held: 10000 },
  ];
  await withPlayer(browser, landscape, async (page, agent) => {
    const rows = [];
    for (const [i, row] of holds.entries()) {
      const [w, h] = row.size || [200 + i, 100];
      rows.push({ ...row, width: w, ad: await uploadAd(agent, `picture ${i}.png`, png(w, h), 'image/png') });
    }
    await playAllDay(agent, rows.map((r) => ({ ad_id: r.ad.id, duration_ms: r.stored })));
    await page.route('**/api/screen/now', async (route) => {
      const res = await route.fetch();
      const body = await res.json();
      for (const item of body.items) {
        const row = rows.find((r) => r.ad.id === item.ad_id);
        if (row.answered === undefined) delete item.duration_ms;
        else item.duration_ms = row.answered;
      }
      await route.fulfill({ response: res, json: body });
    });

    const { token } = await pairThroughPage(page, agent);
    let p = await staged(page, 1);
    const start = p.stage[0].at;
    assert.deepEqual(p.stage[0].shows, image(rows[0].ad.id, token, rows[0].width));

    let at = start;
    for (const [i, row] of rows.entries()) {
      const next = rows[(i + 1) % rows.length];
      await page.clock.runFor(row.held);
      p = await staged(page, i + 2);
      at += row.held;
      const entry = p.stage[i + 1];
      assert.deepEqual([entry.at - start, entry.shows], [at - start, image(next.ad.id, token, next.width)],
        `after the picture with ${row.answered} ms`);
      if (i === 0) await page.screenshot({ path: path.join(outDir, 'screen-playing-letterboxed-1280x720.png') });
    }
    // the last picture's time ended the pass: the next answer was asked for
    // then, and the first picture replaced the last one without a blank
    await timerSet(page, rows.length + 2);
    p = await player(page);
    const now = nowCalls(p);
    assert.deepEqual(now.map((c) => c.at - start), [0, at - start]);
    assert.ok(p.stage.every((e) => e.count === 1), JSON.stringify(p.stage));
    assert.deepEqual(p.timers.slice(1).map((t) => t.ms), [...rows.map((r) => r.held), rows[0].held]);
  });
});

test('a video plays muted to its end whatever its time, and the next item follows at once', async () => {
  await withPlayer(browser, landscape, async (page, agent) => {
    const opening = await uploadAd(agent, 'before.png', png(160, 90), 'image/png');
    const video = await uploadAd(agent, 'tour.webm', clip, 'video/webm');
    const closing = await uploadAd(agent, 'after.png', png(161, 90), 'image/png');
    await playAllDay(agent, [
      { ad_id: opening.id, duration_ms: 1500 },
      { ad_id: video.id, duration_ms: 60000 },
      { ad_id: closing.id, duration_ms: 1500 },
    ]);
    const { token } = await pairThroughPage(page, agent);
    let p = await staged(page, 1);
    const start = p.stage[0].at;

    await page.clock.runFor(1500);
    p = await staged(page, 2);
    assert.deepEqual(p.stage[1].shows, { tag: 'video', src: mediaSrc(video.id, token), muted: true, autoplay: true, inline: true });
    // the page's clock stands still from here: only the video's own end can
    // move the page on
    p = await staged(page, 3);
    assert.deepEqual(p.stage[2].shows, image(closing.id, token, 161));
    assert.deepEqual(p.stage.map((e) => e.at - start), [0, 1500, 1500]);
    const events = p.media.filter((e) => e.tag === 'video').map((e) => e.type);
    assert.ok(events.includes('playing') && events[events.length - 1] === 'ended' && !events.includes('error'),
      events.join(', '));
    const ended = p.media.find((e) => e.type === 'ended');
    assert.ok(ended.currentTime > 0.5, `the video stopped at ${ended.currentTime} s`);
    await timerSet(page, 3);
    p = await player(page);
    assert.deepEqual(p.timers.slice(1).map((t) => t.ms), [1500, 1500]);
  });
});

test('a video that cannot be played ends at once; a picture that cannot be loaded still takes the stage for its time', async () => {
  await withPlayer(browser, landscape, async (page, agent, session) => {
    const broken = await uploadAd(agent, 'broken.webm', Buffer.from('this is not a video file, only text'), 'video/webm');
    const gone = await uploadAd(agent, 'gone.png', png(40, 40), 'image/png');
    const fine = await uploadAd(agent, 'fine.png', png(120, 80), 'image/png');
    // someone cleared the media folder behind the host's back
    await rm(path.join(agent.dataDir, 'data', 'media', gone.id));
    session.allowFailedResponse(404, '/api/screen/media/');
    const { playlist } = await playAllDay(agent, [
      { ad_id: broken.id, duration_ms: 5000 },
      { ad_id: gone.id, duration_ms: 2000 },
      { ad_id: fine.id, duration_ms: 1500 },
    ]);

    const { token } = await pairThroughPage(page, agent);
    let p = await staged(page, 2);
    const start = p.stage[0].at;
    assert.deepEqual(p.stage.map((e) => [e.at - start, e.shows]), [
      [0, { tag: 'video', src: mediaSrc(broken.id, token), muted: true, autoplay: true, inline: true }],
      [0, image(gone.id, token, 0)],
    ]);
    assert.ok(p.media.some((e) => e.tag === 'video' && e.type === 'error'), JSON.stringify(p.media));
    await page.clock.runFor(2000);
    p = await staged(page, 3);
    assert.deepEqual([p.stage[2].at - start, p.stage[2].shows], [2000, image(fine.id, token, 120)]);

    // A pass in which nothing could be played at all does not turn into a
    // stream of requests: the page waits 5 seconds before asking again.
    await setItems(agent, playlist.id, [{ ad_id: broken.id, duration_ms: 5000 }]);
    await page.clock.runFor(1500);
    p = await asked(page, 2);
    // the pairing poll's timer, the two pictures', then the pause
    assert.equal((await timerSet(page, 4)).ms, 5000);
    await page.clock.runFor(5000);
    p = await asked(page, 3);
    assert.deepEqual(nowCalls(p).map((c) => c.at - start), [0, 3500, 8500]);
  });
});

// What the page does when asking what plays now goes wrong while a picture
// is up. Each row breaks the host's answer in its own way, then mends it.
describe('a failed request for what plays now', () => {
  const failures = [
    {
      name: 'an error status is nothing to play: the stage goes blank and the page asks again after 30 seconds',
      allow: [500, '/api/screen/now'],
      async breakIt(agent, page, ctx) {
        // a date the host cannot read makes every answer fail until it is fixed
        ctx.bad = await createSchedule(agent, { name: 'Broken', playlist_id: ctx.playlist.id, start_date: 'someday' });
      },
      async mend(agent, page, ctx) {
        assert.equal((await agent.api(`/api/schedules/${ctx.bad.id}`, { method: 'DELETE' })).status, 204);
      },
      status: 500,
      wait: 30000,
      idle: true,
    },
    {
      name: 'an answer that is not JSON leaves the picture up and the page asks again after 5 seconds',
      allow: [502, '/api/screen/now'],
      async breakIt(agent, page) {
        // a proxy in front of the host answering with its own error page
        await page.route('**/api/screen/now', (route) => route.fulfill({
          status: 502, contentType: 'text/html', body: '<html><body><h1>502 Bad Gateway</h1></body></html>',
        }));
      },
      async mend(agent, page) {
        await page.unroute('**/api/screen/now');
      },
      status: 502,
      wait: 5000,
      idle: false,
    },
    {
      name: 'an unreachable host leaves the picture up and the page asks again after 5 seconds',
      allow: ['net::ERR_CONNECTION_REFUSED', '/api/screen/now'],
      async breakIt(agent) {
        await agent.down();
      },
      async mend(agent) {
        await agent.up();
      },
      status: 'failed',
      wait: 5000,
      idle: false,
    },
  ];

  for (const f of failures) {
    test(f.name, async () => {
      await withPlayer(browser, landscape, async (page, agent, session) => {
        const ad = await uploadAd(agent, 'poster.png', png(300, 200), 'image/png');
        const ctx = await playAllDay(agent, [{ ad_id: ad.id, duration_ms: 2000 }]);
        const { token } = await pairThroughPage(page, agent);
        let p = await staged(page, 1);
        const start = p.stage[0].at;

        session.allowFailedResponse(...f.allow);
        await f.breakIt(agent, page, ctx);
        await page.clock.runFor(2000);
        p = await asked(page, 2);
        assert.equal(nowCalls(p)[1].status, f.status);
        // the pairing poll's timer, the picture's, then the wait after the failure
        assert.equal((await timerSet(page, 3)).ms, f.wait);
        p = await player(page);
        if (f.idle) {
          assert.deepEqual([p.lines, p.overlayShown, p.onStage], [idleLines, true, 0]);
        } else {
          assert.deepEqual([p.stage.length, p.overlayShown, p.onStage], [1, false, 1]);
        }

        await f.mend(agent, page, ctx);
        await page.clock.runFor(f.wait);
        p = await asked(page, 3);
        assert.deepEqual(nowCalls(p).map((c) => [c.at - start, c.status]), [[0, 200], [2000, f.status], [2000 + f.wait, 200]]);
        p = await staged(page, f.idle ? 3 : 2);
        assert.deepEqual(p.stage[p.stage.length - 1].shows, image(ad.id, token, 300));
        assert.equal(p.overlayShown, false);
      });
    });
  }
});

test('with nothing to play the page waits the seconds the answer names, 30 when it names none', async () => {
  // The host always names 30 seconds; the other rows rewrite its answer on
  // the way to show that the page reads the value rather than assuming it.
  const answers = [
    { rewrite: null, wait: 30000 },
    { rewrite: 12, wait: 12000 },
    { rewrite: 'absent', wait: 30000 },
    { rewrite: 0, wait: 30000 },
  ];
  await withPlayer(browser, landscape, async (page, agent) => {
    let next = 0;
    const seen = [];
    await page.route('**/api/screen/now', async (route) => {
      const res = await route.fetch();
      const body = await res.json();
      seen.push({ ...body });
      const { rewrite } = answers[Math.min(next++, answers.length - 1)];
      if (rewrite === 'absent') delete body.poll_after_seconds;
      else if (rewrite !== null) body.poll_after_seconds = rewrite;
      await route.fulfill({ response: res, json: body });
    });
    await pairThroughPage(page, agent);
    let p = await rendered(page, 2);
    const start = nowCalls(p)[0].at;
    assert.deepEqual([p.lines, p.overlayShown, p.onStage], [idleLines, true, 0]);
    await page.screenshot({ path: path.join(outDir, 'screen-idle-1280x720.png') });

    let at = start;
    for (const [i, a] of answers.entries()) {
      assert.equal((await timerSet(page, i + 2)).ms, a.wait, `answer ${i}: ${JSON.stringify(a)}`);
      await page.clock.runFor(a.wait);
      at += a.wait;
      p = await asked(page, i + 2);
      assert.equal(nowCalls(p)[i + 1].at - start, at - start);
    }
    // what the host itself said each time
    assert.ok(seen.every((b) => Array.isArray(b.items) && b.items.length === 0 && b.poll_after_seconds === 30),
      JSON.stringify(seen));
  });
});

// Blocked storage, as in a kiosk browser that forbids it: reading the
// storage object itself throws.
function blockStorage() {
  Object.defineProperty(window, 'localStorage', {
    configurable: true,
    get() { throw new DOMException('Access is denied for this document.', 'SecurityError'); },
  });
}

test('without usable storage the page pairs and plays for this visit; the next load registers a new screen', async () => {
  await withPlayer(browser, landscape, async (page, agent) => {
    const ad = await uploadAd(agent, 'promo.png', png(64, 64), 'image/png');
    await playAllDay(agent, [{ ad_id: ad.id, duration_ms: 3000 }]);
    await page.goto(agent.url + '/screen');
    await rendered(page, 1);
    const [first] = (await getJSON(agent, '/api/screens')).items;
    await claimScreen(agent, first.id, 'Kiosk');
    await page.clock.runFor(3000);
    let p = await staged(page, 1);
    const token = nowCalls(p)[0].token;
    assert.match(token, /^[0-9a-f]{64}$/);
    assert.deepEqual(p.stage[0].shows, image(ad.id, token, 64));
    // the token is kept for the visit: the next pass asks with it again
    await page.clock.runFor(3000);
    p = await asked(page, 2);
    assert.equal(nowCalls(p)[1].token, token);

    await page.reload();
    p = await rendered(page, 1);
    const screens = (await getJSON(agent, '/api/screens')).items;
    const second = screens.find((s) => s.id !== first.id);
    assert.deepEqual(screens.map((s) => s.status), ['paired', 'pending']);
    assert.deepEqual(p.calls.map((c) => [c.method, c.path]),
      [['POST', '/api/screen/register'], ['GET', `/api/screen/poll/${second.id}`]]);
    assert.deepEqual(p.lines, pairLines(second.pairing_code));
  }, { before: blockStorage });
});
