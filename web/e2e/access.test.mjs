// The page over HTTPS with a login: Chromium loads it with credentials and
// sends them on the WebSocket upgrade too; without them it gets 401 and the
// server starts no shell.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { TerminalPage, launchBrowser, recordRefusals, refusedByPolicy, startServer } from './harness.mjs'

let dir
let server

// The server's child processes: its shells.
function shells(pid) {
  return readdirSync(`/proc/${pid}/task`).flatMap((task) =>
    readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').split(' ').filter(Boolean))
}

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'xterm-e2e-tls-'))
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-subj', '/CN=localhost', '-days', '1', '-keyout', join(dir, 'key.pem'), '-out', join(dir, 'cert.pem')],
  { stdio: 'ignore' })
  writeFileSync(join(dir, 'users'), execFileSync('htpasswd', ['-nbB', 'alice', 'correct horse']))
  server = await startServer(['--tls-cert', join(dir, 'cert.pem'), '--tls-key', join(dir, 'key.pem'),
    '--credentials', join(dir, 'users')], { tls: true })
})

after(async () => {
  await server?.stop()
  rmSync(dir, { recursive: true, force: true })
})

test('without credentials the page gets 401 and no shell starts', async () => {
  const browser = await launchBrowser({ ignoreHTTPSErrors: true })
  try {
    const page = await browser.context.newPage()
    const answers = []
    const sockets = []
    page.on('response', (response) => answers.push(response))
    page.on('websocket', (socket) => sockets.push(socket))
    // With nothing to answer the challenge with, Chromium ends the navigation
    // with an error once it has the 401.
    await page.goto(`${server.origin}/`).catch(() => {})
    assert.deepEqual(answers.map((answer) => answer.status()), [401])
    assert.match(answers[0].headers()['www-authenticate'], /^Basic realm="[^"]+", charset="UTF-8"$/)
    assert.deepEqual(sockets, [])
    assert.deepEqual(shells(server.pid), [])
  } finally {
    await browser.close()
  }
})

test('with credentials the page loads over https and its shell works over wss', async () => {
  const browser = await launchBrowser({
    ignoreHTTPSErrors: true,
    httpCredentials: { username: 'alice', password: 'correct horse' },
  })
  try {
    const terminal = await TerminalPage.open(browser.context, server.origin)
    assert.equal(await terminal.page.evaluate(() => location.protocol), 'https:')
    await terminal.run('echo $((6*7))-$((1+1))')
    await terminal.waitForLine('42-2')
  } finally {
    await browser.close()
  }
})

test('the page works under its security policy, and no other page may frame it', async () => {
  const browser = await launchBrowser({
    ignoreHTTPSErrors: true,
    httpCredentials: { username: 'alice', password: 'correct horse' },
  })
  try {
    const errors = []
    const terminal = await TerminalPage.open(browser.context, server.origin, async (page) => {
      page.on('console', (message) => { if (message.type() === 'error') errors.push(message.text()) })
      page.on('pageerror', (error) => errors.push(error.message))
      await recordRefusals(page)
    })
    const policy = terminal.responses[0].headers()['content-security-policy']
    assert.match(policy, /frame-ancestors 'none'/)
    assert.match(policy, /connect-src 'self'/)
    await terminal.run('echo $((6*7))-$((1+1))')
    await terminal.waitForLine('42-2')
    const before = await terminal.measure()
    await terminal.page.setViewportSize({ width: 700, height: 400 })
    await terminal.until(() => terminal.resizeFrames().length > 1, 'a resize after the window shrank')
    const after = await terminal.measure()
    assert.ok(after.cols < before.cols && after.rows < before.rows, `${JSON.stringify({ before, after })}`)
    assert.deepEqual(await refusedByPolicy(terminal.page), [])
    assert.deepEqual(errors, [])

    // Another page that frames the terminal gets Chromium's error page in the frame.
    const framing = await browser.context.newPage()
    await framing.setContent(`<iframe src="${server.origin}/"></iframe>`)
    await terminal.until(() => framing.frames().length === 2, 'the frame')
    const frame = framing.frames()[1]
    await frame.waitForLoadState()
    assert.match(frame.url(), /^chrome-error:/)
  } finally {
    await browser.close()
  }
})
