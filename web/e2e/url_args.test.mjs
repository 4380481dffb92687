// The page's arguments under --url-args when another site opens the page:
// by a link from another site (127.0.0.2) or from another port of this one
// (same-site), the page shows what would run and runs nothing until Enter;
// Esc starts the program without them; a page the user opens directly runs
// them at once; and a frame of another site runs nothing either.
import assert from 'node:assert/strict'
import { readFileSync, readdirSync } from 'node:fs'
import { once } from 'node:events'
import { createServer } from 'node:http'
import { after, before, test } from 'node:test'
import { TerminalPage, freePort, launchBrowser, saveScreenshot, startServer } from './harness.mjs'

const ASKING = '[the address of this page asks to run:]'

let server
let browser
const sites = []

// A page of another origin on `host`, serving `body` (HTML) at every path.
async function startSite(host, body) {
  const site = createServer((request, response) => {
    response.writeHead(200, { 'Content-Type': 'text/html' })
    response.end(body(request))
  })
  site.listen(await freePort(), host)
  await once(site, 'listening')
  sites.push(site)
  return `http://${host}:${site.address().port}`
}

// The server's children: the programs its sessions run.
function programs() {
  return readdirSync(`/proc/${server.pid}/task`)
    .flatMap((task) => readFileSync(`/proc/${server.pid}/task/${task}/children`, 'utf8').split(' '))
    .filter(Boolean)
}

const sleep = (ms) => new Promise((done) => setTimeout(done, ms))

before(async () => {
  server = await startServer(['--url-args', 'sh', '-c', 'echo "ran[$*]"; exec cat', 'sh'])
  browser = await launchBrowser()
})

after(async () => {
  await browser?.close()
  for (const site of sites) site.close()
  await server?.stop()
})

// Opens another site's page and follows its link to the terminal with `?arg=`.
async function followLink(host, arg) {
  const origin = await startSite(host, () =>
    `<!doctype html><a id="go" href="${server.origin}/?arg=${encodeURIComponent(arg)}">terminal</a>`)
  const terminal = new TerminalPage(await browser.context.newPage())
  await terminal.page.goto(`${origin}/`)
  await terminal.page.click('#go')
  await terminal.waitForLine(ASKING)
  return terminal
}

test('a link from another site shows the arguments and runs nothing until Enter', async () => {
  for (const host of ['127.0.0.2', '127.0.0.1']) {
    const arg = `import os; os.system("id") # ${host}`
    const terminal = await followLink(host, arg)
    const shown = await terminal.waitForLine(/ran\[/)
    assert.equal(shown, `  sh -c 'echo "ran[$*]"; exec cat' sh 'import os; os.system("id") # ${host}'`)
    await sleep(1_000)
    assert.equal(terminal.sockets, 0, 'no socket before Enter')
    assert.deepEqual(programs(), [])
    if (host === '127.0.0.2') await saveScreenshot(terminal.page, 'url-args-asking.png')

    await terminal.page.keyboard.press('Enter')
    await terminal.waitForLine(`ran[${arg}]`)
    assert.equal(terminal.sockets, 1)
    await terminal.page.close()
  }
})

test('Esc starts the program without the arguments', async () => {
  const terminal = await followLink('127.0.0.2', '-x')
  await sleep(600)
  await terminal.page.keyboard.press('Escape')
  await terminal.waitForLine('[started without the arguments]')
  await terminal.waitForLine('ran[]')
  await terminal.page.close()
})

test('a page opened directly runs its arguments at once', async () => {
  const terminal = new TerminalPage(await browser.context.newPage())
  await terminal.page.goto(`${server.origin}/?arg=direct`)
  await terminal.waitForLine('ran[direct]')
  assert.ok(!(await terminal.lines()).includes(ASKING))
  await terminal.page.close()
})

test('a frame of another site runs nothing', async () => {
  const origin = await startSite('127.0.0.2', () =>
    `<!doctype html><iframe width="900" height="400" src="${server.origin}/?arg=framed"></iframe>`)
  const page = await browser.context.newPage()
  let sockets = 0
  page.on('websocket', () => sockets++)
  await page.goto(`${origin}/`)
  await sleep(2_000)
  assert.equal(sockets, 0)
  assert.deepEqual(programs(), [])
  // Where the terminal's answer lets another site frame it at all, the frame
  // shows what would run.
  const frame = page.frames().find((f) => f.url().startsWith(server.origin))
  if (frame && await frame.$('.xterm-rows')) {
    await frame.waitForFunction((asking) => document.querySelector('.xterm-rows').textContent.includes(asking), ASKING)
  }
  await page.close()
})
