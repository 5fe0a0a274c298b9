// Runs the built-in pages in headless Chromium, served exactly as the asset server answers them
// (content security policy, style nonces and script hashes included), with a stand-in page
// interface and a fake clock, and checks their scripts, layout and pointer handling.
//   node page_browser_test.js <served_pages program> [chromium]
'use strict';
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const servedPages = process.argv[2];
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
const served = (policy) => JSON.parse(execFileSync(servedPages, [policy], { maxBuffer: 16 << 20 }).toString());

// The stand-in for the shell's page interface. Each call is recorded; with `answer` 'manual' it
// stays pending until the test settles it, with 'resolve' it succeeds at once.
function stub(answer) {
  const s = { calls: [], pending: [], listeners: {}, violations: [], errors: [], seen: [] };
  window.__stub = s;
  window.__VESSA__ = {
    core: {
      invoke(cmd, args) {
        s.calls.push(args === undefined ? [cmd] : [cmd, JSON.parse(JSON.stringify(args))]);
        if (answer === 'resolve') return Promise.resolve();
        return new Promise((resolve, reject) => s.pending.push({ cmd, resolve, reject }));
      },
    },
    event: { listen(name, fn) { s.listeners[name] = fn; return Promise.resolve(() => {}); } },
  };
  document.addEventListener('securitypolicyviolation', (e) => s.violations.push(`${e.violatedDirective} ${e.blockedURI}`));
  const error = console.error;
  console.error = (...a) => { s.errors.push(a.map(String).join(' ')); error.apply(console, a); };
  for (const type of ['pointerdown', 'pointermove', 'pointerup']) {
    window.addEventListener(type, (e) => s.seen.push([type, e.screenX - e.clientX, e.screenY - e.clientY]), true);
  }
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
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'vessa-chromium-'));
  const context = await playwright.chromium.launchPersistentContext(profile, {
    executablePath: chromium,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
    viewport: { width: 480, height: 420 },
  });
  try {
    const answers = { release: served('release'), development: served('development') };

    // Opens a built-in page under `policy` with a frozen fake clock. Nothing leaves the browser:
    // every request is answered from the served table or refused.
    async function open(file, { policy = 'release', answer = 'manual', viewport } = {}) {
      const page = await context.newPage();
      if (viewport) await page.setViewportSize(viewport);
      const pageErrors = [];
      page.on('pageerror', (e) => pageErrors.push(String(e)));
      await page.route('**/*', (route) => {
        const url = new URL(route.request().url());
        const entry = url.origin === ORIGIN ? answers[policy][url.pathname] : undefined;
        if (!entry) return route.abort('blockedbyclient');
        return route.fulfill({
          status: entry.status,
          headers: Object.assign({ 'Content-Type': entry.mime }, entry.headers),
          body: Buffer.from(entry.body, 'base64'),
        });
      });
      await page.clock.install({ time: 0 });
      await page.clock.pauseAt(1000);
      await page.addInitScript(stub, answer);
      await page.goto(`${ORIGIN}/${file}`);
      const state = () => page.evaluate(() => JSON.parse(JSON.stringify(window.__stub)));
      // Lets the page's promise continuations run: a message-channel task comes after them and
      // is not one of the faked timers.
      const settle = () => page.evaluate(() => new Promise((r) => {
        const c = new MessageChannel();
        c.port1.onmessage = () => r();
        c.port2.postMessage(0);
      }));
      const settleAnswer = async (i, ok, value) => {
        await page.evaluate(([i, ok, value]) => { const p = window.__stub.pending[i]; (ok ? p.resolve : p.reject)(value); }, [i, ok, value]);
        await settle();
      };
      const text = (sel) => page.locator(sel).textContent();
      const style = (sel, prop) => page.locator(sel).evaluate((el, prop) => getComputedStyle(el)[prop], prop);
      return { page, pageErrors, state, settle, settleAnswer, text, style };
    }

    await test('every built-in page runs under both policies without a violation or error', async () => {
      for (const policy of ['release', 'development']) {
        for (const file of ['splash.html', 'offline.html', 'offline.onboarding.html', 'docked-icon.html', 'index.html']) {
          const p = await open(file, { policy });
          await p.settle();
          const s = await p.state();
          assert.deepEqual(s.violations, [], `${policy} ${file}`);
          assert.deepEqual(p.pageErrors, [], `${policy} ${file}`);
          const csp = answers[policy]['/' + file].headers['Content-Security-Policy'];
          assert.ok(csp, `${policy} ${file} has a policy`);
          await p.page.close();
        }
      }
    });

    await test('each page carries its own policy and viewport, and the offline pages keep connections local', async () => {
      const offline = "default-src 'self'; connect-src 'self' ipc: http://ipc.localhost; style-src 'self' 'unsafe-inline'; " +
        "script-src 'self' 'unsafe-inline'; img-src 'self' data:";
      const pages = [
        ['splash.html', "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'; img-src 'self' data:",
          'width=device-width, initial-scale=1'],
        ['offline.html', offline, 'width=device-width, initial-scale=1'],
        ['offline.onboarding.html', offline, 'width=device-width, initial-scale=1'],
        ['docked-icon.html', null, 'width=device-width, initial-scale=1.0'],
        ['index.html', null, 'width=device-width, initial-scale=1'],
      ];
      for (const [file, policy, viewport] of pages) {
        const p = await open(file);
        const metas = await p.page.evaluate(() => ({
          policies: [...document.querySelectorAll('meta[http-equiv="Content-Security-Policy" i]')].map((m) => m.content),
          viewports: [...document.querySelectorAll('meta[name="viewport"]')].map((m) => m.content),
        }));
        assert.deepEqual(metas.policies, policy === null ? [] : [policy], file);
        assert.deepEqual(metas.viewports, [viewport], file);
        if (file.startsWith('offline')) {
          // The served policy allows https: for connections; the page's own policy does not.
          await p.page.evaluate(() => fetch('https://front.kestro.example/probe').catch(() => {}));
          await p.settle();
          const violations = (await p.state()).violations;
          assert.ok(violations.some((v) => v.startsWith('connect-src https://front.kestro.example')), `${file}: ${violations}`);
        }
        await p.page.close();
      }
    });

    await test('splash: updateSplashStep shows the step and the error state', async () => {
      const p = await open('splash.html');
      assert.equal(await p.text('#step'), 'Starting…');
      const normal = await p.style('#step', 'color');
      const cases = [
        [{ status: 'error', step: 'Could not verify the services' }, 'Could not verify the services', true],
        [{ step: 'Verifying services' }, 'Verifying services', false],
        [{ status: 'ready', step: 'Ready' }, 'Ready', false],
        [{ status: 'error', step: 42 }, '42', true],
        [{ status: 'loading', step: null }, '', false],
        [{ status: 'error' }, '', true],
        [null, '', false],
        [{ step: 0 }, '0', false],
      ];
      for (const [payload, expected, error] of cases) {
        await p.page.evaluate((payload) => updateSplashStep(payload), payload);
        const label = JSON.stringify(payload);
        assert.equal(await p.text('#step'), expected, label);
        assert.equal(await p.page.evaluate(() => document.body.classList.contains('error')), error, label);
        // The page's own style sheet (admitted by its nonce) colours the error state.
        assert.equal(await p.style('#step', 'color'), error ? 'rgb(253, 164, 175)' : normal, label);
      }
      await p.page.close();
    });

    await test('offline: one check at a time, its texts and its 5 s cycle', async () => {
      const p = await open('offline.html');
      const calls = async () => (await p.state()).calls;
      assert.deepEqual(await calls(), [['startup_check']], 'checks once when the page loads');
      assert.equal(await p.page.locator('#retry').isDisabled(), true);
      assert.equal(await p.style('.failure', 'display'), 'none');

      await p.page.evaluate(() => window.dispatchEvent(new Event('online')));
      await p.page.clock.runFor(5000);
      assert.deepEqual(await calls(), [['startup_check']], 'the timer and "online" wait for the running check');

      await p.settleAnswer(0, true, { frontOnline: false, servicesReady: true });
      assert.equal(await p.text('#step-text'), 'Still offline. Kestro will keep trying automatically.');
      assert.equal(await p.text('#service-state'), 'Verified native services are available from the local cache.');
      assert.equal(await p.style('.failure', 'display'), 'flex', 'the failure panel shows');
      assert.equal(await p.style('.loader', 'display'), 'none');
      assert.equal(await p.page.locator('#retry').isDisabled(), false);

      await p.page.locator('#retry').click();
      assert.equal((await calls()).length, 2, 'the button starts a check');
      assert.equal(await p.text('#step-text'), 'Checking connection…');
      assert.equal(await p.style('.failure', 'display'), 'none', 'a new check hides the panel');
      await p.settleAnswer(1, false, 'startup checks are restricted to startup windows');
      assert.equal(await p.text('#step-text'), 'Connection check failed: startup checks are restricted to startup windows');
      assert.equal(await p.text('#service-state'), 'Verified native services are available from the local cache.', 'kept from the last answer');

      await p.page.clock.runFor(4000);  // the interval is due 10 s after load
      assert.equal((await calls()).length, 2);
      await p.page.clock.runFor(1000);
      assert.equal((await calls()).length, 3, 'the timer tries again');
      await p.settleAnswer(2, true, { frontOnline: true, servicesReady: false });
      assert.equal(await p.text('#step-text'), 'Connected. Opening Kestro…');
      assert.equal(await p.text('#service-state'), 'A connection is required before native host and compute services can start.');
      assert.deepEqual((await calls()).map((c) => c[0]), ['startup_check', 'startup_check', 'startup_check', 'startup_open_front']);
      assert.equal(await p.page.locator('#retry').isDisabled(), true, 'still checking until the front opens');
      await p.page.clock.runFor(5000);
      assert.equal((await calls()).length, 4, 'no check while the front opens');
      await p.settleAnswer(3, false, 'front is still offline');
      assert.equal(await p.text('#step-text'), 'Connection check failed: front is still offline');
      assert.equal(await p.page.locator('#retry').isDisabled(), false);
      await p.page.close();
    });

    await test('offline onboarding: its texts and its 3 s cycle', async () => {
      const p = await open('offline.onboarding.html');
      const outcomes = [
        [{ frontOnline: false, servicesReady: true }, 'Offline. Verified native services are already cached.'],
        [{ frontOnline: false }, 'Offline. Native services will be prepared once connected.'],
        ['boom', 'Connection check failed: boom'],
        [{ frontOnline: true }, 'Connected. Opening setup…'],
      ];
      for (const [i, [answer, expected]] of outcomes.entries()) {
        if (i > 0) {
          await p.page.clock.runFor(2999);
          assert.equal((await p.state()).calls.length, i, 'not before 3 s');
          await p.page.clock.runFor(1);
        }
        assert.equal((await p.state()).calls.length, i + 1);
        await p.settleAnswer(i, typeof answer !== 'string', answer);
        assert.equal(await p.text('#step-text'), expected);
      }
      assert.deepEqual((await p.state()).calls.map((c) => c[0]).slice(-1), ['startup_open_front']);
      await p.page.close();
    });

    // The docked icon lives in a 76 × 76 transparent window at the screen's edge.
    const WIN = 76;
    const docked = async () => {
      const p = await open('docked-icon.html', { answer: 'resolve', viewport: { width: WIN, height: WIN } });
      p.send = async (payload) => {
        await p.page.evaluate((payload) => window.__stub.listeners['docked-icon:state']({ payload }), payload);
        await p.page.clock.runFor(2000);  // lets the animation settle
      };
      p.box = () => p.page.locator('#anchor').boundingBox();
      return p;
    };

    await test('docked icon: the visible strip by side and reveal, and the drag pose', async () => {
      const p = await docked();
      assert.equal(await p.style('#anchor', 'opacity'), '0', 'invisible until the first state');
      assert.equal(await p.style('body', 'backgroundColor'), 'rgba(0, 0, 0, 0)', 'transparent window');
      const visible = (b) => Math.min(WIN, b.x + b.width) - Math.max(0, b.x);
      const cases = [
        [{ mode: 'docked', side: 'left', t: 0 }, 10, 'left'],
        [{ mode: 'docked', side: 'left', t: 1 }, 25, 'left'],
        [{ mode: 'docked', side: 'right', t: 0 }, 10, 'right'],
        [{ mode: 'docked', side: 'right', t: 1 }, 25, 'right'],
        [{ mode: 'docked', side: 'right', t: 0.5 }, 17.5, 'right'],
      ];
      for (const [state, strip, edge] of cases) {
        await p.send(state);
        const b = await p.box();
        const label = JSON.stringify(state);
        assert.ok(Math.abs(visible(b) - strip) < 0.05, `${label}: ${visible(b)} px visible`);
        assert.ok(edge === 'left' ? Math.abs(b.x + b.width - strip) < 0.05 : Math.abs(b.x - (WIN - strip)) < 0.05, label);
        assert.ok(Math.abs(b.y - 19) < 0.05 && Math.abs(b.height - 38) < 0.05, label);
      }
      assert.equal(await p.style('#anchor', 'opacity'), '1');

      await p.send({ mode: 'drag' });
      const b = await p.box();
      assert.ok(Math.abs(b.x + b.width / 2 - WIN / 2) < 0.05, 'centred while dragging');
      assert.ok(Math.abs(b.width - 38 * 1.05) < 0.05, 'lifted while dragging');
      assert.equal(await p.style('#anchor', 'cursor'), 'grabbing');
      await p.send({ mode: 'docked', opacity: 0.4 });
      assert.ok(Math.abs((await p.box()).width - 38) < 0.05);
      assert.equal(await p.style('#anchor', 'opacity'), '0.4');
      await p.page.close();
    });

    await test('docked icon: click, drag threshold and moves coalesced per frame', async () => {
      const p = await docked();
      await p.send({ mode: 'docked', side: 'left', t: 0 });  // a 10 px strip at the left edge
      const mouse = p.page.mouse;
      // Waits until the page has seen `n` more pointer events, so that the fake frames run after
      // them, and takes the viewport's place on the screen from what they report.
      let seenSoFar = 0;
      let offset;
      const seen = async (n) => {
        seenSoFar += n;
        let s;
        for (let i = 0; i < 500; i++) {
          s = await p.state();
          if (s.seen.length >= seenSoFar) break;
          await new Promise((r) => setTimeout(r, 10));
        }
        assert.equal(s.seen.length, seenSoFar, 'pointer events reached the page');
        offset = s.seen[s.seen.length - 1].slice(1);
      };
      const screen = (x, y) => ({ screenX: x + offset[0], screenY: y + offset[1] });
      const calls = async () => (await p.state()).calls;

      // A press on the transparent part of the window misses the icon.
      await mouse.move(30, 38); await mouse.down(); await mouse.up();
      await seen(3);
      await p.page.clock.runFor(100);
      assert.deepEqual(await calls(), []);

      // Under the threshold: a click, and no move.
      await mouse.move(5, 38); await mouse.down(); await mouse.move(8, 38); await mouse.up();
      await seen(4);
      await p.page.clock.runFor(100);
      assert.deepEqual(await calls(), [['docked_icon_surface_click']]);

      // Travel of exactly the threshold is a drag.
      await mouse.move(5, 30); await mouse.down(); await mouse.move(5, 34); await mouse.up();
      await seen(4);
      assert.deepEqual((await calls()).slice(1), [['docked_icon_surface_drag_end', screen(5, 34)]]);
      await p.page.clock.runFor(100);

      // The moves of one frame send only the last position; going back inside the threshold
      // stays a drag.
      const before = (await calls()).length;
      await mouse.move(5, 30); await mouse.down();
      await mouse.move(5, 34); await mouse.move(20, 40); await mouse.move(40, 50);
      await seen(5);
      assert.equal((await calls()).length, before, 'nothing before the next frame');
      await p.page.clock.runFor(20);
      await mouse.move(6, 31);
      await seen(1);
      await p.page.clock.runFor(20);
      await mouse.up();
      await seen(1);
      await p.page.clock.runFor(100);
      assert.deepEqual((await calls()).slice(before), [
        ['docked_icon_surface_drag_move', screen(40, 50)],
        ['docked_icon_surface_drag_move', screen(6, 31)],
        ['docked_icon_surface_drag_end', screen(6, 31)],
      ]);

      // The secondary button sends nothing.
      const count = (await calls()).length;
      await mouse.move(5, 38); await mouse.down({ button: 'right' }); await mouse.up({ button: 'right' });
      await seen(3);
      await p.page.clock.runFor(100);
      assert.equal((await calls()).length, count);
      assert.deepEqual((await p.state()).errors, []);
      await p.page.close();
    });
  } finally {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
  if (failures.length) { console.log(failures.length + ' failed'); process.exit(1); }
})().catch((e) => { console.error(e); process.exit(1); });
