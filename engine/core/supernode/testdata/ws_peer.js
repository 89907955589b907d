'use strict';
// A strict WebSocket peer for the engine's end-to-end tests, built on the npm
// package ws, which checks the handshake, masking, UTF-8 of text frames and
// frame layout to the letter.
//
//   node ws_peer.js <node_modules> server <port file>
//       Listens on 127.0.0.1 (a port the system picks, written to the file)
//       and plays the scenario named by the request path.
//   node ws_peer.js <node_modules> client <url> <scenario>
//       Connects to the engine's server and plays the scenario. The engine's
//       side echoes every message as a binary frame, and also as a text frame
//       when all its bytes are ASCII.
//   node ws_peer.js <node_modules> policy <port>
//       Sends a Flash socket-policy request and checks the answer.
//
// Results are lines on standard output: "OK <what>", "FAIL <what>: <why>",
// and "DONE" when a client or policy run ends.
const path = require('path');
const fs = require('fs');
const net = require('net');
const WebSocket = require(path.join(process.argv[2], 'ws'));

const mode = process.argv[3];

function ok(what) { console.log('OK ' + what); }
function fail(what, why) { console.log('FAIL ' + what + ': ' + why); }
function done(code) { console.log('DONE'); process.exit(code || 0); }

const SIZES = [0, 125, 126, 65535, 65536, 1048576];

function textPayload(n) { return 't'.repeat(n); }
function binaryPayload(n) {
  const b = Buffer.alloc(n);
  for (let i = 0; i < n; ++i) b[i] = (i * 7 + 131) & 0xff;
  return b;
}
function isAscii(buffer) {
  for (const byte of buffer) if (byte >= 0x80) return false;
  return true;
}

// ---------------------------------------------------------------- server
function runServer(portFile) {
  const server = new WebSocket.Server({ host: '127.0.0.1', port: 0 });
  server.on('listening', () => {
    const tmp = portFile + '.tmp';
    fs.writeFileSync(tmp, String(server.address().port));
    fs.renameSync(tmp, portFile);
  });
  server.on('connection', (ws, request) => {
    console.log('CONNECTION ' + request.url + ' ' + request.headers['user-agent']);
    ws.on('error', (e) => fail('server', e.message));
    switch (request.url) {
      case '/echo':
        ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary }));
        break;
      case '/fragments':
        ws.send('frag-', { fin: false });
        ws.ping('between');
        ws.send('men', { fin: false });
        ws.pong('');
        ws.send('ted', { fin: true });
        ws.send(Buffer.from([0x80, 0x81]), { binary: true, fin: false });
        ws.send(Buffer.from([0x82]), { binary: true, fin: true });
        ws._socket.write(Buffer.from([0x83, 0x02, 0x61, 0x62]));  // reserved data opcode 3
        ws._socket.write(Buffer.from([0x8b, 0x00]));              // reserved control opcode 11
        ws.send('after-reserved');
        break;
      case '/ping': {
        let pongs = 0;
        ws.on('pong', () => { pongs += 1; });
        ws.ping('hello');
        ws.send('after-ping');
        ws.on('message', (data) => {
          if (data.toString() === 'report') ws.send('pongs=' + pongs);
        });
        break;
      }
      case '/close':
        ws.send('bye');
        ws.close(1000, 'done');
        ws.on('close', (code) => console.log('CLOSED ' + code));
        break;
      case '/oversize':
        // A binary frame announcing 64 MiB + 1 bytes.
        ws._socket.write(Buffer.from([0x82, 0x7f, 0, 0, 0, 0, 0x04, 0, 0, 0x01]));
        break;
      default:
        ws.close(1008, 'unknown scenario');
    }
  });
}

// ---------------------------------------------------------------- client
// Waits for the echoes of one sent message and compares them.
function expectEchoes(ws, sent, what, next) {
  const want = isAscii(sent) ? ['binary', 'text'] : ['binary'];
  const got = [];
  const onMessage = (data, isBinary) => {
    got.push(isBinary ? 'binary' : 'text');
    if (!Buffer.from(data).equals(sent)) {
      fail(what, 'echo differs (' + data.length + ' bytes)');
    }
    if (got.length === want.length) {
      ws.off('message', onMessage);
      if (got.join(',') === want.join(',')) ok(what);
      else fail(what, 'frames ' + got.join(','));
      next();
    }
  };
  ws.on('message', onMessage);
}

function runClient(url, scenario) {
  const ws = new WebSocket(url, { perMessageDeflate: false, maxPayload: 128 * 1024 * 1024 });
  ws.on('error', (e) => { fail(scenario, e.message); done(1); });
  ws.on('unexpected-response', (request, response) => {
    fail(scenario, 'status ' + response.statusCode);
    done(1);
  });
  let pongs = 0;
  ws.on('pong', () => { pongs += 1; });
  ws.on('open', () => {
    switch (scenario) {
      case 'echo': {
        const steps = [];
        for (const n of SIZES) {
          steps.push(['text ' + n, Buffer.from(textPayload(n)), false]);
          steps.push(['binary ' + n, binaryPayload(n), true]);
        }
        const step = (i) => {
          if (i === steps.length) { ws.close(1000); return; }
          const [what, payload, binary] = steps[i];
          expectEchoes(ws, payload, what, () => step(i + 1));
          ws.send(binary ? payload : payload.toString(), { binary });
        };
        step(0);
        break;
      }
      case 'fragments':
        expectEchoes(ws, Buffer.from('frag-mented'), 'fragmented text', () => {
          expectEchoes(ws, Buffer.from([0x80, 0x81, 0x82]), 'fragmented binary', () => {
            expectEchoes(ws, Buffer.from('done'), 'after reserved', () => ws.close(1000));
          });
        });
        ws.send('frag-', { fin: false });
        ws.ping('between');
        ws.send('mented', { fin: true });
        ws.send(Buffer.from([0x80, 0x81]), { binary: true, fin: false });
        ws.pong('');
        ws.send(Buffer.from([0x82]), { binary: true, fin: true });
        ws._socket.write(Buffer.from([0x83, 0x80, 1, 2, 3, 4]));  // reserved opcode 3, masked, empty
        ws.send('done');
        break;
      case 'ping':
        expectEchoes(ws, Buffer.from('after-ping'), 'message after ping', () => {
          if (pongs === 0) ok('no pong');
          else fail('no pong', pongs + ' pongs');
          ws.close(1000);
        });
        ws.ping('hello');
        ws.send('after-ping');
        break;
      case 'close':
        ws.close(1000, 'bye');
        break;
      case 'oversize':
        // A masked binary frame announcing 64 MiB + 1 bytes.
        ws._socket.write(Buffer.from([0x82, 0xff, 0, 0, 0, 0, 0x04, 0, 0, 0x01, 9, 8, 7, 6]));
        break;
      default:
        fail(scenario, 'unknown scenario');
        done(1);
    }
  });
  ws.on('close', (code) => {
    console.log('CLOSED ' + code);
    done(0);
  });
}

// ---------------------------------------------------------------- policy
function runPolicy(port) {
  const expected = '<cross-domain-policy>\r\n<site-control permitted-cross-domain-policies="master-only"/>' +
                   '<allow-access-from domain="*" to-ports="*"/></cross-domain-policy>\0';
  const socket = net.connect(port, '127.0.0.1', () => socket.write('<policy-file-request/>\0'));
  let received = Buffer.alloc(0);
  socket.on('data', (data) => {
    received = Buffer.concat([received, data]);
    if (received.length < 151) return;
    if (received.length === 151 && received.toString('latin1') === expected) ok('policy');
    else fail('policy', JSON.stringify(received.toString('latin1')));
    socket.destroy();
    done(0);
  });
  socket.on('error', (e) => { fail('policy', e.message); done(1); });
  socket.on('end', () => { fail('policy', 'closed after ' + received.length + ' bytes'); done(1); });
}

if (mode === 'server') runServer(process.argv[4]);
else if (mode === 'client') runClient(process.argv[4], process.argv[5]);
else if (mode === 'policy') runPolicy(Number(process.argv[4]));
else { fail('usage', 'unknown mode ' + mode); done(2); }
