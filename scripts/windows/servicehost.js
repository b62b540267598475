#!/usr/bin/env node
// Starts, watches and stops Linux programs (the node services: local S3 and Cognito) for test fixtures
// that run as Windows programs under Wine and so cannot start a Linux process themselves.
//
//   node scripts/windows/servicehost.js PORTFILE     listens on a free 127.0.0.1 port, writes it to PORTFILE
//
// One JSON request per line, one JSON answer per line:
//   {"op":"start","program":"node","args":[...],"cwd":"C:\\...","log":"C:\\...","set":{..},"unset":[..]}
//        -> {"pid":N} or {"error":"..."}
//   {"op":"alive","pid":N} -> {"alive":true|false}
//   {"op":"stop","pid":N}  -> {"stopped":true}     (SIGTERM, SIGKILL after 5 s)
// Windows paths in arguments ("C:\x\y", "Z:/x") are turned into the Linux paths Wine maps them to
// (WINEPREFIX/dosdevices/c:/x/y). Every process started is killed when this host ends.
'use strict';
const net = require('net');
const fs = require('fs');
const path = require('path');
const { spawn } = require('child_process');

const portFile = process.argv[2];
const winePrefix = process.env.WINEPREFIX || path.join(process.env.HOME, '.wine');
const children = new Map(); // pid -> {child, exited}

function unixPath(value) {
  const m = /^([A-Za-z]):([\\/].*)?$/.exec(value);
  if (!m) return value;
  return path.join(winePrefix, 'dosdevices', m[1].toLowerCase() + ':') + (m[2] || '/').replace(/\\/g, '/');
}

function startProgram(request) {
  const env = Object.assign({}, process.env);
  for (const [k, v] of Object.entries(request.set || {})) env[k] = unixPath(v);
  for (const k of request.unset || []) delete env[k];
  const program = request.program === 'node' ? process.execPath : unixPath(request.program);
  const log = fs.openSync(unixPath(request.log), 'a');
  const child = spawn(program, (request.args || []).map(unixPath), {
    cwd: request.cwd ? unixPath(request.cwd) : undefined,
    env,
    stdio: ['ignore', log, log],
  });
  fs.closeSync(log);
  return new Promise((resolve) => {
    child.once('error', (e) => resolve({ error: String(e.message) }));
    child.once('spawn', () => {
      const entry = { child, exited: false };
      child.once('exit', () => { entry.exited = true; });
      children.set(child.pid, entry);
      resolve({ pid: child.pid });
    });
  });
}

function stopProgram(pid) {
  const entry = children.get(pid);
  if (!entry || entry.exited) { children.delete(pid); return Promise.resolve({ stopped: true }); }
  return new Promise((resolve) => {
    const killer = setTimeout(() => entry.child.kill('SIGKILL'), 5000);
    entry.child.once('exit', () => { clearTimeout(killer); children.delete(pid); resolve({ stopped: true }); });
    entry.child.kill('SIGTERM');
  });
}

async function answer(request) {
  switch (request.op) {
    case 'start': return startProgram(request);
    case 'alive': { const e = children.get(request.pid); return { alive: !!e && !e.exited }; }
    case 'stop': return stopProgram(request.pid);
    default: return { error: 'unknown op ' + request.op };
  }
}

const server = net.createServer((socket) => {
  let buffer = '';
  socket.on('data', async (data) => {
    buffer += data.toString('utf8');
    let newline;
    while ((newline = buffer.indexOf('\n')) >= 0) {
      const line = buffer.slice(0, newline);
      buffer = buffer.slice(newline + 1);
      let reply;
      try { reply = await answer(JSON.parse(line)); } catch (e) { reply = { error: String(e.message) }; }
      socket.write(JSON.stringify(reply) + '\n');
    }
  });
  socket.on('error', () => {});
});

function shutdown() {
  for (const { child, exited } of children.values()) if (!exited) child.kill('SIGKILL');
  process.exit(0);
}
process.on('SIGTERM', shutdown);
process.on('SIGINT', shutdown);
server.listen(0, '127.0.0.1', () => {
  fs.writeFileSync(portFile + '.tmp', String(server.address().port));
  fs.renameSync(portFile + '.tmp', portFile);
});
