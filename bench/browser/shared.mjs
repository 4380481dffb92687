// Shared by the browser benches.

// The command line: the origin first, then numeric options `--name N`.
export function commandLine(args = process.argv.slice(2)) {
  return {
    origin: args[0],
    option(name, fallback) {
      const at = args.indexOf(name)
      return at < 0 ? fallback : Number(args[at + 1])
    },
  }
}

export const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)]

// Resolves with the page's clock at the first frame that shows a row equal
// to `text`: performance.now(), or with `epoch` the wall clock in ms (which
// spans a reload, where the page's own clock starts again).
export async function rowShownAt(page, text, timeout, { epoch = false } = {}) {
  const handle = await page.waitForFunction(({ wanted, epoch }) => {
    for (const row of document.querySelectorAll('.xterm-rows > div')) {
      if (row.textContent.replace(/\u00a0/g, ' ').trimEnd() === wanted) {
        return epoch ? performance.timeOrigin + performance.now() : performance.now()
      }
    }
    return false
  }, { wanted: text, epoch }, { timeout, polling: 'raf' })
  return handle.jsonValue()
}

// A script that makes the page ask for output messages of at most 1 KiB, as
// it did before it asked for large ones: `--small-messages 1` runs a bench
// the old way, for a before-and-after on the same machine.
export const SMALL_MESSAGES = `(() => {
  const Native = window.WebSocket
  window.WebSocket = class extends Native {
    constructor(url, protocols) { super(String(url).replace('&large=1', ''), protocols) }
  }
})()`
