// Runs the preload bridge script in headless Chromium over a stand-in shell: every page call is
// checked against the command and arguments the shell receives, and answers and errors against
// what the page sees.
//   node bridge_browser_test.js <bridge_script program> [chromium]
'use strict';
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const program = process.argv[2];
const chromium = process.argv[3] || process.env.CHROMIUM || '/usr/bin/chromium';
const toolsDir = path.join(__dirname, '..', '..', 'tools');
let playwright;
try {
  playwright = require(path.join(toolsDir, 'node_modules', 'playwright-core'));
} catch (e) {
  console.error('playwright-core is missing: run scripts/install-deps (it runs npm ci in tools/)');
  process.exit(1);
}
if (!fs.existsSync(chromium)) {
  console.error(`no Chromium at ${chromium}: run scripts/install-deps`);
  process.exit(1);
}

const ORIGIN = 'http://localhost';
const MAC_AGENT = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120 Safari/537.36';
const script = (mode, packaged = false, environment = 'production') =>
  execFileSync(program, [mode, packaged ? '1' : '0', environment]).toString();

// The stand-in shell: records each command, answers from `window.__shell.answers[cmd]` (a
// function of the arguments; a thrown value or a rejected promise is the command's error), and
// keeps the page's event listeners so a test can emit to them.
function shell(withInvoke) {
  const s = { calls: [], answers: {}, listeners: [], unlistened: [] };
  window.__shell = s;
  if (!withInvoke) return;
  window.__VESSA__ = {
    core: {
      invoke(cmd, args) {
        s.calls.push(args === undefined ? [cmd] : [cmd, JSON.parse(JSON.stringify(args))]);
        const answer = s.answers[cmd];
        try {
          return Promise.resolve(answer ? answer(args) : null);
        } catch (e) {
          return Promise.reject(e);
        }
      },
    },
    event: {
      listen(event, handler) {
        const entry = { event, handler };
        s.listeners.push(entry);
        return Promise.resolve(() => {
          s.unlistened.push(event);
          s.listeners = s.listeners.filter((l) => l !== entry);
        });
      },
    },
  };
  s.emit = (event, payload) => s.listeners.filter((l) => l.event === event).forEach((l) => l.handler({ event, id: 1, payload }));
}

const failures = [];
async function test(name, fn) {
  try {
    await fn();
    console.log('ok   ' + name);
  } catch (e) {
    failures.push(name);
    console.log('FAIL ' + name + '\n' + (e && e.stack ? e.stack : e));
  }
}

(async () => {
  const browser = await playwright.chromium.launch({
    executablePath: chromium,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update'],
  });
  const context = await browser.newContext({ userAgent: MAC_AGENT });
  try {
    async function open({ mode = 'full', packaged = false, environment = 'production', withInvoke = true, before } = {}) {
      const page = await context.newPage();
      const errors = [];
      page.on('pageerror', (e) => errors.push(e.message));
      await page.route('**/*', (route) => (new URL(route.request().url()).origin === ORIGIN
        ? route.fulfill({ status: 200, contentType: 'text/html', body: '<!doctype html><title>front</title><body></body>' })
        : route.abort('blockedbyclient')));
      await page.addInitScript(shell, withInvoke);
      if (before) await page.addInitScript(before);
      await page.addInitScript({ content: script(mode, packaged, environment) });
      await page.goto(`${ORIGIN}/`);
      const calls = () => page.evaluate(() => window.__shell.calls);
      const reset = () => page.evaluate(() => { window.__shell.calls = []; });
      // Promise continuations of the page run before a message-channel task.
      const settle = () => page.evaluate(() => new Promise((r) => {
        const c = new MessageChannel();
        c.port1.onmessage = () => r();
        c.port2.postMessage(0);
      }));
      return { page, errors, calls, reset, settle };
    }
    // Runs `expression` (with `p` the preload object) and answers what the page got.
    const outcome = (page, expression) => page.evaluate(async (expression) => {
      const p = window.__app_preload__;
      try {
        // eslint-disable-next-line no-eval
        const value = await eval(expression);
        if (value instanceof Uint8Array) return { bytes: Array.from(value) };
        return { value: value === undefined ? '<undefined>' : value };
      } catch (e) {
        return { error: e instanceof Error ? e.message : e };
      }
    }, expression);

    await test('modes, globals and the developer configuration', async () => {
      for (const [mode, expected] of [['quest-unlock', 'full'], ['ring', 'ring'], ['migration-setup', 'migration-setup'], ['RING', 'full']]) {
        const { page } = await open({ mode });
        assert.equal(await page.evaluate(() => window.__KESTRO_RENDERER_MODE__), expected, mode);
        assert.equal(await page.evaluate(() => window.__kestroVessaPreloadReady__), true);
        await page.close();
      }
      const plainBuild = await open({ packaged: true, environment: 'production' });
      assert.deepEqual(await plainBuild.page.evaluate(() => [typeof window.__app_preload__.customConfig,
        window.__KESTRO_VESSA_LOCAL_CUSTOM_CONFIG__]), ['undefined', undefined]);
      await plainBuild.page.close();
      const staging = await open({ packaged: true, environment: ' Staging ' });
      assert.deepEqual(await staging.page.evaluate(() => [typeof window.__app_preload__.customConfig.get,
        window.__KESTRO_VESSA_LOCAL_CUSTOM_CONFIG__, Object.isFrozen(window.__app_preload__.customConfig)]), ['function', true, true]);
      await staging.page.close();
      const unpackaged = await open({ packaged: false, environment: 'staging' });
      assert.equal(await unpackaged.page.evaluate(() => 'customConfig' in window.__app_preload__), false);
      await unpackaged.page.close();
    });

    await test('without the framework invoke the script throws and defines nothing', async () => {
      const { page, errors } = await open({ withInvoke: false });
      assert.deepEqual(errors, ['Kestro preload bridge requires Vessa core invoke']);
      assert.deepEqual(await page.evaluate(() => [typeof window.__app_preload__, window.__kestroVessaPreloadReady__]), ['undefined', undefined]);
      await page.close();
    });

    await test('each bound method sends its command with its arguments', async () => {
      const { page, calls, reset, errors } = await open();
      const pc = (namespace, method, args) => ['preload_command', { namespace, method, args }];
      const rows = [
        ['p.electron.getPath()', [pc('electron', 'getPath', { name: 'userData' })]],
        ['p.electron.getPath("temp")', [pc('electron', 'getPath', { name: 'temp' })]],
        ['p.electron.getVersion()', [pc('electron', 'getVersion', [])]],
        ['p.electron.openLinkInBrowser("https://x.example/")', [pc('electron', 'openLinkInBrowser', ['https://x.example/'])]],
        ['p.electron.createDiagnosticsArchive(null)', [pc('electron', 'createDiagnosticsArchive', [null])]],
        ['p.electron.getAdobeHostInstallationStatus("ppro")', [pc('electron', 'getAdobeHostInstallationStatus', ['ppro'])]],
        ['p.electron.toggleShowHide()', [['window_toggle_visibility', { status: 'toggle' }]]],
        ['p.electron.showOpenDialog()', [['show_open_dialog', { options: {} }]]],
        ['p.electron.focus()', [['window_focus']]],
        ['p.electron.navigate("https://f.example/")', [['window_navigate', { url: 'https://f.example/' }]]],
        ['p.electron.pinWindow()', [['window_set_pin', { pinned: true }]]],
        ['p.electron.unpinWindow()', [['window_set_pin', { pinned: false }]]],
        ['p.electron.setDockedMode(true)', [['window_set_docked', { docked: true }]]],
        ['p.electron.getDockedMode()', [['window_get_docked']]],
        ['p.electron.openOnboardingForDevelopment()', [['dev_open_setup_preview', { setup: 'onboarding' }]]],
        ['p.electron.installAdobeHostExtension("aeft")', [['host_setup_install_extension', { host: 'aeft' }]]],
        ['p.electron.sendChoiceRingActionSelected({id: 1})', [['ring_renderer_action', { payload: { id: 1 }, action: 'action-selected' }]]],
        ['p.electron.sendChoiceRingDismissed()', [['ring_renderer_action', { action: 'dismissed', payload: null }]]],
        ['p.electron.sendChoiceRingSetVirtualPosition({relX: 0.5})', [['ring_set_virtual_position', { relX: 0.5 }]]],
        ['p.electron.sendChoiceRingRendererReady()', [['ring_set_healthy', { healthy: true }]]],
        ['p.electron.checkChoiceRingHeartbeat()', [['ring_watchdog']]],
        ['p.adobeDirectoryAccess.check()', [['adobe_directory_access', { method: 'check', args: {} }]]],
        ['p.cepDirectoryAccess.isAfterEffectsRunning()', [['adobe_directory_access', { method: 'isAfterEffectsRunning', args: {} }]]],
        ['p.cepDirectoryAccess.commitExtensionInstall({t: 1})', [['cep_extension_install', { method: 'commit', request: { t: 1 } }]]],
        ['p.zerkaResourceFiles.beginResourceInstall({id: "r"})', [pc('zerkaResourceFiles', 'beginResourceInstall', [{ id: 'r' }])]],
        ['p.zerkaResourceFiles.openFolder("/x")', [pc('zerkaResourceFiles', 'openFolder', ['/x'])]],
        ['p.zerkaResourceFiles.ensurePasterYtDlpExecutable("ignored")', [pc('zerkaResourceFiles', 'ensurePasterYtDlpExecutable', [])]],
        ['p.resources.download("https://a.example/f")', [['download', { url: 'https://a.example/f', options: {} }]]],
        ['p.resources.completeRuntimeResourcePreparation()', [['complete_runtime_resource_preparation', { restartRequired: [] }]]],
        ['p.resources.getV2Manifest()', [pc('resources', 'getV2Manifest', [])]],
        ['p.migration.openDevSetup()', [['dev_open_setup_preview', { setup: 'migration-setup' }]]],
        ['p.migration.runSetupStep("storage")', [['migration_setup_run_step', { step: 'storage' }]]],
        ['p.zerkaResourcesCache.put({k: 1}, "v")', [['zerka_resources_cache_put', { request: { k: 1 }, payload: 'v' }]]],
        ['p.ringTriggers.setMiddleClickEnabled(false)', [['ring_set_trigger_enabled', { enabled: false, trigger: 'middle-click' }]]],
        ['p.dockedIcon.beginNest({x: 1})', [['docked_icon_begin_nest', { bounds: { x: 1 } }]]],
        ['p.navigation.reportRingReadiness({ok: true})', [['navigation_report_ring_readiness', { payload: { ok: true } }]]],
        ['p.childProcess.exec("ps -ax -o command=")', [['query', { command: 'ps -ax -o command=' }]]],
        ['p.childProcess.exec(\'tasklist /FI "IMAGENAME eq x.exe"\')', [['query', { command: 'tasklist /FI "IMAGENAME eq x.exe"' }]]],
        ['p.childProcess.exec("ps -ax")', [['legacy_exec', { command: 'ps -ax' }]]],
        ['p.hostServer.isHostConnected("ppro")', [['host_is_connected', { host: 'ppro' }]]],
        ['p.compute.connect()', [['service_start', { kind: 'compute' }]]],
        ['p.hostServer.close()', [['service_stop', { kind: 'hostServer' }]]],
        ['p.compute.inspectTask({id: 2})', [['compute_inspect_task', { request: { id: 2 } }]]],
        ['p.storage.setStorage("default", "k", 1)', [pc('storage', 'setStorage', ['default', 'k', 1])]],
        ['p.storage.getAllStorage("default")', [pc('storage', 'getAllStorage', ['default'])]],
        ['p.config.changeAutoLaunchState("enable")', [['config_change_auto_launch', { state: 'enable' }]]],
        ['p.globalShortcut.getCurrentGlobalShortcut()', [['global_shortcut_get_current']]],
        ['p.notification.send({t: 1})', [['notification_send', { payload: { t: 1 } }]]],
        ['p.systemNotification.show({o: 1})', [['system_notification_show', { options: { o: 1 } }]]],
        ['p.onboarding.pingFront()', [['onboarding_ping_front']]],
        ['p.questUnlock.show("c1")', [['quest_unlock_show', { celebrationId: 'c1' }]]],
        ['p.quests.report("first")', [['report', { name: 'first' }]]],
        ['p.updater.setChannels({release: "beta"})', [['updater_set_release_channel', { channels: { release: 'beta' } }]]],
        ['p.updater.restart()', [['app_relaunch']]],
        ['p.logger.warn("a", 1)', [pc('logger', 'warn', ['a', 1])]],
        ['p.logger.initLogger("/l.log")', [pc('logger', 'initLogger', ['/l.log'])]],
        ['p.logger.writeScopedLog("s", "info")', [pc('logger', 'writeScopedLog', ['s', 'info'])]],
        ['p.os.cpus()', [pc('os', 'cpus', [])]],
        ['p.fs.existsSync("/a")', [pc('fs', 'existsSync', ['/a'])]],
        ['p.path.join("a", "b")', [pc('path', 'join', ['a', 'b'])]],
        ['p.hotKeys.clear()', [['hotkeys_clear']]],
        ['p.hotKeys.trigger("a1")', [['hotkeys_trigger', { actionId: 'a1' }]]],
      ];
      for (const [expression, expected] of rows) {
        await reset();
        const got = await outcome(page, expression);
        assert.ok(!('error' in got), `${expression}: ${JSON.stringify(got)}`);
        assert.deepEqual(await calls(), expected, expression);
      }
      assert.deepEqual(errors, []);
      await page.close();
    });

    await test('answers and errors reach the page as the shell gave them', async () => {
      const { page, calls, reset } = await open();
      await page.evaluate(() => {
        window.__shell.answers.preload_command = (args) => {
          if (args.namespace === 'os') throw `node-os.${args.method} is not allowlisted`;
          if (args.method === 'getStorage') return args.args[1] === 'set' ? { a: 1 } : null;
          if (args.method === 'readFileSync') {
            if (args.args.length > 1) return 'text';
            return args.args[0] === '/bad' ? { encoding: 'utf8', data: 'x' } : { encoding: 'base64', data: btoa('\x00\x01\xff') };
          }
          return null;
        };
      });
      assert.deepEqual(await outcome(page, 'p.os.cpus()'), { error: 'node-os.cpus is not allowlisted' });
      assert.deepEqual(await outcome(page, 'p.storage.getStorage("default", "missing")'), { value: '<undefined>' });
      assert.deepEqual(await outcome(page, 'p.storage.getStorage("default", "set")'), { value: { a: 1 } });
      assert.deepEqual(await outcome(page, 'p.fs.readFileSync("/a", "utf8")'), { value: 'text' });
      assert.deepEqual(await calls().then((c) => c.at(-1)), ['preload_command', { namespace: 'fs', method: 'readFileSync', args: ['/a', 'utf8'] }]);
      assert.deepEqual(await outcome(page, 'p.fs.readFileSync("/a")'), { bytes: [0, 1, 255] });
      assert.deepEqual(await outcome(page, 'p.fs.readFileSync("/bad")'), { error: 'Vessa binary file response is invalid' });

      // Cell inspection reads the stored text and parses it.
      for (const [stored, expected] of [[null, { status: 'missing' }], ['[1,2]', { status: 'valid', value: [1, 2] }],
        [[3], { status: 'valid', value: [3] }], ['{oops', { status: 'invalid_json' }]]) {
        await page.evaluate((stored) => { window.__shell.answers.preload_command = () => stored; }, stored);
        assert.deepEqual(await outcome(page, 'p.ringStorage.inspectCells()'), { value: expected });
      }
      assert.deepEqual((await calls()).at(-1), ['preload_command', { namespace: 'storage', method: 'getStorage', args: ['kestroStore', 'ring.cells'] }]);

      // Methods that answer {success, error} never reject.
      await reset();
      for (const host of ['premiere', 'constructor', 'toString', '__proto__', 'hasOwnProperty', 'valueOf']) {
        assert.deepEqual(await outcome(page, `p.electron.restartConnection(${JSON.stringify(host)})`),
          { value: { success: false, error: 'Unsupported Adobe host: ' + host } }, host);
      }
      assert.deepEqual(await calls(), []);
      await page.evaluate(() => { window.__shell.answers.open_host_application = () => { throw 'host app missing'; }; });
      assert.deepEqual(await outcome(page, 'p.electron.openHostApplication("aeft")'), { value: { success: false, error: 'host app missing' } });
      await page.evaluate(() => { window.__shell.answers.service_status = () => ({ connected: true, pid: 4 }); });
      assert.deepEqual(await outcome(page, 'p.hostServer.isConnected()'), { value: true });

      // restartConnection runs its steps in order and polls until the host registers.
      await reset();
      await page.evaluate(() => {
        let polls = 0;
        window.__shell.answers.host_is_connected = () => ++polls >= 2;
      });
      assert.deepEqual(await outcome(page, 'p.electron.restartConnection()'), { value: { success: true } });
      assert.deepEqual((await calls()).map((c) => c[0] + (c[1] && c[1].kind ? ':' + c[1].kind : '')), [
        'service_stop:hostServer', 'service_stop:compute', 'service_start:hostServer', 'service_start:compute',
        'trigger_manager_extension_restart', 'renderer_reconnect_requested', 'host_is_connected', 'host_is_connected']);

      // A host that never registers: the poll gives up once 30 s have passed on the page's clock
      // (each reading here advances it by 10 s, so the third reading is past the limit), and a
      // failing connection question counts as not connected rather than ending the wait.
      await reset();
      await page.evaluate(() => {
        window.__shell.answers.host_is_connected = () => { throw 'not yet'; };
        const realNow = Date.now;
        let clock = realNow.call(Date);
        Date.now = () => (clock += 10000);
        window.__restoreClock = () => { Date.now = realNow; };
      });
      const timedOut = await outcome(page, 'p.electron.restartConnection("aeft")');
      await page.evaluate(() => window.__restoreClock());
      assert.deepEqual(timedOut, { value: { success: false, error: 'Host aeft did not register within 30000ms' } });
      assert.deepEqual((await calls()).map((c) => c[0]), [
        'service_stop', 'service_stop', 'service_start', 'service_start',
        'renderer_reconnect_requested', 'host_is_connected', 'host_is_connected', 'host_is_connected']);


      // The request answers its id at once, the command's answer later.
      await page.evaluate(() => { window.__shell.answers.host_server_request = (a) => ({ echoed: a.routeName }); });
      const request = await page.evaluate(async () => {
        const r = await window.__app_preload__.hostServer.request('route');
        return { id: r.requestId, answer: await r.promise };
      });
      assert.match(request.id, /^m_[0-9a-f]{19}$/);
      assert.deepEqual(request.answer, { echoed: 'route' });
      await page.close();
    });

    await test('namespace kinds: strict forwards, plain and frozen do not, the page keeps its own', async () => {
      const { page } = await open({
        before: () => { window.__app_preload__ = { storage: { mine: true }, dockedIcon: { kept: 1 } }; },
      });
      assert.deepEqual(await page.evaluate(() => {
        const p = window.__app_preload__;
        return [typeof p.dockedIcon.unknownThing, typeof p.migration.unknownThing, typeof p.os.anything,
          Object.isFrozen(p.migration), Object.isFrozen(p.cepDirectoryAccess), p.storage.mine, p.dockedIcon.kept,
          typeof p.dockedIcon.beginNest, typeof p.electron.toString, typeof p.goKestroCommandList];
      }), ['undefined', 'undefined', 'function', true, true, true, 1, 'function', 'function', 'function']);
      await page.close();
    });

    await test('subscriptions deliver payloads until unsubscribed', async () => {
      const { page, settle } = await open();
      await page.evaluate(() => {
        const p = window.__app_preload__;
        window.__got = [];
        window.__stop = [
          p.notification.onReceive((x) => window.__got.push(['receive', x])),
          p.notification.onAnything((x) => window.__got.push(['anything', x])),
          p.electron.onChoiceRingShow((x) => window.__got.push(['show', x])),
          p.resources.onRuntimeRestartRequired((x) => window.__got.push(['restart', x])),
        ];
      });
      await settle();
      assert.deepEqual(await page.evaluate(() => window.__shell.listeners.map((l) => l.event)),
        ['notification:onReceive', 'notification:onAnything', 'ring:show', 'resources:restart-required']);
      await page.evaluate(() => {
        const s = window.__shell;
        s.emit('notification:onReceive', 1);
        s.emit('notification:onAnything', 2);
        s.emit('ring:show', { at: 3 });
        s.emit('resources:restart-required', {});
        s.emit('resources:restart-required', { hosts: ['ppro'] });
        window.__stop[0]();
        s.emit('notification:onReceive', 4);
      });
      assert.deepEqual(await page.evaluate(() => window.__got), [['receive', 1], ['anything', 2], ['show', { at: 3 }],
        ['restart', []], ['restart', ['ppro']]]);
      assert.deepEqual(await page.evaluate(() => window.__shell.unlistened), ['notification:onReceive']);
      // An unsubscribe before the framework answered still removes the listener once it arrives.
      await page.evaluate(() => window.__app_preload__.notification.onClear(() => {})());
      await settle();
      assert.deepEqual(await page.evaluate(() => window.__shell.unlistened), ['notification:onReceive', 'notification:onClear']);
      await page.close();
    });

    await test('mode-dependent bindings: onboarding host status, ring handshake and Escape', async () => {
      const onboarding = await open({ mode: 'onboarding' });
      await outcome(onboarding.page, 'p.electron.getAdobeHostInstallationStatus("ppro")');
      assert.deepEqual(await onboarding.calls(), [['host_setup_installation_status', { host: 'ppro' }]]);
      await onboarding.page.close();

      const ring = await open({ mode: 'ring' });
      await ring.page.evaluate(() => {
        let first = true;
        window.__shell.answers.ring_set_healthy = () => { if (first) { first = false; throw 'not yet'; } return true; };
      });
      // The first handshake failed, so the next call is the handshake again (sent at once).
      assert.deepEqual(await outcome(ring.page, 'p.electron.sendChoiceRingRendererReady()'), { error: 'not yet' });
      assert.deepEqual(await outcome(ring.page, 'p.electron.sendChoiceRingRendererReady()'), { value: true });
      assert.deepEqual(await outcome(ring.page, 'p.electron.sendChoiceRingRendererReady()'), { value: true });
      assert.equal((await ring.calls()).filter((c) => c[0] === 'ring_set_healthy').length, 3);
      await ring.reset();
      await ring.page.evaluate(() => {
        window.__seenByPage = 0;
        window.addEventListener('keydown', () => { window.__seenByPage += 1; }, true);
        window.__app_preload__.hotKeys.subscribe({ accelerator: ['*'], handler: () => { window.__seenByPage += 10; } });
      });
      await ring.page.keyboard.press('Escape');
      await ring.settle();
      assert.deepEqual((await ring.calls()).filter((c) => c[0] === 'ring_renderer_action'),
        [['ring_renderer_action', { action: 'dismissed', payload: null }]]);
      assert.equal(await ring.page.evaluate(() => window.__seenByPage), 0);
      await ring.page.close();
    });

    await test('hot keys match key presses and tell the shell their trigger', async () => {
      const { page, calls, settle } = await open();
      await page.evaluate(() => {
        window.__hits = [];
        const p = window.__app_preload__;
        window.__unsub = p.hotKeys.subscribe({ accelerator: ['CmdOrCtrl', 'Shift', 'K'], label: 'Open', color: 'red', priority: 1,
          handler: (e) => window.__hits.push(e.from ? ['native', e.from] : ['cmd-shift-k', e.acceleratorStr, e.label]) });
        p.hotKeys.subscribe({ accelerator: ['CmdOrCtrl', 'K'], handler: (e) => window.__hits.push(['cmd-k', e.acceleratorStr]) });
        p.hotKeys.subscribe({ accelerator: ['num1'], handler: () => window.__hits.push(['num1']) });
      });
      await settle();
      const subscribed = (await calls()).filter((c) => c[0] === 'hotkeys_subscribe');
      assert.equal(subscribed.length, 3);
      assert.deepEqual(subscribed[0][1].payload, {
        accelerator: ['CmdOrCtrl', 'Shift', 'K'], color: 'red', label: 'Open', priority: 1,
        trigger: { accelerator: ['CmdOrCtrl', 'Shift', 'K'], acceleratorStr: 'cmdorctrl+shift+k', label: '⌘ + ⇧ + K',
          labelParts: ['⌘', '⇧', 'K'], modifiers: { alt: false, ctrl: true, meta: false, shift: true } },
      });
      await page.keyboard.press('Meta+Shift+KeyK');
      await page.keyboard.press('Meta+KeyK');
      await page.keyboard.press('Digit1');
      await page.evaluate(() => window.dispatchEvent(new KeyboardEvent('keydown', { code: 'KeyK', key: 'k', metaKey: true, repeat: true })));
      assert.deepEqual(await page.evaluate(() => window.__hits), [
        ['cmd-shift-k', 'CmdOrCtrl+Shift+K', '⌘+⇧+K'], ['cmd-k', 'CmdOrCtrl+Shift+K'], ['cmd-k', 'CmdOrCtrl+K'], ['num1']]);
      // The native side can trigger a hot key by its action id; unsubscribing removes it.
      const actionId = subscribed[0][1].actionId;
      await page.evaluate((id) => window.__shell.emit('hotKeys:action:' + id, { from: 'native' }), actionId);
      await page.evaluate(() => window.__unsub());
      await page.keyboard.press('Meta+Shift+KeyK');
      const hits = await page.evaluate(() => window.__hits);
      assert.deepEqual(hits.slice(4), [['native', 'native'], ['cmd-k', 'CmdOrCtrl+Shift+K']]);
      assert.deepEqual((await calls()).at(-1), ['hotkeys_remove', { actionId }]);
      await page.close();
    });

    await test('forwarded item displays run once per delivery and are acknowledged', async () => {
      const { page, calls, settle } = await open();
      await page.evaluate(() => {
        const s = window.__shell;
        s.queue = [
          { deliveryId: 'd1', zerkaId: 'z1', origin: 'startup', instantActionId: 'i1' },
          { deliveryId: 'd1', zerkaId: 'z1', origin: 'startup' },
          { deliveryId: 'd2', zerkaId: 'z2', origin: 'link' },
          { deliveryId: 7, zerkaId: 'z3' },
        ];
        s.answers.external_app_claim_display_zerkas = () => s.queue.slice();
        s.answers.external_app_ack_display_zerka = (a) => { s.queue = s.queue.filter((e) => e.deliveryId !== a.deliveryId); return null; };
        window.__seen = [];
        window.__app_preload__.externalApp.onDisplayZerka((data, context) => { window.__seen.push([data, context]); });
      });
      for (let i = 0; i < 5; i++) await settle();
      assert.deepEqual(await page.evaluate(() => window.__seen), [
        [{ zerkaId: 'z1', instantActionId: 'i1' }, { mode: 'start' }],
        [{ zerkaId: 'z2' }, { mode: 'navigation' }],
      ]);
      assert.deepEqual((await calls()).filter((c) => c[0] === 'external_app_ack_display_zerka').map((c) => c[1].deliveryId), ['d1', 'd2']);
      assert.deepEqual(await outcome(page, 'p.externalApp.onDisplayZerka(5)'), { error: 'onDisplayZerka requires a callback' });

      // A failing callback keeps the item; the next event delivers it again. A failed
      // acknowledgement is repeated without running the callback again.
      await page.evaluate(() => {
        const s = window.__shell;
        window.__runs = 0;
        s.queue = [{ deliveryId: 'd3', zerkaId: 'z3', origin: 'link' }, { deliveryId: 'd4', zerkaId: 'z4', origin: 'link' }];
        let failAck = true;
        s.answers.external_app_ack_display_zerka = (a) => {
          if (failAck && a.deliveryId === 'd4') { failAck = false; throw 'ack lost'; }
          s.queue = s.queue.filter((e) => e.deliveryId !== a.deliveryId);
          return null;
        };
        window.__app_preload__.externalApp.onDisplayZerka((data) => {
          window.__runs += 1;
          if (data.zerkaId === 'z3' && window.__runs === 1) throw new Error('not ready');
          window.__seen.push([data.zerkaId]);
        });
      });
      for (let i = 0; i < 6; i++) await settle();
      await page.evaluate(() => window.__shell.emit('externalApp:onDisplayZerka', {}));
      for (let i = 0; i < 6; i++) await settle();
      await page.evaluate(() => window.__shell.emit('externalApp:onDisplayZerka', {}));
      for (let i = 0; i < 6; i++) await settle();
      assert.deepEqual(await page.evaluate(() => [window.__seen.slice(2), window.__runs, window.__shell.queue]),
        [[['z3'], ['z4']], 3, []]);
      await page.close();
    });

    await test('compute requests: ids, cancellation, failure normalisation and the task list', async () => {
      const { page, calls, reset } = await open();
      const cancelled = await page.evaluate(async () => {
        window.__shell.answers.compute_request = (a) => (a.event === 'startTask' ? new Promise(() => {}) : null);
        const p = window.__app_preload__;
        const started = await p.compute.startTask({ domain: { scope: 's', target: 'ppro', slug: 'x' } });
        p.compute.abortRequest(started.requestId, 'superseded');
        const other = await p.compute.startTask({});
        p.compute.abortRequest(other.requestId, 'because');
        const results = [];
        for (const r of [started, other]) {
          try { await r.promise; } catch (e) { results.push(e.failure.errorCode + ' ' + e.failure.cancellationReason); }
        }
        return { id: started.requestId, otherId: other.requestId, results };
      });
      assert.match(cancelled.id, /^m_[0-9a-f]{19}$/);
      assert.deepEqual(cancelled.results, ['request-cancelled superseded', 'request-cancelled legacy_unknown']);
      assert.deepEqual((await calls()).filter((c) => c[1] && c[1].event === 'killTasks').map((c) => c[1].args),
        [{ requestIds: [cancelled.id], cancellationReason: 'superseded' }, { requestIds: [cancelled.otherId], cancellationReason: 'legacy_unknown' }]);

      const failure = { schemaVersion: 1, kind: 'host', errorCategory: 'host-unavailable', errorCode: 'host-not-connected',
        semanticOutcome: 'failed', failureBoundary: 'host-manager' };
      const rejections = await page.evaluate(async (failure) => {
        const p = window.__app_preload__;
        const out = [];
        for (const error of [{ schemaVersion: 1, kind: 'compute', failure },
          { schemaVersion: 1, kind: 'compute', failure: Object.assign({ extra: 1 }, failure) },
          { schemaVersion: 1, kind: 'transport', failure },
          'plain text']) {
          window.__shell.answers.compute_request = () => Promise.reject(error);
          const r = await p.compute.startTask({});
          try { await r.promise; } catch (e) { out.push(e); }
        }
        return out;
      }, failure);
      const protocol = { schemaVersion: 1, kind: 'protocol', failure: { schemaVersion: 1, kind: 'infrastructure', errorCategory: 'protocol-invalid',
        errorCode: 'protocol-invalid', semanticOutcome: 'failed', failureBoundary: 'vessa-service-ipc' } };
      assert.deepEqual(rejections, [{ schemaVersion: 1, kind: 'compute', failure }, protocol, protocol, protocol]);

      await reset();
      const tasks = await page.evaluate(async () => {
        const records = [];
        for (let i = 0; i < 60; i++) {
          records.push({ requestId: 'r' + i, taskId: 't' + i, status: i % 2 ? 'running' : 'waiting', requestedAt: i,
            domain: { scope: 's', target: 'ppro', slug: 'x' } });
        }
        records.push({ requestId: 'bad', taskId: 't', status: 'done', requestedAt: 1, domain: { scope: 's', target: 'p', slug: 'x' } });
        window.__shell.answers.compute_request = (a) => (a.event === 'getTasks' ? records : null);
        const p = window.__app_preload__;
        const list = await (await p.compute.getTasks()).promise;
        await (await p.compute.killTasks(['t59', 'unknown'])).promise;
        return { count: list.length, first: list[0].requestId, last: list[49].requestId };
      });
      assert.deepEqual(tasks, { count: 50, first: 'r10', last: 'r59' });
      assert.deepEqual((await calls()).at(-1)[1].args, { requestIds: ['r59', 'unknown'], cancellationReason: 'user_cancelled' });
      await page.close();
    });
  } finally {
    await context.close();
    await browser.close();
  }
  if (failures.length) {
    console.log(`${failures.length} failed: ${failures.join(', ')}`);
    process.exit(1);
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
