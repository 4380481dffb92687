// Shared set-up for the browser tests: the real server binary on a free
// loopback port, Debian's Chromium driven by playwright-core, and a page
// wrapper that records the terminal socket's frames and reads the screen.
import assert from 'node:assert/strict'
import { execFileSync, spawn } from 'node:child_process'
import { once } from 'node:events'
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { mkdir, mkdtemp, rm } from 'node:fs/promises'
import { connect, createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'

const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), '../..')

// Where artifacts of a run (the screenshot) go; never committed.
export const artifactDir = join(repoRoot, 'build', 'e2e')

export const SIGINT_MESSAGE = '{"type":"signal","data":"SIGINT"}'

export async function freePort() {
  const probe = createServer()
  probe.listen(0, '127.0.0.1')
  await once(probe, 'listening')
  const { port } = probe.address()
  probe.close()
  await once(probe, 'close')
  return port
}

async function sleep(ms) {
  await new Promise((done) => setTimeout(done, ms))
}

// Resolves once something accepts TCP connections on 127.0.0.1:port.
export async function accepting(port) {
  return new Promise((done) => {
    const socket = connect(port, '127.0.0.1')
    socket.once('connect', () => { socket.destroy(); done(true) })
    socket.once('error', () => done(false))
  })
}

// Starts `command` with `args` and resolves once `ready()` resolves true;
// fails when the process exits first or is not ready within 15 s. `stop()`
// sends SIGTERM (SIGKILL after 5 s) and waits for the exit.
export async function startProcess(command, args, ready, what) {
  if (!existsSync(command)) throw new Error(`${what}: ${command} not found`)
  // The server's shells read $HOME/.bashrc: an empty home keeps them quick
  // and free of whatever the user's own start-up files do.
  const home = join(artifactDir, 'home')
  mkdirSync(home, { recursive: true })
  const child = spawn(command, args, { stdio: ['ignore', 'inherit', 'inherit'], env: { ...process.env, HOME: home } })
  let exited = false
  child.once('exit', () => { exited = true })
  const deadline = Date.now() + 15_000
  for (;;) {
    if (exited) throw new Error(`${what} exited during start-up (status ${child.exitCode})`)
    if (await ready().catch(() => false)) break
    if (Date.now() > deadline) {
      child.kill('SIGKILL')
      throw new Error(`${what} did not start`)
    }
    await sleep(50)
  }
  return {
    pid: child.pid,
    async stop() {
      if (exited) return
      const gone = once(child, 'exit')
      process.kill(child.pid, 'SIGTERM')
      const timer = setTimeout(() => { if (!exited) process.kill(child.pid, 'SIGKILL') }, 5_000)
      await gone
      clearTimeout(timer)
    },
  }
}

// Asserts that the page of `terminal` came through nginx, guarded by the
// server's own headers and by the HSTS header the sites add.
export function assertGuardedBehindNginx(terminal) {
  const headers = terminal.responses[0].headers()
  assert.match(headers.server, /^nginx/)
  assert.match(headers['content-security-policy'], /frame-ancestors 'none'/)
  assert.equal(headers['strict-transport-security'], 'max-age=31536000')
}

// Debian's nginx on 127.0.0.1:`port`, running the committed site file
// `site` with its placeholders filled in: listening on that port only, as
// `name`, with a TLS certificate and key made here for it, and each
// [from, to] of `fills`. Every placeholder replaced must be in the file.
// nginx started as root runs its workers as nobody, and they keep their
// temporary files in `dir`. Resolves as startProcess does.
export async function startSite(site, { dir, name, port, fills = [] }) {
  chmodSync(dir, 0o755)
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-subj', `/CN=${name}`, '-days', '1', '-keyout', join(dir, 'key.pem'), '-out', join(dir, 'cert.pem')],
  { stdio: 'ignore' })
  let conf = readFileSync(site, 'utf8')
  for (const [from, to] of [
    ['listen 443 ssl;', `listen 127.0.0.1:${port} ssl;`],
    ['listen [::]:443 ssl;', ''],
    ['server_name term.example.org;', `server_name ${name};`],
    ['/etc/ssl/certs/term.example.org.pem', join(dir, 'cert.pem')],
    ['/etc/ssl/private/term.example.org.key', join(dir, 'key.pem')],
    ...fills,
  ]) {
    assert.ok(conf.includes(from), `${site} has no "${from}"`)
    conf = conf.replaceAll(from, to)
  }
  writeFileSync(join(dir, 'site.conf'), conf)
  writeFileSync(join(dir, 'nginx.conf'), `daemon off;
worker_processes 1;
pid ${dir}/nginx.pid;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path ${dir}/client_body;
  proxy_temp_path ${dir}/proxy;
  fastcgi_temp_path ${dir}/fastcgi;
  uwsgi_temp_path ${dir}/uwsgi;
  scgi_temp_path ${dir}/scgi;
  include ${dir}/site.conf;
}
`)
  return startProcess('/usr/sbin/nginx', ['-p', dir, '-c', join(dir, 'nginx.conf'), '-e', join(dir, 'error.log')],
    () => accepting(port), 'nginx')
}

// Starts the server binary named by XTERM_SERVER (default: the debug build)
// with `args` and resolves once it answers HTTP on 127.0.0.1 or, when
// `tls` is set, accepts connections for HTTPS on localhost.
export async function startServer(args = [], { tls = false } = {}) {
  const binary = process.env.XTERM_SERVER ?? join(repoRoot, 'build/debug/examples/server/xterm-server')
  const port = await freePort()
  const origin = tls ? `https://localhost:${port}` : `http://127.0.0.1:${port}`
  const answers = async () => {
    const answer = await fetch(`${origin}/`)
    await answer.arrayBuffer()
    return true
  }
  const server = await startProcess(binary, ['--port', String(port), ...args], tls ? () => accepting(port) : answers,
    `server on ${origin}`)
  return { origin, ...server }
}

// Debian's Chromium, headless, in a fresh profile that is removed on close;
// `options` go to the browser context (credentials, certificate errors),
// except `args`, which are added to Chromium's command line.
export async function launchBrowser({ args = [], ...options } = {}) {
  const userDataDir = await mkdtemp(join(tmpdir(), 'xterm-e2e-profile-'))
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      ...args,
    ],
    viewport: { width: 1000, height: 600 },
    ...options,
  })
  return {
    context,
    async close() {
      await context.close()
      await rm(userDataDir, { recursive: true, force: true })
    },
  }
}

// Whether `text` reads as a control message: a JSON object with a string type.
// A control message as JSON, or undefined.
function parsed(text) {
  try {
    return JSON.parse(text)
  } catch {
    return undefined
  }
}

// One page holding one terminal session, over one /ws socket or, after a
// reload or a reconnect, several in turn. Their frames are kept in order:
// `sent` as { payload, at } (at = Date.now() when seen here), the received
// output as one string, and the received control messages as strings in
// `control`. The page asks for raw output (output=binary), which a server
// that takes it sends in binary frames, with its control messages in text
// frames, and says so first in a modes message (kept in `modes`, not in
// `control`); a server that does not know the word sends today's frames,
// output in text and control in binary. As the page does, each socket's
// first frame tells which.
export class TerminalPage {
  constructor(page) {
    this.page = page
    this.sent = []
    this.output = ''
    this.control = []
    this.modes = []
    this.sockets = 0
    this.socketClosed = false
    this.measured = 0
    this.responses = []
    page.on('response', (response) => this.responses.push(response))
    page.on('websocket', (socket) => {
      // The terminal's socket, at the root or under a path prefix.
      if (!new URL(socket.url()).pathname.endsWith('/ws')) return
      socket.on('framesent', ({ payload }) => this.sent.push({ payload: String(payload), at: Date.now() }))
      this.sockets++
      let rawOutput = null
      const decoder = new TextDecoder()
      socket.on('framereceived', ({ payload }) => {
        const binary = typeof payload !== 'string'
        const message = binary ? undefined : parsed(payload)
        rawOutput ??= message?.type === 'modes' && message.output === 'binary'
        if (binary === rawOutput) this.output += binary ? decoder.decode(payload, { stream: true }) : payload
        else if (parsed(String(payload))?.type === 'modes') this.modes.push(String(payload))
        else this.control.push(String(payload))
      })
      socket.on('close', () => { this.socketClosed = true })
    })
  }

  // `init(page)`, when given, runs before the page loads (to add init scripts).
  static async open(context, origin, init = async () => {}) {
    const terminal = new TerminalPage(await context.newPage())
    await init(terminal.page)
    await terminal.page.goto(`${origin}/`)
    // The socket is open once the first frame went out, and the shell is up
    // once it has printed something (its prompt).
    await terminal.until(() => terminal.sent.length > 0 && terminal.output.length > 0, 'socket open and shell prompt')
    await terminal.page.click('#xterm')
    return terminal
  }

  // Polls a condition on the recorded frames, bounded in time.
  async until(condition, what, timeout = 10_000) {
    const deadline = Date.now() + timeout
    while (!condition()) {
      if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`)
      await sleep(20)
    }
  }

  // The widget's rows as text, trailing blanks removed.
  async lines() {
    return this.page.$$eval('.xterm-rows > div', (rows) =>
      rows.map((row) => row.textContent.replace(/\u00a0/g, ' ').trimEnd()))
  }

  // Waits until some row equals `text` (a string) or matches it (a RegExp)
  // and returns that row.
  async waitForLine(text, timeout = 10_000) {
    const handle = await this.page.waitForFunction((wanted) => {
      const match = wanted.regexp ? new RegExp(wanted.regexp) : null
      for (const row of document.querySelectorAll('.xterm-rows > div')) {
        const line = row.textContent.replace(/\u00a0/g, ' ').trimEnd()
        if (match ? match.test(line) : line === wanted.text) return line
      }
      return false
    }, text instanceof RegExp ? { regexp: text.source } : { text }, { timeout, polling: 20 })
    return handle.jsonValue()
  }

  // Types a command line and presses Enter.
  async run(command) {
    await this.page.keyboard.type(command)
    await this.page.keyboard.press('Enter')
  }

  // The terminal's size as the widget shows it: rows are the rendered row
  // elements; columns are where a long run of one letter wraps.
  async measure() {
    const rows = (await this.lines()).length
    // Cleared first, so that only this run's rows are read.
    const mark = 1000 + this.measured++
    await this.run(`printf '\\033[H\\033[2J%s\\nmeasured-%d\\n' "$(printf 'w%.0s' $(seq 1000))" $((${mark}+0))`)
    await this.waitForLine(`measured-${mark}`)
    const runs = (await this.lines()).filter((line) => /^w+$/.test(line))
    return { cols: Math.max(...runs.map((line) => line.length)), rows }
  }

  resizeFrames() {
    return this.sent.filter(({ payload }) => payload.startsWith('{"type":"resize"'))
  }
}

// Has the page note, from before it loads, every load or style that its
// security policy refuses; Chromium reports them as this event, not on the
// console. `refusedByPolicy(page)` gives them.
export async function recordRefusals(page) {
  await page.addInitScript(() => {
    window.refusedByPolicy = []
    document.addEventListener('securitypolicyviolation', (event) =>
      window.refusedByPolicy.push(`${event.effectiveDirective} ${event.blockedURI}`))
  })
}

export async function refusedByPolicy(page) {
  return page.evaluate(() => window.refusedByPolicy)
}

export async function saveScreenshot(page, name) {
  await mkdir(artifactDir, { recursive: true })
  await page.screenshot({ path: join(artifactDir, name) })
}

// Opens the page at https://`name`:`port` through nginx, in Chromium that
// resolves `name` to 127.0.0.1, and checks that it is served over https,
// guarded, that its shell answers over wss, and that no policy refused
// anything.
export async function assertPageAndShellBehindNginx(name, port) {
  const browser = await launchBrowser({ ignoreHTTPSErrors: true, args: [`--host-resolver-rules=MAP ${name} 127.0.0.1`] })
  try {
    const terminal = await TerminalPage.open(browser.context, `https://${name}:${port}`, recordRefusals)
    assert.equal(await terminal.page.evaluate(() => location.protocol), 'https:')
    assertGuardedBehindNginx(terminal)
    await terminal.run('echo $((6*7))-$((1+1))')
    await terminal.waitForLine('42-2')
    assert.deepEqual(await refusedByPolicy(terminal.page), [])
  } finally {
    await browser.close()
  }
}
