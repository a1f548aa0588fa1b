// Screen player: pairs this browser with the host without any typing, then
// plays whatever the host says plays now, full screen, pass after pass.
// It only ever talks to the host it was loaded from.
'use strict';

const SCREEN_ID_KEY = 'signage_screen_id';
const SCREEN_TOKEN_KEY = 'signage_screen_token';

const POLL_INTERVAL_MS = 3000;  // pairing poll
const RETRY_DELAY_MS = 5000;    // after a request that got no usable answer
const IDLE_DELAY_S = 30;        // nothing to play and no delay given
const IMAGE_DEFAULT_MS = 10000; // image without a display time
const IMAGE_MIN_MS = 1000;

const stage = document.getElementById('stage');
const overlay = document.getElementById('overlay');

// Writes a storage key; an absent value removes it. A browser without
// usable storage still plays for this visit, so failures are ignored.
function store(key, value) {
  try {
    if (value === undefined || value === null || value === '') {
      window.localStorage.removeItem(key);
    } else {
      window.localStorage.setItem(key, String(value));
    }
  } catch (e) {
    // storage unavailable: keep going without it
  }
}

// Reads a storage key; null when absent or when storage cannot be read.
function load(key) {
  try {
    const value = window.localStorage.getItem(key);
    return value ? value : null;
  } catch (e) {
    return null;
  }
}

function showOverlay(markup) {
  overlay.innerHTML = markup;
  overlay.style.display = '';
}

function hideOverlay() {
  overlay.style.display = 'none';
}

function sleep(ms) {
  return new Promise(function (resolve) { setTimeout(resolve, ms); });
}

function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, function (c) {
    return { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c];
  });
}

function mutedLine(text) {
  return '<div class="muted">' + escapeHtml(text) + '</div>';
}

// Puts one element on the stage (or nothing), releasing any video it held.
function setStage(node) {
  while (stage.firstChild) {
    const old = stage.firstChild;
    stage.removeChild(old);
    if (old.tagName === 'VIDEO') {
      try {
        old.pause();
        old.removeAttribute('src');
        old.load();
      } catch (e) {
        // a video that will not let go is dropped anyway
      }
    }
  }
  if (node) stage.appendChild(node);
}

// POST /api/screen/register until the host answers with a screen id.
async function register() {
  for (;;) {
    try {
      const res = await fetch('/api/screen/register', { method: 'POST', cache: 'no-store' });
      const body = await res.json();
      if (body && typeof body.screen_id === 'string' && body.screen_id !== '') return body;
    } catch (e) {
      // host unreachable or answer not JSON: try again below
    }
    await sleep(RETRY_DELAY_MS);
  }
}

// GET /api/screen/poll/{id}. An error status means the host does not know
// the screen ("unknown"); no answer at all, or one that is not JSON, is
// retried after a pause so that pairing never stops for good.
async function pollStatus(id) {
  for (;;) {
    try {
      const res = await fetch('/api/screen/poll/' + encodeURIComponent(id), { cache: 'no-store' });
      if (!res.ok) return { status: 'unknown' };
      const body = await res.json();
      if (body && typeof body === 'object') return body;
    } catch (e) {
      // try again below
    }
    await sleep(RETRY_DELAY_MS);
  }
}

// Registers if needed, polls until the operator claims the screen, stores
// the screen token and returns it.
async function pair() {
  let id = load(SCREEN_ID_KEY);
  let code = ''; // known only when this call registered the screen itself
  for (;;) {
    if (!id) {
      const registration = await register();
      id = registration.screen_id;
      code = registration.pairing_code ? String(registration.pairing_code) : '';
      store(SCREEN_ID_KEY, id);
    }
    const answer = await pollStatus(id);
    if (answer.status === 'paired' && typeof answer.screen_token === 'string' && answer.screen_token !== '') {
      store(SCREEN_TOKEN_KEY, answer.screen_token);
      return answer.screen_token;
    }
    if (answer.status === 'unknown') {
      store(SCREEN_ID_KEY, null);
      id = null;
      code = '';
      continue;
    }
    let markup = mutedLine('Pair this screen from the dashboard');
    if (code) markup += '<div class="code">' + escapeHtml(code) + '</div>';
    markup += mutedLine('Enter this code in Screens → add screen');
    showOverlay(markup);
    await sleep(POLL_INTERVAL_MS);
  }
}

// GET /api/screen/now. A 401 drops the token and fails with "unpaired";
// any other answer is returned as parsed JSON whatever its status.
async function fetchNow(token) {
  const res = await fetch('/api/screen/now', {
    headers: { 'X-Screen-Token': token },
    cache: 'no-store',
  });
  if (res.status === 401) {
    store(SCREEN_TOKEN_KEY, null);
    throw new Error('unpaired');
  }
  return res.json();
}

// Loads an image and puts it on the stage once it has loaded or failed, so
// the previous picture stays up until the next one is ready.
function showImage(url) {
  return new Promise(function (resolve) {
    const img = document.createElement('img');
    img.alt = '';
    let settled = false;
    function place() {
      if (settled) return;
      settled = true;
      setStage(img);
      resolve();
    }
    img.addEventListener('load', function () {
      if (typeof img.decode === 'function') {
        img.decode().then(place, place);
      } else {
        place();
      }
    });
    img.addEventListener('error', place);
    img.src = url;
  });
}

// Plays a video to its end. Resolves true when it ended, false when it
// failed or the browser refused to start it.
function playVideo(url) {
  return new Promise(function (resolve) {
    const video = document.createElement('video');
    let settled = false;
    function finish(ended) {
      if (settled) return;
      settled = true;
      resolve(ended);
    }
    video.autoplay = true;
    video.muted = true;
    video.defaultMuted = true;
    video.playsInline = true;
    video.setAttribute('autoplay', '');
    video.setAttribute('muted', '');
    video.setAttribute('playsinline', '');
    video.addEventListener('ended', function () { finish(true); });
    video.addEventListener('error', function () { finish(false); });
    video.src = url;
    setStage(video);
    let started;
    try {
      started = video.play();
    } catch (e) {
      finish(false);
      return;
    }
    if (started && typeof started.catch === 'function') {
      started.catch(function () { finish(false); });
    }
  });
}

function imageHoldMs(durationMs) {
  const ms = Number(durationMs);
  return Math.max(IMAGE_MIN_MS, ms ? ms : IMAGE_DEFAULT_MS);
}

async function run() {
  let token = load(SCREEN_TOKEN_KEY);
  if (!token) token = await pair();
  for (;;) {
    let answer;
    try {
      answer = await fetchNow(token);
    } catch (e) {
      if (e && e.message === 'unpaired') {
        setStage(null);
        token = await pair();
      } else {
        await sleep(RETRY_DELAY_MS);
      }
      continue;
    }

    const items = answer && Array.isArray(answer.items) ? answer.items : [];
    if (items.length === 0) {
      setStage(null);
      showOverlay(mutedLine('Nothing scheduled right now'));
      const wait = Number(answer && answer.poll_after_seconds);
      await sleep((wait > 0 ? wait : IDLE_DELAY_S) * 1000);
      continue;
    }

    hideOverlay();
    let played = 0;
    for (const item of items) {
      const url = String(item.url) + '?t=' + encodeURIComponent(token);
      if (item.type === 'video') {
        if (await playVideo(url)) played++;
      } else {
        await showImage(url);
        await sleep(imageHoldMs(item.duration_ms));
        played++;
      }
    }
    // A pass in which every video failed at once would otherwise turn into
    // a tight request loop; give the host a breather.
    if (played === 0) await sleep(RETRY_DELAY_MS);
  }
}

run();
