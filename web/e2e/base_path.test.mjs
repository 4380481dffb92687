// The page under a path behind Debian's nginx, configured by the committed
// site file deploy/nginx/xterm-server-under-path.conf with its placeholders
// filled in: nginx terminates TLS on loopback, serves the rest of the site
// from a directory, and passes /term/ with its paths whole to a server run
// with --base-path /term, as that file says.
import assert from 'node:assert/strict'
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { after, before, test } from 'node:test'
import {
  TerminalPage, freePort, launchBrowser, recordRefusals, refusedByPolicy, startServer, startSite,
} from './harness.mjs'

const site = resolve(dirname(fileURLToPath(import.meta.url)), '../../deploy/nginx/xterm-server-under-path.conf')
// Not a loopback name, so the server lets it in only through --allowed-host;
// Chromium alone resolves it, to 127.0.0.1.
const name = 'term.example.test'
const restOfSite = '<!doctype html><title>the rest of the site</title>\n'

let dir
let server
let nginx
let port
let base

async function open() {
  const browser = await launchBrowser({ ignoreHTTPSErrors: true, args: [`--host-resolver-rules=MAP ${name} 127.0.0.1`] })
  return { browser, page: await browser.context.newPage() }
}

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'xterm-e2e-base-path-'))
  // The rest of the site, which nginx's workers read.
  mkdirSync(join(dir, 'www'), { mode: 0o755 })
  writeFileSync(join(dir, 'www', 'index.html'), restOfSite, { mode: 0o644 })
  server = await startServer(['--address', '127.0.0.1', '--allowed-host', name, '--ping-interval', '500ms',
    '--base-path', '/term'])
  port = await freePort()
  base = `https://${name}:${port}`
  nginx = await startSite(site, {
    dir,
    name,
    port,
    fills: [
      ['server 127.0.0.1:23341;', `server ${new URL(server.origin).host};`],
      ['root /var/www/html;', `root ${join(dir, 'www')};`],
    ],
  })
})

after(async () => {
  await nginx?.stop()
  await server?.stop()
  rmSync(dir, { recursive: true, force: true })
})

test('under /term/ the page loads, takes its files from /term/assets/ and its shell works over /term/ws', async () => {
  const { browser } = await open()
  try {
    const terminal = await TerminalPage.open(browser.context, `${base}/term`, recordRefusals)
    const sockets = []
    terminal.page.on('websocket', (socket) => sockets.push(socket.url()))
    await terminal.run('echo $((6*7))-under-path')
    await terminal.waitForLine('42-under-path')
    const urls = terminal.responses.map((response) => new URL(response.url()))
    assert.equal(urls[0].pathname, '/term/')
    const files = urls.slice(1).map(({ pathname }) => pathname)
    assert.ok(files.some((path) => /^\/term\/assets\/index-[\w-]+\.js$/.test(path)), files.join(' '))
    assert.ok(files.some((path) => /^\/term\/assets\/index-[\w-]+\.css$/.test(path)), files.join(' '))
    for (const path of files) assert.match(path, /^\/term\//)
    for (const response of terminal.responses) assert.equal(response.status(), 200, response.url())
    assert.deepEqual(await refusedByPolicy(terminal.page), [])
    // A reload opens the socket again, where the page's location says.
    await terminal.page.reload()
    await terminal.until(() => sockets.length > 0, 'the socket after the reload')
    assert.equal(sockets[0], `wss://${name}:${port}/term/ws?flow=1&large=1&info=1&control=binary&output=binary&session=new`)
  } finally {
    await browser.close()
  }
})

test('/term redirects to /term/ with its query, and the rest of the site stays the site\'s', async () => {
  const { browser, page } = await open()
  try {
    const answer = await page.goto(`${base}/term?arg=1`)
    assert.equal(page.url(), `${base}/term/?arg=1`)
    assert.equal((await answer.request().redirectedFrom().response()).status(), 301)
    await page.waitForSelector('.xterm-rows')
    // Asked from the page, whose browser alone resolves the name.
    const answers = await page.evaluate((paths) => Promise.all(paths.map(async (path) => {
      const other = await fetch(path)
      return [path, other.status, await other.text()]
    })), ['/', '/ws', '/assets/'])
    assert.deepEqual(answers.map(([path, status]) => [path, status]), [['/', 200], ['/ws', 404], ['/assets/', 404]])
    assert.equal(answers[0][2], restOfSite)
  } finally {
    await browser.close()
  }
})

test('at the root, without the option, the page opens the socket it always has', async () => {
  const plain = await startServer(['--address', '127.0.0.1'])
  const browser = await launchBrowser()
  try {
    const page = await browser.context.newPage()
    const sockets = []
    page.on('websocket', (socket) => sockets.push(socket.url()))
    await page.goto(`${plain.origin}/?arg=a&arg=b%20c`)
    const deadline = Date.now() + 10_000
    while (sockets.length === 0 && Date.now() < deadline) await new Promise((done) => setTimeout(done, 20))
    const host = new URL(plain.origin).host
    assert.deepEqual(sockets,
      [`ws://${host}/ws?flow=1&large=1&info=1&control=binary&output=binary&arg=a&arg=b%20c&session=new`])
  } finally {
    await browser.close()
    await plain.stop()
  }
})
