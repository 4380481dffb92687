import assert from 'node:assert/strict'
import test from 'node:test'
import {
  ACK_CHARS, ACK_MESSAGES, FIRST_RETRY_MS, LAST_RETRY_MS, LOST_NOTICE, NEW_SHELL_NOTICE, TAKEN_OVER_NOTICE, TOKEN_KEY,
  createConnection, exitNotice,
} from './connection.ts'
import { serverMessage, type ExitMessage } from './protocol.ts'
import { FakePage, FakeWidget, binary, clientExample, examples, serverExample } from './test_support.ts'

const { takenOver, normal } = examples.close
const newSession = serverExample('a new kept session')
const resumed = serverExample('a session taken back, from a server with an instance name')
const exited = serverExample('a program that exited')
const readonlyNotice = serverExample('the terminal notice of a read-only terminal with options')
const token = '0123456789abcdef0123456789abcdef'
// What a server with raw output says first.
const modes = serverExample('the binary modes taken')

function started(stored?: string, greeting?: string) {
  const page = new FakePage()
  page.greeting = greeting
  if (stored !== undefined) page.store.set(TOKEN_KEY, stored)
  const widget = new FakeWidget()
  const connection = createConnection(widget, page)
  connection.start([])
  return { page, widget, connection }
}

// Both kinds of server: one that takes output=binary (it says so first;
// control messages in text frames, output in binary ones) and one that
// sends today's frames.
const servers = [
  {
    name: 'a server with raw output', greeting: serverExample('the binary modes taken') as string | undefined,
    output: binary, control: (text: string) => text,
  },
  { name: 'a server without the binary modes', greeting: undefined, output: (text: string) => text, control: binary },
]

test('control messages go in binary frames, as the examples have them, and input in text frames', () => {
  const { page, connection } = started()
  page.cols = 120
  page.rows = 40
  page.socket.onopen()
  connection.input('ls -l\r')
  connection.interrupt()
  page.cols = 100
  page.rows = 30
  connection.resize()
  assert.deepEqual(page.socket.sent, [
    { binary: clientExample('a resize') },
    { text: 'ls -l\r' },
    { binary: clientExample('an interrupt') },
    { binary: '{"type":"resize","cols":100,"rows":30}' },
  ])
})

test('output is written joined while the widget is busy and acknowledged by messages and by characters', () => {
  const cases = [
    { name: 'messages', sizes: Array(ACK_MESSAGES + 10).fill(1), acks: [ACK_MESSAGES + 10] },
    { name: 'characters', sizes: [ACK_CHARS, 1], acks: [1] },
    { name: 'under both', sizes: Array(ACK_MESSAGES - 1).fill(10), acks: [] },
  ]
  for (const server of servers) {
    for (const { name, sizes, acks } of cases) {
      const { page, widget } = started(undefined, server.greeting)
      const texts = sizes.map((size, i) => String.fromCharCode(97 + (i % 26)).repeat(size))
      for (const text of texts) page.socket.receive(server.output(text))
      // The first message is being written, and every later one waits for it.
      assert.equal(widget.writes.length, 1, `${server.name}, ${name}`)
      assert.deepEqual(page.socket.sent, [], `${server.name}, ${name}: acknowledged before written`)
      widget.finish()
      assert.deepEqual(widget.writes, [texts[0], texts.slice(1).join('')], `${server.name}, ${name}`)
      assert.deepEqual(page.socket.sent, acks.map((frames) => ({ binary: `{"type":"ack","frames":${frames}}` })),
        `${server.name}, ${name}`)
    }
  }
})

test('raw output cut inside a character is shown whole, and each frame counts for flow control', () => {
  const { page, widget } = started(undefined, modes)
  const bytes = new TextEncoder().encode('€'.repeat(ACK_MESSAGES / 2))
  // Cut into ACK_MESSAGES frames of one or two bytes, most of them ending
  // inside a character.
  const cuts = Array.from({ length: ACK_MESSAGES }, (_, i) => Math.round((i * bytes.length) / ACK_MESSAGES))
  cuts.forEach((from, i) => page.socket.receive(binary(bytes.slice(from, cuts[i + 1] ?? bytes.length))))
  widget.finish()
  assert.equal(widget.shown, '€'.repeat(ACK_MESSAGES / 2))
  assert.deepEqual(page.socket.sent, [{ binary: `{"type":"ack","frames":${ACK_MESSAGES}}` }])
})

test('a page reconnects only after a session message or with a token presented, waiting longer each time', () => {
  for (const server of servers) {
    const plain = started(undefined, server.greeting)
    plain.page.socket.receive(server.output('$ '))
    plain.page.socket.close(1006)
    assert.deepEqual([plain.page.timers, plain.widget.shown], [[], '$ '], `${server.name}: plain session`)

    const kept = started(undefined, server.greeting)
    kept.page.socket.receive(server.control(newSession))
    assert.equal(kept.page.store.get(TOKEN_KEY), token)
    assert.match(kept.page.socket.query, /&session=new$/)
    const waits = []
    for (let i = 0; i < 7; i++) {
      kept.page.socket.close(1006)
      const timer = kept.page.timers.at(-1)!
      waits.push(timer.ms)
      timer.run()
      // The next socket presents the token, in the subprotocol only.
      assert.deepEqual(kept.page.socket.protocols, [examples.subprotocol, `${examples.subprotocol}.${token}`])
      assert.doesNotMatch(kept.page.socket.query, /session=new|0123/)
    }
    assert.deepEqual(waits, [FIRST_RETRY_MS, 1000, 2000, 4000, 8000, LAST_RETRY_MS, LAST_RETRY_MS], server.name)
    // One lost-connection notice, however many tries.
    assert.equal(kept.widget.shown, LOST_NOTICE, server.name)
    // An answer starts the waits again; a new shell says so over the notice.
    kept.page.socket.receive(server.control(newSession))
    assert.equal(kept.widget.shown, `${LOST_NOTICE}\r\x1b[2K${NEW_SHELL_NOTICE}`, server.name)
    kept.page.socket.close(1006)
    assert.equal(kept.page.timers.at(-1)!.ms, FIRST_RETRY_MS, server.name)

    const presented = started('east-1', server.greeting)
    assert.deepEqual(presented.page.socket.protocols, [examples.subprotocol, `${examples.subprotocol}.east-1`])
    presented.page.socket.close(1006)
    assert.equal(presented.page.timers.length, 1, `${server.name}: a token presented, no answer`)
  }
})

test('a session taken over says so and is not reconnected to', () => {
  const { page, widget } = started(token, modes)
  page.socket.receive(newSession)
  page.socket.receive(binary('$ '))
  page.socket.close(takenOver)
  assert.deepEqual([page.timers, page.sockets.length], [[], 1])
  assert.equal(widget.shown, `\r\x1b[2K${NEW_SHELL_NOTICE}$ ${TAKEN_OVER_NOTICE}`)
})

test('a session taken back resets the widget once the writes before it are done', () => {
  const { page, widget } = started(token, modes)
  page.socket.receive(binary('old'))
  page.socket.receive(resumed)
  assert.equal(widget.resets, 0)
  widget.finish()
  assert.equal(widget.resets, 1)
  assert.equal(page.store.get(TOKEN_KEY), 'east-0123456789abcdef0123456789abcdef')
})

test('the terminal notice is applied before the size is told again', () => {
  for (const server of servers) {
    const { page } = started(undefined, server.greeting)
    page.socket.onopen()
    page.cols = 50
    page.socket.receive(server.control(readonlyNotice))
    assert.deepEqual(page.applied, [serverMessage(readonlyNotice)], server.name)
    assert.deepEqual(page.socket.sent.map((frame) => JSON.parse((frame as { binary: string }).binary).cols), [80, 50])
  }
})

test('a program that ended is shown after its output, and Enter starts it again in a new session', () => {
  for (const server of servers) {
    const { page, widget, connection } = started(token, server.greeting)
    page.socket.receive(server.output('bye'))
    page.socket.receive(server.control(exited))
    assert.equal(connection.ended, true)
    page.socket.close(normal)
    widget.finish()
    assert.equal(widget.shown, `bye${exitNotice(JSON.parse(exited) as ExitMessage)}`, server.name)
    assert.deepEqual(page.timers, [], server.name)
    connection.restart()
    assert.deepEqual([connection.ended, widget.resets, page.store.has(TOKEN_KEY)], [false, 1, false], server.name)
    assert.match(page.socket.query, /&session=new$/)
  }
})

test('output still queued when the connection drops is not written', () => {
  const { page, widget } = started(token, modes)
  page.socket.receive(binary('first'))
  page.socket.receive(binary('lost'))
  page.socket.close(1006)
  widget.finish()
  assert.equal(widget.shown, `first${LOST_NOTICE}`)
})

test('input before the socket exists, or that the socket refuses, is dropped', () => {
  const page = new FakePage()
  const connection = createConnection(new FakeWidget(), page)
  assert.doesNotThrow(() => connection.input('x'))
  connection.start([])
  page.socket.send = () => { throw new Error('still connecting') }
  assert.doesNotThrow(() => connection.input('y'))
  assert.doesNotThrow(() => connection.interrupt())
})
