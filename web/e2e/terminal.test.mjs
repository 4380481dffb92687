// The page in a real Chromium against the real server: every test opens its
// own tab, so it gets its own shell.
import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import { SIGINT_MESSAGE, TerminalPage, launchBrowser, saveScreenshot, startServer } from './harness.mjs'

let server
let browser

before(async () => {
  server = await startServer()
  browser = await launchBrowser()
})

after(async () => {
  await browser?.close()
  await server?.stop()
})

async function openTerminal() {
  return TerminalPage.open(browser.context, server.origin)
}

test('typing right after the page loads reaches the shell, with no click', async () => {
  const page = await browser.context.newPage()
  const terminal = new TerminalPage(page)
  await page.goto(`${server.origin}/`)
  await terminal.until(() => terminal.output.length > 0, 'the shell prompt')
  await terminal.run("echo typed-without-''a-click")
  await terminal.waitForLine('typed-without-a-click')
  await page.close()
})

test('the page loads both assets and the terminal fills the window from its top left corner', async () => {
  const terminal = await openTerminal()
  const assets = terminal.responses.filter((response) => new URL(response.url()).pathname.startsWith('/assets/'))
  assert.deepEqual(
    assets.map((response) => [new URL(response.url()).pathname.split('.').pop(), response.status()]).sort(),
    [['css', 200], ['js', 200]],
  )

  const layout = await terminal.page.evaluate(() => {
    const box = document.getElementById('xterm').getBoundingClientRect()
    const body = getComputedStyle(document.body)
    return {
      box: [box.left, box.top, box.width, box.height],
      window: [window.innerWidth, window.innerHeight],
      bodyMargin: body.margin,
      bodyPadding: body.padding,
    }
  })
  assert.deepEqual(layout.box, [0, 0, ...layout.window])
  assert.equal(layout.bodyMargin, '0px')
  assert.equal(layout.bodyPadding, '0px')
  await terminal.page.close()
})

test('the first frame sent is a resize with the fitted size', async () => {
  const terminal = await openTerminal()
  const first = JSON.parse(terminal.sent[0].payload)
  const shown = await terminal.measure()
  assert.deepEqual(first, { type: 'resize', cols: shown.cols, rows: shown.rows })
  // Fitted: the widget's rows fill the window's height but for less than one row.
  const { rowHeight, windowHeight } = await terminal.page.evaluate(() => ({
    rowHeight: document.querySelector('.xterm-rows > div').getBoundingClientRect().height,
    windowHeight: window.innerHeight,
  }))
  assert.ok(first.rows * rowHeight <= windowHeight && (first.rows + 1) * rowHeight > windowHeight,
    `${first.rows} rows of ${rowHeight}px in a ${windowHeight}px window`)
  await terminal.page.close()
})

test('typing a command runs it in a real shell', async () => {
  const terminal = await openTerminal()
  await terminal.run('echo hello')
  assert.equal(await terminal.waitForLine('hello'), 'hello')
  const sentInput = terminal.sent.slice(1).map(({ payload }) => payload).join('')
  assert.equal(sentInput, 'echo hello\r')
  await saveScreenshot(terminal.page, 'terminal.png')
  await terminal.page.close()
})

test('a burst of window resizes sends one resize, 100 ms after the last, and the shell sees the new size', async () => {
  const terminal = await openTerminal()
  const initial = JSON.parse(terminal.sent[0].payload)
  await terminal.page.evaluate(() => {
    window.resizeEvents = []
    window.addEventListener('resize', () => window.resizeEvents.push(performance.now()))
  })

  // A burst: window sizes set one frame or so apart (the browser folds the
  // changes of one frame into one event, some versions all of sizes set
  // back to back). A slow frame can space two events 100 ms or more apart,
  // which rightly gives two messages; such a try is not a burst and is made
  // again, a bounded number of times.
  const settle = (events) => terminal.page.waitForFunction(
    (last) => performance.now() > last + 500, events.at(-1) ?? 0, { timeout: 5_000, polling: 20 })
  let burst
  for (let attempt = 0; attempt < 4 && !burst; attempt++) {
    const framesBefore = terminal.resizeFrames().length
    await terminal.page.evaluate(() => { window.resizeEvents = [] })
    let lastStart = 0
    for (const step of [0, 1, 2, 3]) {
      if (step > 0) await new Promise((done) => setTimeout(done, 30))
      lastStart = Date.now()
      await terminal.page.setViewportSize({ width: 960 - 40 * attempt - 30 * step, height: 580 - 20 * attempt - 20 * step })
    }
    const events = await terminal.page.evaluate(() => window.resizeEvents)
    const gaps = events.slice(1).map((at, i) => at - events[i])
    if (events.length >= 2 && gaps.every((gap) => gap < 90)) {
      burst = { framesBefore, lastStart, events }
    } else {
      await settle(events)
    }
  }
  assert.ok(burst, 'no burst of resize events less than 100 ms apart in four tries')
  const { framesBefore, lastStart, events } = burst

  await terminal.until(() => terminal.resizeFrames().length > framesBefore, 'the resize frame')
  // Let any further timer have its chance before counting.
  await settle(events)
  const frames = terminal.resizeFrames().slice(framesBefore)
  assert.equal(frames.length, 1, frames.map(({ payload }) => payload).join(' '))
  const delay = frames[0].at - lastStart
  assert.ok(delay >= 100 && delay < 1_000, `resize frame ${delay} ms after the last window resize`)

  const size = JSON.parse(frames[0].payload)
  assert.notDeepEqual([size.cols, size.rows], [initial.cols, initial.rows])
  const shown = await terminal.measure()
  assert.deepEqual(size, { type: 'resize', cols: shown.cols, rows: shown.rows })
  await terminal.run('stty size')
  await terminal.waitForLine(`${size.rows} ${size.cols}`)
  await terminal.page.close()
})

test('Ctrl+C interrupts the running command with one signal message and no 0x03 byte', async () => {
  const terminal = await openTerminal()
  await terminal.run('echo sleeping-$((40+2)); sleep 100')
  await terminal.waitForLine('sleeping-42')
  await terminal.page.keyboard.press('Control+c')
  // Typed ahead of a still running sleep, this would only be echoed.
  await terminal.run('echo after-$((1+1))')
  await terminal.waitForLine('after-2')

  const payloads = terminal.sent.map(({ payload }) => payload)
  assert.equal(payloads.filter((payload) => payload === SIGINT_MESSAGE).length, 1)
  assert.ok(!payloads.some((payload) => payload.includes('\x03')), 'a 0x03 byte was sent')
  await terminal.page.close()
})

test('Ctrl+Alt+L keeps only the cursor line, at the top, and sends nothing', async () => {
  const terminal = await openTerminal()
  await terminal.run('seq 101 130')
  await terminal.waitForLine('130')
  const cursorLine = async () => terminal.page.$$eval('.xterm-rows > div', (rows) => {
    const index = rows.findIndex((row) => row.querySelector('.xterm-cursor'))
    return { index, text: index < 0 ? null : rows[index].textContent.replace(/\u00a0/g, ' ').trimEnd() }
  })
  // The prompt after the output holds the cursor.
  await terminal.page.waitForFunction(() => {
    const rows = [...document.querySelectorAll('.xterm-rows > div')]
    const index = rows.findIndex((row) => row.querySelector('.xterm-cursor'))
    return index > 0 && rows[index - 1].textContent.trim() === '130'
  }, null, { timeout: 10_000, polling: 20 })
  const prompt = await cursorLine()
  const sentBefore = terminal.sent.length

  await terminal.page.keyboard.press('Control+Alt+l')
  await terminal.page.waitForFunction(() => document.querySelector('.xterm-rows > div:first-child .xterm-cursor') !== null,
    null, { timeout: 10_000, polling: 20 })
  assert.deepEqual(await cursorLine(), { index: 0, text: prompt.text })
  const lines = await terminal.lines()
  assert.deepEqual(lines.slice(1).filter((line) => line !== ''), [])

  // The next frames are exactly the next command typed: nothing was sent for
  // the chord. The page's acknowledgements of output it showed may come in
  // between; they are not input.
  await terminal.run('echo done-$((2+3))')
  await terminal.waitForLine('done-5')
  const input = terminal.sent.slice(sentBefore).map(({ payload }) => payload).filter((payload) => !payload.startsWith('{"type":"ack"'))
  assert.equal(input.join(''), 'echo done-$((2+3))\r')
  await terminal.page.close()
})

test('split multi-byte characters and invalid bytes in the output keep the connection open', async () => {
  const terminal = await openTerminal()
  // 1023 ASCII bytes then a 3-byte character: one 1024-byte read ends inside it.
  await terminal.run(`printf '%1023s\\342\\202\\254\\n' '' | tr ' ' a; printf 'euro-%d\\n' $((1+2))`)
  await terminal.waitForLine('euro-3')
  assert.ok((await terminal.lines()).some((line) => line.endsWith('a€')), 'the euro sign after the run of a')
  // A long run of 3-byte characters: every full read inside it ends mid-character.
  await terminal.run(`printf '\\342\\202\\254%.0s' $(seq 700); printf '\\nrun-%d\\n' $((2+3))`)
  await terminal.waitForLine('run-5')
  assert.ok((await terminal.lines()).some((line) => /^€{20,}$/.test(line)), 'rows of euro signs')

  await terminal.run(`printf '\\377\\376\\n'; printf 'raw-%d\\n' $((2+2))`)
  await terminal.waitForLine('raw-4')
  await terminal.run('echo still-$((3+4))')
  await terminal.waitForLine('still-7')
  assert.equal(terminal.socketClosed, false)
  await terminal.page.close()
})

test('an emoji takes two columns as the shell counts them, and a printed link opens in a new tab with no opener', async () => {
  const terminal = await openTerminal()
  // U+1F600 in UTF-8, then x; the cursor then goes to column 5 for y: with
  // the emoji two columns wide, y follows x with no gap.
  await terminal.run(`printf 'w\\360\\237\\230\\200x\\r\\033[4Cy\\n'`)
  assert.equal(await terminal.waitForLine(/^w😀x/), 'w😀xy')

  const url = `${server.origin}/linked-2`
  await browser.context.route(url, (route) => route.fulfill({ contentType: 'text/plain', body: 'linked' }))
  await terminal.run(`echo ${server.origin}/linked-$((1+1))`)
  await terminal.waitForLine(url)
  const row = await terminal.page.$$eval('.xterm-rows > div', (rows, wanted) => {
    const box = rows.find((row) => row.textContent.trimEnd() === wanted).getBoundingClientRect()
    return { x: box.left + 30, y: box.top + box.height / 2 }
  }, url)
  // The widget marks the pointer once it has found the link under it.
  await terminal.page.mouse.move(row.x, row.y)
  await terminal.page.waitForSelector('.xterm-cursor-pointer', { timeout: 10_000 })
  const opened = browser.context.waitForEvent('page', { timeout: 10_000 })
  await terminal.page.mouse.click(row.x, row.y)
  const linked = await opened
  await linked.waitForLoadState()
  assert.equal(linked.url(), url)
  assert.equal(await linked.evaluate(() => window.opener), null)
  await browser.context.unroute(url)
  await linked.close()
  await terminal.page.close()
})

test('a flood of output ends with its last lines in order', async () => {
  const terminal = await openTerminal()
  // 25.9 MB, in messages of up to 64 KiB that the page joins into few writes.
  await terminal.run('seq 1 3000000; echo END')
  await terminal.waitForLine('END', 120_000)
  const lines = await terminal.lines()
  const end = lines.indexOf('END')
  assert.deepEqual(lines.slice(end - 3, end + 1), ['2999998', '2999999', '3000000', 'END'])
  await terminal.page.close()
})

test('Ctrl+C in a flood of output brings the prompt back, and the page acknowledges what it showed', async () => {
  const terminal = await openTerminal()
  await terminal.run(`PS1='flood-over> '; yes`)
  await terminal.waitForLine('y')
  await new Promise((done) => setTimeout(done, 2000))
  await terminal.page.keyboard.press('Control+c')
  await terminal.waitForLine('flood-over>', 30_000)
  await terminal.run('echo after-$((5+5))')
  await terminal.waitForLine('after-10')

  const acks = terminal.sent.map(({ payload }) => payload).filter((payload) => payload.startsWith('{"type":"ack"'))
  assert.ok(acks.length > 0, 'no acknowledgement was sent')
  for (const ack of acks) assert.match(ack, /^\{"type":"ack","frames":\d+\}$/)
  assert.equal(terminal.sent.filter(({ payload }) => payload === SIGINT_MESSAGE).length, 1)
  await terminal.page.close()
})

test('a page served over https opens its socket with wss:', async () => {
  const page = await browser.context.newPage()
  const secureOrigin = server.origin.replace('http:', 'https:')
  // The real server speaks plain HTTP: the https page is relayed from it, and
  // the socket is answered here, so no TLS is needed.
  await page.route(`${secureOrigin}/**`, async (route) => {
    const response = await route.fetch({ url: route.request().url().replace(secureOrigin, server.origin) })
    await route.fulfill({ response })
  })
  const urls = []
  await page.routeWebSocket(/\/ws\?flow=1&large=1&info=1&control=binary&output=binary&session=new$/, (socket) => {
    urls.push(socket.url())
    socket.send('secure-session\r\n')
  })
  await page.goto(`${secureOrigin}/`)
  const terminal = new TerminalPage(page)
  await terminal.waitForLine('secure-session')
  assert.deepEqual(urls,
    [`${secureOrigin.replace('https:', 'wss:')}/ws?flow=1&large=1&info=1&control=binary&output=binary&session=new`])
  await page.close()
})

test('from a server that takes the binary modes, raw output cut inside characters is shown whole', async () => {
  const page = await browser.context.newPage()
  // The socket is answered here, as a server that took control=binary and
  // output=binary answers: it says so first, then sends output as raw bytes
  // in binary frames, cut anywhere, and its control messages in text frames.
  const received = []
  await page.routeWebSocket(/\/ws\?/, (socket) => {
    socket.onMessage((message) => {
      received.push(message)
      if (received.length === 1) {
        socket.send('{"type":"modes","control":"binary","output":"binary"}')
        const bytes = Buffer.from('raw-é€😀-end\r\n')
        for (let at = 0; at < bytes.length; at += 3) socket.send(bytes.subarray(at, at + 3))
      }
      if (message === 'x') socket.send('{"type":"exit","status":3}')
    })
  })
  await page.goto(`${server.origin}/`)
  const terminal = new TerminalPage(page)
  await terminal.waitForLine('raw-é€😀-end')
  // The page's control messages go in binary frames, its keys in text frames.
  await page.click('#xterm')
  await page.keyboard.press('Control+c')
  await page.keyboard.type('x')
  await terminal.waitForLine('[program exited with status 3; press Enter to start again]')
  const frames = received.map((message) =>
    (Buffer.isBuffer(message) ? ['binary', JSON.parse(message).type] : ['text', message]))
  assert.deepEqual(frames, [['binary', 'resize'], ['binary', 'signal'], ['text', 'x']])
  await page.close()
})
