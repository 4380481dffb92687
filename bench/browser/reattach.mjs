// Times reattaching a reloaded page to its kept shell in Debian's Chromium:
//   node reattach.mjs ORIGIN [--runs N] [--lines N]
// ORIGIN is a server started with --detach-timeout. One tab prints
// `seq 1 LINES` and a marker line, then is reloaded N times; each run is
// from the reload's start to the first frame that shows the marker again,
// on the screen the server restored. Prints one JSON object: the median
// (reattach_p50_ms) and every run, in ms of the wall clock (the page's own
// clock starts again with each load).
import { launchBrowser, TerminalPage } from '../../web/e2e/harness.mjs'
import { commandLine, median, rowShownAt } from './shared.mjs'

const { origin, option } = commandLine()
const runs = option('--runs', 10)
const lines = option('--lines', 1000)

const browser = await launchBrowser()
try {
  const terminal = await TerminalPage.open(browser.context, origin)
  await terminal.run(`seq 1 ${lines}; echo reattach-$((6*7))`)
  await rowShownAt(terminal.page, 'reattach-42', 60_000)
  const times = []
  for (let run = 0; run < runs; run++) {
    const answers = terminal.control.length
    const start = Date.now()
    // Not waiting for the load event: the screen may be shown before it.
    await terminal.page.reload({ waitUntil: 'commit' })
    const shown = await rowShownAt(terminal.page, 'reattach-42', 60_000, { epoch: true })
    await terminal.until(() => terminal.control.length > answers, 'the session message')
    if (!JSON.parse(terminal.control.at(-1)).resumed) throw new Error('the reload got a new shell')
    times.push(shown - start)
  }
  console.log(JSON.stringify({
    reattach_p50_ms: Math.round(median(times)),
    reattach_runs_ms: times.map(Math.round),
  }))
} finally {
  await browser.close()
}
