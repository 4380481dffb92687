// The page against a server that runs a program in place of the shell and
// keeps sessions: the page's own arguments reach the program, its end shows
// a dim notice with how it ended, and Enter starts it again in a new session.
import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import { TerminalPage, launchBrowser, saveScreenshot, startServer } from './harness.mjs'

let server
let browser

before(async () => {
  const program = ['sh', '-c', 'echo "started-$$-$1"; read line; exit 3', 'sh']
  server = await startServer(['--detach-timeout', '30s', '--url-args', ...program])
  browser = await launchBrowser()
})

after(async () => {
  await browser?.close()
  await server?.stop()
})

const sleep = (ms) => new Promise((done) => setTimeout(done, ms))

test('the exit notice, and Enter starting the program again in a new session', async () => {
  // open() adds a '/' to the address it is given: here it lands in the fragment.
  const page = `${server.origin}/?arg=${encodeURIComponent('a b;$(x)')}#`
  const terminal = await TerminalPage.open(browser.context, page)
  const first = await terminal.waitForLine(/^started-\d+-a b;\$\(x\)$/)
  const sockets = []
  terminal.page.on('websocket', (socket) => sockets.push(new URL(socket.url())))

  await terminal.run('bye')
  await terminal.waitForLine('[program exited with status 3; press Enter to start again]')
  assert.deepEqual(terminal.control.map((payload) => JSON.parse(payload)).at(-1), { type: 'exit', status: 3 })
  await terminal.until(() => terminal.socketClosed, 'the close after the notice')
  // No reconnecting to an ended session, and no input but Enter.
  await terminal.page.keyboard.type('ignored')
  await sleep(700)
  assert.equal(sockets.length, 0)
  assert.ok(!terminal.sent.some(({ payload }) => payload.includes('ignored')))

  await terminal.page.keyboard.press('Enter')
  const second = await terminal.waitForLine(/^started-\d+-a b;\$\(x\)$/)
  assert.notEqual(second, first)
  assert.equal(sockets.length, 1)
  assert.equal(sockets[0].searchParams.get('session'), 'new')
  assert.equal(sockets[0].searchParams.get('info'), '1')
  // The widget was cleared for the new program.
  assert.ok(!(await terminal.lines()).includes(first))

  // A program ended by a signal says which.
  await terminal.page.keyboard.press('Control+c')
  await terminal.waitForLine('[program ended by SIGINT; press Enter to start again]')
  await saveScreenshot(terminal.page, 'program-exit.png')
  await terminal.page.close()
})
