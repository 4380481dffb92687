// The page against a server that keeps a shell whose connection ends: a
// reload or a lost connection brings back the same shell with its screen,
// a forged token gets a new shell and a notice, and another connection
// presenting the token takes the session over.
import assert from 'node:assert/strict'
import { once } from 'node:events'
import { mkdtemp, rm, writeFile } from 'node:fs/promises'
import { connect, createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { isDeepStrictEqual } from 'node:util'
import WebSocket from 'ws'
import { TerminalPage, launchBrowser, startServer } from './harness.mjs'

const LOST = '[connection lost; reconnecting…]'
const NEW_SHELL = '[the previous shell has ended; this is a new one]'
const TAKEN_OVER = '[this session was opened in another tab or window]'
const PROMPT = 'ready>'

let server
let browser

before(async () => {
  server = await startServer(['--detach-timeout', '30s'])
  browser = await launchBrowser()
})

after(async () => {
  await browser?.close()
  await server?.stop()
})

const sleep = (ms) => new Promise((done) => setTimeout(done, ms))

const sessionMessages = (terminal) => terminal.control.map((payload) => JSON.parse(payload))

// Sets a prompt of its own and prints the shell's PID; resolves with that
// line once the prompt after it is shown, so the screen is still.
async function shellPid(terminal, tag) {
  await terminal.run(`PS1='${PROMPT} '; echo ${tag}-$$`)
  const line = await terminal.waitForLine(new RegExp(`^${tag}-\\d+$`))
  await terminal.waitForLine(PROMPT)
  return line.slice(tag.length + 1)
}

// The widget's rows once they equal `expected`, or as they are after 10 s.
async function rowsBecome(terminal, expected) {
  const deadline = Date.now() + 10_000
  for (;;) {
    const rows = await terminal.lines()
    if (isDeepStrictEqual(rows, expected) || Date.now() > deadline) return rows
    await sleep(50)
  }
}

// Reloads the page and waits for the server's answer to its token.
async function reload(terminal) {
  const answers = terminal.control.length
  await terminal.page.reload()
  await terminal.until(() => terminal.control.length > answers, 'the session message after the reload')
  // Keyboard focus without a click, which a program that reads the mouse
  // (vim) would take as input.
  await terminal.page.focus('.xterm-helper-textarea')
  return sessionMessages(terminal).at(-1)
}

// A loopback TCP relay to the server whose connections the test can cut,
// refusing new ones until told to accept again.
async function startRelay(port) {
  const open = new Set()
  let refusing = false
  const relay = createServer((client) => {
    if (refusing) {
      client.destroy()
      return
    }
    const upstream = connect(port, '127.0.0.1')
    for (const [from, to] of [[client, upstream], [upstream, client]]) {
      open.add(from)
      from.pipe(to)
      from.on('error', () => to.destroy())
      from.on('close', () => {
        open.delete(from)
        to.destroy()
      })
    }
  })
  relay.listen(0, '127.0.0.1')
  await once(relay, 'listening')
  return {
    origin: `http://127.0.0.1:${relay.address().port}`,
    cut() {
      refusing = true
      for (const socket of open) socket.destroy()
    },
    accept() {
      refusing = false
    },
    async close() {
      this.cut()
      relay.close()
      await once(relay, 'close')
    },
  }
}

test('a reload brings back the same shell and its screen', async () => {
  const terminal = await TerminalPage.open(browser.context, server.origin)
  const pid = await shellPid(terminal, 'before')
  const rows = await terminal.lines()
  const first = sessionMessages(terminal)[0]

  const back = await reload(terminal)
  assert.equal(back.resumed, true)
  assert.notEqual(back.token, first.token)
  assert.deepEqual(await rowsBecome(terminal, rows), rows)
  assert.equal(await shellPid(terminal, 'after'), pid)
  await terminal.page.close()
})

test('vim survives a reload with its screen', async () => {
  const dir = await mkdtemp(join(tmpdir(), 'xterm-e2e-vim-'))
  try {
    await writeFile(join(dir, 'notes.txt'), 'first line\nsecond line\nthird line\n')
    const terminal = await TerminalPage.open(browser.context, server.origin)
    await terminal.run(`vim ${join(dir, 'notes.txt')}`)
    // Vim asks for the terminal's background colour last at start-up: keys
    // typed before the widget's answer went out would mix with the answers.
    await terminal.until(() => terminal.sent.some(({ payload }) => payload.startsWith('\x1b]11;rgb:')),
      "the widget's answer to vim")
    // Vim may redraw on those answers; a command typed after them shows
    // once that is done.
    await terminal.run(`:echo 'ready-' . (6*7)`)
    await terminal.waitForLine(/^ready-42/)
    const rows = await terminal.lines()
    assert.deepEqual(rows.slice(0, 4), ['first line', 'second line', 'third line', '~'])

    assert.equal((await reload(terminal)).resumed, true)
    assert.deepEqual(await rowsBecome(terminal, rows), rows)
    await terminal.page.close()
  } finally {
    await rm(dir, { recursive: true, force: true })
  }
})

test('a connection cut from outside the page is made again by the page, to the same shell', async () => {
  const relay = await startRelay(new URL(server.origin).port)
  try {
    const terminal = await TerminalPage.open(browser.context, relay.origin)
    const pid = await shellPid(terminal, 'before')
    const rows = await terminal.lines()

    relay.cut()
    await terminal.waitForLine(LOST)
    relay.accept()
    await terminal.until(() => terminal.control.length === 2, 'the session message after reconnecting')
    assert.equal(sessionMessages(terminal)[1].resumed, true)
    // The redrawn screen has no notice in it.
    assert.deepEqual(await rowsBecome(terminal, rows), rows)
    assert.equal(await shellPid(terminal, 'after'), pid)
    await terminal.page.close()
  } finally {
    await relay.close()
  }
})

test('the token rides in no URL and changes at each reattach', async () => {
  const relay = await startRelay(new URL(server.origin).port)
  const urls = []
  try {
    const terminal = await TerminalPage.open(browser.context, relay.origin, (page) => {
      page.on('request', (request) => urls.push(request.url()))
      page.on('websocket', (socket) => urls.push(socket.url()))
    })
    const pid = await shellPid(terminal, 'before')
    assert.equal((await reload(terminal)).resumed, true)
    relay.cut()
    await terminal.waitForLine(LOST)
    relay.accept()
    await terminal.until(() => terminal.control.length === 3, 'the session message after reconnecting')
    const messages = sessionMessages(terminal)
    assert.deepEqual(messages.map(({ resumed }) => resumed), [false, true, true])
    const tokens = messages.map(({ token }) => token)
    assert.equal(new Set(tokens).size, 3)
    assert.equal(await terminal.page.evaluate(() => sessionStorage.getItem('xterm-session')), tokens[2])
    assert.equal(await shellPid(terminal, 'after'), pid)
    assert.equal(urls.filter((url) => new URL(url).pathname === '/ws').length, 3)
    for (const url of urls) {
      assert.ok(tokens.every((token) => !url.includes(token)), url)
    }
    await terminal.page.close()
  } finally {
    await relay.close()
  }
})

test('two tabs get two shells, with no notice', async () => {
  const tabs = [await TerminalPage.open(browser.context, server.origin),
    await TerminalPage.open(browser.context, server.origin)]
  const pids = []
  for (const tab of tabs) pids.push(await shellPid(tab, 'tab'))
  assert.notEqual(pids[0], pids[1])
  const [one, two] = tabs.map((tab) => sessionMessages(tab))
  assert.equal(one.length, 1)
  assert.equal(two.length, 1)
  assert.notEqual(one[0].token, two[0].token)
  for (const tab of tabs) {
    assert.ok(!(await tab.lines()).includes(NEW_SHELL))
    await tab.page.close()
  }
})

test('a duplicated tab gets a shell of its own and leaves its original alone', async () => {
  const original = await TerminalPage.open(browser.context, server.origin)
  const pid = await shellPid(original, 'original')
  // Duplicating a tab copies its sessionStorage, token and all (once: a
  // reload of the copy finds its own).
  const copied = await original.page.evaluate(() => ({ ...sessionStorage }))
  assert.match(copied['xterm-session'], /^[0-9a-f]{32}$/)
  const copy = await TerminalPage.open(browser.context, server.origin, (page) =>
    page.addInitScript((storage) => {
      if (sessionStorage.length > 0) return
      for (const [key, value] of Object.entries(storage)) sessionStorage.setItem(key, value)
    }, copied))
  const [answer] = sessionMessages(copy)
  assert.equal(answer.resumed, false)
  assert.notEqual(answer.token, copied['xterm-session'])
  assert.notEqual(await shellPid(copy, 'copy'), pid)
  assert.ok(!(await copy.lines()).includes(NEW_SHELL))
  assert.equal(original.sockets, 1)
  assert.ok(!(await original.lines()).includes(TAKEN_OVER))
  assert.equal(await shellPid(original, 'still'), pid)
  // Each keeps its own from then on.
  assert.equal((await reload(copy)).resumed, true)
  assert.notEqual(await copy.page.evaluate(() => sessionStorage.getItem('xterm-tab')), copied['xterm-tab'])
  await copy.page.close()
  await original.page.close()
})

test('a forged token gets a new shell, a new token and the notice', async () => {
  const forged = '0123456789abcdef0123456789abcdef'
  const terminal = await TerminalPage.open(browser.context, server.origin, (page) =>
    page.addInitScript((token) => sessionStorage.setItem('xterm-session', token), forged))
  const [answer] = sessionMessages(terminal)
  assert.equal(answer.resumed, false)
  assert.match(answer.token, /^[0-9a-f]{32}$/)
  assert.notEqual(answer.token, forged)
  assert.equal(await terminal.page.evaluate(() => sessionStorage.getItem('xterm-session')), answer.token)
  await terminal.waitForLine(NEW_SHELL)
  assert.equal((await terminal.lines())[0], NEW_SHELL)
  await terminal.page.close()
})

test('another connection presenting the token takes the session over, and the page stays closed', async () => {
  const terminal = await TerminalPage.open(browser.context, server.origin)
  const pid = await shellPid(terminal, 'taken')
  const [{ token }] = sessionMessages(terminal)

  const other = new WebSocket(`${server.origin.replace('http:', 'ws:')}/ws?flow=1`,
    ['xterm-session', `xterm-session.${token}`], { origin: server.origin })
  const frames = []
  other.on('message', (data, binary) => frames.push({ data: data.toString(), binary }))
  try {
    await terminal.waitForLine(TAKEN_OVER)
    await terminal.until(() => frames.some(({ binary, data }) => !binary && data.includes(`taken-${pid}`)),
      'the screen redrawn on the other connection')
    assert.equal(frames[0].binary, true)
    const taken = JSON.parse(frames[0].data)
    assert.equal(taken.resumed, true)
    assert.notEqual(taken.token, token)
    // A page that reconnected would have done so after 0.5 s.
    await sleep(1_500)
    assert.equal(terminal.sockets, 1)
  } finally {
    other.close()
  }
  await terminal.page.close()
})
