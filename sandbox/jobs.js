'use strict';
// The sandbox's job server: Socket.IO 4 accepting Engine.IO 3 clients over a
// WebSocket, at /socket.io/ on the job port.
//
//   "authenticate" {token}  -> "authenticated" for an accepted token
//                              (demo-token-0001), else "unauthorized"
//   "job_complete_queue"    -> recorded (and logged) as a result
//   --demo                  -> a steady mix of jobs of every type, against
//                              targets served on the sandbox's HTTP port
//
// Tests steer it with POST /__control/jobs and a JSON body {op, ...}:
//   {op:"state"}                       counts, received frames and events, results
//   {op:"reset"}                       forget what was recorded (connections stay)
//   {op:"job", job, conn?}             send "job_waiting_queue" with `job`
//   {op:"emit", event, payload?, conn?} send any event
//   {op:"raw", frame, conn?}           send one raw Engine.IO text frame
//   {op:"silent", on}                  stop (or resume) sending anything, pongs included
//   {op:"drop", how?:"terminate"|"close", conn?}  end connection(s)
//   {op:"tokens", tokens:[...]}        tokens that "authenticate" accepts
//   {op:"demo", on, intervalMs?}       start or stop the demo job mix
// `conn` picks one connection by number (1, 2, ... in order of arrival);
// without it every live connection is addressed.
const http = require('http');
const { Server } = require('socket.io');

const DEMO_TOKEN = 'demo-token-0001';
const MAX_RECORDS = 10000;

function create({ options, log }) {
  const state = {
    tokens: new Set([DEMO_TOKEN]),
    frames: [],    // {conn, text} received from clients, raw
    events: [],    // {conn, event, args}
    results: [],   // {conn, payload} of "job_complete_queue"
    live: new Map(),  // conn -> {socket, authenticated}
    connections: 0,
    silent: false,
  };
  let nextJob = 1;
  let demoTimer = null;

  const push = (list, item) => {
    list.push(item);
    if (list.length > MAX_RECORDS) list.shift();
  };

  function onConnection(socket) {
    const conn = ++state.connections;
    const entry = { socket, authenticated: false };
    state.live.set(conn, entry);
    const engine = socket.conn;
    log(`jobs: connection ${conn} (engine.io protocol ${engine.protocol}, ${engine.transport.name})`);

    // Exact frames as they arrive on the WebSocket.
    const ws = engine.transport && engine.transport.socket;
    if (ws && ws.on) {
      ws.on('message', (data, isBinary) => {
        push(state.frames, { conn, text: isBinary ? `<binary ${data.length} bytes>` : data.toString() });
      });
    }
    // Silence holds back every packet, pongs included.
    const sendPacket = engine.sendPacket.bind(engine);
    engine.sendPacket = (...args) => {
      if (!state.silent) sendPacket(...args);
    };

    socket.onAny((event, ...args) => push(state.events, { conn, event, args }));
    socket.on('authenticate', (payload) => {
      const token = payload && typeof payload === 'object' ? payload.token : undefined;
      if (typeof token === 'string' && state.tokens.has(token)) {
        entry.authenticated = true;
        socket.emit('authenticated');
        log(`jobs: connection ${conn} authenticated`);
      } else {
        socket.emit('unauthorized');
        log(`jobs: connection ${conn} refused`);
      }
    });
    socket.on('job_complete_queue', (payload) => {
      push(state.results, { conn, payload });
      const job = (payload && payload.job) || {};
      log(`jobs: result for ${job.type} ${job.id}: ${JSON.stringify(payload && payload.data)}`);
    });
    socket.on('disconnect', (reason) => {
      state.live.delete(conn);
      log(`jobs: connection ${conn} closed (${reason})`);
    });
  }

  function targets(conn) {
    if (conn !== undefined) {
      const entry = state.live.get(Number(conn));
      if (!entry) throw new Error(`no live connection ${conn}`);
      return [entry];
    }
    return [...state.live.values()];
  }

  function rawSend(entry, frame) {
    const ws = entry.socket.conn.transport && entry.socket.conn.transport.socket;
    if (!ws || typeof ws.send !== 'function') throw new Error('connection has no WebSocket');
    ws.send(frame);
  }

  // One job of every type the node knows, against targets of this sandbox.
  function demoJobs() {
    const base = `http://localhost:${options.httpPort}`;
    const job = (type, endpoint, configuration) => {
      const j = { id: `demo-${nextJob++}`, endpoint, type, frequency: 60 };
      if (configuration !== undefined) j.configuration = configuration;
      return j;
    };
    return [
      job('http_get', `${base}/targets/status/200`, { statusCodes: [200], regex: 'o+' }),
      job('http_head', `${base}/targets/status/200`, {}),
      job('http_options', `${base}/targets/status/204`, { statusCodes: [200, 204] }),
      job('http_post', `${base}/targets/echo`, { body: { hello: 'world' }, headers: { 'X-Demo': '1' } }),
      job('http_put', `${base}/targets/echo`, { body: 'text' }),
      job('http_patch', `${base}/targets/echo`, { body: [1, 2, 3] }),
      job('http_delete', `${base}/targets/status/404`, { statusCodes: [404] }),
      job('hls', `${base}/hls/demo.m3u8`, { returnStream: false }),
      job('load_time', `${base}/targets/bytes?n=4096`),
      job('ping', '127.0.0.1', null),
      job('dns_propagation', 'localhost', null),
      job('HTTP_GET', `${base}/targets/status/200`),  // unknown: the type is case-sensitive
    ];
  }

  function setDemo(on, intervalMs) {
    if (demoTimer) clearInterval(demoTimer);
    demoTimer = null;
    if (!on) return;
    demoTimer = setInterval(() => {
      for (const entry of state.live.values()) {
        if (!entry.authenticated) continue;
        for (const j of demoJobs()) entry.socket.emit('job_waiting_queue', j);
      }
    }, intervalMs || 5000);
    demoTimer.unref();
  }
  if (options.demo) setDemo(true, 5000);

  function control(req) {
    switch (req.op) {
      case 'state':
        return {
          connections: state.connections,
          live: [...state.live.keys()],
          authenticated: [...state.live.entries()].filter(([, e]) => e.authenticated).map(([c]) => c),
          frames: state.frames,
          events: state.events,
          results: state.results,
        };
      case 'reset':
        state.frames = [];
        state.events = [];
        state.results = [];
        return {};
      case 'job':
        for (const e of targets(req.conn)) e.socket.emit('job_waiting_queue', req.job);
        return {};
      case 'emit':
        for (const e of targets(req.conn)) {
          if (req.payload === undefined) e.socket.emit(req.event);
          else e.socket.emit(req.event, req.payload);
        }
        return {};
      case 'raw':
        for (const e of targets(req.conn)) rawSend(e, String(req.frame));
        return {};
      case 'silent':
        state.silent = !!req.on;
        return {};
      case 'drop':
        for (const e of targets(req.conn)) {
          if (req.how === 'close') e.socket.disconnect(true);
          else e.socket.conn.transport.socket.terminate();
        }
        return {};
      case 'tokens':
        state.tokens = new Set(req.tokens || []);
        return {};
      case 'demo':
        setDemo(!!req.on, req.intervalMs);
        return {};
      default:
        throw new Error(`unknown op ${req.op}`);
    }
  }

  function listen(host, port, cb) {
    const server = http.createServer((req, res) => {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not found');
    });
    const io = new Server(server, {
      allowEIO3: true,
      transports: ['websocket'],
      pingInterval: 25000,
      pingTimeout: 60000,
      maxHttpBufferSize: 16 * 1024 * 1024,
    });
    io.on('connection', onConnection);
    server.on('error', (e) => {
      console.error(`cannot listen on ${host}:${port}: ${e.message}`);
      process.exit(1);
    });
    server.listen(port, host, cb);
  }

  return { control, listen };
}

module.exports = { create };
