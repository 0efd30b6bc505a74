// The console page: sign-in, the account's nodes, balance and transactions, and the local
// hardware agent. Every text that comes from the server or the agent goes in as textContent.
'use strict';

const TOKEN_KEY = 'zelvo.token';
const USER_KEY = 'zelvo.user';
const PORT_KEY = 'zelvo.agentPort';
const REFRESH_MS = 5000;
const AGENT_TIMEOUT_MS = 3000;
const MAX_TRANSACTIONS = 10;

const $ = (id) => document.getElementById(id);
let refreshTimer = 0;

class AuthError extends Error {}

async function api(path, options = {}) {
  const headers = {Accept: 'application/json'};
  const token = sessionStorage.getItem(TOKEN_KEY);
  if (token) headers.Authorization = 'Bearer ' + token;
  if (options.body !== undefined) headers['Content-Type'] = 'application/json';
  const res = await fetch(path, {
    method: options.method || 'GET',
    headers,
    body: options.body === undefined ? undefined : JSON.stringify(options.body),
    cache: 'no-store',
    credentials: 'omit',
  });
  let data = null;
  try {
    data = await res.json();
  } catch (e) {
    // a body that is not JSON is reported by status below
  }
  if (res.status === 401 && options.auth !== false) throw new AuthError(detail(data, res));
  if (!res.ok) throw new Error(detail(data, res));
  return data;
}

function detail(data, res) {
  if (data && typeof data.detail === 'string') return data.detail;
  return 'HTTP ' + res.status;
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

function onlineTime(seconds) {
  const s = Math.max(0, num(seconds));
  return Math.floor(s / 3600) + 'h' + Math.floor((s % 3600) / 60) + 'm';
}

const STATUS = new Map([
  ['online', '🟢 在线'], ['running', '🟢 运行中'], ['offline', '⚪ 离线'], ['pending', '🟡 待验证']]);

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
    fill(item).forEach(([value, cls], i) => cell(row, labels[i], value, cls));
  }
  $(id).hidden = rows.length === 0;
  $(id + '-empty').hidden = rows.length !== 0;
}

async function refresh() {
  clearTimeout(refreshTimer);
  try {
    const [devices, me, earnings] = await Promise.all([
      api('/api/my-devices'), api('/api/auth/me'), api('/api/my-earnings')]);
    if (!sessionStorage.getItem(TOKEN_KEY)) return;  // signed out while waiting
    const nodes = list(devices, 'devices').filter((n) => n && typeof n === 'object');
    let total = 0;
    let online = 0;
    fillTable('nodes', nodes, (n) => {
      const status = text(n.status, 'unknown');
      total += num(n.total_earnings);
      if (status === 'online' || status === 'running') online++;
      return [
        [text(n.id)],
        [text(n.gpu_name)],
        [STATUS.get(status) || status, STATUS.has(status) ? 'status-' + status : ''],
        [num(n.hourly_rate).toFixed(2), 'num'],
        [num(n.total_earnings).toFixed(4), 'num'],
        [onlineTime(n.online_seconds)],
        [text(n.tasks_completed, '0'), 'num'],
      ];
    });
    const txs = list(earnings, 'transactions').filter((t) => t && typeof t === 'object')
      .slice(0, MAX_TRANSACTIONS);
    fillTable('transactions', txs, (t) => [
      [text(t.created_at).slice(0, 19).replace('T', ' ')],
      [text(t.type)],
      [num(t.amount).toFixed(4), num(t.amount) < 0 ? 'num neg' : 'num pos'],
      [text(t.description)],
    ]);
    $('balance').textContent = '¥' + num(me && me.credit_balance).toFixed(4);
    $('total').textContent = '¥' + total.toFixed(4);
    $('online').textContent = online + ' / ' + nodes.length;
    $('refresh-msg').textContent = '';
  } catch (e) {
    if (!sessionStorage.getItem(TOKEN_KEY)) return;
    if (e instanceof AuthError) {
      signOut('登录已失效，请重新登录');
      return;
    }
    $('refresh-msg').textContent = '⚠️ 刷新失败: ' + e.message;
  }
  refreshTimer = setTimeout(refresh, REFRESH_MS);
}

function showConsole() {
  $('login-view').hidden = true;
  $('console-view').hidden = false;
  $('who').hidden = false;
  $('user').textContent = '👤 ' + text(sessionStorage.getItem(USER_KEY), '');
  refresh();
}

function signOut(message) {
  clearTimeout(refreshTimer);
  sessionStorage.removeItem(TOKEN_KEY);
  sessionStorage.removeItem(USER_KEY);
  $('console-view').hidden = true;
  $('who').hidden = true;
  $('login-view').hidden = false;
  $('login-msg').textContent = message || '';
  $('password').value = '';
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

const HARDWARE = [
  ['CPU', (r) => r.cpu && r.cpu.model],
  ['CPU 核心', (r) => r.cpu && r.cpu.cores],
  ['CPU 线程', (r) => r.cpu && r.cpu.threads],
  ['GPU', (r) => r.gpu && r.gpu.name, '未检测到'],
  ['GPU 显存', (r) => r.gpu && r.gpu.vram_mb ? r.gpu.vram_mb + ' MB' : '', '未知'],
  ['内存', (r) => r.ram && r.ram.total_gb ? r.ram.total_gb + ' GB' : '', '未知'],
  ['硬盘', (r) => r.storage && r.storage.total_gb ? r.storage.total_gb + ' GB' : '', '未知'],
  ['硬盘类型', (r) => r.storage && r.storage.type],
  ['操作系统', (r) => r.os && r.os.name],
  ['系统内核', (r) => r.os && [r.os.system, r.os.release].filter(Boolean).join(' ')],
  ['Agent 版本', (r) => r.agent_version],
  ['检测时间', (r) => r.timestamp],
];

function agentPort() {
  const port = Number($('agent-port').value);
  return Number.isInteger(port) && port >= 1 && port <= 65535 ? port : 0;
}

async function detect() {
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
  } catch (e) {
    table.hidden = true;
    if (abort.signal.aborted) {
      msg.textContent = '⚠️ 本机 Agent（' + where + '）在 3 秒内没有应答。';
    } else if (e instanceof TypeError) {
      msg.textContent = '❌ 未连接到本机 Agent（' + where + '）。请先运行 zelvo agent 或 zelvo start，再点击「检测本机硬件」。';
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
  $('logout').addEventListener('click', () => signOut(''));
  $('detect').addEventListener('click', detect);
  const port = localStorage.getItem(PORT_KEY);
  if (port) $('agent-port').value = port;
  if (sessionStorage.getItem(TOKEN_KEY)) showConsole();
  else signOut('');
});
