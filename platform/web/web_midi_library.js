// The browser's side of the Web MIDI services (web_midi_services.cpp) and of
// the page's clock (web_clock.cpp), linked into the module with --js-library.
//
// The page hands its MIDIAccess to Module.torvaneMidiAccess before a run.
// Everything here runs on the page's one thread: the run is suspended
// (ASYNCIFY) while it waits, and message events reach it only then.

mergeInto(LibraryManager.library, {
  // What the message events call in the module: the copy's memory, and the
  // services' entry point (exported by EMSCRIPTEN_KEEPALIVE).
  $TorvaneWeb__deps: ['malloc', 'free'],
  $TorvaneWeb: {
    // Ports by the numbers of the last count: [inputs, outputs].
    snapshot: [[], []],
    // Open ports by slot. (Plain objects: the library is written into the
    // module as source text, and a Map would not survive that.)
    inputs: {},   // slot -> MIDIInput
    outputs: {},  // slot -> MIDIOutput
    // Ends the wait in progress; null while the run is not waiting.
    wake: null,

    access: function() {
      var access = Module['torvaneMidiAccess'];
      if (!access) throw new Error('no MIDI access handed to the module');
      return access;
    },

    // The connected ports, in the order the access lists them.
    connected: function(outputs) {
      var ports = [];
      var map = outputs ? TorvaneWeb.access().outputs : TorvaneWeb.access().inputs;
      map.forEach(function(port) {
        if (port.state === 'connected') ports.push(port);
      });
      return ports;
    },

    // 0 opened, 1 no such number, 2 disconnected since the count, 3 refused.
    open: function(outputs, index, slot) {
      var port = TorvaneWeb.snapshot[outputs][index];
      if (!port) return Promise.resolve(1);
      if (port.state !== 'connected') return Promise.resolve(2);
      return port.open().then(function() {
        (outputs ? TorvaneWeb.outputs : TorvaneWeb.inputs)[slot] = port;
        if (!outputs) port.onmidimessage = TorvaneWeb.listen;
        return 0;
      }, function() {
        return 3;
      });
    },

    // One input's message event, to every slot that has it open.
    listen: function(event) {
      var port = event.currentTarget || event.target;
      for (var slot in TorvaneWeb.inputs) {
        if (TorvaneWeb.inputs[slot] === port) TorvaneWeb.deliver(Number(slot), event.data);
      }
    },

    deliver: function(slot, data) {
      if (!data || data.length === 0) return;
      var pointer = _malloc(data.length);
      if (!pointer) return;
      HEAPU8.set(data, pointer);
      try {
        _torvane_web_midi_arrived(slot, pointer, data.length);
      } finally {
        _free(pointer);
      }
    },

    // Suspends the run until `resume` is called; returns what it is given.
    suspend: function(start) {
      return Asyncify.handleSleep(function(wakeUp) { start(wakeUp); });
    },
  },

  torvane_web_port_count__deps: ['$TorvaneWeb'],
  torvane_web_port_count: function(outputs) {
    TorvaneWeb.snapshot[outputs] = TorvaneWeb.connected(outputs);
    return TorvaneWeb.snapshot[outputs].length;
  },

  torvane_web_port_name__deps: ['$TorvaneWeb'],
  torvane_web_port_name: function(outputs, index, buffer, size) {
    var port = TorvaneWeb.snapshot[outputs][index];
    if (!port || size <= 0) return 0;
    return stringToUTF8(port.name || '', buffer, size);
  },

  torvane_web_input_open__deps: ['$TorvaneWeb'],
  torvane_web_input_open: function(index, slot) {
    return TorvaneWeb.suspend(function(resume) {
      TorvaneWeb.open(0, index, slot).then(resume);
    });
  },

  torvane_web_input_close__deps: ['$TorvaneWeb'],
  torvane_web_input_close: function(slot) {
    var port = TorvaneWeb.inputs[slot];
    delete TorvaneWeb.inputs[slot];
    if (!port) return;
    // Another slot may have the same input open: it keeps listening.
    for (var other in TorvaneWeb.inputs) {
      if (TorvaneWeb.inputs[other] === port) return;
    }
    port.onmidimessage = null;
  },

  torvane_web_output_open__deps: ['$TorvaneWeb'],
  torvane_web_output_open: function(index, slot) {
    return TorvaneWeb.suspend(function(resume) {
      TorvaneWeb.open(1, index, slot).then(resume);
    });
  },

  torvane_web_output_send__deps: ['$TorvaneWeb'],
  torvane_web_output_send: function(slot, data, size) {
    var port = TorvaneWeb.outputs[slot];
    if (!port) return 0;
    try {
      // send() copies the bytes before it returns.
      port.send(HEAPU8.subarray(data, data + size));
      return 1;
    } catch (e) {
      return 0;
    }
  },

  torvane_web_output_close__deps: ['$TorvaneWeb'],
  torvane_web_output_close: function(slot) {
    delete TorvaneWeb.outputs[slot];
  },

  torvane_web_sleep__deps: ['$TorvaneWeb'],
  torvane_web_sleep: function(milliseconds) {
    TorvaneWeb.suspend(function(resume) {
      setTimeout(function() { resume(0); }, milliseconds);
    });
  },

  torvane_web_wait__deps: ['$TorvaneWeb'],
  torvane_web_wait: function(milliseconds) {
    TorvaneWeb.suspend(function(resume) {
      var timer = setTimeout(done, milliseconds);
      function done() {
        if (TorvaneWeb.wake !== done) return;
        TorvaneWeb.wake = null;
        clearTimeout(timer);
        resume(0);
      }
      TorvaneWeb.wake = done;
    });
  },

  torvane_web_wake__deps: ['$TorvaneWeb'],
  torvane_web_wake: function() {
    // Called from inside a message event's call into the module: the run
    // resumes once that call has returned, never within it.
    var wake = TorvaneWeb.wake;
    if (wake) queueMicrotask(wake);
  },
});
