'use strict';
const { readBody } = require('./body');
// REST API of the sandbox: the login calls.
//   POST /users/login  {"email","password"} -> 200 LoginResponse, or 401
//   GET  /users/me     Authorization: Bearer <token> -> 200 UserResponse, or 401
// One demo account. Tests steer the answers with control():
//   {mode: "normal" | "401" | "500" | "malformed" | "slow" | "error-field" | "empty-token" | "hangup",
//    delayMs, reset: true, get: "requests"}
// "slow" waits delayMs before the normal answer; "hangup" closes the connection
// without answering. Every request to these paths is recorded (method, path,
// headers, body as text and as Base64).

const DEMO = {
  id: 'demo-user-0001',
  name: 'Demo User',
  email: 'demo@pylonex.test',
  password: 'demo-password',
  token: 'demo-token-0001',
};
const MODES = new Set(['normal', '401', '500', 'malformed', 'slow', 'error-field', 'empty-token', 'hangup']);
const MAX_BODY = 1 << 20;
const MAX_RECORDED = 200;

function create({ log }) {
  let state;
  let requests;
  const reset = () => {
    state = { mode: 'normal', delayMs: 0 };
    requests = [];
  };
  reset();

  const send = (res, status, body) => {
    const text = typeof body === 'string' ? body : JSON.stringify(body);
    res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
    res.end(text);
  };
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  // Answers of the modes that do not depend on the request; null: answer normally.
  async function scripted(res) {
    switch (state.mode) {
      case 'hangup':
        res.socket.destroy();
        return true;
      case '401':
        send(res, 401, { error: 'Unauthorized' });
        return true;
      case '500':
        res.writeHead(500, { 'Content-Type': 'text/plain' });
        res.end('oops');
        return true;
      case 'malformed':
        send(res, 200, '{"id": "demo-user-0001", "name": ');
        return true;
      case 'error-field':
        send(res, 200, { id: '', name: '', email: '', token: '', error: 'account suspended' });
        return true;
      case 'slow':
        await sleep(state.delayMs || 0);
        return false;
      default:
        return false;
    }
  }

  function user() {
    return { id: DEMO.id, name: DEMO.name, email: DEMO.email, error: '' };
  }

  async function login(req, res, body) {
    if (await scripted(res)) return;
    let credentials;
    try {
      credentials = JSON.parse(body.toString('utf8'));
    } catch (e) {
      send(res, 400, { error: 'malformed request body' });
      return;
    }
    if (!credentials || credentials.email !== DEMO.email || credentials.password !== DEMO.password) {
      send(res, 401, { error: 'Unauthorized' });
      return;
    }
    const token = state.mode === 'empty-token' ? '' : DEMO.token;
    send(res, 200, { ...user(), token });
  }

  async function me(req, res) {
    if (await scripted(res)) return;
    const header = req.headers.authorization || '';
    if (header !== 'Bearer ' + DEMO.token) {
      send(res, 401, { error: 'Unauthorized' });
      return;
    }
    send(res, 200, user());
  }

  return {
    async handle(req, res, url) {
      const route =
        url.pathname === '/users/login' && req.method === 'POST' ? login :
        url.pathname === '/users/me' && req.method === 'GET' ? me : null;
      if (!route) return false;
      const body = await readBody(req, MAX_BODY);
      requests.push({
        method: req.method,
        path: url.pathname + url.search,
        headers: req.headers,
        body: body.toString('utf8'),
        bodyBase64: body.toString('base64'),
      });
      if (requests.length > MAX_RECORDED) requests.shift();
      log(`rest ${req.method} ${url.pathname} (${state.mode})`);
      await route(req, res, body);
      return true;
    },
    control(obj) {
      if (obj.reset) reset();
      if (obj.mode !== undefined) {
        if (!MODES.has(obj.mode)) throw new Error('unknown mode ' + obj.mode);
        state.mode = obj.mode;
      }
      if (obj.delayMs !== undefined) state.delayMs = Number(obj.delayMs) || 0;
      if (obj.get === 'requests') return { requests };
      return { mode: state.mode, delayMs: state.delayMs };
    },
    demo: DEMO,
  };
}

module.exports = { create };
