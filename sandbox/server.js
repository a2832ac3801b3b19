'use strict';
// Local stand-in of the measurement service, on loopback only.
//   node server.js [--demo] [--quiet]
// HTTP (REST API, download host, speed-test host, measurement targets) on
// SANDBOX_HTTP_PORT (1331), the Socket.IO job server on SANDBOX_JOB_PORT (1332),
// both on 127.0.0.1 and ::1. Tests steer it with POST /__control/<module>.
const http = require('http');
const path = require('path');
const fs = require('fs');
const { readBody } = require('./body');

const args = new Set(process.argv.slice(2));
const options = {
  demo: args.has('--demo'),
  quiet: args.has('--quiet'),
  httpPort: Number(process.env.SANDBOX_HTTP_PORT || 1331),
  jobPort: Number(process.env.SANDBOX_JOB_PORT || 1332),
  hosts: ['127.0.0.1', '::1'],
};
const log = (...a) => { if (!options.quiet) console.log(new Date().toISOString(), ...a); };

// Modules are optional so that each can land on its own.
const modules = {};
for (const name of ['rest', 'targets', 'jobs']) {
  const file = path.join(__dirname, name + '.js');
  if (fs.existsSync(file)) modules[name] = require(file).create({ options, log });
}

async function onRequest(req, res) {
  const url = new URL(req.url, 'http://localhost');
  if (url.pathname.startsWith('/__control/')) {
    const name = url.pathname.slice('/__control/'.length);
    const body = await readBody(req);
    const mod = modules[name];
    if (!mod || !mod.control) { res.writeHead(404); res.end('no such module'); return; }
    let reply;
    try { reply = await mod.control(JSON.parse(body.toString() || '{}')); } catch (e) {
      res.writeHead(400); res.end(String(e)); return;
    }
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(reply === undefined ? {} : reply));
    return;
  }
  if (url.pathname === '/__health') { res.writeHead(200); res.end('ok'); return; }
  for (const mod of Object.values(modules)) {
    if (mod.handle && (await mod.handle(req, res, url))) return;
  }
  res.writeHead(404, { 'Content-Type': 'text/plain' });
  res.end('not found');
}

const servers = [];
let pending = 0;
function listening() {
  if (--pending === 0) {
    console.log(`sandbox ready: http ${options.httpPort}, jobs ${options.jobPort}${options.demo ? ', demo' : ''}`);
    if (process.send) process.send('ready');
  }
}
for (const host of options.hosts) {
  const server = http.createServer((req, res) => {
    onRequest(req, res).catch((e) => { log('request failed', e); try { res.destroy(); } catch (_) {} });
  });
  server.keepAliveTimeout = 30000;
  pending++;
  server.on('error', (e) => { console.error(`cannot listen on ${host}:${options.httpPort}: ${e.message}`); process.exit(1); });
  server.listen(options.httpPort, host, listening);
  servers.push(server);
}
if (modules.jobs) {
  for (const host of options.hosts) {
    pending++;
    modules.jobs.listen(host, options.jobPort, listening);
  }
}
for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => process.exit(0));
