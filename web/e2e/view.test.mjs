// What the page shows of how its terminal is served: the widget's options
// from --client-option, the read-only mark of --readonly, and the tab's
// title following the program's, against the page as it always was.
import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import { TerminalPage, launchBrowser, startServer } from './harness.mjs'

let plain
let styled
let readonly
let browser

before(async () => {
  plain = await startServer()
  styled = await startServer(['--client-option', 'fontSize=30', '--client-option', 'cursorStyle=bar'])
  readonly = await startServer(['--readonly'])
  browser = await launchBrowser()
})

after(async () => {
  await browser?.close()
  await Promise.all([plain?.stop(), styled?.stop(), readonly?.stop()])
})

// The widget's cell as it lays its rows out: the height of a row, and the
// window's width over the columns that fit (the size the page tells).
async function cell(terminal) {
  const size = JSON.parse(terminal.resizeFrames().at(-1).payload)
  return terminal.page.evaluate((cols) => ({
    width: window.innerWidth / cols,
    height: document.querySelector('.xterm-rows > div').getBoundingClientRect().height,
  }), size.cols)
}

test('a font size from the server gives larger cells, and the shell gets the size that fits them', async () => {
  const before = await TerminalPage.open(browser.context, plain.origin)
  const usual = await cell(before)
  await before.page.close()

  const terminal = await TerminalPage.open(browser.context, styled.origin)
  const notice = JSON.parse(terminal.control[0])
  assert.deepEqual(notice, { type: 'terminal', readonly: false, options: { fontSize: 30, cursorStyle: 'bar' } })
  await terminal.until(() => terminal.resizeFrames().length >= 2, 'the resize after the notice')
  const large = await cell(terminal)
  assert.ok(large.height > 1.8 * usual.height && large.width > 1.8 * usual.width,
    `cells of ${JSON.stringify(large)} beside ${JSON.stringify(usual)}`)
  assert.equal(await terminal.page.evaluate(() => document.querySelector('#readonly')), null)

  // The last size told is what the widget shows, and what the shell has.
  const told = JSON.parse(terminal.resizeFrames().at(-1).payload)
  const shown = await terminal.measure()
  assert.deepEqual(told, { type: 'resize', cols: shown.cols, rows: shown.rows })
  await terminal.run('stty size')
  await terminal.waitForLine(`${told.rows} ${told.cols}`)
  await terminal.page.close()
})

test('the title follows the program once the server has sent its notice, and not without it', async () => {
  for (const [server, titled] of [[styled, true], [plain, false]]) {
    const terminal = await TerminalPage.open(browser.context, server.origin)
    const pageTitle = await terminal.page.title()
    const steps = [['\\e]0;hello\\a', 'hello'], ['\\e]2;there\\a', 'there']]
    for (const [step, [sequence, title]] of steps.entries()) {
      await terminal.run(`printf '${sequence}'; echo set-$((42+${step}))`)
      await terminal.waitForLine(`set-${42 + step}`)
      assert.equal(await terminal.page.title(), titled ? title : pageTitle)
    }
    await terminal.page.close()
  }
})

test('a read-only terminal shows its mark and sends no keys', async () => {
  const terminal = await TerminalPage.open(browser.context, readonly.origin)
  assert.deepEqual(JSON.parse(terminal.control[0]), { type: 'terminal', readonly: true, options: {} })
  const mark = terminal.page.locator('#readonly')
  assert.equal(await mark.textContent(), 'read-only')
  assert.ok(await mark.isVisible())

  await terminal.run('echo typed')
  await terminal.page.keyboard.press('Control+c')
  await terminal.page.waitForTimeout(300)
  const keys = terminal.sent.filter(({ payload }) => !/^\{"type":"(resize|ack)"/.test(payload))
  assert.deepEqual(keys, [])
  await terminal.page.close()
})
