// The console's overview and screens views in Chromium against the real
// agent: the screen list, claiming through the dialog, removal, and the
// overview's counts and quick actions.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, withPage } from './lib/browser.js';
import { startAgent } from './lib/agent.js';
import { png } from './lib/media.js';
import {
  openConsole, viewDrawn, eventually, getJSON, toastShown, uploadAd, createPlaylist, createSchedule,
  registerScreen, pollScreen, claimScreen, answerConfirm, refuseDialogs,
} from './lib/helpers.js';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

async function withConsole(fn, pageOptions = {}) {
  const agent = await startAgent();
  try {
    await withPage(browser, pageOptions, (page, session) => fn(page, agent, session));
  } finally {
    await agent.stop();
  }
}

function tableRows(page) {
  return page.evaluate(() => Array.from(document.querySelectorAll('.content tbody tr'))
    .map((tr) => Array.from(tr.cells).map((td) => td.innerText.trim())));
}

function screenRow(page, text) {
  return page.locator('.content tbody tr', { hasText: text });
}

describe('screens', () => {
  test('pending and paired screens are listed as the operator needs them', async () => {
    await withConsole(async (page, agent) => {
      await openConsole(page, agent, '#/screens');
      await page.getByText('No screens yet. Open /screen on a TV to pair one.').waitFor();
      await page.getByText('Open http://<this-host>:8900/screen on a TV to show a pairing code.').waitFor();

      const first = await registerScreen(agent);
      const second = await registerScreen(agent);
      await claimScreen(agent, second.screen_id, 'Window');
      await page.reload();
      await viewDrawn(page);
      // oldest first; a pending screen has its code and Claim but no remove button;
      // a paired screen that never asked anything was never seen
      assert.deepEqual(await tableRows(page), [
        ['Awaiting pairing', 'Pending', '—', `${first.pairing_code}\nClaim`],
        ['Window', 'Active', '—', ''],
      ]);
      const pending = screenRow(page, 'Awaiting pairing');
      assert.equal(await pending.locator('.badge.mono').innerText(), first.pairing_code);
      assert.equal(await pending.getByRole('button', { name: 'Remove screen' }).count(), 0);
      assert.equal(await screenRow(page, 'Window').getByRole('button', { name: 'Remove screen' }).count(), 1);

      // once the screen has collected its token it counts as seen
      assert.equal((await pollScreen(agent, second.screen_id)).body.status, 'paired');
      const seenAt = (await getJSON(agent, '/api/screens')).items.find((s) => s.id === second.screen_id).last_seen_at;
      assert.ok(seenAt);
      await page.reload();
      await viewDrawn(page);
      const lastSeen = (await tableRows(page))[1][2];
      assert.equal(lastSeen, await page.evaluate((v) => new Date(v).toLocaleString(), seenAt));
    });
  });

  test('claiming through the dialog names the screen; an empty name gives "Screen"', async () => {
    await withConsole(async (page, agent) => {
      const lobby = await registerScreen(agent);
      const other = await registerScreen(agent);
      await openConsole(page, agent, '#/screens');

      const claim = async (code, name) => {
        await screenRow(page, code).getByRole('button', { name: 'Claim' }).click();
        const dialog = page.getByRole('dialog', { name: 'Name this screen' });
        await dialog.getByText('Give it a label so you can tell your screens apart.').waitFor();
        assert.equal(await dialog.getByLabel('Screen name').getAttribute('placeholder'), 'e.g. Lobby TV');
        await dialog.getByLabel('Screen name').fill(name);
        await dialog.getByRole('button', { name: 'Claim screen' }).click();
        assert.equal(await toastShown(page, 'Screen paired'), false);
        await dialog.waitFor({ state: 'detached' });
        await viewDrawn(page);
      };
      await claim(lobby.pairing_code, '  Lobby TV ');
      await claim(other.pairing_code, '');

      assert.deepEqual((await tableRows(page)).map((r) => r.slice(0, 2)), [['Lobby TV', 'Active'], ['Screen', 'Active']]);
      const stored = (await getJSON(agent, '/api/screens'));
      assert.deepEqual(stored.items.map((s) => [s.id, s.name, s.status, s.pairing_code]), [
        [lobby.screen_id, 'Lobby TV', 'paired', ''],
        [other.screen_id, 'Screen', 'paired', ''],
      ]);
      assert.equal(stored.paired, 2);
    });
  });

  test('a claim that the host refuses keeps the dialog open to try again', async () => {
    await withConsole(async (page, agent, session) => {
      const screen = await registerScreen(agent);
      await openConsole(page, agent, '#/screens');
      await page.getByRole('button', { name: 'Claim' }).click();
      const dialog = page.getByRole('dialog', { name: 'Name this screen' });
      await dialog.waitFor();
      // meanwhile the screen is gone
      assert.equal((await agent.api(`/api/screens/${screen.screen_id}`, { method: 'DELETE' })).status, 204);
      session.allowFailedResponse(404, '/api/screens/');
      await dialog.getByLabel('Screen name').fill('Lobby TV');
      await dialog.getByRole('button', { name: 'Claim screen' }).click();
      assert.equal(await toastShown(page, 'Screen not found'), true);
      await eventually(async () => assert.equal(await dialog.getByRole('button', { name: 'Claim screen' }).isEnabled(), true));
      assert.equal(await dialog.isVisible(), true);
      assert.equal(await dialog.getByLabel('Screen name').inputValue(), 'Lobby TV');
    });
  });

  test('removing a screen asks first, then it is gone', async () => {
    await withConsole(async (page, agent) => {
      const screen = await registerScreen(agent);
      await claimScreen(agent, screen.screen_id, 'Kitchen');
      await openConsole(page, agent, '#/screens');

      let asked = answerConfirm(page, false);
      await page.getByRole('button', { name: 'Remove screen' }).click();
      assert.equal(await asked, 'Remove this screen? It will need to pair again.');
      assert.equal((await getJSON(agent, '/api/screens')).items.length, 1);

      asked = answerConfirm(page, true);
      await page.getByRole('button', { name: 'Remove screen' }).click();
      await asked;
      assert.equal(await toastShown(page, 'Screen removed'), false);
      await page.getByText('No screens yet. Open /screen on a TV to pair one.').waitFor();
      assert.deepEqual((await getJSON(agent, '/api/screens')).items, []);
    });
  });
});

describe('overview', () => {
  test('the tiles count paired screens, ads, playlists and schedules', async () => {
    await withConsole(async (page, agent) => {
      const paired = await registerScreen(agent);
      await registerScreen(agent); // pending: not counted
      await claimScreen(agent, paired.screen_id, 'Front');
      await uploadAd(agent, 'one.png', png(2, 2), 'image/png');
      await uploadAd(agent, 'two.png', png(2, 2), 'image/png');
      const p = await createPlaylist(agent, 'Loop');
      await createPlaylist(agent, 'Other');
      await createSchedule(agent, { name: 'On', playlist_id: p.id });
      await createSchedule(agent, { name: 'Off', playlist_id: p.id, is_active: false });
      await createSchedule(agent, { name: 'Also on', playlist_id: p.id });
      await openConsole(page, agent, '');
      assert.equal(await page.locator('.topbar h1').innerText(), 'Overview');
      await page.getByText('Welcome back.').waitFor();
      const tiles = await page.locator('.stat').evaluateAll((nodes) => nodes.map((n) => [
        n.querySelector('.label').innerText.trim(), n.querySelector('.value').innerText.trim(), n.querySelector('.foot').innerText.trim(),
      ]));
      assert.deepEqual(tiles.map((t) => t.slice(0, 2)), [['Screens', '1'], ['Ads', '2'], ['Playlists', '2'], ['Schedules', '3']]);
      assert.equal(tiles[0][2], 'paired');
    });
  });

  test('the quick actions lead to the content and screens views', async () => {
    await withConsole(async (page, agent) => {
      const dialogs = refuseDialogs(page);
      await openConsole(page, agent, '#/overview');
      await page.getByText('Get content on screens in three steps.').waitFor();
      // the content view opens on its last chosen tab
      await page.getByRole('button', { name: 'Content' }).click();
      await page.getByRole('tab', { name: 'Schedules' }).click();
      await page.getByRole('heading', { name: 'New schedule' }).waitFor();
      await page.getByRole('button', { name: 'Overview' }).click();
      await page.getByText('Welcome back.').waitFor();

      for (const [action, hash, landmark] of [
        ['Upload an ad', '#/content', 'New schedule'],
        ['Build a playlist', '#/content', 'New schedule'],
        ['Pair a screen', '#/screens', 'Screens'],
      ]) {
        await page.getByRole('button', { name: action }).click();
        await page.locator('.content h2').filter({ hasText: new RegExp(`^${landmark}$`) }).waitFor();
        assert.equal(await page.evaluate(() => location.hash), hash, action);
        await page.goBack();
        await page.getByText('Welcome back.').waitFor();
      }
      assert.deepEqual(dialogs, []);
    });
  });
});
