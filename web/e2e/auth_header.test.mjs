// The login left to Debian's nginx, configured by the committed site file
// deploy/nginx/xterm-server-login.conf with its placeholders filled in:
// nginx asks for a Basic login against an htpasswd file made as that file
// says, and passes the user to the server (--auth-header X-Remote-User,
// --trusted-proxy 127.0.0.1) in the header it names.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { once } from 'node:events'
import { chmodSync, mkdtempSync, rmSync } from 'node:fs'
import { request } from 'node:http'
import { request as httpsRequest } from 'node:https'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { after, before, test } from 'node:test'
import {
  TerminalPage, assertGuardedBehindNginx, freePort, launchBrowser, startServer, startSite,
} from './harness.mjs'

const site = resolve(dirname(fileURLToPath(import.meta.url)), '../../deploy/nginx/xterm-server-login.conf')
// Not a loopback name, so the server lets it in only through --allowed-host;
// Chromium alone resolves it, to 127.0.0.1.
const name = 'term.example.test'
const alice = { username: 'alice', password: 'correct horse' }

let dir
let server
let nginx
let port

// The answer's head to a GET of `path` from 127.0.0.3 (another loopback
// address than nginx's) to `port`, over TLS with `tls`, with `headers`.
async function ask(port, path, headers, { tls = false } = {}) {
  const options = { host: '127.0.0.1', port, path, headers, localAddress: '127.0.0.3', timeout: 10_000 }
  const asked = tls ? httpsRequest({ ...options, rejectUnauthorized: false }) : request(options)
  asked.on('timeout', () => asked.destroy(new Error(`no answer to ${path}`)))
  asked.end()
  // A switch to WebSocket comes as "upgrade", any other answer as "response".
  const [answer, socket] = await Promise.race([once(asked, 'response'), once(asked, 'upgrade')])
  socket?.destroy()
  answer.resume()
  return answer
}

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'xterm-e2e-login-'))
  // nginx's workers (nobody, when started as root) read the users file.
  execFileSync('htpasswd', ['-c', '-b', '-B', join(dir, 'users'), alice.username, alice.password], { stdio: 'ignore' })
  chmodSync(join(dir, 'users'), 0o644)
  server = await startServer(['--address', '127.0.0.1', '--allowed-host', name, '--ping-interval', '30s',
    '--auth-header', 'X-Remote-User', '--trusted-proxy', '127.0.0.1'])
  port = await freePort()
  nginx = await startSite(site, {
    dir,
    name,
    port,
    fills: [
      ['auth_basic_user_file /etc/nginx/xterm-server.htpasswd;', `auth_basic_user_file ${join(dir, 'users')};`],
      ['server 127.0.0.1:23341;', `server ${new URL(server.origin).host};`],
    ],
  })
})

after(async () => {
  await nginx?.stop()
  await server?.stop()
  rmSync(dir, { recursive: true, force: true })
})

test('a user logged in by nginx gets a shell that knows who it is, whatever the browser claims', async () => {
  // The browser also sends a header of the name nginx sets: nginx replaces it.
  const browser = await launchBrowser({
    ignoreHTTPSErrors: true,
    httpCredentials: alice,
    extraHTTPHeaders: { 'X-Remote-User': 'root' },
    args: [`--host-resolver-rules=MAP ${name} 127.0.0.1`],
  })
  try {
    const terminal = await TerminalPage.open(browser.context, `https://${name}:${port}`)
    // The server guards the page itself with a login by its proxy; nginx adds HSTS.
    assertGuardedBehindNginx(terminal)
    await terminal.run('echo "user=[$XTERM_USER]"')
    await terminal.waitForLine('user=[alice]')
  } finally {
    await browser.close()
  }
})

test('nginx asks for the login, and the server refuses a header sent around it', async () => {
  const challenged = await ask(port, '/', { Host: `${name}:${port}`, 'X-Remote-User': 'alice' }, { tls: true })
  assert.equal(challenged.statusCode, 401)
  assert.match(challenged.headers['www-authenticate'], /^Basic realm="xterm-server"/)
  // Another local address is no trusted proxy: its header is worthless.
  const serverPort = new URL(server.origin).port
  const host = `${name}:${serverPort}`
  assert.equal((await ask(serverPort, '/', { Host: host, 'X-Remote-User': 'alice' })).statusCode, 403)
  const upgrade = { Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13',
    'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==' }
  assert.equal((await ask(serverPort, '/ws', { Host: host, 'X-Remote-User': 'alice', ...upgrade })).statusCode, 403)
})

test('nginx answers quick wrong guesses from one address with 429, never a page load, and names no version', async () => {
  const basic = (password) => `Basic ${Buffer.from(`alice:${password}`).toString('base64')}`
  const host = `${name}:${port}`
  const statuses = new Map()
  const servers = new Set()
  for (let guess = 0; guess < 400; guess++) {
    const answer = await ask(port, '/', { Host: host, Authorization: basic(`wrong-${guess}`) }, { tls: true })
    statuses.set(answer.statusCode, (statuses.get(answer.statusCode) ?? 0) + 1)
    servers.add(answer.headers.server)
  }
  // The burst of 30, and one a second while the guesses went on.
  assert.deepEqual([...statuses.keys()].sort(), [401, 429])
  assert.ok(statuses.get(429) >= 300, `only ${statuses.get(429)} of 400 guesses got 429`)
  assert.deepEqual([...servers], ['nginx'])
  // Right or wrong, that address waits its turn now.
  assert.equal((await ask(port, '/', { Host: host, Authorization: basic(alice.password) }, { tls: true })).statusCode,
    429)

  // From another address, a page loaded and quickly reloaded twice meets no
  // limit, and its shell works.
  const browser = await launchBrowser({
    ignoreHTTPSErrors: true,
    httpCredentials: alice,
    args: [`--host-resolver-rules=MAP ${name} 127.0.0.1`],
  })
  try {
    const terminal = await TerminalPage.open(browser.context, `https://${name}:${port}`)
    for (let reload = 0; reload < 2; reload++) await terminal.page.reload()
    // The last load's WebSocket passed too: its shell answers.
    await terminal.page.click('#xterm')
    await terminal.run('echo "again=[$XTERM_USER]"')
    await terminal.waitForLine('again=[alice]')
    assert.deepEqual(terminal.responses.filter((response) => response.status() === 429).map((r) => r.url()), [])
    assert.ok(terminal.responses.every((response) => response.headers().server === 'nginx'))
  } finally {
    await browser.close()
  }
})
