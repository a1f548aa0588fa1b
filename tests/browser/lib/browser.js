// Chromium for the tests: Debian's own build, headless, with a fresh profile
// per launch, and pages that record every console error, uncaught exception
// and Content-Security-Policy violation so that a test producing any fails.
import { chromium } from 'playwright-core';

export function chromiumPath() {
  return process.env.CHROMIUM || '/usr/bin/chromium';
}

// Playwright gives every launch a new temporary profile directory of its own
// and removes it on close, so no state leaks from one run to the next.
export function launchBrowser() {
  return chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    chromiumSandbox: false, // the tests run as root, where the sandbox cannot start
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      '--no-default-browser-check',
      '--disable-dev-shm-usage',
    ],
  });
}

// Reports violations through the console, where the page's listener below
// picks them up. Runs before any script of the page.
const cspProbe = `
  document.addEventListener('securitypolicyviolation', function (e) {
    console.error('CSP violation: ' + e.violatedDirective + ' blocked ' + (e.blockedURI || '(inline)') +
      ' in ' + (e.sourceFile || e.documentURI) + ':' + e.lineNumber);
  }, true);
`;

const failedLoad = /^Failed to load resource: (?:the server responded with a status of (\d+)|(net::ERR_[A-Z_]+))/;

// Opens a page in a context of its own. Options: viewport, colorScheme,
// reducedMotion, locale, timezoneId, clock (a Date: Playwright's fake clock
// is installed at that time before the first script runs). Runs fn(page, session) and then fails when the page logged an
// error that the test did not announce with session.allowFailedResponse.
export async function withPage(browser, options, fn) {
  const context = await browser.newContext({
    viewport: options.viewport || { width: 1280, height: 800 },
    colorScheme: options.colorScheme || 'light',
    reducedMotion: options.reducedMotion || 'no-preference',
    locale: options.locale || 'en-US',
    timezoneId: options.timezoneId || 'UTC',
  });
  const problems = [];
  const allowed = [];
  const session = {
    context,
    // The browser logs every answer with an error status, and every request
    // that got no answer, as a console error; a test that provokes one on
    // purpose names it here: the status (or the network error's name, such
    // as 'net::ERR_CONNECTION_REFUSED') and a path prefix.
    allowFailedResponse(status, pathPrefix) {
      allowed.push({ status, pathPrefix });
    },
    problems: () => problems.slice(),
  };
  function isAllowed(msg) {
    const m = failedLoad.exec(msg.text());
    if (!m) return false;
    let p = '';
    try {
      p = new URL(msg.location().url).pathname;
    } catch {
      return false;
    }
    const failure = m[1] !== undefined ? Number(m[1]) : m[2];
    return allowed.some((a) => a.status === failure && p.startsWith(a.pathPrefix));
  }
  await context.addInitScript(cspProbe);
  const page = await context.newPage();
  page.on('console', (msg) => {
    if (msg.type() !== 'error' || isAllowed(msg)) return;
    const loc = msg.location();
    problems.push(`console error: ${msg.text()}${loc && loc.url ? ` (${loc.url}:${loc.lineNumber})` : ''}`);
  });
  page.on('pageerror', (err) => problems.push(`uncaught: ${err.stack || err.message}`));
  if (options.clock) await page.clock.install({ time: options.clock });
  try {
    await fn(page, session);
  } catch (err) {
    if (problems.length) err.message += '\nthe page also reported:\n  ' + problems.join('\n  ');
    throw err;
  } finally {
    await context.close();
  }
  if (problems.length) {
    throw new Error('the page reported errors:\n  ' + problems.join('\n  '));
  }
}
