// Runs the inline scripts of the built-in pages against a small stand-in for the DOM, the page
// interface, timers and animation frames, and checks what they show and which commands they send.
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const pagesDir = process.argv[2];
const failures = [];
function test(name, fn) {
  return Promise.resolve().then(fn).then(() => console.log('ok   ' + name), (e) => {
    failures.push(name);
    console.log('FAIL ' + name + '\n' + (e && e.stack ? e.stack : e));
  });
}

function element(id, text) {
  const classes = new Set();
  const listeners = {};
  return {
    id, textContent: text, disabled: false, style: {}, captured: null,
    classList: {
      add: (c) => classes.add(c), remove: (c) => classes.delete(c), contains: (c) => classes.has(c),
      toggle: (c, on) => (on ? classes.add(c) : classes.delete(c)),
    },
    addEventListener(type, fn) { (listeners[type] = listeners[type] || []).push(fn); },
    dispatch(type, props) {
      const ev = Object.assign({ defaultPrevented: false, preventDefault() { this.defaultPrevented = true; } }, props);
      for (const fn of listeners[type] || []) fn(ev);
      return ev;
    },
    setPointerCapture(id) { this.captured = id; },
    releasePointerCapture() { this.captured = null; },
  };
}

// Loads a page: `invoke(cmd, args)` answers commands (omit it for a page without the interface).
function load(file, invoke) {
  const html = fs.readFileSync(path.join(pagesDir, file), 'utf8');
  const script = html.slice(html.indexOf('<script>') + 8, html.indexOf('</script>'));
  const elements = {};
  for (const m of html.matchAll(/id="([^"]+)"[^>]*>([^<]*)</g)) elements[m[1]] = element(m[1], m[2]);
  const page = { calls: [], timers: [], frames: [], now: 1000, listeners: {}, errors: [] };
  const doc = element('document', '');
  doc.body = element('body', '');
  doc.getElementById = (id) => elements[id];
  const win = element('window', '');
  let nextTimer = 1;
  const addTimer = (fn, ms, repeat) => { const t = { id: nextTimer++, fn, at: page.now + ms, ms, repeat }; page.timers.push(t); return t.id; };
  const clearTimer = (id) => { page.timers = page.timers.filter((t) => t.id !== id); };
  if (invoke) {
    win.__VESSA__ = {
      core: { invoke: (cmd, args) => { page.calls.push(args === undefined ? [cmd] : [cmd, JSON.parse(JSON.stringify(args))]); return invoke(cmd, args); } },
      event: { listen: (name, fn) => { page.listeners[name] = fn; return Promise.resolve(() => {}); } },
    };
  }
  const context = {
    window: win, document: doc, console: { error: (...a) => page.errors.push(a), log() {} },
    setInterval: (fn, ms) => addTimer(fn, ms, true), setTimeout: (fn, ms) => addTimer(fn, ms, false),
    clearInterval: clearTimer, clearTimeout: clearTimer,
    requestAnimationFrame: (fn) => { const id = nextTimer++; const frame = (t) => fn(t); frame.id = id; page.frames.push(frame); return id; },
    cancelAnimationFrame: (id) => { page.frames = page.frames.filter((f) => f.id !== id); },
    performance: { now: () => page.now }, Math, Promise, String, Number, isFinite,
  };
  vm.runInNewContext(script, context);
  Object.assign(page, { el: elements, body: doc.body, doc, win });
  // Advances the clock by `ms`, firing due timers in order.
  page.advance = async (ms) => {
    const end = page.now + ms;
    for (;;) {
      const due = page.timers.filter((t) => t.at <= end).sort((a, b) => a.at - b.at)[0];
      if (!due) break;
      page.now = due.at;
      if (due.repeat) due.at += due.ms; else clearTimer(due.id);
      due.fn();
      await settle();
    }
    page.now = end;
  };
  // Runs the pending animation frames once, 16 ms apart.
  page.frame = () => { page.now += 16; const f = page.frames; page.frames = []; for (const fn of f) fn(page.now); };
  page.runFrames = (limit = 500) => { for (let i = 0; i < limit && page.frames.length; i++) page.frame(); assert.equal(page.frames.length, 0, 'animation settles'); };
  return page;
}
const settle = () => new Promise((r) => setImmediate(r));
function deferred() { let resolve, reject; const p = new Promise((a, b) => { resolve = a; reject = b; }); return { p, resolve, reject }; }

(async () => {
  await test('offline: an online front that cannot be opened leaves the failed-check state', async () => {
    const page = load('offline.html', (cmd) => cmd === 'startup_check'
      ? Promise.resolve({ mode: 'x', frontOnline: true, servicesReady: false })
      : Promise.reject('front is still offline'));
    await settle();
    assert.deepEqual(page.calls, [['startup_check'], ['startup_open_front']]);
    assert.ok(page.body.classList.contains('offline'));
    assert.equal(page.el['step-text'].textContent, 'Connection check failed: front is still offline');
    assert.equal(page.el['service-state'].textContent, 'A connection is required before native host and compute services can start.');
    assert.equal(page.el.retry.disabled, false);
  });

  await test('offline: one check at a time across timer, click and online', async () => {
    const pending = [];
    const page = load('offline.html', () => { const d = deferred(); pending.push(d); return d.p; });
    assert.equal(page.calls.length, 1, 'checks once when the script runs');
    assert.equal(page.el.retry.disabled, true);
    page.el.retry.dispatch('click');
    page.win.dispatch('online');
    await page.advance(5000);
    assert.equal(page.calls.length, 1, 'triggers during a running check are ignored');
    pending[0].resolve({ frontOnline: false, servicesReady: true });
    await settle();
    assert.ok(page.body.classList.contains('offline'));
    assert.equal(page.el['step-text'].textContent, 'Still offline. Kestro will keep trying automatically.');
    assert.equal(page.el['service-state'].textContent, 'Verified native services are available from the local cache.');
    assert.equal(page.el.retry.disabled, false);
    page.el.retry.dispatch('click');
    assert.equal(page.calls.length, 2);
    assert.ok(!page.body.classList.contains('offline'), 'a new check clears the offline state');
    assert.equal(page.el['step-text'].textContent, 'Checking connection…');
    pending[1].reject('startup checks are restricted to startup windows');
    await settle();
    assert.equal(page.el['step-text'].textContent, 'Connection check failed: startup checks are restricted to startup windows');
    await page.advance(5000);
    assert.equal(page.calls.length, 3, 'the timer tries again');
  });

  await test('offline: a reachable front is opened', async () => {
    const open = deferred();
    const page = load('offline.html', (cmd) => cmd === 'startup_check' ? Promise.resolve({ frontOnline: true, servicesReady: true }) : open.p);
    await settle();
    assert.equal(page.el['step-text'].textContent, 'Connected. Opening Kestro…');
    assert.equal(page.el.retry.disabled, true, 'still checking until the front opens');
    open.resolve();
    await settle();
    assert.ok(!page.body.classList.contains('offline'));
  });

  await test('offline pages without the page interface never call the shell', async () => {
    for (const file of ['offline.html', 'offline.onboarding.html']) {
      const page = load(file, null);
      page.win.dispatch('online');
      if (page.el.retry) page.el.retry.dispatch('click');
      await page.advance(20000);
      assert.equal(page.el['step-text'].textContent, 'Checking connection…', file);
      assert.ok(!page.body.classList.contains('offline'), file);
    }
  });

  await test('offline onboarding: texts of each outcome and its 3 s cycle', async () => {
    const answers = [{ frontOnline: false, servicesReady: true }, { frontOnline: false, servicesReady: false }, 'boom', { frontOnline: true }];
    const page = load('offline.onboarding.html', (cmd) => {
      if (cmd === 'startup_open_front') return Promise.resolve();
      const a = answers.shift();
      return typeof a === 'string' ? Promise.reject(a) : Promise.resolve(a);
    });
    const step = () => page.el['step-text'].textContent;
    await settle();
    assert.equal(step(), 'Offline. Verified native services are already cached.');
    await page.advance(3000);
    assert.equal(step(), 'Offline. Native services will be prepared once connected.');
    page.win.dispatch('online');
    await settle();
    assert.equal(step(), 'Connection check failed: boom');
    await page.advance(3000);
    assert.equal(step(), 'Connected. Opening setup…');
    assert.deepEqual(page.calls.map((c) => c[0]), ['startup_check', 'startup_check', 'startup_check', 'startup_check', 'startup_open_front']);
  });

  const docked = () => load('docked-icon.html', () => Promise.resolve());
  const x = (page) => Number(/translate3d\((-?[0-9.]+)px, 19px, 0\)/.exec(page.el.anchor.style.transform)[1]);

  await test('docked icon: invisible until the first state; opacity clamped', async () => {
    const page = docked();
    assert.equal(page.el.anchor.style.opacity, '0');
    page.listeners['docked-icon:state']({ payload: { mode: 'docked' } });
    assert.equal(page.el.anchor.style.opacity, '1');
    page.listeners['docked-icon:state']({ payload: { opacity: 1.7 } });
    assert.equal(Number(page.el.anchor.style.opacity), 1);
    page.listeners['docked-icon:state']({ payload: { opacity: 0.25 } });
    assert.equal(page.el.anchor.style.opacity, '0.250');
  });

  await test('docked icon: box position by side, reveal and pose', async () => {
    const page = docked();
    const send = (s) => { page.listeners['docked-icon:state']({ payload: s }); page.runFrames(); };
    const cases = [
      [{ mode: 'docked', side: 'left', t: 0 }, -28],
      [{ mode: 'docked', side: 'right', t: 1 }, 51],
      [{ mode: 'docked', side: 'right', t: 2 }, 51],
      [{ mode: 'docked', side: 'left', t: -1 }, -28],
      [{ mode: 'docked', side: 'left', t: 1 }, -13],
      [{ mode: 'drag', side: 'right', t: 1 }, 19],
      [{ mode: 'drag', side: 'left', t: 0 }, 19],
      [{ mode: 'travel', side: 'up', t: 'x' }, -28],  // ill-typed fields keep the previous values
    ];
    for (const [state, expected] of cases) {
      send(state);
      assert.equal(x(page), expected, JSON.stringify(state));
    }
    send({ mode: 'drag' });
    assert.match(page.el.anchor.style.transform, /scale\(1\.0500\)$/);
    assert.ok(page.body.classList.contains('dragging'));
    send({ mode: 'docked' });
    assert.match(page.el.anchor.style.transform, /scale\(1\.0000\)$/);
    assert.ok(!page.body.classList.contains('dragging'));
  });

  await test('docked icon: parallax follows the native side except while dragging', async () => {
    const page = docked();
    const send = (s) => { page.listeners['docked-icon:state']({ payload: s }); page.runFrames(); };
    send({ mode: 'docked', t: 1, px: 10, py: -4 });
    assert.equal(page.el.mark.style.transform, 'translate3d(10.00px, -4.00px, 0)');
    assert.equal(page.el.aura.style.transform, 'translate3d(4.50px, -1.80px, 0)');
    assert.equal(page.el.aura.style.opacity, '0.750');
    send({ mode: 'drag', px: 30, py: 30 });
    assert.equal(page.el.mark.style.transform, 'translate3d(0.00px, 0.00px, 0)');
  });

  await test('docked icon: a frame after a stall moves no further than a 50 ms frame', async () => {
    const page = docked();
    page.listeners['docked-icon:state']({ payload: { mode: 'docked', side: 'left', t: 1 } });
    page.frame();
    const first = x(page);
    page.now += 10000;
    page.frame();
    const expected = 1 - (1 - (1 - Math.exp(-16 / 70))) * Math.exp(-50 / 70);  // currentT after the two frames
    const s = expected * expected * (3 - 2 * expected);
    assert.ok(first < x(page));
    assert.equal(x(page), Number((10 + s * 15 - 38).toFixed(2)));
  });

  await test('docked icon: breathing pauses 6 s after settling hidden, any state restarts it', async () => {
    const page = docked();
    page.listeners['docked-icon:state']({ payload: { mode: 'docked', t: 0 } });
    page.runFrames();
    await page.advance(5999);
    assert.ok(!page.el.breathe.classList.contains('paused'));
    await page.advance(1);
    assert.ok(page.el.breathe.classList.contains('paused'));
    page.listeners['docked-icon:state']({ payload: {} });
    assert.ok(!page.el.breathe.classList.contains('paused'));
    page.listeners['docked-icon:state']({ payload: { t: 1 } });
    page.runFrames();
    await page.advance(7000);
    assert.ok(!page.el.breathe.classList.contains('paused'), 'a revealed icon keeps breathing');
  });

  await test('docked icon: click, drag threshold and coalesced moves', async () => {
    const page = docked();
    const a = page.el.anchor;
    const at = (type, sx, sy, extra) => a.dispatch(type, Object.assign({ button: 0, pointerId: 7, screenX: sx, screenY: sy }, extra));
    at('pointerdown', 100, 100);
    at('pointermove', 102, 102);
    at('pointerup', 102, 102);
    while (page.frames.length) page.frame();
    assert.deepEqual(page.calls, [['docked_icon_surface_click']]);

    page.calls.length = 0;
    const down = at('pointerdown', 100, 100);
    assert.ok(down.defaultPrevented);
    assert.equal(a.captured, 7);
    at('pointermove', 104, 100);  // exactly the threshold
    at('pointermove', 110, 101);
    at('pointermove', 120, 102, { pointerId: 8 });  // another pointer
    at('pointermove', 103, 100);  // back inside the threshold: still a drag
    page.frame();
    at('pointermove', 130, 140);
    page.frame();
    at('pointerup', 131, 141);
    assert.equal(a.captured, null);
    assert.deepEqual(page.calls, [
      ['docked_icon_surface_drag_move', { screenX: 103, screenY: 100 }],
      ['docked_icon_surface_drag_move', { screenX: 130, screenY: 140 }],
      ['docked_icon_surface_drag_end', { screenX: 131, screenY: 141 }],
    ]);

    page.calls.length = 0;
    at('pointerdown', 10, 10);
    at('pointermove', 10, 14);
    at('pointerup', 10, 14);
    assert.deepEqual(page.calls.map((c) => c[0]), ['docked_icon_surface_drag_end'], 'travel of exactly 4 is a drag');

    page.calls.length = 0;
    at('pointerdown', 0, 0, { button: 2 });
    at('pointerup', 0, 0, { button: 2 });
    at('pointerdown', 0, 0);
    at('pointercancel', 0, 0);
    at('pointerup', 0, 0);
    assert.deepEqual(page.calls, [], 'secondary buttons and cancelled presses send nothing');
    assert.ok(page.doc.dispatch('contextmenu').defaultPrevented);
  });

  await test('docked icon: a move waiting for its frame is dropped at release and cancel', async () => {
    const page = docked();
    const a = page.el.anchor;
    const at = (type, sx, sy) => a.dispatch(type, { button: 0, pointerId: 3, screenX: sx, screenY: sy });
    for (const [ending, expected] of [['pointerup', [['docked_icon_surface_drag_end', { screenX: 60, screenY: 50 }]]],
                                      ['pointercancel', []]]) {
      page.calls.length = 0;
      at('pointerdown', 50, 50);
      at('pointermove', 60, 50);  // a drag: its move waits for the next frame
      at(ending, 60, 50);
      while (page.frames.length) page.frame();
      assert.deepEqual(page.calls, expected, ending);
    }
  });

  await test('docked icon: rejected commands only reach the console', async () => {
    const page = load('docked-icon.html', () => Promise.reject('not allowed'));
    page.el.anchor.dispatch('pointerdown', { button: 0, pointerId: 1, screenX: 0, screenY: 0 });
    page.el.anchor.dispatch('pointerup', { button: 0, pointerId: 1, screenX: 0, screenY: 0 });
    await settle();
    assert.equal(page.errors.length, 1);
  });

  await test('dialog plug-in script: alert and confirm go to the dialog plug-in', async () => {
    const source = fs.readFileSync(path.join(pagesDir, '..', 'src', 'app_config', 'plugin_scripts', 'dialog.js'), 'utf8');
    const calls = [];
    const nativeAlert = () => 'native';
    const win = {
      alert: nativeAlert, confirm: nativeAlert,
      __VESSA__: { core: { invoke: (cmd, args) => { calls.push([cmd, JSON.parse(JSON.stringify(args))]); return Promise.resolve(cmd.endsWith('confirm')); } } },
    };
    win.window = win;
    vm.runInNewContext(source, { window: win, console, String });
    assert.equal(win.alert('saved'), undefined);
    assert.equal(await win.confirm(42), true);
    win.alert();
    assert.deepEqual(calls, [
      ['plugin:dialog|message', { message: 'saved' }],
      ['plugin:dialog|confirm', { message: '42' }],
      ['plugin:dialog|message', { message: '' }],
    ]);
    const bare = { alert: nativeAlert, confirm: nativeAlert };
    bare.window = bare;
    vm.runInNewContext(source, { window: bare, console, String });
    assert.equal(bare.alert, nativeAlert, 'without the page interface the page keeps its own dialogs');
  });

  if (failures.length) { console.log(failures.length + ' failed'); process.exit(1); }
})();
