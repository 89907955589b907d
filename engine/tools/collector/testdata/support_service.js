'use strict';
// A stand-in for the remote support service, on the npm package ws, for the
// engine's end-to-end tests.
//
//   node support_service.js <node_modules> <port file> <script file> <record file>
//
// Listens on 127.0.0.1 (a port the system picks, written to the port file).
// Every message the engine sends must be one binary frame:
//   u32 J (big-endian) | J bytes of JSON | u32 D (big-endian) | D data bytes
// and is appended to the record file as one JSON line:
//   {"conn": <connection number>, "path": ..., "binary": true, "text": <the JSON text>,
//    "message": <the JSON>, "dataLength": D, "report": <the gunzipped data as JSON, or null>}
// A message that is not such a frame is recorded as {"conn": n, "error": "..."}.
// Connections are recorded as {"conn": n, "open": path} and {"conn": n, "close": code}.
//
// The answers follow the script file, read again at every event, so the test
// may change it while the service runs:
//   {"connections": [ {"open": [steps], "create": [steps], "report": [steps]}, ... ]}
// Connection n plays entry n (the last one when there are fewer). A step is
//   {"send": {...}}                 one frame with that JSON and no data
//   {"send": {...}, "trailing": 2}  the same with bytes beyond the frame
//   {"hex": "0001"}                 a binary message of these bytes
//   {"close": 1000}                 a close frame with that code
// Text "{port}" in a sent JSON is replaced by the service's port.
const path = require('path');
const fs = require('fs');
const zlib = require('zlib');
const WebSocket = require(path.join(process.argv[2], 'ws'));

const portFile = process.argv[3];
const scriptFile = process.argv[4];
const recordFile = process.argv[5];

let port = 0;
let connections = 0;

function record(entry) { fs.appendFileSync(recordFile, JSON.stringify(entry) + '\n'); }

function readScript() {
  try {
    return JSON.parse(fs.readFileSync(scriptFile, 'utf8'));
  } catch (e) {
    return { connections: [] };
  }
}

function stepsFor(conn, event) {
  const list = readScript().connections || [];
  if (list.length === 0) return [];
  const entry = list[Math.min(conn, list.length - 1)];
  return entry[event] || [];
}

function frame(json, trailing) {
  const text = Buffer.from(JSON.stringify(json).split('{port}').join(String(port)));
  const head = Buffer.alloc(4);
  head.writeUInt32BE(text.length);
  const tail = Buffer.alloc(4);
  tail.writeUInt32BE(0);
  return Buffer.concat([head, text, tail, Buffer.alloc(trailing || 0)]);
}

function play(ws, steps) {
  for (const step of steps) {
    if (step.send) ws.send(frame(step.send, step.trailing), { binary: true });
    else if (step.hex !== undefined) ws.send(Buffer.from(step.hex, 'hex'), { binary: true });
    else if (step.close) ws.close(step.close);
  }
}

function decode(data) {
  if (data.length < 8) throw new Error('frame of ' + data.length + ' bytes');
  const j = data.readUInt32BE(0);
  if (8 + j > data.length) throw new Error('json length ' + j + ' beyond ' + data.length);
  const d = data.readUInt32BE(4 + j);
  if (8 + j + d !== data.length) throw new Error('lengths ' + j + '+' + d + ' do not fill ' + data.length);
  return { text: data.toString('utf8', 4, 4 + j), data: data.subarray(8 + j) };
}

const server = new WebSocket.Server({ host: '127.0.0.1', port: 0 });
server.on('listening', () => {
  port = server.address().port;
  const tmp = portFile + '.tmp';
  fs.writeFileSync(tmp, String(port));
  fs.renameSync(tmp, portFile);
});
server.on('connection', (ws, request) => {
  const conn = connections++;
  record({ conn, open: request.url });
  ws.on('error', (e) => record({ conn, error: e.message }));
  ws.on('close', (code) => record({ conn, close: code }));
  ws.on('message', (data, isBinary) => {
    let entry = { conn, path: request.url, binary: isBinary };
    try {
      const decoded = decode(Buffer.from(data));
      entry.text = decoded.text;
      entry.message = JSON.parse(decoded.text);
      entry.dataLength = decoded.data.length;
      entry.report = null;
      if (decoded.data.length > 0) {
        const plain = entry.message.contentEncoding === 'gzip' ? zlib.gunzipSync(decoded.data) : decoded.data;
        entry.report = JSON.parse(plain.toString('utf8'));
      }
    } catch (e) {
      record({ conn, error: e.message });
      return;
    }
    record(entry);
    const action = entry.message.action;
    if (action === 'createSessionRequest') play(ws, stepsFor(conn, 'create'));
    else if (action === 'reportLogRequest') play(ws, stepsFor(conn, 'report'));
  });
  play(ws, stepsFor(conn, 'open'));
});
