// Times the `seq` run of page.mjs in a Chromium that no test tool traces:
//   node untraced.mjs ORIGIN [--lines N] [--small-messages 1]
// Playwright turns on DevTools' network tracking in every page it drives,
// and Chromium then copies each WebSocket frame to it; here Chromium is
// started directly and driven over a bare DevTools connection that asks for
// no network events. Prints one JSON object:
// - render_ms: from the Enter of `seq 1 LINES; echo END` to END on screen;
// - floor_ms: the same run read by a bare WebSocket in a page with no
//   widget, from sending the command to the message that ends with END:
//   what the browser's messages cost before the widget does anything;
// - floor_messages: how many messages that run took;
// - interrupt_ms: `yes` runs for 3 s, then Ctrl+C; from the key-down to the
//   shell's next prompt on screen (median of 3 runs, each listed).
// With --small-messages 1 the page and the bare socket ask for messages of
// at most 1 KiB (without large=1).
import { spawn } from 'node:child_process'
import { mkdtemp, rm } from 'node:fs/promises'
import { createRequire } from 'node:module'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { commandLine, SMALL_MESSAGES } from './shared.mjs'
import { freePort } from '../../web/e2e/harness.mjs'

const WebSocket = createRequire(new URL('../../web/package.json', import.meta.url))('ws')
const { origin, option } = commandLine()
const lines = option('--lines', 3_000_000)
const command = `seq 1 ${lines}; echo END`
const small = option('--small-messages', 0) === 1

// One page target of a Chromium started with a DevTools port; `call` sends
// a command and resolves with its result.
async function openBrowser() {
  const port = await freePort()
  const profile = await mkdtemp(join(tmpdir(), 'xterm-bench-profile-'))
  const chromium = spawn('/usr/bin/chromium', ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync', `--remote-debugging-port=${port}`,
    `--user-data-dir=${profile}`, '--window-size=1000,600', 'about:blank'], { stdio: 'ignore' })
  let target
  for (let i = 0; i < 100 && !target; i++) {
    await new Promise((done) => setTimeout(done, 100))
    target = await fetch(`http://127.0.0.1:${port}/json/list`).then((r) => r.json()).then(
      (targets) => targets.find((t) => t.type === 'page'), () => undefined)
  }
  if (!target) throw new Error('Chromium gave no page to drive')
  const socket = new WebSocket(target.webSocketDebuggerUrl, { perMessageDeflate: false })
  await new Promise((open, fail) => { socket.once('open', open); socket.once('error', fail) })
  const waiting = new Map()
  let next = 0
  socket.on('message', (data) => {
    const message = JSON.parse(data)
    waiting.get(message.id)?.(message)
    waiting.delete(message.id)
  })
  const call = (method, params = {}) => new Promise((done) => {
    waiting.set(++next, done)
    socket.send(JSON.stringify({ id: next, method, params }))
  })
  return {
    call,
    // Runs `expression` in the page and resolves with its (awaited) value.
    async evaluate(expression) {
      const { result } = await call('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true })
      if (result.exceptionDetails) throw new Error(result.exceptionDetails.text)
      return result.result.value
    },
    async close() {
      socket.close()
      chromium.kill('SIGTERM')
      await new Promise((done) => chromium.once('exit', done))
      await rm(profile, { recursive: true, force: true })
    },
  }
}

// Resolves in the page with its clock at the first frame that shows a row `text`.
const rowShown = (text) => `new Promise((resolve) => {
  const look = () => {
    for (const row of document.querySelectorAll('.xterm-rows > div')) {
      if (row.textContent.replace(/\\u00a0/g, ' ').trimEnd() === ${JSON.stringify(text)}) return resolve(performance.now())
    }
    requestAnimationFrame(look)
  }
  look()
})`

async function render(browser) {
  await browser.call('Page.enable')
  await browser.call('Page.addScriptToEvaluateOnNewDocument', {
    source: "addEventListener('keydown', (e) => { window.keyDownAt = { ...window.keyDownAt, [e.key]: performance.now() } }, true)",
  })
  if (small) await browser.call('Page.addScriptToEvaluateOnNewDocument', { source: SMALL_MESSAGES })
  await typed(browser, command)
  const shown = await browser.evaluate(rowShown('END'))
  return shown - (await browser.evaluate('window.keyDownAt.Enter'))
}

// A fresh page at its prompt, with `line` typed and entered.
async function typed(browser, line) {
  await browser.call('Page.navigate', { url: `${origin}/` })
  await browser.evaluate(`new Promise((resolve) => {
    const look = () => [...document.querySelectorAll('.xterm-rows > div')].some((row) => row.textContent.includes('$'))
      ? resolve(true) : setTimeout(look, 20)
    look()
  })`)
  await browser.evaluate("document.querySelector('.xterm-helper-textarea').focus()")
  await browser.call('Input.insertText', { text: line })
  const enter = { key: 'Enter', code: 'Enter', windowsVirtualKeyCode: 13 }
  await browser.call('Input.dispatchKeyEvent', { type: 'keyDown', text: '\r', ...enter })
  await browser.call('Input.dispatchKeyEvent', { type: 'keyUp', ...enter })
}

async function interrupt(browser, run) {
  const prompt = `ready-${run}>`
  await typed(browser, `PS1='${prompt} '; yes`)
  await new Promise((done) => setTimeout(done, 3000))
  const key = { key: 'c', code: 'KeyC', windowsVirtualKeyCode: 67, modifiers: 2 }
  await browser.call('Input.dispatchKeyEvent', { type: 'keyDown', ...key })
  await browser.call('Input.dispatchKeyEvent', { type: 'keyUp', ...key })
  const shown = await browser.evaluate(rowShown(prompt))
  return shown - (await browser.evaluate('window.keyDownAt.c'))
}

// The page's own protocol, with flow control and message sizes as the page
// asks for them, acknowledging as it does.
async function floor(browser) {
  await browser.call('Page.navigate', { url: `${origin}/untraced-floor` })
  await new Promise((done) => setTimeout(done, 500))
  return browser.evaluate(`new Promise((resolve, reject) => {
    const socket = new WebSocket(location.origin.replace(/^http/, 'ws') + '/ws?flow=1${small ? '' : '&large=1'}')
    let tail = '', messages = 0, started = 0, unacked = 0, chars = 0
    socket.onopen = () => socket.send(JSON.stringify({ type: 'resize', cols: 120, rows: 30 }))
    socket.onerror = () => reject(new Error('socket error'))
    socket.onmessage = (event) => {
      tail = (tail + event.data).slice(-64)
      if (!started) {
        if (!tail.includes('$ ')) return
        tail = ''
        started = performance.now()
        socket.send(${JSON.stringify(command + '\r')})
        return
      }
      ++messages
      chars += event.data.length
      if (++unacked >= 64 || chars >= 32768) {
        socket.send(JSON.stringify({ type: 'ack', frames: unacked }))
        unacked = 0
        chars = 0
      }
      if (tail.includes('\\nEND\\r\\n')) {
        resolve({ ms: performance.now() - started, messages })
        socket.close()
      }
    }
  })`)
}

const browser = await openBrowser()
try {
  const renderMs = await render(browser)
  const interrupts = []
  for (let run = 0; run < 3; run++) interrupts.push(Math.round(await interrupt(browser, run)))
  const read = await floor(browser)
  console.log(JSON.stringify({
    render_ms: Math.round(renderMs), floor_ms: Math.round(read.ms), floor_messages: read.messages,
    interrupt_ms: [...interrupts].sort((a, b) => a - b)[1], interrupt_runs_ms: interrupts,
  }))
} finally {
  await browser.close()
}
