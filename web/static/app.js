// Tessary admin console: a single-page application served by the host.
// It keeps no data of its own apart from the theme choice; every view asks
// the HTTP API afresh each time it is drawn.
'use strict';

// ---------------------------------------------------------------------------
// Module state

let state = null;        // answer of GET /api/state, read once at start-up
let route = 'overview';  // id of the view shown
let contentTab = 'ads';  // chosen tab of the content view, kept while the page lives

const NAV = [
  { id: 'overview', label: 'Overview', icon: 'overview' },
  { id: 'screens', label: 'Screens', icon: 'screens' },
  { id: 'content', label: 'Content', icon: 'content' },
  { id: 'settings', label: 'Settings', icon: 'settings' },
];

const CONTENT_TABS = [
  { id: 'ads', label: 'Ads' },
  { id: 'playlists', label: 'Playlists' },
  { id: 'schedules', label: 'Schedules' },
];

const THEME_KEY = 'tessary_theme';
const TOAST_MS = 3200;
const UNREACHABLE = 'Could not reach the host';

// Outline icons on a 24 by 24 grid; the svg element carries the stroke style.
const ICONS = {
  overview:
    '<rect x="3.5" y="3.5" width="7" height="7" rx="2"/><rect x="13.5" y="3.5" width="7" height="7" rx="2"/>' +
    '<rect x="3.5" y="13.5" width="7" height="7" rx="2"/><rect x="13.5" y="13.5" width="7" height="7" rx="2"/>',
  screens:
    '<rect x="2.5" y="4" width="19" height="12.5" rx="2"/><path d="M12 16.5V20"/><path d="M7.5 20.5h9"/>',
  content:
    '<rect x="2.5" y="5" width="19" height="14" rx="2"/><path d="M2.5 9h19M2.5 15h19"/>' +
    '<path d="M7.5 5v4M12 5v4M16.5 5v4M7.5 15v4M12 15v4M16.5 15v4"/>',
  settings:
    '<path d="M9.7 5.4 10 2.8h4l.3 2.6 1.6.9 2.4-1 2 3.4-2.1 1.6v1.4l2.1 1.6-2 3.4-2.4-1-1.6.9-.3 2.6h-4l-.3-2.6-1.6-.9-2.4 1-2-3.4 2.1-1.6v-1.4L3.7 8.7l2-3.4 2.4 1z"/>' +
    '<circle cx="12" cy="12" r="3"/>',
  menu: '<path d="M4 6.5h16M4 12h16M4 17.5h16"/>',
  sun:
    '<circle cx="12" cy="12" r="3.8"/>' +
    '<path d="M12 2.5v2M12 19.5v2M2.5 12h2M19.5 12h2M5.3 5.3l1.4 1.4M17.3 17.3l1.4 1.4M5.3 18.7l1.4-1.4M17.3 6.7l1.4-1.4"/>',
  moon: '<path d="M19.5 14.6A7.8 7.8 0 0 1 9.4 4.5a7.8 7.8 0 1 0 10.1 10.1z"/>',
  plus: '<path d="M12 5v14M5 12h14"/>',
  trash:
    '<path d="M4 7h16"/><path d="M9.5 7V4.5h5V7"/><path d="M6 7l1 12.5a1.5 1.5 0 0 0 1.5 1.5h7a1.5 1.5 0 0 0 1.5-1.5L18 7"/>' +
    '<path d="M10 11v6M14 11v6"/>',
  refresh:
    '<path d="M19.5 10.5A7.7 7.7 0 0 0 6 6.8L4.5 8.3"/><path d="M4.5 4v4.3h4.3"/>' +
    '<path d="M4.5 13.5A7.7 7.7 0 0 0 18 17.2l1.5-1.5"/><path d="M19.5 20v-4.3h-4.3"/>',
  upload:
    '<path d="M4 14.5v3a2.5 2.5 0 0 0 2.5 2.5h11a2.5 2.5 0 0 0 2.5-2.5v-3"/><path d="M12 15V4"/><path d="M7.5 8.5 12 4l4.5 4.5"/>',
  tv: '<rect x="3" y="7" width="18" height="13" rx="2.5"/><path d="M8.5 3l3.5 4 3.5-4"/>',
};

// Badge keys: tone and label.
const BADGES = {
  active: { tone: 'ok', label: 'Active' },
  image: { tone: 'ok', label: 'Image' },
  video: { tone: 'ok', label: 'Video' },
  pending: { tone: 'warn', label: 'Pending' },
  inactive: { tone: 'warn', label: 'Inactive' },
};

let shellEls = null; // parts of the drawn shell: sidebar, scrim, hamburger, title, content, nav buttons
let drawSeq = 0;     // the newest drawing of a view wins over slower ones
let idSeq = 0;

// ---------------------------------------------------------------------------
// Widgets

function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  if (attrs) {
    for (const name of Object.keys(attrs)) {
      const value = attrs[name];
      if (value === false || value === null || value === undefined) continue;
      if (name === 'class') {
        node.className = value;
      } else if (name === 'text') {
        node.textContent = String(value);
      } else if (name === 'html') {
        node.innerHTML = value;
      } else if (name.startsWith('on') && typeof value === 'function') {
        node.addEventListener(name.slice(2).toLowerCase(), value);
      } else {
        node.setAttribute(name, value === true ? '' : String(value));
      }
    }
  }
  appendChildren(node, children);
  return node;
}

function appendChildren(node, children) {
  for (const child of children.flat(Infinity)) {
    if (child === null || child === undefined || child === false) continue;
    node.appendChild(child instanceof Node ? child : document.createTextNode(String(child)));
  }
}

function icon(name) {
  const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('width', '24');
  svg.setAttribute('height', '24');
  svg.setAttribute('fill', 'none');
  svg.setAttribute('stroke', 'currentColor');
  svg.setAttribute('stroke-width', '2');
  svg.setAttribute('stroke-linecap', 'round');
  svg.setAttribute('stroke-linejoin', 'round');
  svg.setAttribute('aria-hidden', 'true');
  svg.setAttribute('focusable', 'false');
  svg.setAttribute('class', 'icon');
  svg.innerHTML = Object.prototype.hasOwnProperty.call(ICONS, name) ? ICONS[name] : '';
  return svg;
}

function uid(prefix) {
  idSeq += 1;
  return prefix + '-' + idSeq;
}

function toast(message, kind) {
  const stack = document.getElementById('toasts');
  const node = el('div', {
    class: kind === 'err' ? 'toast err' : 'toast',
    role: kind === 'err' ? 'alert' : false,
    text: message,
  });
  stack.appendChild(node);
  setTimeout(function () { node.remove(); }, TOAST_MS);
  return node;
}

// Puts a backdrop holding build(close) on the page. A click on the backdrop
// itself (not one that started inside the dialog) or Escape closes it.
function openModal(build) {
  const previous = document.activeElement;
  const backdrop = el('div', { class: 'overlay' });
  let pressedInside = false;

  function close() {
    if (!backdrop.isConnected) return;
    backdrop.remove();
    document.removeEventListener('keydown', onKey, true);
    if (!document.querySelector('.overlay')) document.body.style.overflow = '';
    if (previous && previous.isConnected && typeof previous.focus === 'function') previous.focus();
  }

  function onKey(event) {
    const overlays = document.querySelectorAll('.overlay');
    if (overlays[overlays.length - 1] !== backdrop) return;
    if (event.key === 'Escape') {
      event.preventDefault();
      close();
    } else if (event.key === 'Tab') {
      // keep the focus inside the dialog
      const focusable = Array.from(backdrop.querySelectorAll(
        'button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), a[href], [tabindex]:not([tabindex="-1"])'));
      if (focusable.length === 0) return;
      const first = focusable[0];
      const last = focusable[focusable.length - 1];
      if (event.shiftKey && (document.activeElement === first || !backdrop.contains(document.activeElement))) {
        event.preventDefault();
        last.focus();
      } else if (!event.shiftKey && (document.activeElement === last || !backdrop.contains(document.activeElement))) {
        event.preventDefault();
        first.focus();
      }
    }
  }

  backdrop.addEventListener('mousedown', function (event) { pressedInside = event.target !== backdrop; });
  backdrop.addEventListener('click', function (event) {
    const started = pressedInside;
    pressedInside = false;
    if (event.target === backdrop && !started) close();
  });

  appendChildren(backdrop, [build(close)]);
  document.body.appendChild(backdrop);
  document.body.style.overflow = 'hidden';
  document.addEventListener('keydown', onKey, true);
  const first = backdrop.querySelector('input:not([type="hidden"]):not([disabled]), select, textarea') ||
    backdrop.querySelector('.actions .btn:not(.ghost)');
  if (first) first.focus();
  return close;
}

// The dialog box that openModal shows. With onsubmit the body and the
// buttons sit in a form, so Enter in a field submits.
function modalBox(opts) {
  const titleId = uid('dlg');
  const parts = [
    el('h2', { id: titleId, text: opts.title }),
    opts.sub ? el('p', { class: 'sub', text: opts.sub }) : null,
  ];
  const actions = el('div', { class: 'actions' }, opts.actions);
  let inner;
  if (opts.onsubmit) {
    inner = el('form', { novalidate: true, onsubmit: function (event) { event.preventDefault(); opts.onsubmit(); } },
      opts.body, actions);
  } else {
    inner = [opts.body, actions];
  }
  return el('div', { class: 'modal', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': titleId }, parts, inner);
}

function fmtDate(value) {
  if (value === null || value === undefined || value === '') return '—';
  const date = new Date(value);
  if (isNaN(date.getTime())) return '—';
  return date.toLocaleString();
}

function bytes(n) {
  let value = Number(n);
  if (!value || !isFinite(value)) return '0 B';
  const units = ['B', 'KB', 'MB', 'GB'];
  let unit = 0;
  while (unit < units.length - 1 && Math.abs(value) >= 1024) {
    value /= 1024;
    unit += 1;
  }
  return (unit === 0 ? value.toFixed(0) : value.toFixed(1)) + ' ' + units[unit];
}

function badge(key) {
  const entry = Object.prototype.hasOwnProperty.call(BADGES, key) ? BADGES[key] : null;
  if (entry) {
    return el('span', { class: entry.tone ? 'badge ' + entry.tone : 'badge' }, el('span', { class: 'dot' }), entry.label);
  }
  return el('span', { class: 'badge' }, el('span', { class: 'dot' }), key ? String(key) : 'unknown');
}

function row(key, value) {
  const shown = value instanceof Node
    ? value
    : el('span', { class: 'v', text: value === null || value === undefined ? '' : String(value) });
  return el('div', { class: 'row' }, el('span', { class: 'k', text: key }), shown);
}

function emptyState(iconName, text) {
  return el('div', { class: 'empty' }, icon(iconName), el('p', { text: text }));
}

function table(heads, rows) {
  return el('div', { class: 'tablewrap' },
    el('table', null,
      el('thead', null, el('tr', null, heads.map(function (head) {
        return head ? el('th', { scope: 'col', text: head }) : el('th', { scope: 'col', 'aria-label': 'Actions' });
      }))),
      el('tbody', null, rows)));
}

function cardHead(title, sub, action) {
  return el('div', { class: 'cardhead' },
    el('div', null, el('h2', { text: title }), el('p', { class: 'sub', text: sub })),
    action);
}

function trashButton(label, onclick) {
  return el('button', { type: 'button', class: 'btn danger sm iconly', title: label, 'aria-label': label, onclick: onclick },
    icon('trash'));
}

function listOf(answer) {
  return answer && Array.isArray(answer.items) ? answer.items : [];
}

// ---------------------------------------------------------------------------
// Requests

async function api(path, options) {
  let res;
  try {
    res = await fetch(path, Object.assign({ cache: 'no-store' }, options || {}));
  } catch (e) {
    const err = new Error(UNREACHABLE);
    err.unreachable = true;
    throw err;
  }
  let body = {};
  try {
    const parsed = JSON.parse(await res.text());
    if (parsed !== null && typeof parsed === 'object') body = parsed;
  } catch (e) {
    body = {};
  }
  if (!res.ok) {
    const err = new Error(body.title || body.detail || 'Request failed');
    err.status = res.status;
    err.code = body.code || '';
    err.title = body.title || '';
    err.detail = body.detail || '';
    throw err;
  }
  return body;
}

function GET(path) {
  return api(path);
}

function jsonRequest(method, path, body) {
  return api(path, {
    method: method,
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body === undefined ? {} : body),
  });
}

function POST(path, body) {
  return jsonRequest('POST', path, body);
}

function PUT(path, body) {
  return jsonRequest('PUT', path, body);
}

// A plain DELETE; returns the raw answer and never fails on an error status.
function DEL(path) {
  return fetch(path, { method: 'DELETE', cache: 'no-store' });
}

// Runs a deletion and reports it. A refusal by the host is shown with the
// answer's title rather than as a success; the list is redrawn either way,
// so it always shows what is really stored.
async function deleteAndReport(path, doneText, failText, done) {
  try {
    const res = await DEL(path);
    if (res.ok) {
      toast(doneText);
    } else {
      let title = '';
      try {
        const body = JSON.parse(await res.text());
        if (body && typeof body.title === 'string') title = body.title;
      } catch (e) {
        title = '';
      }
      toast(title || failText, 'err');
    }
  } catch (e) {
    toast(UNREACHABLE, 'err');
  }
  done();
}

// ---------------------------------------------------------------------------
// Theme

function currentTheme() {
  return document.documentElement.getAttribute('data-theme') === 'dark' ? 'dark' : 'light';
}

function themeToggle() {
  const button = el('button', { type: 'button', class: 'iconbtn', title: 'Toggle theme', 'aria-label': 'Toggle theme' });
  function paint() {
    button.replaceChildren(icon(currentTheme() === 'dark' ? 'sun' : 'moon'));
  }
  button.addEventListener('click', function () {
    const next = currentTheme() === 'dark' ? 'light' : 'dark';
    document.documentElement.setAttribute('data-theme', next);
    try {
      window.localStorage.setItem(THEME_KEY, next);
    } catch (e) {
      // the choice then lasts for this visit only
    }
    paint();
  });
  paint();
  return button;
}

// ---------------------------------------------------------------------------
// Start-up, shell and navigation

function navEntry(id) {
  return NAV.find(function (entry) { return entry.id === id; }) || null;
}

function hashRoute() {
  return window.location.hash.slice(2) || 'overview';
}

async function boot() {
  route = hashRoute();
  const root = document.getElementById('root');
  try {
    state = await GET('/api/state');
  } catch (e) {
    root.replaceChildren(el('div', { class: 'auth box' }, el('div', { class: 'alert', role: 'alert', text: e.message })));
    return;
  }
  renderShell();
}

function renderShell() {
  const root = document.getElementById('root');
  const entry = navEntry(route);

  const scrim = el('div', { class: 'scrim', hidden: true, onclick: closeDrawer });
  const navButtons = NAV.map(function (item) {
    return el('button', {
      type: 'button',
      class: 'navitem',
      'data-route': item.id,
      onclick: function () { navigate(item.id); },
    }, icon(item.icon), el('span', { text: item.label }));
  });
  const sidebar = el('aside', { class: 'sidebar', id: 'sidebar' },
    el('div', { class: 'brand' }, el('span', { class: 'logo' }, icon('tv')), el('span', { text: 'Tessary' })),
    el('nav', { class: 'nav', 'aria-label': 'Main' }, navButtons),
    el('div', { class: 'spacer' }),
    el('div', { class: 'hostmeta', text: 'agent ' + (state && state.agent_version ? state.agent_version : '') }));

  const hamburger = el('button', {
    type: 'button',
    class: 'iconbtn hamburger',
    title: 'Menu',
    'aria-label': 'Open menu',
    'aria-controls': 'sidebar',
    'aria-expanded': 'false',
    onclick: openDrawer,
  }, icon('menu'));
  const title = el('h1', { text: entry ? entry.label : 'Overview' });
  const content = el('main', { class: 'content', id: 'content' });
  const main = el('div', { class: 'main' },
    el('header', { class: 'topbar' }, hamburger, title, el('div', { class: 'topright' }, themeToggle())),
    content);

  root.replaceChildren(el('div', { class: 'shell' }, scrim, sidebar, main));
  shellEls = { scrim: scrim, sidebar: sidebar, hamburger: hamburger, title: title, content: content, navButtons: navButtons };
  markNav();
  renderRoute();
}

function markNav() {
  if (!shellEls) return;
  for (const button of shellEls.navButtons) {
    const on = button.getAttribute('data-route') === route;
    button.classList.toggle('active', on);
    if (on) button.setAttribute('aria-current', 'page');
    else button.removeAttribute('aria-current');
  }
}

function openDrawer() {
  if (!shellEls) return;
  shellEls.sidebar.classList.add('open');
  shellEls.scrim.hidden = false;
  shellEls.hamburger.setAttribute('aria-expanded', 'true');
  const current = shellEls.sidebar.querySelector('.navitem.active') || shellEls.navButtons[0];
  if (current) current.focus();
}

function closeDrawer() {
  if (!shellEls) return;
  shellEls.sidebar.classList.remove('open');
  shellEls.scrim.hidden = true;
  shellEls.hamburger.setAttribute('aria-expanded', 'false');
}

// A click on a navigation entry.
function navigate(id) {
  closeDrawer();
  go(id);
}

function go(id) {
  route = id;
  window.location.hash = '#/' + id;
  markNav();
  window.scrollTo(0, 0);
  renderRoute();
}

window.addEventListener('hashchange', function () {
  const id = hashRoute();
  if (!shellEls || id === route || !navEntry(id)) return;
  route = id;
  markNav();
  window.scrollTo(0, 0);
  renderRoute();
});

document.addEventListener('keydown', function (event) {
  if (event.key === 'Escape' && shellEls && shellEls.sidebar.classList.contains('open') && !document.querySelector('.overlay')) {
    closeDrawer();
    shellEls.hamburger.focus();
  }
});

function setTitle(text) {
  if (!shellEls) return;
  shellEls.title.textContent = text;
}

async function renderRoute() {
  if (!shellEls) return;
  const seq = ++drawSeq;
  const container = shellEls.content;
  const entry = navEntry(route);
  setTitle(entry ? entry.label : '');
  // Hold the height while the view is rebuilt so that a redraw after an
  // action does not make the page jump.
  container.style.minHeight = container.offsetHeight + 'px';
  container.replaceChildren(el('p', { class: 'muted loading', text: 'Loading…' }));
  const banner = state && state.update && state.update.available ? updateBanner() : null;
  try {
    let view;
    switch (route) {
      case 'screens': view = await screensView(); break;
      case 'content': view = await contentView(); break;
      case 'settings': view = await settingsView(); break;
      default: view = await overviewView(); break;
    }
    if (seq !== drawSeq) return;
    container.replaceChildren(...[banner, view].filter(Boolean));
  } catch (e) {
    if (seq !== drawSeq) return;
    container.replaceChildren(el('div', { class: 'alert', role: 'alert', text: e && e.message ? e.message : 'Request failed' }));
  } finally {
    if (seq === drawSeq) container.style.minHeight = '';
  }
}

function redraw() {
  return renderRoute();
}

function updateBanner() {
  const update = state.update || {};
  const base = state.landing_url || state.cloud_url || '';
  return el('div', { class: 'updatebanner', role: 'status' },
    icon('refresh'),
    el('span', { text: 'A newer version (v' + (update.version || '') + ') is available.' }),
    el('a', { class: 'btn sm', href: base + '/download', target: '_blank', rel: 'noopener noreferrer', text: 'Download update' }));
}

// ---------------------------------------------------------------------------
// Overview

function statTile(label, iconName, value, foot) {
  return el('div', { class: 'stat' },
    el('div', { class: 'label' }, el('span', { text: label }), icon(iconName)),
    el('div', { class: 'value', text: value }),
    el('div', { class: 'foot', text: foot }));
}

async function overviewView() {
  const answers = await Promise.all([GET('/api/screens'), GET('/api/ads'), GET('/api/playlists'), GET('/api/schedules')]);
  const screens = answers[0];
  const ads = listOf(answers[1]);
  const playlists = listOf(answers[2]);
  const schedules = listOf(answers[3]);
  const activeSchedules = schedules.filter(function (s) { return s.is_active === true; }).length;

  return el('div', null,
    el('div', { class: 'pagehead' }, el('p', { text: 'Welcome back.' })),
    el('div', { class: 'stats' },
      statTile('Screens', 'screens', Number(screens.paired) || 0, 'paired'),
      statTile('Ads', 'content', ads.length, 'images and videos'),
      statTile('Playlists', 'content', playlists.length, 'ordered sets of ads'),
      statTile('Schedules', 'content', schedules.length, activeSchedules + ' active')),
    el('section', { class: 'card' },
      el('h2', { text: 'Quick actions' }),
      el('p', { class: 'sub', text: 'Get content on screens in three steps.' }),
      el('div', { class: 'btnrow' },
        el('button', { type: 'button', class: 'btn', onclick: function () { go('content'); } }, icon('upload'), 'Upload an ad'),
        el('button', { type: 'button', class: 'btn outline', onclick: function () { go('content'); } }, icon('plus'), 'Build a playlist'),
        el('button', { type: 'button', class: 'btn outline', onclick: function () { go('screens'); } }, icon('screens'), 'Pair a screen'))));
}

// ---------------------------------------------------------------------------
// Screens

async function screensView() {
  const screens = listOf(await GET('/api/screens'));
  const refresh = el('button', { type: 'button', class: 'btn outline sm', onclick: redraw }, icon('refresh'), 'Refresh');
  const card = el('section', { class: 'card' },
    cardHead('Screens', 'Open http://<this-host>:8900/screen on a TV to show a pairing code.', refresh));

  if (screens.length === 0) {
    appendChildren(card, [emptyState('screens', 'No screens yet. Open /screen on a TV to pair one.')]);
    return card;
  }

  const rows = screens.map(function (screen) {
    const pending = screen.status === 'pending';
    const name = screen.name ? screen.name : (pending ? 'Awaiting pairing' : 'Screen');
    const end = pending
      ? el('div', { class: 'rowend' },
        el('span', { class: 'badge mono', title: 'Pairing code', text: screen.pairing_code || '' }),
        el('button', { type: 'button', class: 'btn sm', onclick: function () { claimScreen(screen.id, redraw); } }, 'Claim'))
      : el('div', { class: 'rowend' },
        trashButton('Remove screen', function () { removeScreen(screen.id, redraw); }));
    return el('tr', null,
      el('td', { class: pending && !screen.name ? 'name muted' : 'name', text: name }),
      el('td', null, badge(screen.status === 'paired' ? 'active' : 'pending')),
      el('td', { class: 'muted', text: fmtDate(screen.last_seen_at) }),
      el('td', { class: 'end' }, end));
  });
  appendChildren(card, [table(['Name', 'Status', 'Last seen', ''], rows)]);
  return card;
}

function claimScreen(id, done) {
  openModal(function (close) {
    const inputId = uid('screen-name');
    const input = el('input', { type: 'text', id: inputId, placeholder: 'e.g. Lobby TV', autocomplete: 'off' });
    const submit = el('button', { type: 'submit', class: 'btn' }, 'Claim screen');
    async function claim() {
      if (submit.disabled) return;
      submit.disabled = true;
      try {
        await POST('/api/screens/' + encodeURIComponent(id) + '/claim', { name: input.value.trim() });
        toast('Screen paired');
        close();
        done();
      } catch (e) {
        toast(e.message, 'err');
        submit.disabled = false;
      }
    }
    return modalBox({
      title: 'Name this screen',
      sub: 'Give it a label so you can tell your screens apart.',
      body: el('div', { class: 'field' }, el('label', { class: 'label', for: inputId, text: 'Screen name' }), input),
      actions: [el('button', { type: 'button', class: 'btn ghost', onclick: close }, 'Cancel'), submit],
      onsubmit: claim,
    });
  });
}

function removeScreen(id, done) {
  if (!window.confirm('Remove this screen? It will need to pair again.')) return;
  return deleteAndReport('/api/screens/' + encodeURIComponent(id), 'Screen removed', 'Could not remove the screen', done);
}

// ---------------------------------------------------------------------------
// Content

async function contentView() {
  const tabs = el('div', { class: 'tabs', role: 'tablist', 'aria-label': 'Content' },
    CONTENT_TABS.map(function (tab) {
      const on = tab.id === contentTab;
      return el('button', {
        type: 'button',
        role: 'tab',
        class: on ? 'tab active' : 'tab',
        'aria-selected': on ? 'true' : 'false',
        onclick: function () {
          contentTab = tab.id;
          redraw();
        },
      }, tab.label);
    }));
  let panel;
  if (contentTab === 'playlists') panel = await playlistsPanel();
  else if (contentTab === 'schedules') panel = await schedulesPanel();
  else panel = await adsPanel();
  return el('div', null, tabs, el('div', { role: 'tabpanel' }, panel));
}

async function adsPanel() {
  const ads = listOf(await GET('/api/ads'));

  const uploadButton = el('button', { type: 'button', class: 'btn' }, icon('upload'), 'Upload ad');
  const fileInput = el('input', { type: 'file', accept: 'image/*,video/*', hidden: true, 'aria-label': 'Ad file' });
  uploadButton.addEventListener('click', function () { fileInput.click(); });
  fileInput.addEventListener('change', function () {
    const file = fileInput.files && fileInput.files[0];
    if (file) uploadAd(file, uploadButton);
  });

  const card = el('section', { class: 'card' },
    cardHead('Ads', 'Images and videos to play on your screens.', el('div', { class: 'rowend' }, fileInput, uploadButton)));

  // A file dropped on the card is uploaded like a chosen one.
  card.addEventListener('dragover', function (event) {
    if (event.dataTransfer && Array.from(event.dataTransfer.types || []).indexOf('Files') >= 0) {
      event.preventDefault();
      card.classList.add('dropping');
    }
  });
  card.addEventListener('dragleave', function (event) {
    if (!card.contains(event.relatedTarget)) card.classList.remove('dropping');
  });
  card.addEventListener('drop', function (event) {
    card.classList.remove('dropping');
    const file = event.dataTransfer && event.dataTransfer.files && event.dataTransfer.files[0];
    if (!file) return;
    event.preventDefault();
    uploadAd(file, uploadButton);
  });

  if (ads.length === 0) {
    appendChildren(card, [emptyState('content', 'No ads yet. Upload an image or video to begin.')]);
    return card;
  }
  const rows = ads.map(function (ad) {
    return el('tr', null,
      el('td', { class: 'name', text: ad.name }),
      el('td', null, badge(ad.type === 'video' ? 'video' : 'image')),
      el('td', { class: 'muted', text: bytes(ad.size_bytes) }),
      el('td', { class: 'end' }, trashButton('Delete ad', function () { deleteAd(ad.id, redraw); })));
  });
  appendChildren(card, [table(['Name', 'Type', 'Size', ''], rows)]);
  return card;
}

async function uploadAd(file, button) {
  const form = new FormData();
  form.append('file', file);
  form.append('name', file.name);
  if (button) {
    button.disabled = true;
    button.setAttribute('aria-busy', 'true');
    button.lastChild.textContent = 'Uploading…';
  }
  try {
    await api('/api/ads', { method: 'POST', body: form });
    toast('Ad uploaded');
  } catch (e) {
    toast(e.unreachable ? e.message : (e.title || 'Upload failed'), 'err');
  }
  redraw();
}

async function deleteAd(id, done) {
  try {
    await api('/api/ads/' + encodeURIComponent(id), { method: 'DELETE' });
    toast('Ad deleted');
  } catch (e) {
    toast(e.unreachable ? e.message : (e.title || 'Could not delete'), 'err');
  }
  done();
}

async function playlistsPanel() {
  const answers = await Promise.all([GET('/api/playlists'), GET('/api/ads')]);
  const playlists = listOf(answers[0]);
  const ads = listOf(answers[1]);

  const card = el('section', { class: 'card' },
    cardHead('Playlists', 'Ordered sets of ads.',
      el('button', { type: 'button', class: 'btn', onclick: function () { createPlaylist(redraw); } }, icon('plus'), 'New playlist')));

  if (playlists.length === 0) {
    appendChildren(card, [emptyState('content', 'No playlists yet.')]);
    return card;
  }
  const rows = playlists.map(function (playlist) {
    return el('tr', null,
      el('td', { class: 'name', text: playlist.name }),
      el('td', { class: 'end' }, el('div', { class: 'rowend' },
        el('button', { type: 'button', class: 'btn outline sm', onclick: function () { editPlaylist(playlist, ads, redraw); } }, 'Items'),
        trashButton('Delete playlist', function () {
          if (!window.confirm('Delete this playlist?')) return;
          deleteAndReport('/api/playlists/' + encodeURIComponent(playlist.id), 'Playlist deleted', 'Could not delete the playlist', redraw);
        }))));
  });
  appendChildren(card, [table(['Name', ''], rows)]);
  return card;
}

function createPlaylist(done) {
  openModal(function (close) {
    const inputId = uid('playlist-name');
    const input = el('input', { type: 'text', id: inputId, placeholder: 'e.g. Lunch specials', autocomplete: 'off' });
    const submit = el('button', { type: 'submit', class: 'btn' }, 'Create');
    async function create() {
      const name = input.value.trim();
      if (!name || submit.disabled) {
        input.focus();
        return;
      }
      submit.disabled = true;
      try {
        await POST('/api/playlists', { name: name });
        toast('Playlist created');
        close();
        done();
      } catch (e) {
        toast(e.message, 'err');
        submit.disabled = false;
      }
    }
    return modalBox({
      title: 'New playlist',
      body: el('div', { class: 'field' }, el('label', { class: 'label', for: inputId, text: 'Name' }), input),
      actions: [el('button', { type: 'button', class: 'btn ghost', onclick: close }, 'Cancel'), submit],
      onsubmit: create,
    });
  });
}

// Whole seconds from the start of an input's text: 10 when empty, at least 1.
function secondsFrom(text) {
  const raw = String(text).trim();
  let seconds = raw === '' ? 10 : parseInt(raw, 10);
  if (isNaN(seconds)) seconds = 10;
  return Math.max(1, seconds);
}

async function editPlaylist(playlist, ads, done) {
  let current = [];
  try {
    current = listOf(await GET('/api/playlists/' + encodeURIComponent(playlist.id) + '/items'));
  } catch (e) {
    current = [];
  }
  const durations = new Map();
  for (const item of current) durations.set(item.ad_id, item.duration_ms);

  openModal(function (close) {
    const picks = ads.map(function (ad) {
      const chosen = durations.has(ad.id);
      const checkbox = el('input', { type: 'checkbox', checked: chosen });
      const seconds = el('input', {
        type: 'number',
        min: '1',
        value: chosen ? String(Number(durations.get(ad.id)) / 1000) : '10',
        'aria-label': 'Seconds for ' + ad.name,
        style: 'width: 80px',
      });
      const line = el('div', { class: 'pick' },
        el('label', null, checkbox, el('span', { text: ad.name, title: ad.name })),
        ad.type === 'video' ? el('span', { class: 'muted hintword', text: 'video' }) : null,
        seconds,
        el('span', { class: 'muted', text: 'sec' }));
      return { ad: ad, checkbox: checkbox, seconds: seconds, line: line };
    });

    const submit = el('button', { type: 'submit', class: 'btn' }, 'Save items');
    async function save() {
      if (submit.disabled) return;
      const items = picks.filter(function (p) { return p.checkbox.checked; }).map(function (p) {
        return { ad_id: p.ad.id, duration_ms: secondsFrom(p.seconds.value) * 1000, weight: 1 };
      });
      submit.disabled = true;
      try {
        await PUT('/api/playlists/' + encodeURIComponent(playlist.id) + '/items', { items: items });
        toast('Playlist saved');
        close();
        done();
      } catch (e) {
        toast(e.message, 'err');
        submit.disabled = false;
      }
    }

    const body = ads.length === 0
      ? el('p', { class: 'muted', text: 'Upload ads first.' })
      : el('div', { class: 'picklist' }, picks.map(function (p) { return p.line; }));
    return modalBox({
      title: 'Items · ' + playlist.name,
      sub: 'Pick ads and how long each image shows (videos play to the end).',
      body: body,
      actions: [el('button', { type: 'button', class: 'btn ghost', onclick: close }, 'Cancel'), submit],
      onsubmit: save,
    });
  });
}

async function schedulesPanel() {
  const answers = await Promise.all([GET('/api/schedules'), GET('/api/playlists')]);
  const schedules = listOf(answers[0]);
  const playlists = listOf(answers[1]);

  const list = el('section', { class: 'card' },
    el('h2', { text: 'Schedules' }),
    el('p', { class: 'sub', text: 'When each playlist plays. The highest-priority active schedule wins.' }));
  if (schedules.length === 0) {
    appendChildren(list, [emptyState('content', 'No schedules yet.')]);
  } else {
    const rows = schedules.map(function (schedule) {
      const window_ = schedule.start_time ? schedule.start_time + '–' + schedule.end_time : 'all day';
      return el('tr', null,
        el('td', { class: 'name', text: schedule.name }),
        el('td', { class: 'muted', text: 'priority ' + schedule.priority + ' · ' + window_ }),
        el('td', null, badge(schedule.is_active === true ? 'active' : 'inactive')),
        el('td', { class: 'end' }, trashButton('Delete schedule', function () {
          if (!window.confirm('Delete this schedule?')) return;
          deleteAndReport('/api/schedules/' + encodeURIComponent(schedule.id), 'Schedule deleted', 'Could not delete the schedule', redraw);
        })));
    });
    appendChildren(list, [table(['Name', 'When', 'Active', ''], rows)]);
  }
  return el('div', { class: 'stack' }, scheduleForm(playlists, redraw), list);
}

const WEEKDAYS = ['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun'];

function scheduleForm(playlists, done) {
  const card = el('section', { class: 'card' }, el('h2', { text: 'New schedule' }));
  if (playlists.length === 0) {
    appendChildren(card, [el('p', { class: 'sub', text: 'Create a playlist first.' })]);
    return card;
  }

  const nameId = uid('schedule-name');
  const playlistId = uid('schedule-playlist');
  const priorityId = uid('schedule-priority');
  const daysLegend = uid('schedule-days');
  const windowLegend = uid('schedule-window');

  const name = el('input', { type: 'text', id: nameId, placeholder: 'e.g. Weekday mornings', required: true, autocomplete: 'off' });
  const playlist = el('select', { id: playlistId },
    playlists.map(function (p) { return el('option', { value: p.id, text: p.name }); }));
  const dayBoxes = WEEKDAYS.map(function (label, index) {
    return el('input', { type: 'checkbox', value: String(index + 1), checked: true });
  });
  const priority = el('input', { type: 'number', id: priorityId, value: '0', step: '1', style: 'width: 90px' });
  const start = el('input', { type: 'time', 'aria-label': 'Start time' });
  const end = el('input', { type: 'time', 'aria-label': 'End time' });
  const submit = el('button', { type: 'submit', class: 'btn' }, icon('plus'), 'Add schedule');

  async function add(event) {
    event.preventDefault();
    if (submit.disabled) return;
    let prio = parseInt(priority.value, 10);
    if (isNaN(prio)) prio = 0;
    submit.disabled = true;
    try {
      await POST('/api/schedules', {
        name: name.value.trim(),
        playlist_id: playlist.value,
        priority: prio,
        days_of_week: dayBoxes.filter(function (box) { return box.checked; }).map(function (box) { return Number(box.value); }),
        start_time: start.value,
        end_time: end.value,
      });
      toast('Schedule added');
      done();
    } catch (e) {
      toast(e.message, 'err');
      submit.disabled = false;
    }
  }

  const form = el('form', { onsubmit: add },
    el('div', { class: 'grid2 formrow' },
      el('div', { class: 'field' }, el('label', { class: 'label', for: nameId, text: 'Name' }), name),
      el('div', { class: 'field' }, el('label', { class: 'label', for: playlistId, text: 'Playlist' }), playlist)),
    el('div', { class: 'field', role: 'group', 'aria-labelledby': daysLegend },
      el('div', { class: 'label', id: daysLegend, text: 'Days' }),
      el('div', { class: 'days' }, dayBoxes.map(function (box, index) {
        return el('label', { class: 'day' }, box, el('span', { text: WEEKDAYS[index] }));
      }))),
    el('div', { class: 'grid2 formrow' },
      el('div', { class: 'field' },
        el('label', { class: 'label', for: priorityId, text: 'Priority' }), priority,
        el('p', { class: 'hint', text: 'Higher numbers win over lower ones.' })),
      el('div', { class: 'field', role: 'group', 'aria-labelledby': windowLegend },
        el('div', { class: 'label', id: windowLegend, text: 'Time window (optional)' }),
        el('div', { class: 'timewindow' }, start, el('span', { class: 'muted', 'aria-hidden': 'true', text: '–' }), end),
        el('p', { class: 'hint', text: 'Leave both empty to play all day.' }))),
    el('div', { class: 'formend' }, submit));

  appendChildren(card, [el('p', { class: 'sub', text: 'Choose a playlist, the days, and an optional time window.' }), form]);
  return card;
}

// ---------------------------------------------------------------------------
// Settings

function knownZones() {
  try {
    if (typeof Intl.supportedValuesOf === 'function') return Intl.supportedValuesOf('timeZone');
  } catch (e) {
    // older browsers: no suggestions
  }
  return [];
}

async function settingsView() {
  let zone = 'UTC';
  try {
    const settings = await GET('/api/settings');
    if (settings && settings.timezone) zone = String(settings.timezone);
  } catch (e) {
    zone = 'UTC';
  }

  const inputId = uid('timezone');
  const listId = uid('zones');
  const input = el('input', { type: 'text', id: inputId, value: zone, placeholder: 'Area/City, e.g. Asia/Karachi', list: listId, autocomplete: 'off', spellcheck: 'false' });
  const zones = el('datalist', { id: listId }, knownZones().map(function (z) { return el('option', { value: z }); }));
  const save = el('button', { type: 'submit', class: 'btn' }, 'Save time zone');

  let localZone = '';
  try {
    localZone = Intl.DateTimeFormat().resolvedOptions().timeZone || '';
  } catch (e) {
    localZone = '';
  }

  async function saveZone(event) {
    event.preventDefault();
    if (save.disabled) return;
    save.disabled = true;
    try {
      await PUT('/api/settings', { timezone: input.value.trim() });
      toast('Time zone saved');
    } catch (e) {
      toast(e.message, 'err');
    }
    save.disabled = false;
  }

  const zoneCard = el('section', { class: 'card' },
    el('h2', { text: 'Playback time zone' }),
    el('p', { class: 'sub', text: 'Schedules are evaluated in this zone.' }),
    el('form', { novalidate: true, onsubmit: saveZone },
      el('label', { class: 'label', for: inputId, text: 'Time zone' }),
      el('div', { class: 'inline' }, el('div', { class: 'grow' }, input, zones), save),
      localZone ? el('p', { class: 'hint', text: 'This browser is set to ' + localZone + '.' }) : null));

  const hostCard = el('section', { class: 'card' },
    el('h2', { text: 'This host' }),
    el('div', { class: 'rows' }, row('Agent version', state && state.agent_version ? state.agent_version : '')));

  return el('div', { class: 'stack' }, zoneCard, hostCard);
}

boot();
