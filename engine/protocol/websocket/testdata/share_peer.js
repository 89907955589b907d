'use strict';
// Another viewer of the stream, as the npm package ws plays it, for the peer
// exchange's end-to-end tests. ws checks the handshake and framing to the
// letter.
//
//   node share_peer.js <node_modules> client <url> <headers JSON> <stay|close>
//       Connects with the headers. Prints "UPGRADE <status> <JSON of the
//       answer's x-kzrb-* headers>", then "TEXT <text>" or "BINARY <hex>" per
//       message, and "CLOSE" at the end; "ERROR <why>" when the upgrade
//       fails. With "close" it drops the connection as soon as it is open.
//   node share_peer.js <node_modules> server <port file> <JSON array of header objects>
//       One server on 127.0.0.2 per header object, answering upgrades with
//       those headers; the ports go comma-separated into the file once all
//       listen. Prints "CONNECTION <index> <x-kzrb-client-id>
//       <x-kzrb-business-params>" per upgrade.
const path = require('path');
const fs = require('fs');
const WebSocket = require(path.join(process.argv[2], 'ws'));

const mode = process.argv[3];

function kzrbHeaders(headers) {
  const out = {};
  for (const name of Object.keys(headers)) if (name.startsWith('x-kzrb-')) out[name] = headers[name];
  return out;
}

if (mode === 'client') {
  const [url, headersText, behaviour] = process.argv.slice(4);
  const ws = new WebSocket(url, { headers: JSON.parse(headersText) });
  ws.on('upgrade', (response) => {
    console.log('UPGRADE ' + response.statusCode + ' ' + JSON.stringify(kzrbHeaders(response.headers)));
  });
  ws.on('open', () => { if (behaviour === 'close') ws.terminate(); });
  ws.on('message', (data, isBinary) => {
    console.log(isBinary ? 'BINARY ' + Buffer.from(data).toString('hex') : 'TEXT ' + data.toString());
  });
  ws.on('error', (e) => console.log('ERROR ' + e.message));
  ws.on('close', () => { console.log('CLOSE'); process.exit(0); });
} else if (mode === 'server') {
  const [portFile, headersText] = process.argv.slice(4);
  const answers = JSON.parse(headersText);
  const ports = [];
  let listening = 0;
  answers.forEach((answer, index) => {
    const server = new WebSocket.Server({ host: '127.0.0.2', port: 0 });
    server.on('headers', (headers) => {
      for (const name of Object.keys(answer)) headers.push(name + ': ' + answer[name]);
    });
    server.on('connection', (ws, request) => {
      console.log('CONNECTION ' + index + ' ' + request.headers['x-kzrb-client-id'] + ' ' +
                  request.headers['x-kzrb-business-params']);
      ws.on('error', () => {});
    });
    server.on('listening', () => {
      ports[index] = server.address().port;
      listening += 1;
      if (listening === answers.length) {
        fs.writeFileSync(portFile + '.tmp', ports.join(','));
        fs.renameSync(portFile + '.tmp', portFile);
      }
    });
  });
} else {
  console.log('ERROR unknown mode ' + mode);
  process.exit(2);
}
