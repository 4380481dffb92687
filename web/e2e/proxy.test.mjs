// The page behind Debian's nginx, configured by the committed site file
// deploy/nginx/xterm-server.conf with its placeholders filled in: nginx
// terminates TLS on loopback and forwards the page and the wss: upgrade to
// two servers, which run on 127.0.0.1 as that file says, with pings, and keep
// sessions. The pings and nginx's read time-out are scaled down from 30 s and
// 90 s to 0.5 s and 2 s, so that a test can outwait the time-out.
import assert from 'node:assert/strict'
import { mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { after, before, test } from 'node:test'
import {
  TerminalPage, assertPageAndShellBehindNginx, freePort, launchBrowser, startServer, startSite,
} from './harness.mjs'

const site = resolve(dirname(fileURLToPath(import.meta.url)), '../../deploy/nginx/xterm-server.conf')
// Not a loopback name, so the server lets it in only through --allowed-host;
// Chromium alone resolves it, to 127.0.0.1.
const name = 'term.example.test'

let dir
let servers = []
let nginx
let port

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'xterm-e2e-proxy-'))
  for (let i = 0; i < 2; i++) {
    servers.push(await startServer(['--address', '127.0.0.1', '--allowed-host', name, '--detach-timeout', '30s',
      '--ping-interval', '500ms']))
  }
  port = await freePort()
  nginx = await startSite(site, {
    dir,
    name,
    port,
    fills: [
      ['server 127.0.0.1:23341;', servers.map(({ origin }) => `server ${new URL(origin).host};`).join('\n')],
      ['/var/log/nginx/access.log', join(dir, 'access.log')],
      ['proxy_read_timeout 90s;', 'proxy_read_timeout 2s;'],
    ],
  })
})

after(async () => {
  await nginx?.stop()
  for (const server of servers) await server.stop()
  rmSync(dir, { recursive: true, force: true })
})

test('through nginx the page loads over https and its shell works over wss', async () => {
  // nginx guards the page as the server does with TLS of its own.
  await assertPageAndShellBehindNginx(name, port)
})

test('a tab keeps to its server by the cookie nginx sets, and a reload takes its shell back', async () => {
  const browser = await launchBrowser({ ignoreHTTPSErrors: true, args: [`--host-resolver-rules=MAP ${name} 127.0.0.1`] })
  try {
    const terminal = await TerminalPage.open(browser.context, `https://${name}:${port}`)
    const [cookie] = await browser.context.cookies()
    assert.equal(cookie.name, 'xterm_server')
    assert.match(cookie.value, /^[0-9a-f]{32}$/)
    await terminal.run('echo shell-$$')
    const shell = await terminal.waitForLine(/^shell-\d+$/)
    // The shell is a child of one of the two servers.
    const parent = readFileSync(`/proc/${shell.slice(6)}/stat`, 'utf8').split(') ')[1].split(' ')[1]
    assert.ok(servers.some(({ pid }) => String(pid) === parent), parent)
    for (let reload = 1; reload <= 3; reload++) {
      const answers = terminal.control.length
      await terminal.page.reload()
      await terminal.until(() => terminal.control.length > answers, 'the session message after the reload')
      assert.equal(JSON.parse(terminal.control.at(-1)).resumed, true, `reload ${reload}`)
    }
    await terminal.page.focus('.xterm-helper-textarea')
    await terminal.run('echo again-$$')
    await terminal.waitForLine(`again-${shell.slice(6)}`)
  } finally {
    await browser.close()
  }
})

test('through nginx an idle session outlives the read time-out, kept open by pings', async () => {
  const browser = await launchBrowser({ ignoreHTTPSErrors: true, args: [`--host-resolver-rules=MAP ${name} 127.0.0.1`] })
  try {
    const terminal = await TerminalPage.open(browser.context, `https://${name}:${port}`)
    await terminal.run('echo idle-$$')
    const shell = await terminal.waitForLine(/^idle-\d+$/)
    await new Promise((done) => setTimeout(done, 3000))
    // Still the first socket: nginx did not give it up, nor the server,
    // whose pings the browser answered.
    assert.equal(terminal.sockets, 1)
    assert.equal(terminal.socketClosed, false)
    await terminal.run('echo awake-$$')
    await terminal.waitForLine(`awake-${shell.slice(5)}`)
  } finally {
    await browser.close()
  }
})

test('through nginx a subprotocol offered is named back, and /ws is logged without its query', async () => {
  const logged = () => readFileSync(join(dir, 'access.log'), 'utf8')
  const upgrades = () => (logged().match(/"GET \/ws HTTP\/1\.1" 101 /g) ?? []).length
  const before = upgrades()
  const browser = await launchBrowser({ ignoreHTTPSErrors: true, args: [`--host-resolver-rules=MAP ${name} 127.0.0.1`] })
  try {
    const terminal = await TerminalPage.open(browser.context, `https://${name}:${port}`)
    // As the page offers a token; the server names the plain protocol back
    // (kept sessions or not), or the browser would fail the connection.
    const named = await terminal.page.evaluate(() => new Promise((done) => {
      const socket = new WebSocket(`wss://${location.host}/ws?flow=1&marker=1`,
        ['xterm-session', `xterm-session.${'0'.repeat(32)}`])
      socket.onopen = () => {
        done(socket.protocol)
        socket.close()
      }
      socket.onerror = () => done('failed')
    }))
    assert.equal(named, 'xterm-session')
  } finally {
    await browser.close()
  }
  // nginx logs an upgraded request once its connection has ended: the
  // page's and the one above.
  const deadline = Date.now() + 10_000
  while (upgrades() < before + 2 && Date.now() < deadline) {
    await new Promise((done) => setTimeout(done, 50))
  }
  assert.equal(upgrades(), before + 2, logged())
  assert.doesNotMatch(logged(), /flow=1|marker=1|0{32}/)
})
