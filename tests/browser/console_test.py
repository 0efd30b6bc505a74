#!/usr/bin/env python3
"""The dev server's console page in a real browser (headless Chromium).

Runs zelvo-devserver and zelvo-agent on free ports, loads the page from the dev server's
origin, so that the page's call to the agent is a cross-origin request that Chromium checks
against the agent's CORS headers, and walks it through sign-in, the node table after a node
registered and earned, hardware detection, an agent that does not answer in time and no
agent at all. Screenshots of the states go to --artifacts.

Chromium is driven over its DevTools protocol on a pipe (--remote-debugging-pipe: commands
on fd 3, answers on fd 4, each message ended by a NUL byte), with the standard library only.

Exit status 0 passed, 1 failed, 77 skipped (no Chromium installed).
"""

import argparse
import base64
import fcntl
import json
import os
import select
import shutil
import signal
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

SKIP = 77
NETNS_MARK = 'ZELVO_BROWSER_NETNS'
# Seconds without a request before the dev server calls a node offline; it is late after
# two heartbeat intervals, half of this.
NODE_TIMEOUT = 20
PHONE_HEIGHT = 667
FAKE_GPU = '<img src=x id=xss-agent>测试显卡 "RTX"'
NODE_GPU = '<img src=x id=xss-node>节点显卡 & <b>'


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


# Plain HTTP to 127.0.0.1 only, never through a proxy from the environment.
HTTP = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def http(method, url, body=None, token=None):
    headers = {}
    data = None
    if body is not None:
        data = json.dumps(body).encode()
        headers['Content-Type'] = 'application/json'
    if token:
        headers['Authorization'] = 'Bearer ' + token
    req = urllib.request.Request(url, data=data, headers=headers, method=method)
    try:
        with HTTP.open(req, timeout=10) as res:
            return res.status, res.headers, res.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


def api(base, method, path, body=None, token=None):
    status, _, raw = http(method, base + path, body, token)
    check(status == 200, f'{method} {path} answered {status}: {raw[:200]!r}')
    return json.loads(raw)


def answers(url):
    try:
        return http('GET', url)[0] == 200
    except OSError:
        return False


def wait_until(what, predicate, timeout):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure(f'timed out after {timeout} s waiting for {what}')
        time.sleep(0.1)


class Browser:
    """One headless Chromium with one page, driven over the DevTools pipe."""

    FLAGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
             '--disable-background-networking', '--disable-component-update', '--disable-sync',
             '--no-default-browser-check', '--no-proxy-server', '--disable-dev-shm-usage',
             # Nothing but the loopback address resolves: the test stays on this machine.
             '--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1']

    def __init__(self, exe, workdir, log):
        cmd_r, self.cmd_w = os.pipe()
        self.resp_r, resp_w = os.pipe()

        def onto_3_and_4():
            # Copies above 10 first, so that dup2 never meets its own source.
            a = fcntl.fcntl(cmd_r, fcntl.F_DUPFD, 10)
            b = fcntl.fcntl(resp_w, fcntl.F_DUPFD, 10)
            os.dup2(a, 3)
            os.dup2(b, 4)

        env = dict(os.environ, HOME=workdir, XDG_CONFIG_HOME=workdir + '/config',
                   XDG_CACHE_HOME=workdir + '/cache')
        self.proc = subprocess.Popen(
            [exe, *self.FLAGS, '--remote-debugging-pipe', '--user-data-dir=' + workdir + '/profile',
             'about:blank'],
            stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=env,
            pass_fds=(3, 4), preexec_fn=onto_3_and_4)
        os.close(cmd_r)
        os.close(resp_w)
        self.buffer = b''
        self.next_id = 0
        self.answers = {}
        self.events = []
        target = self.call('Target.createTarget', {'url': 'about:blank'})['targetId']
        self.session = self.call('Target.attachToTarget',
                                 {'targetId': target, 'flatten': True})['sessionId']
        for domain in ('Page', 'Runtime', 'Log'):
            self.page(domain + '.enable')

    def close(self):
        if self.proc.poll() is None:
            try:
                self.call('Browser.close', timeout=5)
            except Exception:
                pass
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        os.close(self.cmd_w)
        os.close(self.resp_r)

    def _read(self, deadline):
        while b'\0' not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failure('Chromium did not answer in time')
            ready, _, _ = select.select([self.resp_r], [], [], left)
            if ready:
                chunk = os.read(self.resp_r, 1 << 20)
                if not chunk:
                    raise Failure(f'Chromium closed its DevTools pipe (exit {self.proc.poll()})')
                self.buffer += chunk
        message, self.buffer = self.buffer.split(b'\0', 1)
        message = json.loads(message)
        if 'id' in message:
            self.answers[message['id']] = message
        else:
            self.events.append(message)

    def call(self, method, params=None, session=None, timeout=30):
        self.next_id += 1
        message = {'id': self.next_id, 'method': method, 'params': params or {}}
        if session:
            message['sessionId'] = session
        data = json.dumps(message).encode() + b'\0'
        while data:
            data = data[os.write(self.cmd_w, data):]
        deadline = time.monotonic() + timeout
        while self.next_id not in self.answers:
            self._read(deadline)
        answer = self.answers.pop(self.next_id)
        if 'error' in answer:
            raise Failure(f'{method}: {answer["error"]}')
        return answer['result']

    def page(self, method, params=None, timeout=30):
        return self.call(method, params, self.session, timeout)

    def eval(self, expression, timeout=30):
        result = self.page('Runtime.evaluate', {'expression': expression, 'awaitPromise': True,
                                                'returnByValue': True}, timeout)
        if 'exceptionDetails' in result:
            raise Failure(f'script failed: {expression}\n{result["exceptionDetails"]}')
        return result['result'].get('value')

    def wait(self, what, expression, timeout=10):
        return wait_until(what, lambda: self.eval(expression), timeout)

    def open(self, url, width, height=900):
        self.page('Emulation.setDeviceMetricsOverride',
                  {'width': width, 'height': height, 'deviceScaleFactor': 1, 'mobile': width < 600})
        # A mark on the old document tells it apart from the new one, also on a reload.
        self.eval('window.oldDocument = true')
        self.page('Page.navigate', {'url': url})
        self.wait('the page to load', f"!window.oldDocument && location.href === {json.dumps(url)} "
                  "&& document.readyState === 'complete' && !!document.getElementById('detect')")

    def screenshot(self, path):
        size = self.page('Page.getLayoutMetrics')['cssContentSize']
        shot = self.page('Page.captureScreenshot', {
            'format': 'png', 'captureBeyondViewport': True,
            'clip': {'x': 0, 'y': 0, 'width': size['width'], 'height': size['height'], 'scale': 1}})
        with open(path, 'wb') as f:
            f.write(base64.b64decode(shot['data']))

    def problems(self):
        """Script exceptions and security (CSP, CORS) complaints seen so far."""
        out = []
        for e in self.events:
            p = e.get('params', {})
            if e['method'] == 'Runtime.exceptionThrown':
                out.append(json.dumps(p.get('exceptionDetails', {}), ensure_ascii=False)[:500])
            elif e['method'] == 'Log.entryAdded':
                entry = p.get('entry', {})
                text = entry.get('text', '')
                if entry.get('source') == 'security' or 'Content Security Policy' in text or \
                        'CORS' in text:
                    out.append(text)
        return out


def start(cmd, log, env=None):
    return subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                            env=env)


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGINT)
        try:
            return proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return proc.returncode


def text_of(id_):
    return f"document.getElementById({json.dumps(id_)}).textContent"


def cells(table_id):
    return (f"Array.from(document.querySelectorAll('#{table_id} tbody tr'), "
            "r => Array.from(r.cells, c => c.textContent))")


def click_detect(b, port):
    """Sets the agent port, clicks the button (once the page's own check on load is over)
    and returns the milliseconds until the page shows an outcome (the table or a message)
    and the outcome's message."""
    return b.eval(f"""new Promise((resolve, reject) => {{
        const button = document.getElementById('detect');
        const msg = document.getElementById('detect-msg');
        setTimeout(() => reject(new Error('no outcome after 8 s')), 8000);
        const go = () => {{
          if (button.disabled) return setTimeout(go, 20);
          document.getElementById('agent-port').value = '{port}';
          const started = performance.now();
          const watch = new MutationObserver(() => {{
            if (!button.disabled) {{
              watch.disconnect();
              resolve([performance.now() - started, msg.textContent]);
            }}
          }});
          watch.observe(document.body, {{subtree: true, childList: true, attributes: true,
                                          characterData: true}});
          button.click();
        }};
        go();
      }})""")


def node_row(node_id):
    """The cells of one node's row, or null."""
    return (f"(r => r && Array.from(r.cells, c => c.textContent))"
            f"(document.querySelector('#nodes tbody tr[data-id=\"{node_id}\"]'))")


def click_in_row(b, node_id, label):
    b.eval(f"""Array.from(document.querySelectorAll('#nodes tr[data-id="{node_id}"] button'))
               .find(x => x.textContent === {json.dumps(label)}).click()""")


def stamp(when, fmt='%Y-%m-%dT%H:%M:%S'):
    return time.strftime(fmt, time.localtime(when))


def add_fixture(db, username, now):
    """Transactions at known times straight into the database; returns them as
    (type, amount, epoch seconds) for the expected chart."""
    rows = [('earning', 0.25, now - 3600), ('earning', 0.25, now - 3600),
            ('earning', 1.0, now - 5 * 3600), ('earning', 2.0, now - 3 * 86400),
            ('earning', 5.0, now - 40 * 86400), ('topup', 9.0, now - 60)]
    rows += [('earning', 0.01, now - 7 * 86400)] * 30
    with sqlite3.connect(db, timeout=10) as con:
        user = con.execute('SELECT id FROM users WHERE username = ?', (username,)).fetchone()[0]
        con.executemany(
            'INSERT INTO transactions (user_id, type, amount, description, created_at) '
            'VALUES (?, ?, ?, ?, ?)',
            [(user, t, a, f'fixture {i}', stamp(w) + '.5') for i, (t, a, w) in enumerate(rows)])
    return rows


def expected_series(rows, now, hourly):
    """The amounts per bucket, oldest first, that the chart should show."""
    if hourly:
        keys = [stamp(now - i * 3600, '%Y-%m-%dT%H') for i in range(23, -1, -1)]
        key_of = lambda w: stamp(w, '%Y-%m-%dT%H')
    else:
        keys = [stamp(now - i * 86400, '%Y-%m-%d') for i in range(29, -1, -1)]
        key_of = lambda w: stamp(w, '%Y-%m-%d')
    sums = dict.fromkeys(keys, 0.0)
    for t, amount, when in rows:
        if t == 'earning' and key_of(when) in sums:
            sums[key_of(when)] += amount
    return [f'{sums[k]:.4f}' for k in keys]


def run(args, work):
    artifacts = args.artifacts
    shutil.rmtree(artifacts, ignore_errors=True)
    os.makedirs(artifacts)
    # Appending, so that reading the dev server's log here never moves where it writes.
    logs = {name: open(os.path.join(artifacts, name + '.log'), 'a+', encoding='utf-8')
            for name in ('devserver', 'agent', 'chromium', 'worker')}
    procs = []
    browser = None
    try:
        password = base64.b32encode(os.urandom(10)).decode()
        db = os.path.join(work, 'platform.db')
        port = free_port()
        starts = [0]

        def start_server():
            # The same port and database each time, so that a restart is the same server.
            proc = start([args.devserver, '--port', str(port), '--db', db,
                          '--user', 'web:' + password, '--user', 'eve:other-' + password,
                          '--task-interval', '0.3', '--node-timeout', str(NODE_TIMEOUT),
                          '--heartbeat-interval', str(NODE_TIMEOUT / 4),
                          # Only compute tasks, at a rate that pays 0.5 yuan for each.
                          '--task-mix', 'compute=1', '--rate', '2500',
                          '--access-log'], logs['devserver'])
            procs.append(proc)
            starts[0] += 1

            def listening():
                logs['devserver'].seek(0)
                if logs['devserver'].read().count('zelvo-devserver 已启动: ') >= starts[0]:
                    return True
                check(proc.poll() is None, 'the dev server ended at start')
                return False
            wait_until('the dev server', listening, 10)
            return proc
        server = start_server()
        base = f'http://127.0.0.1:{port}'

        # The agent, with a fake GPU tool alone on PATH; its name carries markup that must
        # stay text in the page.
        tools = os.path.join(work, 'tools')
        os.makedirs(tools)
        with open(os.path.join(tools, 'nvidia-smi'), 'w') as f:
            f.write("#!/bin/sh\nprintf '%s\\n' '" + FAKE_GPU + ", 12288, 8.9'\n")
        os.chmod(os.path.join(tools, 'nvidia-smi'), 0o755)
        agent_port = free_port()
        agent = start([args.agent, f'--port={agent_port}'], logs['agent'],
                      env={'PATH': tools, 'HOME': work, 'LANG': 'C.UTF-8'})
        procs.append(agent)

        def agent_up():
            check(agent.poll() is None, 'the agent ended at start')
            return answers(f'http://127.0.0.1:{agent_port}/health')
        wait_until('the agent', agent_up, 10)

        # The page's weight: what a browser fetches for it (the dev server's own test checks
        # types and headers).
        weight = 0
        for asset in ('/', '/app.js', '/app.css'):
            status, _, body = http('GET', base + asset)
            check(status == 200, f'GET {asset} gave {status}')
            weight += len(body)
        print(f'page weight: {weight} bytes (HTML, script and style, uncompressed)')

        browser = Browser(args.chromium, work, logs['chromium'])
        b = browser
        b.open(base + '/', 1280)
        check(b.eval("!document.getElementById('login-view').hidden"), 'no sign-in form')
        # The page asks the agent on the default port once by itself: in a network
        # namespace of our own none answers, and one line says how to start it.
        on_load = b.wait('the check on load', "(m => (m.startsWith('ℹ️') || m.startsWith('✅')) && m)"
                         "(document.getElementById('detect-msg').textContent)", 10)
        check(os.environ.get(NETNS_MARK) != '1' or
              ('127.0.0.1:19527' in on_load and 'zelvo agent' in on_load and '\n' not in on_load),
              f'message on load: {on_load!r}')
        paint = b.wait('the first paint', "(performance.getEntriesByType('paint')"
                       ".find(e => e.name === 'first-contentful-paint') || {}).startTime", 5)
        print(f'first contentful paint of the sign-in page: {paint:.0f} ms')

        # A wrong password is refused with the server's reason, shown as text.
        sign_in = """(() => {{
            document.getElementById('username').value = 'web';
            document.getElementById('password').value = {};
            document.getElementById('login').requestSubmit();
          }})()"""
        b.eval(sign_in.format(json.dumps('wrong')))
        message = b.wait('the refusal', f"{text_of('login-msg')}.includes('登录失败') && "
                         f"{text_of('login-msg')}")
        check('用户名或密码错误' in message, f'refusal message: {message!r}')

        b.eval(sign_in.format(json.dumps(password)))
        b.wait('the console view', "!document.getElementById('console-view').hidden")
        token = b.eval("sessionStorage.getItem('zelvo.token')")
        check(token and token not in b.eval('location.href'), 'token missing or in the URL')
        b.wait('the empty node list', "!document.getElementById('nodes-empty').hidden")
        b.wait('the first update', f"{text_of('updated')}.startsWith('最后更新')")

        # A node registers, verifies, beats and completes one task, the way the worker does.
        worker_token = api(base, 'POST', '/api/auth/login',
                           {'username': 'web', 'password': password})['token']
        node = api(base, 'POST', '/api/devices/register',
                   {'gpu_name': NODE_GPU, 'cpu_cores': 8, 'ram_gb': 16, 'os_info': 'Linux test',
                    'device_hwid': 'browser-test'}, worker_token)
        node_id = node['node_id']
        api(base, 'POST', f'/api/devices/{node_id}/verify', {'code': node['verify_code']},
            worker_token)
        api(base, 'POST', f'/api/devices/{node_id}/heartbeat', {'gpu_load': 1, 'cpu_load': 2},
            worker_token)
        tasks = wait_until('an assigned task', lambda: api(
            base, 'GET', f'/api/tasks/pool/assigned/{node_id}', token=worker_token)['tasks'], 10)
        task = tasks[0]['id']
        api(base, 'POST', f'/api/tasks/{task}/accept', {'node_id': node_id}, worker_token)
        api(base, 'POST', f'/api/tasks/{task}/complete',
            {'actual_cost': 0.01, 'result': 'ok', 'duration_seconds': 1.5}, worker_token)
        now = time.time()

        # The page picks all of it up on its own refresh: a built name, the state, a relative
        # time since the node was last heard from with its last heartbeat on hover, and no
        # hourly rate yet (a node online for less than ten minutes has none).
        row = b.wait('the node row', f"(r => r && r[5] === '0.5000' && r)({node_row(node_id)})", 15)
        check(row[0] == f'#{node_id} · {NODE_GPU}' and row[1] == NODE_GPU and '在线' in row[2],
              f'node row: {row}')
        check(row[3] in ('刚刚', ) or row[3].endswith('秒前'), f'last heartbeat: {row[3]!r}')
        check(row[4] == '—' and row[6] == '1', f'node rate/tasks: {row}')
        hover = b.eval(f"document.querySelector('#nodes tr[data-id=\"{node_id}\"]').cells[3].title")
        check(hover.startswith('最后心跳 ' + stamp(now, '%Y-%m-%d ')) and 'T' not in hover,
              f'heartbeat title {hover!r}')
        rate_tip = b.eval(f"document.querySelector('#nodes tr[data-id=\"{node_id}\"]').cells[4].title")
        check('24 小时' in rate_tip and '10 分钟' in rate_tip, f'hourly rate title {rate_tip!r}')
        txs = b.wait('the transaction row', f"(r => r.length >= 1 && r)({cells('transactions')})")
        check(txs[0][0].startswith('今天 ') and txs[0][1] == '收益' and txs[0][2] == '+0.5000'
              and f'#{task}' in txs[0][3], f'transaction rows: {txs}')
        b.wait('the balance', f"{text_of('balance')} === '¥0.5000'")
        check(b.eval(f"{text_of('online')} === '1 / 1'"), 'online count')
        aligned = b.eval("Array.from(document.querySelectorAll('#nodes th, #transactions th'), "
                         "th => th.textContent + ':' + getComputedStyle(th).textAlign)")
        for label in ('时薪(¥)', '总收益(¥)', '完成任务', '金额(¥)'):
            check(f'{label}:right' in aligned, f'numeric header not right-aligned: {aligned}')

        # Earnings at known times: a bar for every hour and every day, and the same numbers
        # as text for screen readers.
        fixture = add_fixture(db, 'web', now) + [('earning', 0.5, now)]
        chart_rows = "Array.from(document.querySelectorAll('#chart-table tbody tr'), r => r.cells[1].textContent)"
        for hourly, tab, bars in ((True, 'span-hourly', 24), (False, 'span-daily', 30)):
            b.eval(f"document.getElementById('{tab}').click()")
            want = expected_series(fixture, now, hourly)
            try:
                got = b.wait(f'the {bars} bars', f"(r => r.length === {bars} && "
                             f"JSON.stringify(r) === {json.dumps(json.dumps(want, separators=(',', ':')))} && r)({chart_rows})", 15)
            except Failure as e:
                raise Failure(f'{e}\nwanted {want}\nshown  {b.eval(chart_rows)}')
            check(b.eval("document.querySelectorAll('#chart svg rect.bar').length") == bars,
                  f'bars drawn for {tab}')
            drawn = b.eval("document.querySelectorAll('#chart svg rect.bar:not(.zero)').length")
            check(drawn == sum(1 for v in want if v != '0.0000'), f'non-empty bars {drawn}: {got}')
            check('收益合计' in b.eval(text_of('chart-summary')), 'chart summary')
        b.screenshot(os.path.join(artifacts, '1-signed-in-1280.png'))
        b.eval("document.getElementById('span-hourly').click()")

        # Transactions come 20 a page; the fixture makes 37 of them.
        b.wait('two pages', f"{text_of('page-info')}.startsWith('第 1 / 2 页')")
        check(len(b.eval(cells('transactions'))) == 20, 'first page is not 20 rows')
        check(b.eval("document.getElementById('prev-page').disabled"), 'previous enabled on page 1')
        b.eval("document.getElementById('next-page').click()")
        b.wait('the second page', f"{text_of('page-info')}.startsWith('第 2 / 2 页') && "
               f"{cells('transactions')}.length === 17")
        types = {r[1] for r in b.eval(cells('transactions'))}
        check(types == {'收益', '充值'}, f'type words: {types}')
        b.eval("document.getElementById('prev-page').click()")
        b.wait('the first page again', f"{text_of('page-info')}.startsWith('第 1 / 2 页')")

        # Renaming in the page; another user can neither rename nor remove the node.
        click_in_row(b, node_id, '重命名')
        check(b.eval("document.getElementById('node-dialog').open"), 'rename dialog not open')
        check(b.eval("(d => d.value === " + json.dumps(f'#{node_id} · {NODE_GPU}') + " && d.selectionStart === 0"
                     " && d.selectionEnd === d.value.length)(document.getElementById('dialog-name'))"),
              'the rename dialog does not start with the shown name selected')
        b.eval("document.getElementById('dialog-name').value = '机房 A <i>'; "
               "document.getElementById('dialog-form').requestSubmit()")
        b.wait('the new name', f"(r => r && r[0] === '机房 A <i>')({node_row(node_id)})")
        check(not b.eval("document.getElementById('node-dialog').open"), 'dialog stayed open')
        eve = api(base, 'POST', '/api/auth/login', {'username': 'eve', 'password': 'other-' + password})['token']
        for method in ('PATCH', 'DELETE'):
            status, _, _ = http(method, f'{base}/api/devices/{node_id}', {'name': 'eve'}, eve)
            check(status == 404, f'another user {method} gave {status}')

        # Hardware detection through the agent: a cross-origin GET from the page.
        times = []
        for _ in range(5):
            elapsed, message = click_detect(b, agent_port)
            check(message.startswith('✅'), f'detect message: {message!r}\n'
                  + '\n'.join(b.problems()))
            times.append(elapsed)
        hw = dict(b.eval(cells('hw')))
        check(hw.get('GPU') == FAKE_GPU and hw.get('GPU 显存') == '12288 MB', f'hardware: {hw}')
        check(hw.get('Agent 版本') == '2.0.0' and hw.get('CPU 核心', '0') != '0', f'hardware: {hw}')
        check(hw.get('硬盘类型') != 'unknown' and '系统内核' not in hw and 'T' not in hw['检测时间'],
              f'hardware: {hw}')
        check(b.eval("!document.getElementById('hw').hidden"), 'hardware table hidden')
        print('click to filled hardware table: median {:.1f} ms, min {:.1f}, max {:.1f} '
              '(5 clicks)'.format(statistics.median(times), min(times), max(times)))
        b.screenshot(os.path.join(artifacts, '2-hardware-1280.png'))

        # Markup from the server and the agent stayed text.
        check(b.eval("!document.querySelector('#xss-node, #xss-agent, td b, td img, td i')"),
              'markup from the server or the agent became elements')

        # The narrowest window that still shows the tables as tables.
        b.open(base + '/', 780)
        b.wait('the console at 780 px', f"{cells('nodes')}.length === 1")
        overflow = b.eval('document.documentElement.scrollWidth')
        check(overflow <= 780, f'the page is {overflow} px wide in a 780 px window')

        # A phone-wide window: the session survives the reload, nothing overflows sideways,
        # and the hardware check is within two screens.
        b.open(base + '/', 375, PHONE_HEIGHT)
        b.wait('the console after reload', f"{cells('nodes')}.length === 1 && "
               "document.querySelectorAll('#chart svg rect.bar').length === 24")
        click_detect(b, agent_port)
        overflow = b.eval('document.documentElement.scrollWidth')
        check(overflow <= 375, f'the page is {overflow} px wide in a 375 px window')
        top = b.eval("document.getElementById('hardware').getBoundingClientRect().top + scrollY")
        check(top < 2 * PHONE_HEIGHT, f'the hardware section starts {top} px down')
        print(f'hardware section at 375 px starts {top:.0f} px down (two screens: {2 * PHONE_HEIGHT})')
        b.screenshot(os.path.join(artifacts, '4-hardware-375.png'))

        # An agent that takes the connection and never answers: the page gives up after 3 s.
        with socket.socket() as silent:
            silent.bind(('127.0.0.1', 0))
            silent.listen(5)
            elapsed, message = click_detect(b, silent.getsockname()[1])
        check('3 秒内没有应答' in message, f'silent agent message: {message!r}')
        print(f'silent agent given up after {elapsed:.0f} ms')

        # No agent at all.
        check(stop(agent) == 0, 'the agent did not stop cleanly')
        b.open(base + '/', 1280)
        b.wait('the console after reload', f"{cells('nodes')}.length === 1")
        paint = b.wait('the first paint', "(performance.getEntriesByType('paint')"
                       ".find(e => e.name === 'first-contentful-paint') || {}).startTime", 5)
        print(f'first contentful paint of the signed-in console, reloaded: {paint:.0f} ms')
        elapsed, message = click_detect(b, agent_port)
        check('未连接到本机 Agent' in message and f'127.0.0.1:{agent_port}' in message,
              f'no-agent message: {message!r}')
        check(b.eval("document.getElementById('hw').hidden"), 'stale hardware table shown')
        b.screenshot(os.path.join(artifacts, '3-no-agent-1280.png'))

        if os.environ.get(NETNS_MARK) == '1':
            real_worker(b, args, work, base, password, tools, logs['worker'], artifacts)
        else:
            print('real worker part skipped: no network namespace of our own for port 19527')

        # The server goes away: within a refresh the page says so, greys what it shows and
        # claims no node is online; it comes back by itself once the server is up again.
        api(base, 'POST', f'/api/devices/{node_id}/heartbeat', {'gpu_load': 1, 'cpu_load': 2},
            worker_token)
        b.wait('the node online', f"(r => r && r[2].includes('在线'))({node_row(node_id)})", 10)
        check(stop(server) == 0, 'the dev server did not stop cleanly')
        b.wait('the stale mark', f"{text_of('refresh-msg')}.includes('刷新失败：无法连接服务器') && "
               "document.getElementById('console-view').classList.contains('stale')", 10)
        check(b.eval(f"!{cells('nodes')}.some(r => r[2].includes('在线'))"), 'a stale 在线')
        check(b.eval(f"{text_of('refresh-msg')}.includes('停留在')"), 'no last-updated time')
        b.screenshot(os.path.join(artifacts, '5-server-down-1280.png'))
        server = start_server()
        b.wait('the recovery', f"{text_of('refresh-msg')} === '' && "
               "!document.getElementById('console-view').classList.contains('stale') && "
               f"(r => r && !r[2].includes('未知'))({node_row(node_id)})", 12)

        # Removing asks first, then the row is gone.
        click_in_row(b, node_id, '删除')
        check('删除节点「机房 A <i>」' in b.eval(text_of('dialog-title')), 'remove dialog title')
        check(b.eval("getComputedStyle(document.getElementById('dialog-name-label')).display === 'none'"),
              'a name field in the remove dialog')
        b.screenshot(os.path.join(artifacts, '6-remove-1280.png'))
        b.eval("document.getElementById('dialog-form').requestSubmit()")
        b.wait('the row gone', f"{node_row(node_id)} === null")

        # A token the server no longer knows (a restarted server, say) leads back to sign-in.
        b.eval("sessionStorage.setItem('zelvo.token', 'stale')")
        b.open(base + '/', 1280)
        b.wait('the sign-in form again', "!document.getElementById('login-view').hidden && "
               f"{text_of('login-msg')}.includes('登录已失效') && "
               "sessionStorage.getItem('zelvo.token') === null")
        b.eval(sign_in.format(json.dumps(password)))
        b.wait('the console view', "!document.getElementById('console-view').hidden")
        token = b.eval("sessionStorage.getItem('zelvo.token')")

        # Signing out tells the server and forgets the token.
        b.eval("document.getElementById('logout').click()")
        check(b.eval("!document.getElementById('login-view').hidden && "
                     "sessionStorage.getItem('zelvo.token') === null"), 'sign-out kept the token')

        def logout_logged():
            logs['devserver'].seek(0)
            return 'POST /api/auth/logout' in logs['devserver'].read()
        wait_until('the sign-out request', logout_logged, 5)

        problems = b.problems()
        check(not problems, 'the browser reported:\n' + '\n'.join(problems))
        stop(server)
        logs['devserver'].seek(0)
        server_log = logs['devserver'].read()
        check(token not in server_log and password not in server_log,
              'the token or the password reached the server log')
        print(f'screenshots and logs in {artifacts}')
    finally:
        if browser:
            browser.close()
        for p in procs:
            stop(p)
        for f in logs.values():
            f.close()


def real_worker(b, args, work, base, password, tools, log, artifacts):
    """A real worker on this machine: its node shows the processor that the hardware check
    finds, is marked as this machine, and goes late, then offline, once the worker stops."""
    home = os.path.join(work, 'home')
    os.makedirs(home)
    env = {'HOME': home, 'PATH': tools + ':' + os.environ.get('PATH', '/usr/bin:/bin'),
           'LANG': 'C.UTF-8'}
    login = subprocess.run([args.zelvo, 'login', '-s', base, '-u', 'web', '-p', password],
                           env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    check(login.returncode == 0, f'zelvo login: {login.stdout!r} {login.stderr!r}')
    worker = start([args.zelvo, 'start', '-f'], log, env=env)
    try:
        def worker_node():
            check(worker.poll() is None, 'the worker ended')
            path = os.path.join(home, '.zelvo', 'state.json')
            try:
                with open(path) as f:
                    return json.load(f).get('node_id')
            except (OSError, ValueError):
                return None
        node_id = wait_until('the worker to register', worker_node, 20)
        b.wait('the worker node online', f"(r => r && r[2].includes('在线'))({node_row(node_id)})", 10)
        report = json.loads(wait_until('the worker\'s agent',
                                       lambda: answers(f'http://127.0.0.1:19527/health') and
                                       http('GET', 'http://127.0.0.1:19527/detect')[2], 10))
        elapsed, message = click_detect(b, 19527)
        check(message.startswith('✅'), f'detect message: {message!r}')
        cpu = ' '.join(report['cpu']['model'].replace('(R)', '').replace('(TM)', '')
                       .replace('(tm)', '').split())
        want = f"r[0].includes('📍 本机')" + (f" && r[0].includes({json.dumps(cpu[:20])})" if cpu else '')
        row = b.wait('the node named by its processor and marked', f"(r => r && {want} && r)"
                     f"({node_row(node_id)})", 10)
        print(f'worker node: {row[0]!r}')
        b.screenshot(os.path.join(artifacts, '7-this-machine-1280.png'))
        # Told to stop, the worker sends no more heartbeats, though it may take up to a loop
        # interval to end.
        worker.send_signal(signal.SIGTERM)
        b.wait('the worker node late', f"(r => r && r[2].includes('延迟'))({node_row(node_id)})",
               NODE_TIMEOUT / 2 + 10)
        b.screenshot(os.path.join(artifacts, '8-late-1280.png'))
        b.wait('the worker node offline', f"(r => r && r[2].includes('离线'))({node_row(node_id)})",
               NODE_TIMEOUT / 2 + 10)
    finally:
        stop(worker)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--devserver', required=True)
    parser.add_argument('--agent', required=True)
    parser.add_argument('--artifacts', required=True)
    parser.add_argument('--chromium', default=shutil.which('chromium') or '/usr/bin/chromium')
    parser.add_argument('--zelvo', required=True)
    args = parser.parse_args()
    # The worker's agent takes the fixed port 19527: run in a network namespace of our own
    # (loopback only) when one can be made, and leave the real worker out when not.
    if os.environ.get(NETNS_MARK) is None:
        os.environ[NETNS_MARK] = '0'
        if shutil.which('unshare') and subprocess.run(
                ['unshare', '-n', 'true'], capture_output=True).returncode == 0:
            os.environ[NETNS_MARK] = '1'
            os.execvp('unshare', ['unshare', '-n', 'sh', '-c', 'ip link set lo up && exec "$@"', 'sh',
                                  sys.executable, *sys.argv])
    if not os.access(args.chromium, os.X_OK):
        print(f'SKIPPED: no Chromium at {args.chromium} (scripts/setup.sh installs the '
              'Debian package chromium)')
        return SKIP
    with tempfile.TemporaryDirectory(prefix='zelvo-browser-') as work:
        try:
            run(args, work)
        except Failure as e:
            print(f'FAILED: {e}', file=sys.stderr)
            print(f'logs and screenshots so far in {args.artifacts}', file=sys.stderr)
            return 1
    print('passed')
    return 0


if __name__ == '__main__':
    sys.exit(main())
