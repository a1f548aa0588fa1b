// The console's content and settings views in Chromium against the real
// agent: uploads through the file chooser, the ad list, the playlist item
// editor, the schedule form and the time zone, each checked through the API.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, withPage } from './lib/browser.js';
import { startAgent } from './lib/agent.js';
import { png, webm } from './lib/media.js';
import {
  openConsole, viewDrawn, eventually, getJSON, toastShown, uploadAd, createPlaylist, setItems,
  createSchedule, refuseDialogs, answerConfirm,
} from './lib/helpers.js';

let browser;
let clip; // a short WebM recorded once for the file
before(async () => {
  browser = await launchBrowser();
  clip = await webm(browser, 500);
});
after(async () => { await browser?.close(); });

// Runs fn with a fresh agent and a page; the page opens the console at the
// hash first unless the hash is null (tests that seed content first).
async function withConsole(hash, fn, pageOptions = {}) {
  const agent = await startAgent();
  try {
    await withPage(browser, pageOptions, async (page, session) => {
      if (hash !== null) await openConsole(page, agent, hash);
      await fn(page, agent, session);
    });
  } finally {
    await agent.stop();
  }
}

async function showTab(page, name) {
  await page.getByRole('tab', { name }).click();
  await page.waitForFunction((n) => {
    const t = document.querySelector('.tab.active');
    return t && t.textContent === n && !document.querySelector('.content .loading');
  }, name);
}

// The rows of the table in the content area, as arrays of cell texts.
function tableRows(page) {
  return page.evaluate(() => Array.from(document.querySelectorAll('.content tbody tr'))
    .map((tr) => Array.from(tr.cells).map((td) => td.innerText.trim())));
}

describe('ads', () => {
  test('uploads through the file chooser list the ad with its type and size', async () => {
    const picture = png(16, 16);
    assert.ok(picture.length < 1024 && clip.length >= 1024 && clip.length < 1024 * 1024);
    await withConsole('#/content', async (page, agent, session) => {
      await page.getByText('No ads yet. Upload an image or video to begin.').waitFor();

      const upload = async (file) => {
        const [chooser] = await Promise.all([
          page.waitForEvent('filechooser'),
          page.getByRole('button', { name: 'Upload ad' }).click(),
        ]);
        assert.equal(await chooser.element().getAttribute('accept'), 'image/*,video/*');
        await chooser.setFiles(file);
      };

      await upload({ name: 'spring sale.png', mimeType: 'image/png', buffer: picture });
      assert.equal(await toastShown(page, 'Ad uploaded'), false);
      await eventually(async () => assert.deepEqual(await tableRows(page), [
        ['spring sale.png', 'Image', `${picture.length} B`, ''],
      ]));

      await upload({ name: 'clip.webm', mimeType: 'video/webm', buffer: clip });
      assert.equal(await toastShown(page, 'Ad uploaded'), false);
      await eventually(async () => assert.equal((await tableRows(page)).length, 2));
      const ads = (await getJSON(agent, '/api/ads')).items;
      assert.deepEqual(ads.map((a) => [a.name, a.type, a.mime_type, a.size_bytes]).sort(), [
        ['clip.webm', 'video', 'video/webm', clip.length],
        ['spring sale.png', 'image', 'image/png', picture.length],
      ]);
      // the table follows the host's order, sizes in KB from 1024 bytes on
      const shown = Object.fromEntries((await tableRows(page)).map((r) => [r[0], r]));
      assert.deepEqual((await tableRows(page)).map((r) => r[0]), ads.map((a) => a.name));
      assert.deepEqual(shown['clip.webm'], ['clip.webm', 'Video', `${(clip.length / 1024).toFixed(1)} KB`, '']);

      // a file the host does not take: its refusal in an error toast, the list unchanged
      session.allowFailedResponse(415, '/api/ads');
      await upload({ name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('not media') });
      assert.equal(await toastShown(page, 'only image/* and video/* uploads are supported'), true);
      await viewDrawn(page);
      assert.equal((await tableRows(page)).length, 2);
      assert.equal((await getJSON(agent, '/api/ads')).items.length, 2);
    });
  });

  test('deleting an ad asks nothing; an ad in a playlist is refused and stays', async () => {
    await withConsole(null, async (page, agent, session) => {
      const used = await uploadAd(agent, 'in use.png', png(4, 4), 'image/png');
      const free = await uploadAd(agent, 'unused.png', png(4, 4), 'image/png');
      const playlist = await createPlaylist(agent, 'Morning');
      await setItems(agent, playlist.id, [{ ad_id: used.id }]);
      const dialogs = refuseDialogs(page);
      await openConsole(page, agent, '#/content');

      const deleteButton = (name) => page.locator('tbody tr', { hasText: name }).getByRole('button', { name: 'Delete ad' });
      await deleteButton('unused.png').click();
      assert.equal(await toastShown(page, 'Ad deleted'), false);
      await page.locator('tbody tr', { hasText: 'unused.png' }).waitFor({ state: 'detached' });

      session.allowFailedResponse(409, '/api/ads/');
      await deleteButton('in use.png').click();
      assert.equal(await toastShown(page, 'this ad is used by a playlist; remove it there first'), true);
      await viewDrawn(page);
      assert.deepEqual((await tableRows(page)).map((r) => r[0]), ['in use.png']);
      assert.deepEqual((await getJSON(agent, '/api/ads')).items.map((a) => a.id), [used.id]);
      assert.notEqual(free.id, used.id);
      assert.deepEqual(dialogs, []);
    });
  });
});

describe('playlists', () => {
  test('a playlist is created in its dialog, and deleted after a confirmation', async () => {
    await withConsole('#/content', async (page, agent) => {
      await showTab(page, 'Playlists');
      await page.getByText('No playlists yet.').waitFor();
      await page.getByRole('button', { name: 'New playlist' }).click();
      const dialog = page.getByRole('dialog', { name: 'New playlist' });
      // a blank name sends nothing and keeps the dialog
      await dialog.getByLabel('Name').fill('   ');
      await dialog.getByRole('button', { name: 'Create' }).click();
      assert.equal(await dialog.isVisible(), true);
      await dialog.getByLabel('Name').fill('  Lunch specials ');
      await dialog.getByRole('button', { name: 'Create' }).click();
      assert.equal(await toastShown(page, 'Playlist created'), false);
      await dialog.waitFor({ state: 'detached' });
      await eventually(async () => assert.deepEqual(await tableRows(page), [['Lunch specials', 'Items']]));
      assert.deepEqual((await getJSON(agent, '/api/playlists')).items.map((p) => p.name), ['Lunch specials']);

      const trash = page.getByRole('button', { name: 'Delete playlist' });
      let asked = answerConfirm(page, false);
      await trash.click();
      assert.equal(await asked, 'Delete this playlist?');
      assert.equal((await getJSON(agent, '/api/playlists')).items.length, 1);

      asked = answerConfirm(page, true);
      await trash.click();
      assert.equal(await asked, 'Delete this playlist?');
      assert.equal(await toastShown(page, 'Playlist deleted'), false);
      await page.getByText('No playlists yet.').waitFor();
      assert.equal((await getJSON(agent, '/api/playlists')).items.length, 0);
    });
  });

  test('a playlist that a schedule uses is not reported as deleted', async () => {
    await withConsole(null, async (page, agent, session) => {
      const p = await createPlaylist(agent, 'Scheduled');
      await createSchedule(agent, { name: 'Uses it', playlist_id: p.id });
      await openConsole(page, agent, '#/content');
      await showTab(page, 'Playlists');
      session.allowFailedResponse(500, '/api/playlists/');
      const asked = answerConfirm(page, true);
      await page.getByRole('button', { name: 'Delete playlist' }).click();
      await asked;
      // the host refuses; the console shows its title instead of a success
      assert.equal(await toastShown(page, 'Could not delete the playlist'), true);
      assert.equal(await page.locator('#toasts .toast', { hasText: 'Playlist deleted' }).count(), 0);
      await viewDrawn(page);
      assert.deepEqual(await tableRows(page), [['Scheduled', 'Items']]);
      assert.equal((await getJSON(agent, '/api/playlists')).items.length, 1);
    });
  });

  test('the item editor saves whole seconds in the order of the ads list, weight 1', async () => {
    await withConsole(null, async (page, agent) => {
      // uploaded oldest to newest, so the ads list reads e, d, c, b, a
      const ad = {};
      for (const name of ['a', 'b', 'c', 'd', 'e']) ad[name] = await uploadAd(agent, `${name}.png`, png(2, 2), 'image/png');
      const playlist = await createPlaylist(agent, 'Lobby loop');
      await setItems(agent, playlist.id, [
        { ad_id: ad.a.id, duration_ms: 4000, weight: 3 },
        { ad_id: ad.c.id, duration_ms: 7000 },
        { ad_id: ad.b.id, duration_ms: 2500 },
      ]);
      await openConsole(page, agent, '#/content');
      await showTab(page, 'Playlists');
      await page.getByRole('button', { name: 'Items' }).click();
      const dialog = page.getByRole('dialog', { name: 'Items · Lobby loop' });
      await dialog.waitFor();
      await dialog.getByText('Pick ads and how long each image shows (videos play to the end).').waitFor();

      // what the dialog starts from: one line per ad in the ads list's order,
      // the stored items ticked with their durations in seconds
      const order = (await getJSON(agent, '/api/ads')).items.map((a) => a.name);
      const picks = await dialog.locator('.pick').evaluateAll((lines) => lines.map((l) => ({
        name: l.querySelector('label').innerText.trim(),
        ticked: l.querySelector('input[type=checkbox]').checked,
        seconds: l.querySelector('input[type=number]').value,
        min: l.querySelector('input[type=number]').min,
        unit: l.lastElementChild.textContent,
      })));
      assert.deepEqual(picks.map((p) => p.name), order);
      const start = { 'a.png': [true, '4'], 'b.png': [true, '2.5'], 'c.png': [true, '7'], 'd.png': [false, '10'], 'e.png': [false, '10'] };
      for (const p of picks) {
        assert.deepEqual([p.ticked, p.seconds, p.min, p.unit], [...start[p.name], '1', 'sec'], p.name);
      }

      // 0, a negative number and an empty input give 1, 1 and 10 seconds;
      // 2.5 is cut to 2; an unticked ad is dropped
      const line = (name) => dialog.locator('.pick', { hasText: name });
      await line('e.png').getByRole('checkbox').check();
      await line('e.png').getByRole('spinbutton').fill('0');
      await line('d.png').getByRole('checkbox').check();
      await line('d.png').getByRole('spinbutton').fill('-4');
      await line('c.png').getByRole('checkbox').uncheck();
      await line('a.png').getByRole('spinbutton').fill('');
      const want = { 'e.png': 1000, 'd.png': 1000, 'b.png': 2000, 'a.png': 10000 };

      await dialog.getByRole('button', { name: 'Save items' }).click();
      assert.equal(await toastShown(page, 'Playlist saved'), false);
      await dialog.waitFor({ state: 'detached' });
      const items = (await getJSON(agent, `/api/playlists/${playlist.id}/items`)).items;
      const byId = Object.fromEntries(Object.values(ad).map((a) => [a.id, a.name]));
      assert.deepEqual(
        items.map((i) => [byId[i.ad_id], i.duration_ms, i.weight]),
        order.filter((n) => n in want).map((n) => [n, want[n], 1]));
    });
  });

  test('without ads the item editor says to upload first', async () => {
    await withConsole(null, async (page, agent) => {
      await createPlaylist(agent, 'Empty');
      await openConsole(page, agent, '#/content');
      await showTab(page, 'Playlists');
      await page.getByRole('button', { name: 'Items' }).click();
      const dialog = page.getByRole('dialog', { name: 'Items · Empty' });
      await dialog.getByText('Upload ads first.').waitFor();
      await dialog.getByRole('button', { name: 'Cancel' }).click();
      await dialog.waitFor({ state: 'detached' });
    });
  });
});

describe('schedules', () => {
  test('without playlists the form asks for one first', async () => {
    await withConsole('#/content', async (page) => {
      await showTab(page, 'Schedules');
      await page.getByText('Create a playlist first.').waitFor();
      await page.getByText('No schedules yet.').waitFor();
      assert.equal(await page.getByRole('button', { name: 'Add schedule' }).count(), 0);
    });
  });

  test('the form sends the name, playlist, days, priority and window', async () => {
    await withConsole(null, async (page, agent) => {
      await createPlaylist(agent, 'Breakfast');
      const lunch = await createPlaylist(agent, 'Lunch');
      await openConsole(page, agent, '#/content');
      await showTab(page, 'Schedules');

      const form = page.locator('form');
      // the browser's own check refuses an empty name; nothing is sent
      await page.getByRole('button', { name: 'Add schedule' }).click();
      assert.equal(await form.getByLabel('Name').evaluate((i) => i.validity.valueMissing), true);

      await form.getByLabel('Name').fill('  Weekday lunch ');
      await form.getByLabel('Playlist').selectOption({ label: 'Lunch' });
      await form.getByRole('checkbox', { name: 'Sat' }).uncheck();
      await form.getByRole('checkbox', { name: 'Sun' }).uncheck();
      await form.getByLabel('Priority').fill('5');
      await form.getByLabel('Start time').fill('11:30');
      await form.getByLabel('End time').fill('14:00');
      const [request] = await Promise.all([
        page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith('/api/schedules')),
        page.getByRole('button', { name: 'Add schedule' }).click(),
      ]);
      assert.deepEqual(request.postDataJSON(), {
        name: 'Weekday lunch', playlist_id: lunch.id, priority: 5,
        days_of_week: [1, 2, 3, 4, 5], start_time: '11:30', end_time: '14:00',
      });
      assert.equal(await toastShown(page, 'Schedule added'), false);
      await eventually(async () => assert.deepEqual(await tableRows(page), [
        ['Weekday lunch', 'priority 5 · 11:30–14:00', 'Active', ''],
      ]));
      // the redraw empties the form
      assert.equal(await page.locator('form').getByLabel('Name').inputValue(), '');
      const stored = (await getJSON(agent, '/api/schedules')).items;
      assert.equal(stored.length, 1);
      assert.deepEqual(
        [stored[0].name, stored[0].playlist_id, stored[0].days_of_week, stored[0].is_active],
        ['Weekday lunch', lunch.id, '1,2,3,4,5', true]);
    });
  });

  test('unticking every day sends an empty list; no window plays all day', async () => {
    await withConsole(null, async (page, agent) => {
      await createPlaylist(agent, 'Any');
      await openConsole(page, agent, '#/content');
      await showTab(page, 'Schedules');
      const form = page.locator('form');
      await form.getByLabel('Name').fill('Always');
      for (const day of ['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun']) {
        await form.getByRole('checkbox', { name: day }).uncheck();
      }
      await form.getByLabel('Priority').fill('');
      const [request] = await Promise.all([
        page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith('/api/schedules')),
        page.getByRole('button', { name: 'Add schedule' }).click(),
      ]);
      const sent = request.postDataJSON();
      assert.deepEqual([sent.days_of_week, sent.priority, sent.start_time, sent.end_time], [[], 0, '', '']);
      await toastShown(page, 'Schedule added');
      await eventually(async () => assert.deepEqual(await tableRows(page), [
        ['Always', 'priority 0 · all day', 'Active', ''],
      ]));
      // the host reads no days as every day
      assert.equal((await getJSON(agent, '/api/schedules')).items[0].days_of_week, '1,2,3,4,5,6,7');
    });
  });

  test('one time without the other shows the refusal and keeps the form', async () => {
    await withConsole(null, async (page, agent, session) => {
      await createPlaylist(agent, 'Any');
      await openConsole(page, agent, '#/content');
      await showTab(page, 'Schedules');
      session.allowFailedResponse(400, '/api/schedules');
      const form = page.locator('form');
      await form.getByLabel('Name').fill('Half a window');
      await form.getByLabel('Start time').fill('09:00');
      await page.getByRole('button', { name: 'Add schedule' }).click();
      assert.equal(await toastShown(page, 'Start and end time must be set together'), true);
      const button = page.getByRole('button', { name: 'Add schedule' });
      await eventually(async () => assert.equal(await button.isEnabled(), true));
      assert.equal(await form.getByLabel('Name').inputValue(), 'Half a window');
      assert.equal((await getJSON(agent, '/api/schedules')).items.length, 0);
    });
  });

  test('the list shows inactive schedules and deletes after a confirmation', async () => {
    await withConsole(null, async (page, agent) => {
      const p = await createPlaylist(agent, 'Any');
      await createSchedule(agent, { name: 'Paused', playlist_id: p.id, priority: 2, is_active: false, start_time: '08:00', end_time: '09:00' });
      await openConsole(page, agent, '#/content');
      await showTab(page, 'Schedules');
      assert.deepEqual(await tableRows(page), [['Paused', 'priority 2 · 08:00–09:00', 'Inactive', '']]);
      const asked = answerConfirm(page, true);
      await page.getByRole('button', { name: 'Delete schedule' }).click();
      assert.equal(await asked, 'Delete this schedule?');
      await toastShown(page, 'Schedule deleted');
      await page.getByText('No schedules yet.').waitFor();
      assert.equal((await getJSON(agent, '/api/schedules')).items.length, 0);
    });
  });
});

describe('settings', () => {
  test('the time zone is saved trimmed; an unknown zone shows the host\'s refusal', async () => {
    await withConsole('#/settings', async (page, agent, session) => {
      const zone = page.getByLabel('Time zone');
      assert.equal(await zone.inputValue(), 'UTC');
      const state = await getJSON(agent, '/api/state');
      await page.locator('.row', { hasText: 'Agent version' }).getByText(state.agent_version).waitFor();

      session.allowFailedResponse(400, '/api/settings');
      await zone.fill('Mars/Base');
      await page.getByRole('button', { name: 'Save time zone' }).click();
      assert.equal(await toastShown(page, 'Unknown time zone'), true);
      await eventually(async () => assert.equal(await page.getByRole('button', { name: 'Save time zone' }).isEnabled(), true));
      assert.equal((await getJSON(agent, '/api/settings')).timezone, 'UTC');
      // the view is not redrawn: the typed text stays for correction
      assert.equal(await zone.inputValue(), 'Mars/Base');

      await zone.fill('  Europe/Berlin ');
      await page.getByRole('button', { name: 'Save time zone' }).click();
      assert.equal(await toastShown(page, 'Time zone saved'), false);
      assert.equal((await getJSON(agent, '/api/settings')).timezone, 'Europe/Berlin');
      await page.reload();
      await viewDrawn(page);
      assert.equal(await page.getByLabel('Time zone').inputValue(), 'Europe/Berlin');
    });
  });
});
