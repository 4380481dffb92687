// The page behind Debian's nginx, configured by the committed site file
// deploy/nginx/xterm-server-unix-socket.conf with its placeholders filled
// in: nginx terminates TLS on loopback and forwards the page and the wss:
// upgrade to a server that listens on a Unix socket alone, as that file
// says. nginx's workers run as nobody; the socket's file keeps its mode
// 0660 and is given nobody's group, as an operator gives it nginx's.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { chmodSync, chownSync, existsSync, mkdirSync, mkdtempSync, rmSync, statSync } from 'node:fs'
import { connect } from 'node:net'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { after, before, test } from 'node:test'
import {
  assertPageAndShellBehindNginx, freePort, startProcess, startSite,
} from './harness.mjs'

const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), '../..')
const site = join(repoRoot, 'deploy/nginx/xterm-server-unix-socket.conf')
const name = 'term.example.test'

let dir
let socketPath
let server
let nginx
let port

// Whether something accepts connections on the Unix socket at `path`.
function acceptingOn(path) {
  return new Promise((done) => {
    const socket = connect({ path })
    socket.once('connect', () => { socket.destroy(); done(true) })
    socket.once('error', () => done(false))
  })
}

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'xterm-e2e-unix-'))
  // nginx's workers (nobody) pass through it to the socket's directory.
  chmodSync(dir, 0o755)
  const nogroup = Number(execFileSync('id', ['-g', 'nobody'], { encoding: 'utf8' }).trim())
  const run = join(dir, 'run')
  mkdirSync(run)
  chownSync(run, 0, nogroup)
  chmodSync(run, 0o750)
  socketPath = join(run, 'xterm.sock')
  const binary = process.env.XTERM_SERVER ?? join(repoRoot, 'build/debug/examples/server/xterm-server')
  server = await startProcess(binary, ['--unix-socket', socketPath, '--allowed-host', name, '--ping-interval', '30s'],
    () => acceptingOn(socketPath), `server on ${socketPath}`)
  // The server's own group is root's here; an operator's is nginx's.
  chownSync(socketPath, 0, nogroup)
  port = await freePort()

  nginx = await startSite(site, { dir, name, port, fills: [['/run/xterm-server/xterm.sock', socketPath]] })
})

after(async () => {
  await nginx?.stop()
  await server?.stop()
  rmSync(dir, { recursive: true, force: true })
})

test('through nginx on the Unix socket the page loads over https and its shell works over wss', async () => {
  assert.equal(statSync(socketPath).mode & 0o777, 0o660)
  await assertPageAndShellBehindNginx(name, port)
})

test('the socket file is gone once the server has stopped', async () => {
  await server.stop()
  server = undefined
  assert.equal(existsSync(socketPath), false)
})
