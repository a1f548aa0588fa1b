// The console shell in Chromium against the real agent: theme, update
// banner, navigation by hash, toasts and the shared formatting helpers.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, withPage } from './lib/browser.js';
import { startAgent } from './lib/agent.js';
import { openConsole, viewDrawn, eventually, getJSON, toastShown } from './lib/helpers.js';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

async function withAgent(options, fn) {
  const agent = await startAgent(options);
  try {
    await fn(agent);
  } finally {
    await agent.stop();
  }
}

// Parts of the shell the tests read.
async function shellState(page) {
  return page.evaluate(() => ({
    theme: document.documentElement.getAttribute('data-theme'),
    stored: localStorage.getItem('tessary_theme'),
    toggleIcon: (() => {
      const svg = document.querySelector('button[title="Toggle theme"] svg');
      if (!svg) return null;
      // compare with the icon table, serialised the same way
      const probe = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
      return Object.keys(ICONS).find((k) => {
        probe.innerHTML = ICONS[k];
        return probe.innerHTML === svg.innerHTML;
      }) || 'other';
    })(),
    title: document.querySelector('.topbar h1').textContent,
    active: Array.from(document.querySelectorAll('.navitem.active')).map((b) => b.textContent),
    hash: location.hash,
  }));
}

describe('theme', () => {
  // With nothing stored, the system preference decides; a stored choice wins.
  const cases = [
    { name: 'light system preference', scheme: 'light', stored: null, want: 'light' },
    { name: 'dark system preference', scheme: 'dark', stored: null, want: 'dark' },
    { name: 'stored dark over light preference', scheme: 'light', stored: 'dark', want: 'dark' },
    { name: 'stored light over dark preference', scheme: 'dark', stored: 'light', want: 'light' },
  ];

  test('the start-up theme follows the stored choice, else the system', async () => {
    await withAgent({}, async (agent) => {
      for (const c of cases) {
        await withPage(browser, { colorScheme: c.scheme }, async (page) => {
          await openConsole(page, agent, '#/settings');
          if (c.stored) {
            await page.evaluate((v) => localStorage.setItem('tessary_theme', v), c.stored);
            await page.reload();
            await viewDrawn(page);
          }
          const s = await shellState(page);
          assert.equal(s.theme, c.want, c.name);
          // the toggle offers the other theme: sun while dark, moon while light
          assert.equal(s.toggleIcon, c.want === 'dark' ? 'sun' : 'moon', c.name);
          // the colours really change with the attribute
          const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
          assert.equal(bg, c.want === 'dark' ? 'rgb(9, 9, 11)' : 'rgb(255, 255, 255)', c.name);
        });
      }
    });
  });

  test('the toggle flips the theme and is remembered across reloads', async () => {
    await withAgent({}, async (agent) => {
      await withPage(browser, { colorScheme: 'light' }, async (page) => {
        await openConsole(page, agent, '#/settings');
        assert.equal((await shellState(page)).stored, null);

        await page.getByRole('button', { name: 'Toggle theme' }).click();
        let s = await shellState(page);
        assert.deepEqual([s.theme, s.stored, s.toggleIcon], ['dark', 'dark', 'sun']);

        await page.reload();
        await viewDrawn(page);
        s = await shellState(page);
        assert.deepEqual([s.theme, s.toggleIcon], ['dark', 'sun']);

        await page.getByRole('button', { name: 'Toggle theme' }).click();
        s = await shellState(page);
        assert.deepEqual([s.theme, s.stored, s.toggleIcon], ['light', 'light', 'moon']);
        // a stored light theme holds even when the system turns dark
        await page.emulateMedia({ colorScheme: 'dark' });
        await page.reload();
        await viewDrawn(page);
        assert.equal((await shellState(page)).theme, 'light');
      });
    });
  });
});

describe('update banner', () => {
  async function waitForStoredRelease(agent, version) {
    await eventually(async () => {
      const state = await getJSON(agent, '/api/state');
      assert.equal(state.update.version, version);
    }, { timeout: 15000 });
    return getJSON(agent, '/api/state');
  }

  async function bannerOn(page) {
    const banner = page.locator('.content > .updatebanner');
    if ((await banner.count()) === 0) return null;
    const link = banner.getByRole('link', { name: 'Download update' });
    return {
      text: (await banner.innerText()).replace(/\s+/g, ' ').trim(),
      href: await link.getAttribute('href'),
      target: await link.getAttribute('target'),
      rel: (await link.getAttribute('rel')).split(/\s+/).sort(),
      first: await page.evaluate(() => document.querySelector('.content').firstElementChild.classList.contains('updatebanner')),
    };
  }

  test('a newer Windows release shows the banner before every view, linking to the landing site', async () => {
    const releases = [
      { version: '9.9.9', os: 'linux', filename: 'corvelle-linux', size_bytes: 1, sha256: '', download_url: '' },
      { version: '0.0.9', os: 'windows', filename: 'corvelle.exe', size_bytes: 1, sha256: '', download_url: '' },
    ];
    await withAgent({ releases, landingUrl: 'http://downloads.example.test/corvelle' }, async (agent) => {
      const state = await waitForStoredRelease(agent, '0.0.9');
      assert.equal(state.update.available, true);
      assert.deepEqual(agent.releases.requests().map((r) => r.url), ['/api/v1/onprem/releases']);
      await withPage(browser, {}, async (page) => {
        for (const hash of ['#/content', '#/settings']) {
          await openConsole(page, agent, hash);
          const b = await bannerOn(page);
          assert.ok(b, `banner on ${hash}`);
          assert.equal(b.first, true);
          assert.equal(b.text, 'A newer version (v0.0.9) is available. Download update');
          assert.equal(b.href, 'http://downloads.example.test/corvelle/download');
          assert.equal(b.target, '_blank');
          assert.deepEqual(b.rel, ['noopener', 'noreferrer']);
        }
        // a redraw inside a view keeps it
        await page.goto(agent.url + '/#/content');
        await viewDrawn(page);
        await page.getByRole('tab', { name: 'Playlists' }).click();
        await page.getByRole('heading', { name: 'Playlists' }).waitFor();
        assert.ok(await bannerOn(page));
      });
    });
  });

  test('without a landing site the link goes to the release service', async () => {
    await withAgent({ releases: [{ version: '0.1.0', os: 'windows' }] }, async (agent) => {
      await waitForStoredRelease(agent, '0.1.0');
      await withPage(browser, {}, async (page) => {
        await openConsole(page, agent, '#/settings');
        const b = await bannerOn(page);
        assert.equal(b.href, agent.releases.url + '/download');
      });
    });
  });

  test('no banner when the release is not newer or none is known', async () => {
    for (const releases of [[{ version: '0.0.3', os: 'windows' }], []]) {
      await withAgent({ releases }, async (agent) => {
        if (releases.length) await waitForStoredRelease(agent, '0.0.3');
        else await eventually(() => assert.equal(agent.releases.requests().length, 1), { timeout: 15000 });
        await withPage(browser, {}, async (page) => {
          await openConsole(page, agent, '#/settings');
          assert.equal(await bannerOn(page), null);
        });
      });
    }
  });
});

describe('navigation', () => {
  test('hash changes, clicks and history move between views; unknown hashes are ignored', async () => {
    await withAgent({}, async (agent) => {
      await withPage(browser, {}, async (page) => {
        await openConsole(page, agent, '#/settings');
        let s = await shellState(page);
        assert.deepEqual([s.title, s.active], ['Settings', ['Settings']]);
        await page.getByRole('heading', { name: 'Playback time zone' }).waitFor();

        // a typed address
        await page.evaluate(() => { location.hash = '#/content'; });
        await page.getByRole('tab', { name: 'Ads' }).waitFor();
        await viewDrawn(page);
        s = await shellState(page);
        assert.deepEqual([s.title, s.active], ['Content', ['Content']]);

        // a hash naming no view changes nothing
        await page.evaluate(() => { location.hash = '#/nowhere'; });
        await page.waitForFunction(() => location.hash === '#/nowhere');
        s = await shellState(page);
        assert.deepEqual([s.title, s.active], ['Content', ['Content']]);
        assert.equal(await page.getByRole('tab', { name: 'Ads' }).count(), 1);

        // a click on an entry sets the hash
        await page.getByRole('button', { name: 'Settings' }).click();
        await page.getByRole('heading', { name: 'Playback time zone' }).waitFor();
        s = await shellState(page);
        assert.deepEqual([s.title, s.active, s.hash], ['Settings', ['Settings'], '#/settings']);

        // back goes to the address before (the ignored one), which again changes nothing;
        // once more back reaches the content view
        await page.goBack();
        await page.waitForFunction(() => location.hash === '#/nowhere');
        assert.equal((await shellState(page)).title, 'Settings');
        await page.goBack();
        await page.getByRole('tab', { name: 'Ads' }).waitFor();
        s = await shellState(page);
        assert.deepEqual([s.title, s.active, s.hash], ['Content', ['Content'], '#/content']);
      });
    });
  });

  test('the content view keeps its tab while the page lives', async () => {
    await withAgent({}, async (agent) => {
      await withPage(browser, {}, async (page) => {
        await openConsole(page, agent, '#/content');
        await page.getByRole('tab', { name: 'Schedules' }).click();
        await page.getByRole('heading', { name: 'New schedule' }).waitFor();
        await page.getByRole('button', { name: 'Settings' }).click();
        await page.getByRole('heading', { name: 'Playback time zone' }).waitFor();
        await page.getByRole('button', { name: 'Content' }).click();
        await page.getByRole('heading', { name: 'New schedule' }).waitFor();
        assert.equal(await page.getByRole('tab', { selected: true }).innerText(), 'Schedules');
        // a reload starts again on the ads tab
        await page.reload();
        await viewDrawn(page);
        assert.equal(await page.getByRole('tab', { selected: true }).innerText(), 'Ads');
      });
    });
  });

  test('a hash naming no view at load shows the overview, untitled and unmarked', async () => {
    await withAgent({}, async (agent) => {
      await withPage(browser, {}, async (page) => {
        await openConsole(page, agent, '#/nowhere');
        const s = await shellState(page);
        assert.deepEqual([s.title, s.active], ['', []]);
        await page.getByText('Welcome back.').waitFor();
        // the same hash typed later is ignored
        await page.getByRole('button', { name: 'Settings' }).click();
        await page.getByRole('heading', { name: 'Playback time zone' }).waitFor();
        await page.evaluate(() => { location.hash = '#/nowhere'; });
        await page.waitForFunction(() => location.hash === '#/nowhere');
        assert.equal((await shellState(page)).title, 'Settings');
      });
    });
  });

  test('the drawer opens below 860 px and closes on navigation and on the scrim', async () => {
    await withAgent({}, async (agent) => {
      await withPage(browser, { viewport: { width: 390, height: 844 }, reducedMotion: 'reduce' }, async (page) => {
        await openConsole(page, agent, '#/settings');
        const sidebar = page.locator('.sidebar');
        const hamburger = page.getByRole('button', { name: 'Open menu' });
        assert.equal(await sidebar.isVisible(), false);
        await hamburger.click();
        await sidebar.getByRole('button', { name: 'Content' }).waitFor({ state: 'visible' });
        await sidebar.getByRole('button', { name: 'Content' }).click();
        await page.getByRole('tab', { name: 'Ads' }).waitFor();
        await sidebar.waitFor({ state: 'hidden' });
        assert.equal(await page.locator('.scrim').isVisible(), false);

        await hamburger.click();
        await page.locator('.scrim').waitFor({ state: 'visible' });
        // the scrim lies under the drawer; click it beside the drawer
        await page.locator('.scrim').click({ position: { x: 350, y: 400 } });
        await sidebar.waitFor({ state: 'hidden' });
      });
      await withPage(browser, { viewport: { width: 1280, height: 800 } }, async (page) => {
        await openConsole(page, agent, '#/settings');
        assert.equal(await page.getByRole('button', { name: 'Open menu' }).isVisible(), false);
        assert.equal(await page.locator('.sidebar').isVisible(), true);
      });
    });
  });
});

describe('widgets', () => {
  test('bytes gives the size text', async () => {
    const cases = [
      [undefined, '0 B'], [0, '0 B'], [512, '512 B'], [1023, '1023 B'], [1024, '1.0 KB'],
      [1536, '1.5 KB'], [10485760, '10.0 MB'], [1073741824, '1.0 GB'],
      [1024 ** 4, '1024.0 GB'], [5 * 1024 ** 4, '5120.0 GB'],
    ];
    await withAgent({}, async (agent) => {
      await withPage(browser, {}, async (page) => {
        await openConsole(page, agent, '#/settings');
        const got = await page.evaluate((ns) => ns.map((n) => bytes(n)), cases.map((c) => c[0]));
        assert.deepEqual(got, cases.map((c) => c[1]));
      });
    });
  });

  test('fmtDate gives the local date and time, or a dash', async () => {
    const cases = [
      [undefined, '—'], [null, '—'], ['', '—'], ['not a date', '—'], ['2026-13-45T99:00:00Z', '—'],
      ['2026-05-01T10:15:30Z', '5/1/2026, 12:15:30 PM'],
      ['2025-12-31T23:59:59Z', '1/1/2026, 12:59:59 AM'],
    ];
    await withAgent({}, async (agent) => {
      await withPage(browser, { locale: 'en-US', timezoneId: 'Europe/Berlin' }, async (page) => {
        await openConsole(page, agent, '#/settings');
        const got = await page.evaluate((vs) => vs.map((v) => fmtDate(v)), cases.map((c) => c[0]));
        assert.deepEqual(got, cases.map((c) => c[1]));
      });
    });
  });

  test('a toast goes 3.2 seconds after it is shown', async () => {
    await withAgent({}, async (agent) => {
      const start = new Date('2026-05-01T10:00:00Z');
      await withPage(browser, { clock: start }, async (page) => {
        await page.clock.pauseAt(new Date(start.getTime() + 60000));
        await openConsole(page, agent, '#/settings');
        await page.getByRole('button', { name: 'Save time zone' }).click();
        assert.equal(await toastShown(page, 'Time zone saved'), false);
        await page.clock.runFor(3199);
        assert.equal(await page.locator('#toasts .toast').count(), 1);
        await page.clock.runFor(1);
        assert.equal(await page.locator('#toasts .toast').count(), 0);
      });
    });
  });

  test('a dialog closes on its backdrop, not on a click inside it', async () => {
    await withAgent({}, async (agent) => {
      await withPage(browser, {}, async (page) => {
        await openConsole(page, agent, '#/content');
        await page.getByRole('tab', { name: 'Playlists' }).click();
        await page.getByRole('button', { name: 'New playlist' }).click();
        const dialog = page.getByRole('dialog', { name: 'New playlist' });
        await dialog.waitFor();
        await dialog.getByText('New playlist').click();
        await dialog.getByLabel('Name').click();
        assert.equal(await dialog.isVisible(), true);
        await page.locator('.overlay').click({ position: { x: 5, y: 5 } });
        await dialog.waitFor({ state: 'detached' });
      });
    });
  });
});
