// A MIDIAccess of the test's own, in place of the browser's: ports with a
// name and a state, open() that may be refused, send() that records what it
// is given (or throws, as a disconnected port's does), and message events
// the test schedules. The module's Web MIDI services take it from
// Module.torvaneMidiAccess, as they take the browser's.
Module['fakeMidi'] = (function() {
  var access = {inputs: new Map(), outputs: new Map()};
  var serial = 0;
  function port(type, name, state) {
    var p = {
      id: type + '-' + (++serial), type: type, name: name, state: state, connection: 'closed',
      refuseOpen: false, sent: [], onmidimessage: null,
      open: function() {
        if (p.refuseOpen) return Promise.reject(new DOMException('refused', 'InvalidAccessError'));
        p.connection = 'open';
        return Promise.resolve(p);
      },
      send: function(data) {
        if (p.state !== 'connected') throw new DOMException('port is disconnected', 'InvalidStateError');
        p.sent.push(Array.from(data));
      },
    };
    return p;
  }
  function nth(map, index) { return Array.from(map.values())[index]; }
  return {
    access: access,
    add: function(output, name, state) {
      var p = port(output ? 'output' : 'input', name, state);
      (output ? access.outputs : access.inputs).set(p.id, p);
    },
    setState: function(output, index, state) { nth(output ? access.outputs : access.inputs, index).state = state; },
    refuseOpen: function(output, index) { nth(output ? access.outputs : access.inputs, index).refuseOpen = true; },
    // The input at `index` (of all, connected or not) brings `bytes` after `delay` ms.
    emit: function(index, bytes, delay) {
      var p = nth(access.inputs, index);
      setTimeout(function() {
        if (p.onmidimessage) p.onmidimessage({data: Uint8Array.from(bytes), currentTarget: p, target: p});
      }, delay);
    },
    sent: function(index) { return JSON.stringify(nth(access.outputs, index).sent); },
    reset: function() { access.inputs.clear(); access.outputs.clear(); },
  };
})();
Module['torvaneMidiAccess'] = Module['fakeMidi'].access;
