'use strict';
// A TLS WebSocket peer for the transport's tests:
//   node tls_peer.js <cert.pem> <key.pem>
// Serves the certificate on 127.0.0.1 (port chosen by the system), prints
// "listening <port>", then "sni <name>" for each TLS client; sends an
// Engine.IO open frame to each WebSocket client and answers "2" with "3".
// Needs the `ws` package (NODE_PATH pointing at the sandbox's node_modules).
const fs = require('fs');
const https = require('https');
const { WebSocketServer } = require('ws');

const [certFile, keyFile] = process.argv.slice(2);
const server = https.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) });
server.on('secureConnection', (socket) => console.log(`sni ${socket.servername || '-'}`));
const wss = new WebSocketServer({ server });
wss.on('connection', (ws) => {
  ws.send('0{"sid":"tls-peer","upgrades":[],"pingInterval":25000,"pingTimeout":60000}');
  ws.on('message', (data) => {
    if (data.toString() === '2') ws.send('3');
  });
});
server.listen(0, '127.0.0.1', () => console.log(`listening ${server.address().port}`));
