// Screenshots of the console with content in it, light and dark, desktop and
// phone width, written to build/screenshots/ (or $CORVELLE_SCREENSHOTS) for a
// person to look at. Each view is also checked for what breaks a layout
// visibly: content wider than the window, and text cut off by its box.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, withPage } from './lib/browser.js';
import { startAgent } from './lib/agent.js';
import { png, webm } from './lib/media.js';
import {
  openConsole, viewDrawn, uploadAd, createPlaylist, setItems, createSchedule, eventually, getJSON, toastShown,
  registerScreen, claimScreen, pollScreen,
} from './lib/helpers.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const outDir = process.env.CORVELLE_SCREENSHOTS || path.resolve(here, '../../build/screenshots');

let browser;
let agent;
before(async () => {
  await mkdir(outDir, { recursive: true });
  browser = await launchBrowser();
  agent = await startAgent({ releases: [{ version: '0.0.9', os: 'windows' }] });
  const clip = await webm(browser, 400);
  const banner = await uploadAd(agent, 'Spring sale – window banner.png', png(640, 360), 'image/png');
  const menu = await uploadAd(agent, 'Lunch menu.png', png(320, 480), 'image/png');
  const tour = await uploadAd(agent, 'Store tour.webm', clip, 'video/webm');
  await uploadAd(agent, 'Holiday opening hours poster for the lobby and the front window, final version 3.png', png(100, 140), 'image/png');
  const lunch = await createPlaylist(agent, 'Lunch specials');
  const lobby = await createPlaylist(agent, 'Lobby loop');
  await setItems(agent, lunch.id, [{ ad_id: menu.id, duration_ms: 8000 }, { ad_id: banner.id, duration_ms: 5000 }]);
  await setItems(agent, lobby.id, [{ ad_id: tour.id }, { ad_id: banner.id, duration_ms: 12000 }]);
  await createSchedule(agent, { name: 'Weekday lunch', playlist_id: lunch.id, priority: 10, days_of_week: [1, 2, 3, 4, 5], start_time: '11:30', end_time: '14:00' });
  await createSchedule(agent, { name: 'Lobby all day', playlist_id: lobby.id, priority: 0 });
  await createSchedule(agent, { name: 'Winter evenings (paused)', playlist_id: lobby.id, priority: 5, start_time: '17:00', end_time: '21:00', is_active: false });
  const lobbyTv = await registerScreen(agent);
  await claimScreen(agent, lobbyTv.screen_id, 'Lobby TV');
  await pollScreen(agent, lobbyTv.screen_id); // collects its token: seen
  const counter = await registerScreen(agent);
  await claimScreen(agent, counter.screen_id, 'Counter display by the front door');
  await registerScreen(agent); // still pending
  await eventually(async () => assert.equal((await getJSON(agent, '/api/state')).update.available, true), { timeout: 15000 });
});
after(async () => {
  await agent?.stop();
  await browser?.close();
});

// What a person would see as broken: a page wider than the window, or text
// clipped by a box that hides its overflow without an ellipsis.
async function layoutProblems(page) {
  return page.evaluate(() => {
    const problems = [];
    const doc = document.documentElement;
    if (doc.scrollWidth > window.innerWidth + 1) problems.push(`page is ${doc.scrollWidth}px wide in a ${window.innerWidth}px window`);
    for (const node of document.querySelectorAll('button, .badge, .tab, .navitem, h1, h2, label, .toast')) {
      const style = getComputedStyle(node);
      if (style.display === 'none' || style.visibility === 'hidden') continue;
      if (style.textOverflow === 'ellipsis') continue;
      if (node.scrollWidth > node.clientWidth + 1 && style.overflowX !== 'visible') {
        problems.push(`text cut off in <${node.tagName.toLowerCase()} class="${node.className}">: ${node.textContent.trim()}`);
      }
    }
    return problems;
  });
}

const viewports = {
  desktop: { width: 1280, height: 800 },
  phone: { width: 390, height: 844 },
};

for (const theme of ['light', 'dark']) {
  for (const [size, viewport] of Object.entries(viewports)) {
    test(`console screenshots, ${theme}, ${size}`, async () => {
      const start = new Date('2026-05-01T10:00:00Z');
      await withPage(browser, { viewport, colorScheme: theme, reducedMotion: 'reduce', clock: start }, async (page, session) => {
        // time stands still, so the toasts stay for the picture
        await page.clock.pauseAt(new Date(start.getTime() + 60000));
        const problems = [];
        async function shot(name, fullPage = true) {
          await page.evaluate(() => document.fonts.ready);
          for (const p of await layoutProblems(page)) problems.push(`${name}: ${p}`);
          await page.screenshot({ path: path.join(outDir, `console-${name}-${theme}-${size}.png`), fullPage, animations: 'disabled' });
        }

        await openConsole(page, agent, '');
        await page.getByText('Welcome back.').waitFor();
        await shot('overview');
        await page.getByRole('button', { name: 'Pair a screen' }).click();
        await page.getByText('Awaiting pairing').waitFor();
        await viewDrawn(page);
        await shot('screens');
        await page.getByRole('button', { name: 'Claim' }).click();
        await page.getByRole('dialog').waitFor();
        await shot('claim-dialog', false);
        await page.getByRole('dialog').getByRole('button', { name: 'Cancel' }).click();

        await openConsole(page, agent, '#/content');
        await shot('ads');
        await page.getByRole('tab', { name: 'Playlists' }).click();
        await page.getByRole('heading', { name: 'Playlists' }).waitFor();
        await viewDrawn(page);
        await shot('playlists');
        await page.getByRole('button', { name: 'Items' }).first().click();
        await page.getByRole('dialog').waitFor();
        await shot('items-dialog', false);
        await page.getByRole('dialog').getByRole('button', { name: 'Cancel' }).click();
        await page.getByRole('tab', { name: 'Schedules' }).click();
        await page.getByRole('heading', { name: 'New schedule' }).waitFor();
        await viewDrawn(page);
        await shot('schedules');

        await page.goto(agent.url + '/#/settings');
        await viewDrawn(page);
        session.allowFailedResponse(400, '/api/settings');
        await page.getByLabel('Time zone').fill('Mars/Base');
        await page.getByRole('button', { name: 'Save time zone' }).click();
        await toastShown(page, 'Unknown time zone');
        await shot('settings-error-toast', false);

        // a host with nothing on it yet
        const fresh = await startAgent();
        try {
          await openConsole(page, fresh, '#/content');
          await page.getByText('No ads yet. Upload an image or video to begin.').waitFor();
          await shot('ads-empty');
        } finally {
          await fresh.stop();
        }

        if (size === 'phone') {
          await openConsole(page, agent, '#/settings');
          await page.getByRole('button', { name: 'Open menu' }).click();
          await page.locator('.sidebar.open').waitFor();
          await shot('drawer', false);
        }
        assert.deepEqual(problems, []);
      });
    });
  }
}
