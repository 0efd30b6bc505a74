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
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

SKIP = 77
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
    """Sets the agent port, clicks the button and returns the milliseconds until the page
    shows an outcome (the table or a message) and the outcome's message."""
    return b.eval(f"""new Promise((resolve, reject) => {{
        document.getElementById('agent-port').value = '{port}';
        const button = document.getElementById('detect');
        const msg = document.getElementById('detect-msg');
        const started = performance.now();
        const done = () => !button.disabled;
        const watch = new MutationObserver(() => {{
          if (done()) {{ watch.disconnect(); resolve([performance.now() - started, msg.textContent]); }}
        }});
        watch.observe(document.body, {{subtree: true, childList: true, attributes: true,
                                        characterData: true}});
        setTimeout(() => reject(new Error('no outcome after 8 s')), 8000);
        button.click();
      }})""")


def run(args, work):
    artifacts = args.artifacts
    shutil.rmtree(artifacts, ignore_errors=True)
    os.makedirs(artifacts)
    # Appending, so that reading the dev server's log here never moves where it writes.
    logs = {name: open(os.path.join(artifacts, name + '.log'), 'a+')
            for name in ('devserver', 'agent', 'chromium')}
    procs = []
    browser = None
    try:
        password = base64.b32encode(os.urandom(10)).decode()
        # Only compute tasks, at a rate that pays 0.5 yuan for each.
        server = start([args.devserver, '--port', '0', '--user', 'web:' + password,
                        '--task-interval', '0.3', '--task-mix', 'compute=1', '--rate', '2500',
                        '--access-log'], logs['devserver'])
        procs.append(server)

        def server_url():
            logs['devserver'].seek(0)
            for line in logs['devserver']:
                if 'listening on ' in line:
                    return line.split('listening on ', 1)[1].strip()
            check(server.poll() is None, 'the dev server ended at start')
            return None
        base = wait_until('the dev server', server_url, 10)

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

        # The page picks all of it up on its own refresh.
        rows = b.wait('the node row', f"(r => r.length === 1 && r)({cells('nodes')})", 15)
        check(rows[0][0] == str(node_id) and rows[0][1] == NODE_GPU and '在线' in rows[0][2],
              f'node row: {rows}')
        check(rows[0][4] == '0.5000' and rows[0][6] == '1', f'node earnings/tasks: {rows}')
        txs = b.wait('the transaction row', f"(r => r.length >= 1 && r)({cells('transactions')})")
        check(txs[0][1] == 'earning' and txs[0][2] == '0.5000' and f'#{task}' in txs[0][3],
              f'transaction rows: {txs}')
        b.wait('the balance', f"{text_of('balance')} === '¥0.5000'")
        check(b.eval(f"{text_of('online')} === '1 / 1'"), 'online count')
        check(b.eval('document.documentElement.scrollWidth') <= 1280, 'wider than 1280 px')
        b.screenshot(os.path.join(artifacts, '1-signed-in-1280.png'))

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
        check(b.eval("!document.getElementById('hw').hidden"), 'hardware table hidden')
        print('click to filled hardware table: median {:.1f} ms, min {:.1f}, max {:.1f} '
              '(5 clicks)'.format(statistics.median(times), min(times), max(times)))
        b.screenshot(os.path.join(artifacts, '2-hardware-1280.png'))

        # Markup from the server and the agent stayed text.
        check(b.eval("!document.querySelector('#xss-node, #xss-agent, td b, td img')"),
              'markup from the server or the agent became elements')

        # A phone-wide window: the session survives the reload, nothing overflows sideways.
        b.open(base + '/', 375, 800)
        b.wait('the console after reload', f"{cells('nodes')}.length === 1")
        click_detect(b, agent_port)
        overflow = b.eval('document.documentElement.scrollWidth')
        check(overflow <= 375, f'the page is {overflow} px wide in a 375 px window')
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
        elapsed, message = click_detect(b, agent_port)
        check('未连接到本机 Agent' in message and f'127.0.0.1:{agent_port}' in message,
              f'no-agent message: {message!r}')
        check(b.eval("document.getElementById('hw').hidden"), 'stale hardware table shown')
        b.screenshot(os.path.join(artifacts, '3-no-agent-1280.png'))

        # A token the server no longer knows (a restarted server, say) leads back to sign-in.
        b.eval("sessionStorage.setItem('zelvo.token', 'stale')")
        b.open(base + '/', 1280)
        b.wait('the sign-in form again', "!document.getElementById('login-view').hidden && "
               f"{text_of('login-msg')}.includes('登录已失效') && "
               "sessionStorage.getItem('zelvo.token') === null")
        b.eval(sign_in.format(json.dumps(password)))
        b.wait('the console view', "!document.getElementById('console-view').hidden")
        token = b.eval("sessionStorage.getItem('zelvo.token')")

        # Signing out forgets the token.
        b.eval("document.getElementById('logout').click()")
        check(b.eval("!document.getElementById('login-view').hidden && "
                     "sessionStorage.getItem('zelvo.token') === null"), 'sign-out kept the token')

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


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--devserver', required=True)
    parser.add_argument('--agent', required=True)
    parser.add_argument('--artifacts', required=True)
    parser.add_argument('--chromium', default=shutil.which('chromium') or '/usr/bin/chromium')
    args = parser.parse_args()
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
