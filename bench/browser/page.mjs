// Times a terminal page in Debian's Chromium (the browser tests' harness):
//   node page.mjs ORIGIN [--runs N] [--lines N] [--flood-s S] [--small-messages 1]
// Prints one JSON object:
// - interrupt_ms: `yes` runs for S seconds, then Ctrl+C; from the key-down
//   to the shell's next prompt on screen (median of N runs, each listed);
// - render_ms: from the Enter of `seq 1 LINES; echo END` to END on screen;
// - widget_ms: the same page, its socket replaced by an in-page stand-in
//   that hands it the bytes of that run in one message (so one write into
//   the widget, no network), from then to END on screen.
// Times are the page's own clock; a row is looked for after every frame.
// With --small-messages 1 the page asks for messages of at most 1 KiB.
import { launchBrowser, TerminalPage } from '../../web/e2e/harness.mjs'
import { commandLine, median, rowShownAt, SMALL_MESSAGES } from './shared.mjs'

const { origin, option } = commandLine()
const runs = option('--runs', 3)
const lines = option('--lines', 3_000_000)
const floodSeconds = option('--flood-s', 3)

// Records the page's clock at each key-down of `key`, before the page sees it.
async function recordKeyDowns(page) {
  await page.evaluate(() => {
    window.keyDownAt = {}
    window.addEventListener('keydown', (event) => { window.keyDownAt[event.key] = performance.now() }, true)
  })
}

async function interrupt(context, run) {
  const terminal = await TerminalPage.open(context, origin)
  await recordKeyDowns(terminal.page)
  const prompt = `ready-${run}>`
  await terminal.run(`PS1='${prompt} '; yes`)
  await new Promise((done) => setTimeout(done, floodSeconds * 1000))
  await terminal.page.keyboard.press('Control+c')
  const shown = await rowShownAt(terminal.page, prompt, 300_000)
  const pressed = await terminal.page.evaluate(() => window.keyDownAt.c)
  await terminal.page.close()
  return shown - pressed
}

async function render(context) {
  const terminal = await TerminalPage.open(context, origin)
  await recordKeyDowns(terminal.page)
  const before = terminal.output.length
  await terminal.run(`seq 1 ${lines}; echo END`)
  const shown = await rowShownAt(terminal.page, 'END', 300_000)
  const pressed = await terminal.page.evaluate(() => window.keyDownAt.Enter)
  // The recorded frames may lag behind the page; the run's bytes end with END.
  await terminal.until(() => terminal.output.indexOf('\nEND\r\n', before) >= 0, 'the recorded END', 60_000)
  const bytes = terminal.output.slice(before, terminal.output.indexOf('\nEND\r\n', before) + 6)
  await terminal.page.close()
  return { ms: shown - pressed, bytes }
}

async function widget(context, bytes) {
  const page = await context.newPage()
  await page.addInitScript(() => {
    window.WebSocket = class {
      constructor() {
        window.standIn = this
        this.readyState = 1
        setTimeout(() => this.onopen?.(new Event('open')))
      }
      send() {}
      close() {}
    }
  })
  await page.goto(`${origin}/`)
  await page.waitForFunction(() => window.standIn?.onmessage, null, { timeout: 10_000 })
  await page.evaluate((data) => { window.bytes = data }, bytes)
  const start = await page.evaluate(() => {
    const at = performance.now()
    window.standIn.onmessage(new MessageEvent('message', { data: window.bytes }))
    return at
  })
  const shown = await rowShownAt(page, 'END', 300_000)
  await page.close()
  return shown - start
}

const round = (ms) => Math.round(ms)

const browser = await launchBrowser()
if (option('--small-messages', 0) === 1) await browser.context.addInitScript({ content: SMALL_MESSAGES })
try {
  const interrupts = []
  for (let run = 0; run < runs; run++) interrupts.push(await interrupt(browser.context, run))
  const rendered = await render(browser.context)
  const limit = await widget(browser.context, rendered.bytes)
  console.log(JSON.stringify({
    interrupt_ms: round(median(interrupts)),
    interrupt_runs_ms: interrupts.map(round),
    render_ms: round(rendered.ms),
    widget_ms: round(limit),
    render_bytes: Buffer.byteLength(rendered.bytes),
  }))
} finally {
  await browser.close()
}
