// One whole MCP session through the official TypeScript SDK client:
// SDK Client -> mcp-bridge (child process, stdio) -> velmarin-demo-app (Unix socket).
//
// MCPB_BRIDGE and VELMARIN_DEMO_APP name the two binaries (run.sh sets them from ctest).
// E2E_VERBOSE=1 copies both programs' standard error to this process's.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { lstatSync, watch } from 'node:fs';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { randomBytes } from 'node:crypto';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { InitializeResultSchema, McpError, ResultSchema } from '@modelcontextprotocol/sdk/types.js';

const bridgeBinary = process.env.MCPB_BRIDGE;
const appBinary = process.env.VELMARIN_DEMO_APP;
const verbose = process.env.E2E_VERBOSE === '1';

function isSocket(file) {
  try {
    return lstatSync(file).isSocket();
  } catch {
    return false;
  }
}

/// Resolves once `socketPath` is a socket, driven by directory events; rejects when the
/// app exits first or nothing appears within the bound.
function waitForSocket(socketPath, child, describeFailure, boundMs = 10_000) {
  return new Promise((resolve, reject) => {
    const watcher = watch(path.dirname(socketPath));
    const finish = (error) => {
      watcher.close();
      clearTimeout(timer);
      child.off('exit', onExit);
      if (error) reject(error);
      else resolve();
    };
    const check = () => isSocket(socketPath) && finish();
    const onExit = (code, signal) =>
      finish(new Error(`demo app exited (${code ?? signal}) before listening\n${describeFailure()}`));
    const timer = setTimeout(() => finish(new Error(`no socket at ${socketPath}\n${describeFailure()}`)), boundMs);
    watcher.on('change', (_event, name) => (!name || name === path.basename(socketPath)) && check());
    child.on('exit', onExit);
    check();
  });
}

/// The demo app as a child process, started on a socket and stopped by a signal.
class DemoApp {
  constructor(socketPath, tokenPath) {
    this.socketPath = socketPath;
    this.tokenPath = tokenPath;
    this.log = '';
  }

  async start() {
    this.child = spawn(appBinary, ['--token-file', this.tokenPath, this.socketPath], {
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    this.child.stderr.setEncoding('utf8');
    this.child.stderr.on('data', (text) => {
      this.log += text;
      if (verbose) process.stderr.write(text);
    });
    await waitForSocket(this.socketPath, this.child, () => this.log);
  }

  /// Sends SIGTERM and resolves with the exit code once the process has ended.
  async stop() {
    if (!this.child || this.child.exitCode !== null) return this.child?.exitCode;
    const exited = once(this.child, 'exit');
    this.child.kill('SIGTERM');
    const [code] = await exited;
    return code;
  }
}

/// Asserts that `promise` rejects with an McpError of `code` whose message contains `text`.
async function rejectsWithMcpError(promise, code, text) {
  await assert.rejects(promise, (error) => {
    assert.ok(error instanceof McpError, `expected an McpError, got ${error}`);
    assert.equal(error.code, code, error.message);
    if (text) assert.ok(error.message.includes(text), `"${error.message}" should contain "${text}"`);
    return true;
  });
}

/// The text of the "big" tool: the digits 0-9 over and over.
function digitText(size) {
  return '0123456789'.repeat(Math.ceil(size / 10)).slice(0, size);
}

function firstText(result) {
  assert.equal(result.content[0].type, 'text');
  return result.content[0].text;
}

describe('an MCP session through mcp-bridge to the demo app', () => {
  let directory;
  let token;
  let app;
  let client;
  let bridgeTokenPath;
  let bridgeLog = '';
  let bridgeGone = false;

  before(async () => {
    assert.ok(bridgeBinary && appBinary, 'set MCPB_BRIDGE and VELMARIN_DEMO_APP to the two binaries');
    directory = await mkdtemp(path.join(tmpdir(), 'mcpb-e2e-'));
    token = randomBytes(24).toString('hex');
    // The app and the bridge read the token from files of their own, so a test can make
    // them disagree without touching the app.
    const appTokenPath = path.join(directory, 'app-token');
    bridgeTokenPath = path.join(directory, 'bridge-token');
    await writeFile(appTokenPath, `${token}\n`, { mode: 0o600 });
    await writeFile(bridgeTokenPath, `${token}\n`, { mode: 0o600 });

    app = new DemoApp(path.join(directory, 'velmarin.sock'), appTokenPath);
    await app.start();

    const transport = new StdioClientTransport({
      command: bridgeBinary,
      env: { VELMARIN_SOCKET_PATH: app.socketPath, VELMARIN_TOKEN_PATH: bridgeTokenPath },
      stderr: 'pipe',
    });
    transport.stderr.setEncoding('utf8');
    transport.stderr.on('data', (text) => {
      bridgeLog += text;
      if (verbose) process.stderr.write(text);
    });
    client = new Client({ name: 'mcp-bridge-e2e', version: '0.2.0' });
    // Every later test fails with "Connection closed" once the bridge has died; its log says why.
    client.onclose = () => {
      bridgeGone = true;
    };
    try {
      await client.connect(transport);
    } catch (error) {
      error.message += `\nbridge log:\n${bridgeLog}`;
      throw error;
    }
  });

  after(async () => {
    if (bridgeGone) process.stderr.write(`mcp-bridge ended during the session; its log:\n${bridgeLog}\n`);
    await client?.close();
    await app?.stop();
    if (directory) await rm(directory, { recursive: true, force: true });
  });

  it('completes the handshake with the bridge as server "velmarin" 0.2.0', async () => {
    assert.deepEqual(client.getServerVersion(), { name: 'velmarin', version: '0.2.0' });
    const capabilities = client.getServerCapabilities();
    assert.ok(capabilities.tools && capabilities.resources && capabilities.prompts, JSON.stringify(capabilities));

    // The SDK asked for its newest version; asked for 2024-11-05, the answer is the same.
    const result = await client.request(
      {
        method: 'initialize',
        params: { protocolVersion: '2024-11-05', capabilities: {}, clientInfo: { name: 'e2e', version: '1' } },
      },
      InitializeResultSchema,
    );
    assert.equal(result.protocolVersion, '2024-11-05');
    assert.deepEqual(result.serverInfo, { name: 'velmarin', version: '0.2.0' });
  });

  it('pings the app through the bridge', async () => {
    assert.deepEqual(await client.ping(), {});
  });

  it('lists the app tools in MCP shape', async () => {
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((tool) => tool.name).sort(), ['add', 'big', 'echo', 'fail', 'sleep']);
    for (const tool of tools) {
      assert.equal(tool.inputSchema.type, 'object', tool.name);
      assert.ok(tool.description, tool.name);
    }
  });

  it('calls tools and gets their text back unchanged', async () => {
    const tricky = 'Grüße <b> & "quotes" \\ \n tab\t \u2028 end';
    assert.equal(firstText(await client.callTool({ name: 'echo', arguments: { text: tricky } })), tricky);
    assert.equal(firstText(await client.callTool({ name: 'add', arguments: { a: 2, b: 40.5 } })), '42.5');
  });

  it('answers a fast call while a slow one is still running', async () => {
    let slowDone = false;
    const slow = client.callTool({ name: 'sleep', arguments: { seconds: 1.5 } }).then((result) => {
      slowDone = true;
      return result;
    });
    const fast = await client.callTool({ name: 'echo', arguments: { text: 'fast' } });
    assert.equal(firstText(fast), 'fast');
    assert.equal(slowDone, false, 'the fast call waited for the slow one');
    assert.equal(firstText(await slow), 'Slept 1.5 s');
  });

  it('delivers an 8 MiB tool result whole', async () => {
    const size = 8 * 1024 * 1024;
    const text = firstText(await client.callTool({ name: 'big', arguments: { bytes: size } }));
    assert.equal(text.length, size);
    assert.ok(text === digitText(size), 'the big text arrived changed');
  });

  it('surfaces app errors as McpErrors with mapped codes', async () => {
    const cases = [
      { call: { name: 'no-such-tool', arguments: {} }, code: -32602, text: 'Unknown tool: no-such-tool' },
      { call: { name: 'add', arguments: { a: 'two', b: 1 } }, code: -32602, text: 'must be a number' },
      { call: { name: 'fail', arguments: { code: 'VELMARIN_NOT_FOUND', message: 'gone' } }, code: -32602, text: 'gone' },
      { call: { name: 'fail', arguments: { code: 'VELMARIN_UNAUTHORIZED', message: 'no' } }, code: -32600, text: 'no' },
      { call: { name: 'fail', arguments: { code: 'VELMARIN_TIMEOUT', message: 'slow' } }, code: -32603, text: 'slow' },
      { call: { name: 'fail', arguments: { code: 'SOMETHING_ELSE', message: 'odd' } }, code: -32603, text: 'odd' },
    ];
    for (const { call, code, text } of cases) {
      await rejectsWithMcpError(client.callTool(call), code, text);
    }
  });

  it('is refused by the app when the bridge carries another token, and recovers', async () => {
    await writeFile(bridgeTokenPath, 'not-the-token\n');
    await rejectsWithMcpError(client.ping(), -32600, 'Invalid or missing bearer token');
    await writeFile(bridgeTokenPath, `${token}\n`);
    assert.deepEqual(await client.ping(), {});
  });

  it('lists and reads resources in MCP shape', async () => {
    const { resources } = await client.listResources();
    assert.ok(resources.length >= 2);
    assert.deepEqual(resources[0], { uri: 'velmarin://notes/welcome', name: 'Welcome', mimeType: 'text/plain' });

    const { contents } = await client.readResource({ uri: 'velmarin://notes/shortcuts' });
    assert.deepEqual(contents, [
      { uri: 'velmarin://notes/shortcuts', mimeType: 'text/plain', text: 'Ctrl+N: new note\nCtrl+F: find <text> & more' },
    ]);
    await rejectsWithMcpError(client.readResource({ uri: 'velmarin://notes/missing' }), -32602, 'Unknown resource');
  });

  it('answers prompts/list itself', async () => {
    assert.deepEqual(await client.listPrompts(), { prompts: [] });
  });

  it('rejects an unknown method with -32601', async () => {
    await rejectsWithMcpError(
      client.request({ method: 'velmarin/unknown', params: {} }, ResultSchema),
      -32601,
      'Method not found: velmarin/unknown',
    );
  });

  it('reconnects after the app is restarted on the same socket', async () => {
    assert.equal(await app.stop(), 0, app.log);
    assert.equal(isSocket(app.socketPath), false, 'the stopped app left its socket file behind');
    await rejectsWithMcpError(client.ping(), -32603);
    // The handshake is the bridge's own, so it still works with the app gone.
    assert.equal(client.getServerVersion().name, 'velmarin');
    assert.deepEqual(await client.listPrompts(), { prompts: [] });

    await app.start();
    const result = await client.callTool({ name: 'echo', arguments: { text: 'back again' } });
    assert.equal(firstText(result), 'back again');
  });

  it('never writes the token to a log', () => {
    assert.ok(app.log.includes('tools/call tool=echo'), `the app logged no requests:\n${app.log}`);
    assert.equal(app.log.includes(token), false, 'the demo app logged the token');
    assert.equal(bridgeLog.includes(token), false, 'the bridge logged the token');
  });
});
