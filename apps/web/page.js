// The page's script: picks up the packed tool (a file the user picks or
// drops, or ?image=NAME beside the page), shows what it is, and on Start
// asks for MIDI access and runs one upgrade in the module, showing its
// status lines and progress as the desktop dialog does. Nothing leaves the
// computer but the MIDI messages to the device.
//
// The state of the page, for people and for tests, is the `data-run`
// attribute of <html>: loading, idle, running, complete, failed, refused
// (MIDI access refused), or unsupported (no Web MIDI, or the module did not
// load); and `data-image`: none, sendable, or not-packed (a file picked
// that is no packed tool, which Start cannot send). During a transfer the
// page shows the device's ports, the speed and the time left; after a run
// that did not complete, one line with the likely cause and what to do
// (its word for programs in the line's `data-code`).

const IMAGE_DIR = '/images';

const page = {
  html: document.documentElement,
  drop: document.getElementById('image-drop'),
  file: document.getElementById('image-file'),
  info: document.getElementById('image-info'),
  name: document.getElementById('image-name'),
  size: document.getElementById('image-size'),
  sha256: document.getElementById('image-sha256'),
  notice: document.getElementById('notice'),
  progress: document.getElementById('progress'),
  status: document.getElementById('status'),
  start: document.getElementById('start'),
  keepInFront: document.getElementById('keep-in-front'),
  device: document.getElementById('device'),
  devicePorts: document.getElementById('device-ports'),
  speed: document.getElementById('speed'),
  guidance: document.getElementById('guidance'),
};

let module = null;      // the upgrade core
let imagePath = null;   // the packed tool in the module's files, when sendable
let midiAccess = null;  // granted once, kept for later runs
let running = false;
let readyLine = '';      // the status list's first line

function setState(state) { page.html.dataset.run = state; }
function setImageState(state) { page.html.dataset.image = state; }
function say(line) { page.notice.textContent = line; }

function updateStart() {
  page.start.disabled = running || module === null || imagePath === null;
  page.file.disabled = running;
}

function warnBeforeLeaving(event) {
  event.preventDefault();
  event.returnValue = '';  // older Chrome asks only when this is set
}

// ---------------------------------------------------------------------------
// The packed tool
// ---------------------------------------------------------------------------

// Only the last part of a name, without anything a path could make of it.
function fileNameOf(name) {
  const last = String(name).split(/[\\/]/).pop().replace(/[\u0000-\u001f]/g, '');
  return last === '' || last === '.' || last === '..' ? 'image' : last;
}

function takeImage(name, bytes) {
  if (running) return;
  imagePath = null;
  page.info.hidden = true;
  const path = `${IMAGE_DIR}/${fileNameOf(name)}`;
  for (const old of module.FS.readdir(IMAGE_DIR)) {
    if (old !== '.' && old !== '..') module.FS.unlink(`${IMAGE_DIR}/${old}`);
  }
  module.FS.writeFile(path, bytes);
  const info = JSON.parse(module.ccall('torvane_page_inspect', 'string', ['string'], [path]));
  page.name.textContent = fileNameOf(name);
  page.size.textContent = `${info.size.toLocaleString('en-US')} bytes`;
  page.sha256.textContent = info.sha256;
  page.info.hidden = false;
  if (info.sendable) {
    imagePath = path;
    setImageState('sendable');
    say('');
  } else {
    setImageState('not-packed');
    const line = info.line.replace(/\.?$/, '.');
    say(`This file is no packed tool: ${line} Pick the packed tool the firmware came in.`);
  }
  updateStart();
}

async function takeFile(file) {
  if (!file || running) return;
  try {
    takeImage(file.name, new Uint8Array(await file.arrayBuffer()));
  } catch (error) {
    say(`The file ${fileNameOf(file.name)} could not be read: ${error.message}`);
  }
}

// ?image=NAME: a file beside the page, on the page's own origin. Anything
// that could point elsewhere (a scheme, //host, a backslash) is refused, so
// that a link cannot make the page write firmware from another site.
async function takeImageFromAddress() {
  const name = new URLSearchParams(location.search).get('image');
  if (name === null) return;
  const url = new URL(name, location.href);
  if (/^[a-z][a-z0-9+.-]*:/i.test(name) || name.startsWith('//') || name.includes('\\') ||
      url.origin !== location.origin) {
    say(`The address names a firmware file elsewhere (${name}): only a file beside this page is used.`);
    return;
  }
  try {
    const response = await fetch(url, {credentials: 'same-origin', cache: 'no-store'});
    if (new URL(response.url).origin !== location.origin) throw new Error('it is on another site');
    if (!response.ok) throw new Error(`the server answered ${response.status}`);
    takeImage(url.pathname.split('/').pop(), new Uint8Array(await response.arrayBuffer()));
  } catch (error) {
    say(`The firmware file ${name} could not be loaded: ${error.message}`);
  }
}

// ---------------------------------------------------------------------------
// The run
// ---------------------------------------------------------------------------

// The MIDI access, or the state the page ends in without it (refused,
// failed) after saying why.
async function askForMidi() {
  if (midiAccess) return {access: midiAccess};
  try {
    midiAccess = await navigator.requestMIDIAccess({sysex: true});
    return {access: midiAccess};
  } catch (error) {
    console.warn(`requestMIDIAccess: ${error.name}: ${error.message}`);
    if (error.name === 'NotAllowedError' || error.name === 'SecurityError') {
      say('MIDI access was refused: allow this page to use MIDI devices (with system exclusive ' +
          'messages) in the browser\'s site settings, then press Start again.');
      return {state: 'refused'};
    }
    const why = String(error.message || error.name).replace(/\.$/, '');
    say(`The browser could not reach this computer's MIDI devices: ${why}.`);
    return {state: 'failed'};
  }
}

function showStatus(line) {
  const item = document.createElement('li');
  item.textContent = line;
  page.status.append(item);
  item.scrollIntoView({block: 'nearest'});
}

function showDevice(input, output) {
  page.devicePorts.textContent = `${input} / ${output}`;
  page.device.hidden = false;
}

function showGuidance(code, text) {
  page.guidance.dataset.code = code;
  page.guidance.textContent = `What to do: ${text}`;
  page.guidance.hidden = false;
}

// Speed over the transfer so far, from the first progress (nothing accepted
// yet) on; the time left at that speed while the run goes on.
let transferStarted = null;
let lastRate = null;

function formatSpeed(bytesPerSecond) {
  return bytesPerSecond >= 10240 ? `${(bytesPerSecond / 1024).toFixed(1)} KB/s`
                                 : `${Math.round(bytesPerSecond).toLocaleString('en-US')} bytes/s`;
}

function showSpeed(p) {
  const now = performance.now();
  if (p.blocksDone === 0) {
    transferStarted = now;
    page.speed.textContent = '';
    page.speed.hidden = true;
    return;
  }
  if (transferStarted === null || now <= transferStarted) return;
  const seconds = (now - transferStarted) / 1000;
  const rate = p.bytesDone / seconds;
  lastRate = rate;
  const left = Math.ceil((p.bytesTotal - p.bytesDone) / rate);
  page.speed.textContent = `${formatSpeed(rate)}, about ${left} s left`;
  page.speed.hidden = false;
}

// Once the run has ended nothing is left to wait for: the speed stays, the
// time left goes.
function endSpeed() {
  if (lastRate !== null) page.speed.textContent = formatSpeed(lastRate);
}

function clearRunDetails() {
  transferStarted = null;
  lastRate = null;
  page.device.hidden = true;
  page.devicePorts.textContent = '';
  page.speed.hidden = true;
  page.speed.textContent = '';
  page.guidance.hidden = true;
  page.guidance.textContent = '';
  delete page.guidance.dataset.code;
}

function showProgress(p) {
  showSpeed(p);
  page.progress.max = Math.max(p.range, 1);
  page.progress.value = p.position;
  page.progress.dataset.blocks = `${p.blocksDone}/${p.blocksTotal}`;
  page.progress.title = `${p.blocksDone} of ${p.blocksTotal} blocks, ` +
      `${p.bytesDone.toLocaleString('en-US')} of ${p.bytesTotal.toLocaleString('en-US')} bytes`;
}

async function start() {
  if (running || imagePath === null) return;
  running = true;
  updateStart();
  say('');
  const {access, state} = await askForMidi();
  if (!access) {
    running = false;
    updateStart();
    setState(state);
    return;
  }
  module.torvaneMidiAccess = access;
  page.status.replaceChildren();
  clearRunDetails();
  showStatus(readyLine);
  page.progress.value = 0;
  delete page.progress.dataset.blocks;
  setState('running');
  page.keepInFront.hidden = false;
  addEventListener('beforeunload', warnBeforeLeaving);
  let complete = false;
  try {
    complete = await module.ccall('torvane_page_run', 'number', ['string'], [imagePath],
                                  {async: true}) === 1;
  } catch (error) {
    say(`The upgrade stopped on an internal error (${error.message || error}). Reload the page.`);
  }
  removeEventListener('beforeunload', warnBeforeLeaving);
  page.keepInFront.hidden = true;
  running = false;
  endSpeed();
  setState(complete ? 'complete' : 'failed');
  updateStart();
}

// ---------------------------------------------------------------------------
// Start-up
// ---------------------------------------------------------------------------

async function load() {
  if (typeof navigator.requestMIDIAccess !== 'function') {
    say('This browser has no Web MIDI: use Chrome or Edge (Firefox only with its MIDI site ' +
        'permission; Safari has none).');
    setState('unsupported');
    return;
  }
  try {
    const {default: createTorvaneModule} = await import('./torvane-web.mjs');
    module = await createTorvaneModule({
      torvanePage: {status: showStatus, progress: showProgress, device: showDevice,
                    guidance: showGuidance},
      // A fault inside the module ends it for good: say so, and leave no run
      // looking alive.
      onAbort: (what) => {
        say(`The upgrade module stopped on an internal error (${what}). Reload the page.`);
        removeEventListener('beforeunload', warnBeforeLeaving);
        running = false;
        module = null;
        setState('failed');
        updateStart();
      },
      print: (text) => console.log(text),
      printErr: (text) => console.warn(text),
    });
    module.FS.mkdir(IMAGE_DIR);
    readyLine = module.ccall('torvane_page_ready_line', 'string', [], []);
  } catch (error) {
    say(`The upgrade module did not load (${error.message || error}). Reload the page.`);
    setState('unsupported');
    return;
  }
  page.file.addEventListener('change', () => takeFile(page.file.files[0]));
  page.drop.addEventListener('dragover', (event) => {
    event.preventDefault();
    page.drop.classList.add('dragging');
  });
  page.drop.addEventListener('dragleave', () => page.drop.classList.remove('dragging'));
  page.drop.addEventListener('drop', (event) => {
    event.preventDefault();
    page.drop.classList.remove('dragging');
    takeFile(event.dataTransfer.files[0]);
  });
  // A file dropped beside the drop area must not make the browser leave the page.
  addEventListener('dragover', (event) => event.preventDefault());
  addEventListener('drop', (event) => event.preventDefault());
  page.start.addEventListener('click', start);
  showStatus(readyLine);
  setState('idle');
  setImageState('none');
  updateStart();
  await takeImageFromAddress();
}

load();
