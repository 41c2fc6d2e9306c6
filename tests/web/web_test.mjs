// The browser page (build/<preset>/site) in Debian's Chromium, driven with
// puppeteer-core: one scenario per run, from the table SCENARIOS below.
//
//   node web_test.mjs --list
//   node web_test.mjs --scenario NAME --site DIR --modules DIR --native-bin DIR
//                     --work DIR --artifacts DIR
//   node web_test.mjs --transfer --image PACKED --site DIR --modules DIR
//                     --native-bin DIR --work DIR
//
// --transfer is the bench's run: one upgrade with PACKED, to the device the
// caller started on the JACK server JACK_DEFAULT_SERVER names.
//
// --modules is the folder whose node_modules holds puppeteer-core (the
// fixture npm_setup.sh installs it there with `npm ci`); --native-bin a
// native release build's bin folder (torvane, torvane-pack,
// make-sample-firmware, torvane-devsim, with-jack-seq).
//
// A small HTTP server of the test's own serves the site and the test's files
// on 127.0.0.1 (a free port), as any static host would: no special headers.
// The scenarios with MIDI run Chromium under with-jack-seq, whose ALSA
// sequencer is the JACK server CTest started (TORVANE_JACK_SERVER), and
// torvane-devsim is the device on that server; without that server they
// are skipped (exit 77).
//
// Expected status lines are written out here word for word; the image's
// size and SHA-256 are computed here from the file served. Everything a run
// leaves (the driver's log with the page's console, Chromium's stderr, the
// device's output, the server's requests) is in --work/NAME; a screenshot
// of the page as it ended goes to --artifacts.
import {spawn, spawnSync} from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import {createRequire} from 'node:module';
import os from 'node:os';
import path from 'node:path';
import {parseArgs} from 'node:util';

const EXIT_SKIPPED = 77;
const DEADLINE_S = 210;
const CHROMIUM = process.env.TORVANE_CHROMIUM || '/usr/bin/chromium';

// The status lines of the desktop tool, word for word.
const LINE = {
  ready: 'Ready...',
  finding: 'Finding MIDI device...',
  upgrading: 'Device Firmware Upgrade...',
  sending: 'Sending data...',
  complete: 'Complete!!!',
  error: 'ERROR!!!',
  noAnswer: 'ERROR:: no answer from MIDI Device!!!',
  notFound: 'ERROR:: NO found MIDI Device!!!',
  noDevices: 'Can not found any MIDI devices, please plug device and restart program',
  loading: (bytes) => `Loading firmware data ${bytes} Bytes`,
};

const PAYLOAD_BYTES = 3000;
const PAYLOAD_NAME = 'web-fw-3000.bin';  // the packed name the run shows
const PACKED_NAME = 'torvane-packed';     // the file beside the page
// The lines of a run that reached the transfer, up to its end.
const TRANSFER_LINES = [LINE.ready, LINE.finding, LINE.upgrading, PAYLOAD_NAME,
                        LINE.loading(PAYLOAD_BYTES), LINE.sending];

// The line after a run that did not complete, word for word (the payload's
// 3,000 bytes are 108 blocks, sent as numbers 108 down to 1), with its word
// for programs.
const NO_DEVICE_STEPS = 'is it plugged in and switched on? try another cable or a port without a hub';
const GUIDANCE = {
  // Block 40 on the wire is the 69th sent.
  blockRefused: {code: 'block_refused', text: 'the device refused block 69 of 108; start again; ' +
                 'if it repeats, this firmware may not be meant for this device'},
  silent: {code: 'stopped_answering',
           text: 'the device stopped answering after block 20 of 108; it stays in its loader: start again'},
  // However many port pairs the sequencer lists beside the device's.
  noDevice: {code: 'no_device', text: new RegExp(`^no device answered on \\d+ port pairs?; ${
             NO_DEVICE_STEPS.replace(/[?]/g, '\\?')}$`)},
  noPorts: {code: 'no_ports', text: 'the MIDI system lists no port pair; is the device plugged in and ' +
            'switched on? try another cable or a port without a hub'},
};

// An upgrade over MIDI: the device torvane-devsim runs with `device` (null:
// no device program at all), the page's end state, its status lines, the
// guidance line after them (none when the run completed), and what the
// device must say.
//   progress  'full': value == max and every block done; 'partial': fewer
//             blocks done than the device announced, value < max; 'none':
//             no block sent
//   ports     the device's ports as the page names them once the transfer
//             begins (default: torvane-devsim's, as the sequencer lists them)
//   verdict   'whole': the device exits 0, its firmware equal to the
//             payload; 'none': exit 1, no firmware rebuilt; 'absent':
//             exit 1, no device simulated; unset: no device program
const upgrade = (row) => ({midi: true, run: runUpgrade, ports: 'Sim Device In / Sim Device Out', ...row});
const SCENARIOS = {
  // A device in its loader, and one in its application that switches to it.
  complete: upgrade({device: ['--sim-device=loader'], state: 'complete',
                     lines: [...TRANSFER_LINES, LINE.complete], progress: 'full', verdict: 'whole',
                     screenshot: 'complete.png'}),
  complete_application: upgrade({device: ['--sim-device=application'], state: 'complete',
                                 lines: [...TRANSFER_LINES, LINE.complete], progress: 'full',
                                 verdict: 'whole'}),
  // A device whose loader comes back on new ports: Web MIDI keeps the old
  // ones, disconnected, and only the connected ones may count.
  complete_reenumerated: upgrade({device: ['--sim-device=application', '--sim-reenumerate'],
                                  state: 'complete', lines: [...TRANSFER_LINES, LINE.complete],
                                  ports: 'Sim Loader In / Sim Loader Out', progress: 'full',
                                  verdict: 'whole'}),
  // Leaving the page while the transfer runs asks first; staying lets it
  // finish, and once it has, leaving asks nothing.
  leave_asks: upgrade({device: ['--sim-device=loader', '--sim-reply-delay-ms=20'], state: 'complete',
                       lines: [...TRANSFER_LINES, LINE.complete], progress: 'full', verdict: 'whole',
                       during: tryToLeave, after: leaveFreely}),
  // Block 40 (numbers count down to 1) refused four times: the run gives up.
  block_refused: upgrade({device: ['--sim-device=loader', '--sim-refuse-block=40:4'],
                          state: 'failed', lines: [...TRANSFER_LINES, LINE.error],
                          guidance: GUIDANCE.blockRefused, progress: 'partial', verdict: 'none'}),
  // The device stops answering after its 20th block: the block's answer
  // limit (10 s) ends the run.
  device_silent: upgrade({device: ['--sim-device=loader', '--sim-silent-after=20'],
                          state: 'failed', lines: [...TRANSFER_LINES, LINE.noAnswer],
                          guidance: GUIDANCE.silent, progress: 'partial', verdict: 'none'}),
  // Ports that never answer a probe: discovery gives up after its passes.
  no_answer: upgrade({device: ['--sim-device=absent'], state: 'failed',
                      lines: [LINE.ready, LINE.finding, LINE.notFound], guidance: GUIDANCE.noDevice,
                      progress: 'none', verdict: 'absent'}),
  // No MIDI port at all.
  no_ports: upgrade({device: null, state: 'failed',
                     lines: [LINE.ready, LINE.finding, LINE.noDevices], guidance: GUIDANCE.noPorts,
                     progress: 'none'}),
  // The user refuses MIDI access: nothing runs, one notice says so.
  midi_refused: {midi: true, run: runRefused},

  // The page alone, no MIDI.
  image_info_address: {run: runImageInfo, via: 'address'},
  image_info_file: {run: runImageInfo, via: 'file'},
  not_packed_text: {run: runNotPacked, file: 'notes.txt'},
  not_packed_tool: {run: runNotPacked, file: 'torvane'},
  no_web_midi: {run: runNoWebMidi},
  address_scheme: {run: runAddressElsewhere, image: 'https://elsewhere.example/x.exe'},
  address_host: {run: runAddressElsewhere, image: '//elsewhere/x'},
};

// ---------------------------------------------------------------------------
// Logging and checks
// ---------------------------------------------------------------------------

let logStream = null;
function log(line) {
  const text = `[${new Date().toISOString().slice(11, 23)}] ${line}`;
  console.log(text);
  logStream?.write(`${text}\n`);
}

class CheckFailed extends Error {}
const failures = [];
function check(ok, what) {
  if (ok) {
    log(`ok: ${what}`);
  } else {
    log(`FAIL: ${what}`);
    failures.push(what);
  }
  return ok;
}
function must(ok, what) {
  if (!check(ok, what)) throw new CheckFailed(what);
}
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
const show = (v) => JSON.stringify(v);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// A limit raced against something that ends first as a rule: its timer
// does not keep the driver alive.
const limit = (ms, value) => new Promise((r) => setTimeout(() => r(value), ms).unref());

// ---------------------------------------------------------------------------
// Files the test serves: a payload, a packed tool, their hashes
// ---------------------------------------------------------------------------

function runTool(program, args) {
  const result = spawnSync(program, args, {encoding: 'utf8'});
  if (result.error || result.status !== 0) {
    throw new Error(`${path.basename(program)} ${args.join(' ')} failed ` +
                    `(${result.error?.message ?? `exit ${result.status}`}): ${result.stderr}`);
  }
  return result.stdout;
}

function fileFacts(file) {
  const bytes = fs.readFileSync(file);
  return {size: bytes.length, sha256: crypto.createHash('sha256').update(bytes).digest('hex')};
}

// "1,234,567 bytes": thousands grouped with commas (en-US).
function sizeText(size) {
  return `${String(size).replace(/\B(?=(\d{3})+(?!\d))/g, ',')} bytes`;
}

function makeImage(ctx) {
  const bin = ctx.nativeBin;
  for (const tool of ['torvane', 'torvane-pack', 'make-sample-firmware']) {
    if (!fs.existsSync(path.join(bin, tool))) {
      throw new Error(`${bin}/${tool} is missing: build the linux-release preset's tools`);
    }
  }
  const payload = path.join(ctx.work, PAYLOAD_NAME);
  const packed = path.join(ctx.work, PACKED_NAME);
  runTool(path.join(bin, 'make-sample-firmware'), [payload, String(PAYLOAD_BYTES)]);
  runTool(path.join(bin, 'torvane-pack'), [path.join(bin, 'torvane'), payload, '-o', packed]);
  ctx.files.set(`/${PACKED_NAME}`, packed);
  return {payload, packed};
}

// ---------------------------------------------------------------------------
// The server: the site and the test's files, nothing else
// ---------------------------------------------------------------------------

const MIME = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.wasm': 'application/wasm',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
};

function startServer(ctx) {
  const requests = [];
  const server = http.createServer((request, response) => {
    let status = 404;
    let file = null;
    try {
      const pathname = decodeURIComponent(new URL(request.url, 'http://server').pathname);
      const name = pathname === '/' ? '/index.html' : pathname;
      if (ctx.files.has(name)) {
        file = ctx.files.get(name);
      } else if (!name.split('/').includes('..')) {
        const candidate = path.join(ctx.site, name);
        if (candidate.startsWith(ctx.site + path.sep) && fs.statSync(candidate, {throwIfNoEntry: false})?.isFile()) {
          file = candidate;
        }
      }
    } catch {
      status = 400;
    }
    if (file && (request.method === 'GET' || request.method === 'HEAD')) {
      status = 200;
      const body = fs.readFileSync(file);
      response.writeHead(200, {
        'Content-Type': MIME[path.extname(file)] ?? 'application/octet-stream',
        'Content-Length': body.length,
        'Cache-Control': 'no-store',
      });
      response.end(request.method === 'HEAD' ? undefined : body);
    } else {
      response.writeHead(status, {'Content-Type': 'text/plain; charset=utf-8'});
      response.end(`${status}\n`);
    }
    const line = `${request.method} ${request.url} ${status}`;
    requests.push({method: request.method, url: request.url, status});
    fs.appendFileSync(path.join(ctx.work, 'server.log'), `${line}\n`);
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const origin = `http://127.0.0.1:${server.address().port}`;
      log(`server: ${origin} serves ${ctx.site}`);
      resolve({server, origin, requests});
    });
  });
}

// ---------------------------------------------------------------------------
// Chromium
// ---------------------------------------------------------------------------

// Chromium through a wrapper: under with-jack-seq for MIDI, its stderr into
// the test's log from its first line on (puppeteer talks to it over a pipe).
function chromiumWrapper(ctx, midi) {
  const quote = (s) => `'${String(s).replace(/'/g, `'\\''`)}'`;
  const launcher = midi ? `${quote(path.join(ctx.nativeBin, 'with-jack-seq'))} ` : '';
  const wrapper = path.join(ctx.work, 'chromium.sh');
  fs.writeFileSync(wrapper, `#!/bin/sh\nexec ${launcher}${quote(CHROMIUM)} "$@" 2>>${quote(ctx.chromiumLog)}\n`,
                   {mode: 0o755});
  return wrapper;
}

async function launchBrowser(ctx, midi) {
  ctx.midi = midi;
  const puppeteer = createRequire(path.join(ctx.modules, 'package.json'))('puppeteer-core');
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'torvane-web-profile-'));
  ctx.cleanups.push(() => fs.rmSync(profile, {recursive: true, force: true}));
  const args = ['--headless=new', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
                '--disable-background-networking', '--disable-component-update', '--disable-sync',
                `--user-data-dir=${profile}`, '--window-size=900,900', 'about:blank'];
  log(`chromium: ${midi ? 'with-jack-seq ' : ''}${CHROMIUM} ${args.join(' ')}`);
  const browser = await puppeteer.launch({
    executablePath: chromiumWrapper(ctx, midi),
    ignoreDefaultArgs: true,
    args,
    pipe: true,
    headless: true,
    defaultViewport: {width: 900, height: 900},
    env: {...process.env},
    timeout: 60000,
  });
  const group = browser.process()?.pid;
  if (group) ctx.groups.add(group);
  ctx.cleanups.push(() => closeBrowser(ctx, browser, group));
  log(`chromium: ${await browser.version()}`);
  return browser;
}

// A browser that does not end after closing fails the test and is killed
// (puppeteer starts it as a process group of its own). Under with-jack-seq
// Chromium's MIDI event thread ends only on the sequencer's announcement
// that Chromium's own client left (CLIENT_EXIT on the system announce port):
// without it Chromium waits for ever.
async function closeBrowser(ctx, browser, group) {
  const closed = browser.close().then(() => true, () => true);
  const ended = await Promise.race([closed, limit(15000, false)]);
  check(ended, `Chromium ended within 15 s of closing${ended ? '' : ` (process group ${group} killed${
        ctx.midi ? '; did the sequencer announce its client\'s exit?' : ''})`}`);
  if (ended) return;
  killGroup(group);
  ctx.groups.delete(group);
}

function killGroup(group) {
  try {
    process.kill(-group, 'SIGKILL');
  } catch {
    // already gone
  }
}

// A page with its console, errors and requests in the log. Every request
// the page makes is kept: the address scenarios check that none left the
// origin.
async function openPage(ctx, browser) {
  const page = (await browser.pages())[0] ?? await browser.newPage();
  ctx.pageRequests = [];
  page.on('console', (message) => log(`console.${message.type()}: ${message.text()}`));
  page.on('pageerror', (error) => log(`page error: ${error.message}`));
  page.on('request', (request) => ctx.pageRequests.push(request.url()));
  page.on('requestfailed', (request) =>
    log(`request failed: ${request.url()} (${request.failure()?.errorText})`));
  // What Chromium answered to the page's MIDI request, and the ports it
  // listed, for the log (the page itself shows neither).
  await page.evaluateOnNewDocument(() => {
    if (typeof navigator.requestMIDIAccess !== 'function') return;
    const request = navigator.requestMIDIAccess.bind(navigator);
    navigator.requestMIDIAccess = async (options) => {
      try {
        const access = await request(options);
        const names = (ports) => [...ports.values()].map((p) => `"${p.name}"`).join(', ') || 'none';
        console.log(`[test] MIDI access granted (${JSON.stringify(options)}): inputs ${names(access.inputs)}; ` +
                    `outputs ${names(access.outputs)}`);
        window.torvaneTestMidi = {granted: true};
        return access;
      } catch (error) {
        console.log(`[test] MIDI access rejected: ${error.name}: ${error.message}`);
        window.torvaneTestMidi = {granted: false, error: error.name};
        throw error;
      }
    };
  });
  return page;
}

const ENDED = ['complete', 'failed', 'refused', 'unsupported'];

async function pageState(page) {
  return page.evaluate(() => {
    const progress = document.getElementById('progress');
    const info = document.getElementById('image-info');
    return {
      run: document.documentElement.dataset.run,
      notice: document.getElementById('notice').textContent,
      lines: [...document.querySelectorAll('#status > li')].map((li) => li.textContent),
      progress: {value: progress.value, max: progress.max, blocks: progress.dataset.blocks ?? null},
      startDisabled: document.getElementById('start').disabled,
      infoShown: !info.hidden && getComputedStyle(info).display !== 'none',
      name: document.getElementById('image-name').textContent,
      size: document.getElementById('image-size').textContent,
      sha256: document.getElementById('image-sha256').textContent,
      midi: window.torvaneTestMidi ?? null,
      image: document.documentElement.dataset.image ?? null,
      device: document.getElementById('device').hidden ? null
                                                       : document.getElementById('device-ports').textContent,
      guidance: document.getElementById('guidance').hidden ? null : {
        text: document.getElementById('guidance').textContent,
        code: document.getElementById('guidance').dataset.code ?? null,
      },
      speeds: window.torvaneTestSpeeds ?? [],
      speed: document.getElementById('speed').hidden ? null : document.getElementById('speed').textContent,
    };
  });
}

function logState(state) {
  log(`page: data-run=${state.run}, notice ${show(state.notice)}, progress ${state.progress.value}/` +
      `${state.progress.max} blocks ${state.progress.blocks}, start ${state.startDisabled ? 'disabled' : 'enabled'}`);
  state.lines.forEach((line, i) => log(`page: status ${i + 1}: ${line}`));
}

// Loads the page (with `query`) and waits until the module is ready.
async function loadPage(ctx, page, query = '') {
  const url = `${ctx.origin}/index.html${query}`;
  log(`page: ${url}`);
  await page.goto(url, {waitUntil: 'load'});
  await page.waitForFunction(() => document.documentElement.dataset.run !== 'loading', {timeout: 60000});
  const run = await page.evaluate(() => document.documentElement.dataset.run);
  must(run === 'idle', `the module loaded (data-run=${run}, expected idle)`);
}

// Waits until the image of ?image= or of the file input is shown, or a
// notice says why not.
async function waitForImage(page) {
  await page.waitForFunction(() => !document.getElementById('image-info').hidden ||
                                   document.getElementById('notice').textContent !== '',
                             {timeout: 30000, polling: 100});
}

async function screenshot(ctx, page, name) {
  fs.mkdirSync(ctx.artifacts, {recursive: true});
  const file = path.join(ctx.artifacts, name);
  await page.screenshot({path: file, fullPage: true});
  log(`screenshot: ${file}`);
}

// ---------------------------------------------------------------------------
// The device
// ---------------------------------------------------------------------------

function startDevice(ctx, args, payload) {
  const devsim = path.join(ctx.nativeBin, 'torvane-devsim');
  const out = path.join(ctx.work, 'devsim.out');
  const all = ['--midi=jack', `--name=webdev-${process.pid}`, `--expect=${payload}`,
               '--exit-after-complete', '--timeout-s=120', ...args];
  log(`device: ${devsim} ${all.join(' ')}`);
  const fd = fs.openSync(out, 'w');
  const child = spawn(devsim, all, {stdio: ['ignore', fd, fd]});
  fs.closeSync(fd);
  ctx.children.push(child);
  const device = {child, out, exit: null};
  device.ended = new Promise((resolve) => child.on('exit', (code, signal) => {
    device.exit = {code, signal};
    resolve(device.exit);
  }));
  ctx.cleanups.push(() => { if (device.exit === null) child.kill('SIGKILL'); });
  return device;
}

const deviceOutput = (device) => fs.readFileSync(device.out, 'utf8');

async function waitForDevicePorts(device) {
  for (let i = 0; i < 200; i++) {
    if (/^ports:/m.test(deviceOutput(device))) return;
    if (device.exit !== null) break;
    await sleep(50);
  }
  throw new Error(`torvane-devsim did not open its ports:\n${deviceOutput(device)}`);
}

// The device's exit: it ends by itself once the firmware is in; otherwise
// (or when it is slow to) it is asked to end, which prints its verdict.
async function stopDevice(device, waitMs) {
  await Promise.race([device.ended, limit(waitMs)]);
  if (device.exit === null) device.child.kill('SIGTERM');
  const exit = await Promise.race([device.ended, limit(10000)]);
  if (device.exit === null) device.child.kill('SIGKILL');
  return exit ?? await device.ended;
}

// ---------------------------------------------------------------------------
// Scenarios
// ---------------------------------------------------------------------------

async function grantMidi(browser, origin) {
  await browser.defaultBrowserContext().overridePermissions(origin, ['midi', 'midi-sysex']);
}

async function denyMidi(browser, origin) {
  const session = await browser.target().createCDPSession();
  for (const permission of [{name: 'midi', sysex: true}, {name: 'midi'}]) {
    await session.send('Browser.setPermission', {origin, permission, setting: 'denied'});
  }
}

// Chromium with MIDI granted, the page with `image` from its address, and
// one run from Start to its end (`during` acts while it goes on).
async function upgradeOnPage(ctx, image, during) {
  const browser = await launchBrowser(ctx, true);
  await grantMidi(browser, ctx.origin);
  const page = await openPage(ctx, browser);
  await loadPage(ctx, page, `?image=${encodeURIComponent(image)}`);
  await waitForImage(page);
  const before = await pageState(page);
  must(!before.startDisabled, `Start is enabled with ${image} loaded (notice ${show(before.notice)})`);

  // Every speed line the page shows while the run goes on.
  await page.evaluate(() => {
    window.torvaneTestSpeeds = [];
    const speed = document.getElementById('speed');
    new MutationObserver(() => {
      if (!speed.hidden && document.documentElement.dataset.run === 'running') {
        window.torvaneTestSpeeds.push(speed.textContent);
      }
    }).observe(speed, {childList: true, characterData: true, subtree: true, attributes: true});
  });
  const started = Date.now();
  await page.click('#start');
  if (during) await during(page);
  await page.waitForFunction((ended) => ended.includes(document.documentElement.dataset.run), {
    timeout: 150000, polling: 200}, ENDED);
  log(`page: the run ended after ${((Date.now() - started) / 1000).toFixed(1)} s`);
  const state = await pageState(page);
  logState(state);
  return {page, state};
}

async function runUpgrade(ctx, row) {
  const {payload} = makeImage(ctx);
  const device = row.device ? startDevice(ctx, row.device, payload) : null;
  if (device) await waitForDevicePorts(device);
  const {page, state} = await upgradeOnPage(ctx, PACKED_NAME, row.during);
  await screenshot(ctx, page, row.screenshot ?? `${ctx.scenario}.png`);
  if (row.after) await row.after(page);

  const exit = device ? await stopDevice(device, row.verdict === 'whole' ? 15000 : 0) : null;
  if (device) {
    log(`device: exit ${exit.code ?? exit.signal}`);
    for (const line of deviceOutput(device).split('\n').filter((l) => /^(verdict|device error|ports):/.test(l))) {
      log(`device: ${line}`);
    }
  }

  check(state.midi?.granted === true, `Chromium granted MIDI access (${show(state.midi)})`);
  check(state.run === row.state, `data-run is ${row.state} (it is ${state.run})`);
  check(same(state.lines, row.lines), `the status lines are ${show(row.lines)} (they are ${show(state.lines)})`);
  check(state.notice === '', `no notice (it is ${show(state.notice)})`);
  check(!state.startDisabled, 'Start is enabled again after the run');
  const guidance = row.guidance;
  if (!guidance) {
    check(state.guidance === null, `no guidance line (it is ${show(state.guidance)})`);
  } else {
    const text = state.guidance?.text.replace(/^What to do: /, '');
    const matches = guidance.text instanceof RegExp ? guidance.text.test(text ?? '') : text === guidance.text;
    check(state.guidance?.text.startsWith('What to do: ') && matches && state.guidance.code === guidance.code,
          `the guidance line is "What to do: ${guidance.text}" (${guidance.code}) (it is ${show(state.guidance)})`);
  }
  if (row.progress === 'none') {
    check(state.device === null, `no device ports shown (they are ${show(state.device)})`);
    check(state.speeds.length === 0, `no speed shown (${show(state.speeds)})`);
  } else {
    check(state.device === row.ports, `the device's ports are shown: ${row.ports} (shown: ${show(state.device)})`);
    const speed = /^[\d,.]+ (bytes|KB)\/s, about \d+ s left$/;
    check(state.speeds.some((line) => speed.test(line)),
          `the speed and the time left were shown during the transfer (${show(state.speeds.slice(-3))})`);
    check(/^[\d,.]+ (bytes|KB)\/s$/.test(state.speed ?? ''),
          `after the run the speed stays, without a time left (${show(state.speed)})`);
  }

  const out = device ? deviceOutput(device) : '';
  // "blocks received R, accepted A of T": the device's own count.
  const counts = /^verdict: blocks received (\d+), accepted (\d+) of (\d+)/m.exec(out);
  const accepted = counts ? Number(counts[2]) : null;
  const announced = counts ? Number(counts[3]) : null;
  const [done, total] = (state.progress.blocks ?? '').split('/').map(Number);
  const {value, max} = state.progress;
  if (row.progress === 'full') {
    check(announced > 0 && done === announced && total === announced,
          `data-blocks is ${announced}/${announced}, the blocks the device announced (it is ${state.progress.blocks})`);
    check(max > 1 && value === max, `the progress bar is full (value ${value}, max ${max})`);
  } else if (row.progress === 'partial') {
    check(announced > 0 && total === announced && done < total,
          `data-blocks shows fewer than the ${announced} blocks announced (it is ${state.progress.blocks})`);
    check(done === accepted, `data-blocks counts the ${accepted} blocks the device accepted (it counts ${done})`);
    check(value < max, `the progress bar is not full (value ${value}, max ${max})`);
  } else {
    check(value === 0 && state.progress.blocks === null,
          `no progress (value ${value}, data-blocks ${state.progress.blocks})`);
  }

  if (row.verdict === 'whole') {
    check(exit.code === 0, `torvane-devsim exits 0 (it exits ${exit.code ?? exit.signal})`);
    check(out.includes(`verdict: equals ${payload} (`), 'the device holds a firmware equal to the payload');
  } else if (row.verdict === 'none') {
    check(exit.code === 1, `torvane-devsim exits 1 (it exits ${exit.code ?? exit.signal})`);
    check(/^verdict: incomplete, no firmware rebuilt$/m.test(out), 'the device rebuilt no firmware');
  } else if (row.verdict === 'absent') {
    check(exit.code === 1, `torvane-devsim exits 1 (it exits ${exit.code ?? exit.signal})`);
    check(/^verdict: no device simulated$/m.test(out), 'the device program simulated no device');
  }
}

// Navigating away while blocks go out: the page must ask (a beforeunload
// dialog), and the answer "stay" keeps the run going.
async function tryToLeave(page) {
  await page.waitForFunction((line) => [...document.querySelectorAll('#status > li')]
                                 .some((li) => li.textContent === line),
                             {timeout: 30000, polling: 20}, LINE.sending);
  // The dialog holds the page's thread: answer it before asking the page anything.
  const asked = new Promise((resolve) => page.once('dialog', async (dialog) => {
    log(`page: a ${dialog.type()} dialog: staying`);
    await dialog.dismiss();
    resolve(dialog.type());
  }));
  await page.evaluate(() => setTimeout(() => location.reload(), 0));
  const type = await Promise.race([asked, sleep(10000).then(() => 'none')]);
  check(type === 'beforeunload', `leaving during the transfer asks first (dialog: ${type})`);
  const run = await page.evaluate(() => document.documentElement.dataset.run);
  // Without it there is no run left to wait for.
  must(run === 'running', `after "stay" the run goes on (data-run=${run})`);
}

// Once the run has ended, the page lets the user go without asking.
async function leaveFreely(page) {
  let asked = false;
  page.once('dialog', async (dialog) => {
    asked = true;
    await dialog.dismiss();
  });
  await page.reload({waitUntil: 'load', timeout: 15000}).catch((error) => log(`reload: ${error.message}`));
  check(!asked, 'leaving after the run asks nothing');
}

async function runRefused(ctx) {
  makeImage(ctx);
  const browser = await launchBrowser(ctx, true);
  await denyMidi(browser, ctx.origin);
  const page = await openPage(ctx, browser);
  await loadPage(ctx, page, `?image=${PACKED_NAME}`);
  await waitForImage(page);
  await page.click('#start');
  await page.waitForFunction((ended) => ended.includes(document.documentElement.dataset.run), {
    timeout: 30000, polling: 100}, ENDED);
  const state = await pageState(page);
  logState(state);
  await screenshot(ctx, page, `${ctx.scenario}.png`);
  check(state.midi?.granted === false && ['NotAllowedError', 'SecurityError'].includes(state.midi.error),
        `Chromium refused the MIDI request as not allowed (${show(state.midi)})`);
  check(state.run === 'refused', `data-run is refused (it is ${state.run})`);
  check(state.notice.startsWith('MIDI access was refused'), `the notice says MIDI access was refused (${show(state.notice)})`);
  check(same(state.lines, [LINE.ready]), `no status line but the page's "${LINE.ready}" (${show(state.lines)})`);
  check(!state.startDisabled, 'Start is enabled again, to try once more');
}

async function runImageInfo(ctx, row) {
  const {packed} = makeImage(ctx);
  const browser = await launchBrowser(ctx, false);
  const page = await openPage(ctx, browser);
  let name = PACKED_NAME;
  if (row.via === 'address') {
    await loadPage(ctx, page, `?image=${PACKED_NAME}`);
  } else {
    // A name as users' downloads have, with a space.
    name = 'Torvane update 1.2.exe';
    const picked = path.join(ctx.work, name);
    fs.copyFileSync(packed, picked);
    await loadPage(ctx, page);
    await (await page.$('#image-file')).uploadFile(picked);
  }
  await waitForImage(page);
  const state = await pageState(page);
  logState(state);
  const facts = fileFacts(packed);
  check(state.infoShown, '#image-info is shown');
  check(state.name === name, `#image-name is ${show(name)} (it is ${show(state.name)})`);
  check(state.size === sizeText(facts.size), `#image-size is ${show(sizeText(facts.size))} (it is ${show(state.size)})`);
  check(state.sha256 === facts.sha256, `#image-sha256 is ${facts.sha256} (it is ${state.sha256})`);
  check(state.notice === '', `no notice (${show(state.notice)})`);
  check(!state.startDisabled, 'Start is enabled');
  check(state.run === 'idle', `data-run stays idle (it is ${state.run})`);
  check(state.image === 'sendable', `data-image is sendable (it is ${state.image})`);
}

// A file that is no packed tool, picked after a packed one was loaded from
// the address: the page describes it, says why it cannot be sent, and
// Start no longer sends the earlier one.
async function runNotPacked(ctx, row) {
  makeImage(ctx);
  const file = path.join(ctx.work, row.file);
  if (row.file === 'torvane') {
    fs.copyFileSync(path.join(ctx.nativeBin, 'torvane'), file);  // the tool before packing
  } else {
    fs.writeFileSync(file, 'Firmware notes: version 1.2, blocks of 32 bytes.\n'.repeat(40));
  }
  const browser = await launchBrowser(ctx, false);
  const page = await openPage(ctx, browser);
  await loadPage(ctx, page, `?image=${PACKED_NAME}`);
  await waitForImage(page);
  must(!(await pageState(page)).startDisabled, 'Start is enabled with the packed tool loaded');
  await (await page.$('#image-file')).uploadFile(file);
  await page.waitForFunction((name) => document.getElementById('image-name').textContent === name,
                             {timeout: 30000, polling: 100}, row.file);
  const state = await pageState(page);
  logState(state);
  const facts = fileFacts(file);
  check(state.notice.startsWith('This file is no packed tool'),
        `the notice starts "This file is no packed tool" (${show(state.notice)})`);
  check(state.startDisabled, 'Start is disabled');
  check(state.image === 'not-packed', `data-image is not-packed (it is ${state.image})`);
  check(state.notice.endsWith('Pick the packed tool the firmware came in.'),
        `the notice says what to pick instead (${show(state.notice)})`);
  check(state.infoShown && state.size === sizeText(facts.size) && state.sha256 === facts.sha256,
        `the file is described: ${sizeText(facts.size)}, ${facts.sha256} (shown: ${state.size}, ${state.sha256})`);
  check(state.run === 'idle', `data-run stays idle (it is ${state.run})`);
}

// A browser without Web MIDI (Safari; Firefox without its site permission):
// one line says so, and nothing can be started.
async function runNoWebMidi(ctx) {
  makeImage(ctx);
  const browser = await launchBrowser(ctx, false);
  const page = await openPage(ctx, browser);
  await page.evaluateOnNewDocument(() => {
    delete navigator.requestMIDIAccess;
    delete Navigator.prototype.requestMIDIAccess;
  });
  await page.goto(`${ctx.origin}/index.html?image=${PACKED_NAME}`, {waitUntil: 'load'});
  await page.waitForFunction(() => document.documentElement.dataset.run !== 'loading', {timeout: 60000});
  await sleep(500);  // an image or a module that would still load, would by now
  const state = await pageState(page);
  logState(state);
  check(state.run === 'unsupported', `data-run is unsupported (it is ${state.run})`);
  check(state.notice.startsWith('This browser has no Web MIDI'),
        `the notice says the browser has no Web MIDI (${show(state.notice)})`);
  check(state.startDisabled, 'Start is disabled');
  check(state.lines.length === 0, `no status line (${show(state.lines)})`);
}

// ?image= naming a file on another site: refused in one line, nothing fetched.
async function runAddressElsewhere(ctx, row) {
  const browser = await launchBrowser(ctx, false);
  const page = await openPage(ctx, browser);
  // As a link would carry it, unencoded.
  await loadPage(ctx, page, `?image=${row.image}`);
  await waitForImage(page);
  // Anything the page would still fetch would come now.
  await sleep(500);
  const state = await pageState(page);
  logState(state);
  check(state.notice.startsWith('The address names a firmware file elsewhere') && state.notice.includes(row.image),
        `the notice refuses ${row.image} (${show(state.notice)})`);
  check(!state.infoShown, '#image-info stays hidden');
  check(state.startDisabled, 'Start is disabled');
  const site = new Set(fs.readdirSync(ctx.site).map((name) => `/${name}`));
  const served = ctx.requests.map((r) => new URL(r.url, ctx.origin).pathname);
  const extra = served.filter((p) => !site.has(p) && p !== '/favicon.ico');
  check(extra.length === 0, `the server was asked for the site's files only (also: ${show(extra)})`);
  const away = ctx.pageRequests.filter((url) => !url.startsWith(`${ctx.origin}/`));
  check(away.length === 0, `the page requested nothing outside its origin (${show(away)})`);
}

// The bench's run (--transfer): the packed tool given, to the device the
// caller started on JACK_DEFAULT_SERVER's server; the device measures it.
// Passes when the page ends "Complete!!!".
async function runTransfer(ctx) {
  ctx.files.set(`/${path.basename(ctx.image)}`, ctx.image);
  const {state} = await upgradeOnPage(ctx, path.basename(ctx.image));
  check(state.run === 'complete', `data-run is complete (it is ${state.run})`);
}

// ---------------------------------------------------------------------------
// Main
// ---------------------------------------------------------------------------

async function main() {
  const {values} = parseArgs({options: {
    list: {type: 'boolean'}, scenario: {type: 'string'}, site: {type: 'string'},
    modules: {type: 'string'}, 'native-bin': {type: 'string'}, work: {type: 'string'},
    artifacts: {type: 'string'}, transfer: {type: 'boolean'}, image: {type: 'string'}}});
  if (values.list) {
    for (const [name, row] of Object.entries(SCENARIOS)) console.log(`${name} ${row.midi ? 'midi' : 'page'}`);
    return 0;
  }
  if (values.transfer) {
    // The bench: its own server (JACK_DEFAULT_SERVER) and device, its file.
    if (!values.image || !process.env.JACK_DEFAULT_SERVER) {
      throw new Error('--transfer needs --image and JACK_DEFAULT_SERVER');
    }
    values.scenario = 'transfer';
    values.artifacts ??= values.work;
  }
  const row = values.transfer ? {midi: true, run: runTransfer} : SCENARIOS[values.scenario];
  if (!row) throw new Error(`no scenario ${values.scenario}: run with --list`);
  for (const option of ['site', 'modules', 'native-bin', 'work', 'artifacts']) {
    if (!values[option]) throw new Error(`--${option} is missing`);
  }
  if (row.midi && !values.transfer) {
    if (!process.env.TORVANE_JACK_SERVER) {
      console.log('no JACK server of the tests\' own (TORVANE_JACK_SERVER): skipped');
      return EXIT_SKIPPED;
    }
    process.env.JACK_DEFAULT_SERVER = process.env.TORVANE_JACK_SERVER;
  }

  const work = path.resolve(values.work, values.scenario);
  fs.rmSync(work, {recursive: true, force: true});
  fs.mkdirSync(work, {recursive: true});
  logStream = fs.createWriteStream(path.join(work, 'driver.log'));
  const ctx = {
    scenario: values.scenario,
    site: path.resolve(values.site),
    modules: path.resolve(values.modules),
    nativeBin: path.resolve(values['native-bin']),
    artifacts: path.resolve(values.artifacts),
    image: values.image ? path.resolve(values.image) : null,
    work,
    chromiumLog: path.join(work, 'chromium.log'),
    files: new Map(),
    cleanups: [],
    groups: new Set(),
    children: [],  // Chromium's process groups, killed should the driver end early
  };
  // The driver ends before CTest's limit (TIMEOUT 240 s) would kill it and
  // leave Chromium and the device behind.
  const deadline = setTimeout(() => {
    log(`FAIL: ${values.scenario} did not end within ${DEADLINE_S} s: Chromium and the device killed`);
    for (const group of ctx.groups) killGroup(group);
    for (const child of ctx.children) child.kill('SIGKILL');
    process.exit(1);
  }, DEADLINE_S * 1000);
  deadline.unref();
  for (const file of ['index.html', 'page.js', 'torvane-web.mjs', 'torvane-web.wasm']) {
    if (!fs.existsSync(path.join(ctx.site, file))) throw new Error(`${ctx.site}/${file} is missing: build the web preset`);
  }
  if (row.midi && !fs.existsSync(path.join(ctx.nativeBin, 'with-jack-seq'))) {
    throw new Error(`${ctx.nativeBin}/with-jack-seq is missing: build the linux-release preset's tools`);
  }

  const started = Date.now();
  const {server, origin, requests} = await startServer(ctx);
  ctx.origin = origin;
  ctx.requests = requests;
  try {
    await row.run(ctx, row);
  } catch (error) {
    if (!(error instanceof CheckFailed)) {
      log(`FAIL: ${error.stack ?? error}`);
      failures.push(String(error.message ?? error));
    }
  } finally {
    for (const cleanup of ctx.cleanups.reverse()) await cleanup();
    server.close();
  }
  log(`${values.scenario}: ${((Date.now() - started) / 1000).toFixed(1)} s`);
  if (failures.length > 0) {
    // Chromium's complaints about the missing D-Bus left out.
    const tail = (file, n) => {
      if (!fs.existsSync(file)) return;
      const lines = fs.readFileSync(file, 'utf8').trimEnd().split('\n').filter((l) => !/dbus/i.test(l));
      console.log(`--- ${path.basename(file)} (last ${Math.min(n, lines.length)} of ${lines.length} lines)`);
      console.log(lines.slice(-n).join('\n'));
    };
    tail(path.join(work, 'devsim.out'), 30);
    tail(ctx.chromiumLog, 30);
    console.log(`FAIL: ${values.scenario}: ${failures.length} check(s) failed; logs in ${work}`);
    return 1;
  }
  console.log(`PASS: ${values.scenario}`);
  return 0;
}

main().then((code) => {
  if (logStream) logStream.end(() => process.exit(code));
  else process.exit(code);
}, (error) => {
  console.log(`FAIL: ${error.stack ?? error}`);
  process.exit(1);
});
