// The console page: sign-in, the account's nodes, earnings over time, balance and
// transactions, and the local hardware agent. Every text that comes from the server or
// the agent goes in as textContent; the chart is drawn here as SVG elements.
'use strict';

const TOKEN_KEY = 'zelvo.token';
const USER_KEY = 'zelvo.user';
const PORT_KEY = 'zelvo.agentPort';
const MACHINE_KEY = 'zelvo.thisMachine';
const REFRESH_MS = 5000;
const REQUEST_TIMEOUT_MS = 10000;
const AGENT_TIMEOUT_MS = 3000;
const PER_PAGE = 20;
const SVG = 'http://www.w3.org/2000/svg';

const $ = (id) => document.getElementById(id);
let refreshTimer = 0;
let refreshSeq = 0;
let nodes = [];
let chartData = null;
let chartKey = '';
let span = 'hourly';
let page = 1;
let fetchedAt = 0;    // performance.now() of the last good refresh
let updatedAt = null; // its wall-clock time
let stale = false;
let dialogAction = null;
let thisMachine = readMachine();

class AuthError extends Error {}

// The failure of a request, said in the page's language.
function failure(e) {
  if (e && e.name === 'AbortError') return new Error('服务器在 10 秒内没有应答');
  if (e instanceof TypeError) return new Error('无法连接服务器');
  return e;
}

async function api(path, options = {}) {
  const headers = {Accept: 'application/json'};
  const token = sessionStorage.getItem(TOKEN_KEY);
  if (token) headers.Authorization = 'Bearer ' + token;
  if (options.body !== undefined) headers['Content-Type'] = 'application/json';
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), REQUEST_TIMEOUT_MS);
  let res;
  let data = null;
  let readable = true;
  try {
    res = await fetch(path, {
      method: options.method || 'GET',
      headers,
      body: options.body === undefined ? undefined : JSON.stringify(options.body),
      cache: 'no-store',
      credentials: 'omit',
      signal: abort.signal,
    });
    try {
      data = await res.json();
    } catch (e) {
      if (e.name === 'AbortError') throw e;
      readable = false;  // reported below by status
    }
  } catch (e) {
    throw failure(e);
  } finally {
    clearTimeout(timer);
  }
  if (res.status === 401 && options.auth !== false) throw new AuthError(detail(data, res));
  if (!res.ok) throw new Error(detail(data, res));
  if (!readable) throw new Error('服务器的应答无法读取');
  return data;
}

function detail(data, res) {
  if (data && typeof data.detail === 'string') return data.detail;
  return '服务器返回了错误（HTTP ' + res.status + '）';
}

// Lists may come bare or wrapped in an object.
function list(data, key) {
  if (Array.isArray(data)) return data;
  if (data && Array.isArray(data[key])) return data[key];
  return [];
}

function num(v) {
  const n = Number(v);
  return Number.isFinite(n) ? n : 0;
}

function text(v, fallback = '—') {
  return v === undefined || v === null || v === '' ? fallback : String(v);
}

function firstChars(s, n) {
  return Array.from(String(s)).slice(0, n).join('');
}

// ---- time ------------------------------------------------------------------------

const pad = (n) => String(n).padStart(2, '0');

// The server's and the agent's time stamps are local time without a zone.
function parseLocal(value) {
  const m = /^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2}))?)?/.exec(text(value, ''));
  if (!m) return null;
  const d = new Date(+m[1], +m[2] - 1, +m[3], +(m[4] || 0), +(m[5] || 0), +(m[6] || 0));
  return Number.isNaN(d.getTime()) ? null : d;
}

function clock(d) {
  return pad(d.getHours()) + ':' + pad(d.getMinutes());
}

function fullTime(d) {
  return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate()) + ' ' + clock(d) + ':' +
    pad(d.getSeconds());
}

function shortTime(d) {
  const now = new Date();
  const day = (x) => new Date(x.getFullYear(), x.getMonth(), x.getDate()).getTime();
  const days = Math.round((day(now) - day(d)) / 86400000);
  if (days === 0) return '今天 ' + clock(d);
  if (days === 1) return '昨天 ' + clock(d);
  const date = pad(d.getMonth() + 1) + '-' + pad(d.getDate());
  if (d.getFullYear() === now.getFullYear()) return date + ' ' + clock(d);
  return d.getFullYear() + '-' + date;
}

function ago(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  if (s < 5) return '刚刚';
  if (s < 60) return s + ' 秒前';
  if (s < 3600) return Math.floor(s / 60) + ' 分钟前';
  if (s < 86400) return Math.floor(s / 3600) + ' 小时前';
  return Math.floor(s / 86400) + ' 天前';
}

function onlineTime(seconds) {
  const s = Math.max(0, num(seconds));
  return Math.floor(s / 3600) + 'h' + Math.floor((s % 3600) / 60) + 'm';
}

// ---- tables ----------------------------------------------------------------------

function cell(row, label, value, cls) {
  const td = row.insertCell();
  td.setAttribute('data-label', label);
  td.textContent = value;
  if (cls) td.className = cls;
  return td;
}

function fillTable(id, rows, fill) {
  const body = $(id).tBodies[0];
  const labels = Array.from($(id).tHead.rows[0].cells, (th) => th.textContent);
  body.replaceChildren();
  for (const item of rows) {
    const row = body.insertRow();
    fill(item, row).forEach(([value, cls, title], i) => {
      const td = cell(row, labels[i], value, cls);
      if (title) td.title = title;
    });
  }
  $(id).hidden = rows.length === 0;
  $(id + '-empty').hidden = rows.length !== 0;
}

function button(label, cls, onClick) {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = cls;
  b.textContent = label;
  b.addEventListener('click', onClick);
  return b;
}

// ---- nodes -----------------------------------------------------------------------

const PRESENCE = new Map([
  ['online', '🟢 在线'], ['late', '🟡 延迟'], ['offline', '⚪ 离线'], ['pending', '🔵 待验证'],
  ['running', '🟢 运行中']]);
const UNKNOWN_STATE = '❔ 未知';
// The platform gives no rate (null) until a node has been online for ten minutes.
const RATE_TIP = '最近 24 小时的收益 ÷ 这 24 小时内的在线时长；在线不足 10 分钟时显示 —';

function presenceOf(n) {
  return text(n.presence, '') || text(n.status, 'unknown');
}

// The node this machine is: the one whose registered hardware is what the agent reported,
// the most recently heard from when several are. The worker registers the GPU model cut to
// 100 characters, the OS text cut to 200 and the memory in tenths of a GiB.
function machineNode() {
  const m = thisMachine;
  if (!m) return null;
  const matches = nodes.filter((n) =>
    num(n.cpu_cores) === m.cores && text(n.os_info, '') === firstChars(m.os, 200) &&
    text(n.gpu_name, '') === firstChars(m.gpu, 100) &&
    num(n.ram_gb) >= m.ram_gb && num(n.ram_gb) < m.ram_gb + 1.05);
  matches.sort((a, b) => num(a.heartbeat_age ?? Infinity) - num(b.heartbeat_age ?? Infinity));
  return matches[0] || null;
}

function renderNodes() {
  const mine = machineNode();
  let total = 0;
  let online = 0;
  fillTable('nodes', nodes, (n, row) => {
    const state = presenceOf(n);
    total += num(n.total_earnings);
    if (state === 'online' || state === 'running') online++;
    row.dataset.id = text(n.id, '');
    const age = n.heartbeat_age === null || n.heartbeat_age === undefined ? null : num(n.heartbeat_age);
    const beat = parseLocal(n.last_heartbeat);
    return [
      [text(n.display_name, '#' + text(n.id)), 'name',
        '节点 #' + text(n.id) + (n.cpu_model ? ' · ' + n.cpu_model : '')],
      [text(n.gpu_name)],
      [stale ? UNKNOWN_STATE : (PRESENCE.get(state) || state), 'state state-' + (stale ? 'unknown' : state),
        age === null ? '' : '已 ' + Math.floor(age) + ' 秒没有收到节点的请求'],
      [age === null ? '—' : ago(age), 'age', beat ? '最后心跳 ' + fullTime(beat) : ''],
      [n.hourly_rate === null ? '—' : num(n.hourly_rate).toFixed(2), 'num', RATE_TIP],
      [num(n.total_earnings).toFixed(4), 'num'],
      [text(n.tasks_completed, '0'), 'num'],
      [onlineTime(n.online_seconds), 'num'],
      ['', 'actions'],
    ];
  });
  for (const row of $('nodes').tBodies[0].rows) {
    const n = nodes.find((x) => text(x.id, '') === row.dataset.id);
    if (!n) continue;
    const age = row.cells[3];
    if (n.heartbeat_age !== null && n.heartbeat_age !== undefined) age.dataset.age = num(n.heartbeat_age);
    if (n === mine) {
      const badge = document.createElement('span');
      badge.className = 'badge';
      badge.textContent = '📍 本机';
      row.cells[0].append(' ', badge);
    }
    row.cells[8].append(button('重命名', 'small plain', () => openRename(n)),
      button('删除', 'small plain danger', () => openRemove(n)));
  }
  $('total').textContent = '¥' + total.toFixed(4);
  $('online').textContent = (stale ? '—' : online) + ' / ' + nodes.length;
}

// ---- transactions ----------------------------------------------------------------

const TYPES = new Map([
  ['earning', '收益'], ['topup', '充值'], ['top_up', '充值'], ['recharge', '充值'], ['deposit', '充值'],
  ['withdraw', '提现'], ['withdrawal', '提现'], ['refund', '退款'], ['fee', '手续费'], ['bonus', '奖励'],
  ['reward', '奖励'], ['payment', '消费'], ['purchase', '消费'], ['spend', '消费'], ['adjustment', '调整']]);

function renderTransactions(data) {
  const txs = list(data, 'transactions').filter((t) => t && typeof t === 'object');
  fillTable('transactions', txs, (t) => {
    const when = parseLocal(t.created_at);
    const type = text(t.type);
    const amount = num(t.amount);
    return [
      [when ? shortTime(when) : text(t.created_at), 'time', when ? fullTime(when) : ''],
      [TYPES.get(type) || type, 'type', TYPES.has(type) ? type : ''],
      [(amount > 0 ? '+' : '') + amount.toFixed(4), amount < 0 ? 'num amount neg' : 'num amount pos'],
      [text(t.description), 'desc'],
    ];
  });
  const pages = Math.max(1, num(data && data.pages));
  page = Math.min(Math.max(1, num(data && data.page) || page), pages);
  $('pager').hidden = pages <= 1;
  $('page-info').textContent = '第 ' + page + ' / ' + pages + ' 页 · 共 ' + num(data && data.total) + ' 条';
  $('prev-page').disabled = page <= 1;
  $('next-page').disabled = page >= pages;
}

function turnPage(step) {
  page = Math.max(1, page + step);
  refresh();
}

// ---- chart -----------------------------------------------------------------------

function svg(name, attrs, parent) {
  const el = document.createElementNS(SVG, name);
  for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, v);
  if (parent) parent.append(el);
  return el;
}

// The top of the value axis: 1, 2 or 5 times a power of ten, at least the largest value.
function axisTop(max) {
  if (max <= 0) return 1;
  const unit = Math.pow(10, Math.floor(Math.log10(max)));
  for (const f of [1, 2, 5, 10]) if (f * unit >= max - 1e-12) return f * unit;
  return 10 * unit;
}

function money(v, top) {
  return '¥' + (top >= 10 ? v.toFixed(0) : top >= 1 ? v.toFixed(1) : v.toFixed(top >= 0.1 ? 2 : 4));
}

function bucketLabel(b, hourly, long) {
  const d = parseLocal(b.start);
  if (!d) return text(b.start);
  const date = pad(d.getMonth() + 1) + '-' + pad(d.getDate());
  if (!hourly) return long ? d.getFullYear() + '-' + date : date;
  return long ? date + ' ' + clock(d) + '–' + pad((d.getHours() + 1) % 24) + ':00' : clock(d);
}

function drawChart() {
  if (!chartData) return;
  const hourly = span === 'hourly';
  const buckets = list(chartData[span], span).filter((b) => b && typeof b === 'object');
  const box = $('chart');
  const width = Math.max(240, Math.floor(box.clientWidth || 600));
  const height = width < 500 ? 160 : 200;
  const pad4 = {left: 48, right: 10, top: 10, bottom: 24};
  const plotW = width - pad4.left - pad4.right;
  const plotH = height - pad4.top - pad4.bottom;
  // A refresh that changed nothing leaves the drawing (and a tooltip being read) alone.
  const key = JSON.stringify([span, width, buckets]);
  if (key === chartKey) return;
  chartKey = key;
  const amounts = buckets.map((b) => Math.max(0, num(b.amount)));
  const sum = amounts.reduce((a, b) => a + b, 0);
  const max = Math.max(0, ...amounts);
  const top = axisTop(max);
  const chart = svg('svg', {width, height, viewBox: `0 0 ${width} ${height}`, 'aria-hidden': 'true',
    class: 'chart'});
  for (const f of [0, 0.5, 1]) {
    const y = pad4.top + plotH * (1 - f);
    svg('line', {x1: pad4.left, x2: width - pad4.right, y1: y, y2: y, class: 'grid'}, chart);
    svg('text', {x: pad4.left - 6, y: y + 4, 'text-anchor': 'end'}, chart).textContent = money(top * f, top);
  }
  const slot = plotW / Math.max(1, buckets.length);
  const barW = Math.max(1, slot * 0.7);
  const every = hourly ? 6 : 7;
  buckets.forEach((b, i) => {
    const h = plotH * amounts[i] / top;
    const x = pad4.left + i * slot + (slot - barW) / 2;
    const bar = svg('rect', {x: x.toFixed(1), y: (pad4.top + plotH - h).toFixed(1), width: barW.toFixed(1),
      height: h.toFixed(1), class: amounts[i] > 0 ? 'bar' : 'bar zero'}, chart);
    svg('title', {}, bar).textContent = bucketLabel(b, hourly, true) + '  ¥' + amounts[i].toFixed(4);
    if ((buckets.length - 1 - i) % every === 0) {
      const cx = x + barW / 2;
      const anchor = cx < pad4.left + 20 ? 'start' : cx > width - 30 ? 'end' : 'middle';
      svg('text', {x: cx.toFixed(1), y: height - 6, 'text-anchor': anchor}, chart).textContent =
        bucketLabel(b, hourly, false);
    }
  });
  box.replaceChildren(chart);

  const body = $('chart-table').tBodies[0];
  body.replaceChildren();
  buckets.forEach((b, i) => {
    const row = body.insertRow();
    row.insertCell().textContent = bucketLabel(b, hourly, true);
    row.insertCell().textContent = amounts[i].toFixed(4);
  });
  const what = hourly ? '过去 24 小时' : '过去 30 天';
  $('chart-caption').textContent = what + (hourly ? '每小时的收益' : '每天的收益');
  const best = amounts.indexOf(max);
  $('chart-summary').textContent = sum > 0
    ? what + '收益合计 ¥' + sum.toFixed(4) + ' · 最高 ¥' + max.toFixed(4) + '（' +
      bucketLabel(buckets[best], hourly, true) + '）'
    : what + '暂无收益';
  $('span-hourly').setAttribute('aria-pressed', String(hourly));
  $('span-daily').setAttribute('aria-pressed', String(!hourly));
}

function showSpan(which) {
  span = which;
  drawChart();
}

// ---- refresh and freshness -------------------------------------------------------

function showFreshness() {
  if (!updatedAt) {
    $('updated').textContent = '尚未更新';
    return;
  }
  const seconds = (performance.now() - fetchedAt) / 1000;
  $('updated').textContent = '最后更新 ' + fullTime(updatedAt).slice(11) + '（' + ago(seconds) + '）';
  for (const td of document.querySelectorAll('#nodes td[data-age]'))
    td.textContent = ago(num(td.dataset.age) + seconds);
}

function setStale(on, reason) {
  stale = on;
  for (const id of ['console-view', 'history-view']) $(id).classList.toggle('stale', on);
  if (!on) {
    $('refresh-msg').textContent = '';
    return;
  }
  // Nothing here may still claim a node is online: the states are unknown until the
  // next good refresh.
  for (const td of document.querySelectorAll('#nodes td.state')) {
    td.textContent = UNKNOWN_STATE;
    td.className = 'state state-unknown';
    td.title = '刷新失败，当前状态未知';
  }
  $('online').textContent = '— / ' + nodes.length;
  $('refresh-msg').textContent = '⚠️ 刷新失败：' + reason + '。' +
    (updatedAt ? '以下数据停留在 ' + fullTime(updatedAt).slice(11) + '，可能已过时；' : '') + '正在自动重试…';
}

async function refresh() {
  clearTimeout(refreshTimer);
  const seq = ++refreshSeq;
  try {
    const [devices, me, earned, txs] = await Promise.all([
      api('/api/my-devices'), api('/api/auth/me'), api('/api/my-earnings/history'),
      api('/api/my-transactions?page=' + page + '&per_page=' + PER_PAGE)]);
    if (seq !== refreshSeq || !sessionStorage.getItem(TOKEN_KEY)) return;  // superseded or signed out
    nodes = list(devices, 'devices').filter((n) => n && typeof n === 'object');
    chartData = earned && typeof earned === 'object' ? earned : null;
    fetchedAt = performance.now();
    updatedAt = new Date();
    stale = false;
    renderNodes();
    renderTransactions(txs);
    drawChart();
    $('balance').textContent = '¥' + num(me && me.credit_balance).toFixed(4);
    setStale(false);
    showFreshness();
  } catch (e) {
    if (seq !== refreshSeq || !sessionStorage.getItem(TOKEN_KEY)) return;
    if (e instanceof AuthError) {
      signOut('登录已失效，请重新登录');
      return;
    }
    setStale(true, e.message);
  }
  refreshTimer = setTimeout(refresh, REFRESH_MS);
}

// ---- renaming and removing -------------------------------------------------------

function openDialog(title, body, okLabel, danger, withName, action) {
  $('dialog-title').textContent = title;
  $('dialog-text').textContent = body;
  $('dialog-ok').textContent = okLabel;
  $('dialog-ok').classList.toggle('danger-fill', danger);
  $('dialog-name-label').hidden = !withName;
  $('dialog-msg').textContent = '';
  dialogAction = action;
  $('node-dialog').showModal();
  if (withName) $('dialog-name').select();
  else $('dialog-cancel').focus();
}

// The dialog starts with the name the node is shown by, selected; saving a generated name
// unchanged keeps it generated.
function openRename(n) {
  const shown = text(n.name, '') || text(n.display_name, '');
  $('dialog-name').value = shown;
  openDialog('重命名节点 #' + text(n.id), '留空则恢复为按硬件生成的名称。', '保存', false, true, async () => {
    const name = $('dialog-name').value;
    if (!n.name && name === shown) return;
    await api('/api/devices/' + encodeURIComponent(n.id), {method: 'PATCH', body: {name}});
  });
}

function openRemove(n) {
  openDialog('删除节点「' + text(n.display_name, '#' + text(n.id)) + '」？',
    '节点和它的任务记录会被删除，账户余额和交易记录保留。若这台机器上的 worker 仍在运行，' +
    '它将无法再上报心跳；重新启动后会注册为新节点。', '删除', true, false,
    () => api('/api/devices/' + encodeURIComponent(n.id), {method: 'DELETE'}));
}

async function confirmDialog(event) {
  event.preventDefault();
  const ok = $('dialog-ok');
  ok.disabled = true;
  $('dialog-msg').textContent = '';
  try {
    await dialogAction();
    $('node-dialog').close();
    refresh();
  } catch (e) {
    if (e instanceof AuthError) {
      $('node-dialog').close();
      signOut('登录已失效，请重新登录');
      return;
    }
    $('dialog-msg').textContent = '❌ 操作失败：' + e.message;
  } finally {
    ok.disabled = false;
  }
}

// ---- session ---------------------------------------------------------------------

function showConsole() {
  $('login-view').hidden = true;
  for (const id of ['console-view', 'history-view', 'who']) $(id).hidden = false;
  $('user').textContent = '👤 ' + text(sessionStorage.getItem(USER_KEY), '');
  refresh();
}

function signOut(message) {
  clearTimeout(refreshTimer);
  refreshSeq++;
  sessionStorage.removeItem(TOKEN_KEY);
  sessionStorage.removeItem(USER_KEY);
  for (const id of ['console-view', 'history-view', 'who']) $(id).hidden = true;
  $('login-view').hidden = false;
  $('login-msg').textContent = message || '';
  $('password').value = '';
  nodes = [];
  chartData = null;
  chartKey = '';
  updatedAt = null;
  page = 1;
  setStale(false);
}

// Revokes the token on the server as well; the page forgets it whether or not that works.
function signOutByUser() {
  const token = sessionStorage.getItem(TOKEN_KEY);
  if (token)
    fetch('/api/auth/logout', {method: 'POST', headers: {Authorization: 'Bearer ' + token},
      cache: 'no-store', credentials: 'omit'}).catch(() => {});
  signOut('');
}

async function signIn(event) {
  event.preventDefault();
  const button = event.submitter || $('login').querySelector('button');
  button.disabled = true;
  $('login-msg').textContent = '';
  try {
    const username = $('username').value.trim();
    const data = await api('/api/auth/login', {
      method: 'POST', body: {username, password: $('password').value}, auth: false});
    if (!data || typeof data.token !== 'string' || !data.token) throw new Error('服务器没有返回令牌');
    sessionStorage.setItem(TOKEN_KEY, data.token);
    sessionStorage.setItem(USER_KEY, username);
    $('password').value = '';
    showConsole();
  } catch (e) {
    $('login-msg').textContent = '❌ 登录失败: ' + e.message;
  } finally {
    button.disabled = false;
  }
}

// ---- the hardware agent ----------------------------------------------------------

const DISK_TYPES = new Map([
  ['nvme', 'NVMe 固态硬盘'], ['ssd', '固态硬盘 (SSD)'], ['hdd', '机械硬盘 (HDD)'], ['unknown', '未知']]);

const HARDWARE = [
  ['CPU', (r) => r.cpu && r.cpu.model],
  ['CPU 核心', (r) => r.cpu && r.cpu.cores],
  ['GPU', (r) => r.gpu && r.gpu.name, '未检测到'],
  ['GPU 显存', (r) => r.gpu && r.gpu.vram_mb ? r.gpu.vram_mb + ' MB' : '', '未知'],
  ['内存', (r) => r.ram && r.ram.total_gb ? r.ram.total_gb + ' GB' : '', '未知'],
  ['硬盘', (r) => r.storage && r.storage.total_gb ? r.storage.total_gb + ' GB' : '', '未知'],
  ['硬盘类型', (r) => r.storage && (DISK_TYPES.get(r.storage.type) || r.storage.type), '未知'],
  ['操作系统', (r) => r.os && (r.os.name || [r.os.system, r.os.release].filter(Boolean).join(' '))],
  ['Agent 版本', (r) => r.agent_version],
  ['检测时间', (r) => {
    const d = parseLocal(r.timestamp);
    return d ? fullTime(d) : r.timestamp;
  }],
];

function readMachine() {
  try {
    const m = JSON.parse(sessionStorage.getItem(MACHINE_KEY) || 'null');
    return m && typeof m === 'object' ? m : null;
  } catch (e) {
    return null;
  }
}

// What the agent said about this machine, in the terms the worker registers it with.
function rememberMachine(report) {
  const get = (f, fallback) => {
    try {
      const v = f(report);
      return v === undefined || v === null ? fallback : v;
    } catch (e) {
      return fallback;
    }
  };
  thisMachine = {
    cores: num(get((r) => r.cpu.cores, 0)),
    cpu: String(get((r) => r.cpu.model, '')),
    gpu: String(get((r) => r.gpu.name, '')),
    os: String(get((r) => r.os.name, '')),
    ram_gb: num(get((r) => r.ram.total_gb, 0)),
  };
  sessionStorage.setItem(MACHINE_KEY, JSON.stringify(thisMachine));
  if (!sessionStorage.getItem(TOKEN_KEY)) return;
  renderNodes();
  // The worker does not register its processor; the check on this machine tells it.
  const node = machineNode();
  const cpu = firstChars(thisMachine.cpu.trim(), 200);
  if (node && cpu && node.cpu_model !== cpu)
    api('/api/devices/' + encodeURIComponent(node.id), {method: 'PATCH', body: {cpu_model: cpu}})
      .then(() => refresh(), () => {});
}

function agentPort() {
  const port = Number($('agent-port').value);
  return Number.isInteger(port) && port >= 1 && port <= 65535 ? port : 0;
}

// `onLoad`: the page asks once by itself; the agent keeps its answer for 5 s anyway.
async function detect(onLoad = false) {
  const port = agentPort();
  const table = $('hw');
  const msg = $('detect-msg');
  if (!port) {
    msg.textContent = '❌ 端口应为 1 到 65535 之间的整数';
    return;
  }
  localStorage.setItem(PORT_KEY, String(port));
  const where = '127.0.0.1:' + port;
  $('detect').disabled = true;
  msg.textContent = '⏳ 正在询问本机 Agent…';
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), AGENT_TIMEOUT_MS);
  try {
    const res = await fetch('http://' + where + '/detect', {
      signal: abort.signal, cache: 'no-store', credentials: 'omit', referrerPolicy: 'no-referrer'});
    if (!res.ok) throw new Error('HTTP ' + res.status);
    const report = await res.json();
    if (!report || typeof report !== 'object') throw new Error('应答不是 JSON 对象');
    const body = table.tBodies[0];
    body.replaceChildren();
    for (const [label, get, fallback] of HARDWARE) {
      const row = body.insertRow();
      cell(row, '项目', label);
      let value;
      try {
        value = get(report);
      } catch (e) {
        value = undefined;
      }
      cell(row, '值', text(value, fallback || '—'));
    }
    table.hidden = false;
    msg.textContent = '✅ 已从本机 Agent（' + where + '）获取硬件信息';
    rememberMachine(report);
  } catch (e) {
    table.hidden = true;
    if (abort.signal.aborted) {
      msg.textContent = '⚠️ 本机 Agent（' + where + '）在 3 秒内没有应答。';
    } else if (e instanceof TypeError) {
      msg.textContent = (onLoad ? 'ℹ️' : '❌') + ' 未连接到本机 Agent（' + where +
        '）。请先运行 zelvo agent 或 zelvo start，再点击「检测本机硬件」。';
    } else {
      msg.textContent = '❌ 本机 Agent（' + where + '）的应答无法读取: ' + e.message;
    }
  } finally {
    clearTimeout(timer);
    $('detect').disabled = false;
  }
}

document.addEventListener('DOMContentLoaded', () => {
  $('login').addEventListener('submit', signIn);
  $('logout').addEventListener('click', signOutByUser);
  $('detect').addEventListener('click', () => detect());
  $('span-hourly').addEventListener('click', () => showSpan('hourly'));
  $('span-daily').addEventListener('click', () => showSpan('daily'));
  $('prev-page').addEventListener('click', () => turnPage(-1));
  $('next-page').addEventListener('click', () => turnPage(1));
  $('dialog-form').addEventListener('submit', confirmDialog);
  $('dialog-cancel').addEventListener('click', () => $('node-dialog').close());
  let resizeTimer = 0;
  window.addEventListener('resize', () => {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(drawChart, 150);
  });
  setInterval(showFreshness, 1000);
  const port = localStorage.getItem(PORT_KEY);
  if (port) $('agent-port').value = port;
  if (sessionStorage.getItem(TOKEN_KEY)) showConsole();
  else signOut('');
  detect(true);
});
