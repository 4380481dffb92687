// Three servers behind Debian's nginx, configured by the committed site file
// deploy/nginx/xterm-server-instances.conf with its placeholders filled in:
// each server has a name (--instance a, b, c) that it puts in front of its
// tokens, and nginx sends a page's claim to the server named by its token and
// everything else to any server. A tab comes back to its shell on its server
// at every reload; once that server is gone, it gets a new shell on another
// one, and says so.
import assert from 'node:assert/strict'
import { mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { after, before, test } from 'node:test'
import {
  TerminalPage, freePort, launchBrowser, startServer, startSite,
} from './harness.mjs'

const sitePath = resolve(dirname(fileURLToPath(import.meta.url)), '../../deploy/nginx/xterm-server-instances.conf')
// Not a loopback name, so the servers let it in only through --allowed-host;
// Chromium alone resolves it, to 127.0.0.1.
const name = 'term.example.test'
const NEW_SHELL = '[the previous shell has ended; this is a new one]'
// The site's placeholder addresses of servers a, b and c.
const placeholders = { a: '127.0.0.1:23341', b: '127.0.0.1:23342', c: '127.0.0.1:23343' }

let dir
const servers = {}
let nginx
let port

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'xterm-e2e-instances-'))
  for (const instance of Object.keys(placeholders)) {
    servers[instance] = await startServer(['--address', '127.0.0.1', '--allowed-host', name,
      '--detach-timeout', '60s', '--instance', instance])
  }
  port = await freePort()
  // The servers' ports are ephemeral, so none is ever taken for a
  // placeholder still to fill.
  nginx = await startSite(sitePath, {
    dir,
    name,
    port,
    fills: [
      ...Object.entries(placeholders).map(([instance, address]) => [address, new URL(servers[instance].origin).host]),
      ['/var/log/nginx/access.log', join(dir, 'access.log')],
    ],
  })
})

after(async () => {
  await nginx?.stop()
  for (const server of Object.values(servers)) await server.stop()
  rmSync(dir, { recursive: true, force: true })
})

// The process that a shell is the child of.
function parentOf(pid) {
  return Number(readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ')[1])
}

// The instance whose server is the process `pid`.
function serverOf(pid) {
  return Object.keys(servers).find((instance) => servers[instance].pid === pid)
}

// The session messages the page has had.
function sessions(terminal) {
  return terminal.control.map((text) => JSON.parse(text)).filter(({ type }) => type === 'session')
}

// Waits for a session message after the first `seen` ones and gives it.
async function nextSession(terminal, seen, what) {
  await terminal.until(() => sessions(terminal).length > seen, what)
  return sessions(terminal).at(-1)
}

test('a reload comes back to its shell on its server, and a tab whose server is gone gets a new one on another', async () => {
  const browser = await launchBrowser({ ignoreHTTPSErrors: true, args: [`--host-resolver-rules=MAP ${name} 127.0.0.1`] })
  try {
    const origin = `https://${name}:${port}`
    const terminal = await TerminalPage.open(browser.context, origin)
    const first = await nextSession(terminal, 0, 'the first session message')
    assert.equal(first.resumed, false)
    await terminal.run('MARK=kept-$((40+2)); echo shell-$$')
    const pid = Number((await terminal.waitForLine(/^shell-\d+$/)).slice(6))
    const home = serverOf(parentOf(pid))
    assert.ok(home, `the shell ${pid} is a child of one of the servers`)
    // The token names the server that keeps the shell, and the page keeps
    // it as it came.
    assert.match(first.token, new RegExp(`^${home}-[0-9a-f]{32}$`))
    assert.equal(await terminal.page.evaluate(() => sessionStorage.getItem('xterm-session')), first.token)

    for (let reload = 1; reload <= 20; reload++) {
      const seen = sessions(terminal).length
      await terminal.page.reload()
      const session = await nextSession(terminal, seen, `the session message after reload ${reload}`)
      assert.equal(session.resumed, true, `reload ${reload}`)
      assert.match(session.token, new RegExp(`^${home}-`), `reload ${reload}`)
      await terminal.page.focus('.xterm-helper-textarea')
      await terminal.run(`echo round-${reload}-$$-$MARK`)
      await terminal.waitForLine(`round-${reload}-${pid}-kept-42`)
    }

    // The tab leaves before its server stops and then comes back, as a
    // reload would: a tab left open would reconnect by itself meanwhile.
    await terminal.page.goto('about:blank')
    await servers[home].stop()
    const seen = sessions(terminal).length
    await terminal.page.goto(`${origin}/`)
    const fresh = await nextSession(terminal, seen, 'the session message once the server is gone')
    assert.equal(fresh.resumed, false)
    await terminal.waitForLine(NEW_SHELL)
    await terminal.page.click('#xterm')
    await terminal.run('echo new-$$-${MARK:-unset}')
    const line = await terminal.waitForLine(/^new-\d+-unset$/)
    const other = serverOf(parentOf(Number(line.split('-')[1])))
    assert.ok(other && other !== home, `the new shell's server ${other} is another than ${home}`)
    assert.match(fresh.token, new RegExp(`^${other}-[0-9a-f]{32}$`))

    // A tab left open whose server stops reconnects by itself, to the last.
    const answered = sessions(terminal).length
    await servers[other].stop()
    const last = await nextSession(terminal, answered, 'the session message after reconnecting by itself')
    assert.equal(last.resumed, false)
    // The page says so again, below the first notice.
    await terminal.page.waitForFunction((notice) => [...document.querySelectorAll('.xterm-rows > div')]
      .filter((row) => row.textContent.replace(/\u00a0/g, ' ').trimEnd() === notice).length === 2,
    NEW_SHELL, { timeout: 10_000, polling: 20 })
    await terminal.run('echo last-$$')
    const third = serverOf(parentOf(Number((await terminal.waitForLine(/^last-\d+$/)).slice(5))))
    assert.ok(third && third !== home && third !== other, `the last shell's server ${third}`)
    assert.match(last.token, new RegExp(`^${third}-[0-9a-f]{32}$`))
  } finally {
    await browser.close()
  }
})
