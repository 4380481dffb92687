import assert from 'node:assert/strict'
import test from 'node:test'
import {
  CLOSE, QUERY, SESSION_PROTOCOL, type ServerFrame, ackMessage, exitMessage, interruptMessage, modesMessage,
  resizeMessage, serverFrames, serverMessage, sessionMessage, sessionProtocols, socketQuery, terminalMessage,
} from './protocol.ts'
import { type ClientExample, binary, examples, serverExample } from './test_support.ts'

// The page's builder for the action of a client example.
function built(action: ClientExample['action']): string {
  switch (action.kind) {
    case 'resize': return resizeMessage(action.cols!, action.rows!)
    case 'interrupt': return interruptMessage()
    case 'ack': return ackMessage(action.frames!)
    default: throw new Error(`the page builds no ${action.kind}`)
  }
}

test('every message the page sends comes out of its builder byte for byte', () => {
  const sent = examples.client.filter((example) => example.page)
  assert.deepEqual(sent.map(({ action }) => action.kind).sort(), ['ack', 'interrupt', 'resize'])
  for (const example of sent) assert.equal(built(example.action), example.message, example.name)
})

const validators: Record<string, (message: any) => unknown> = {
  terminal: terminalMessage,
  session: sessionMessage,
  exit: exitMessage,
  modes: modesMessage,
}

test('every well formed server message is read as it is meant, by its own validator only', () => {
  const valid = examples.server.filter((example) => example.valid)
  assert.deepEqual([...new Set(valid.map((example) => example.means!.type))].sort(), ['exit', 'modes', 'session', 'terminal'])
  for (const example of valid) {
    assert.deepEqual(serverMessage(example.message), example.means, example.name)
    const parsed = JSON.parse(example.message)
    for (const [type, validator] of Object.entries(validators)) {
      assert.equal(validator(parsed) !== null, type === example.means!.type, `${example.name}: ${type}`)
    }
  }
})

test('every malformed server message is refused', () => {
  const invalid = examples.server.filter((example) => !example.valid)
  assert.ok(invalid.length > 0)
  for (const example of invalid) {
    assert.equal(serverMessage(example.message), null, example.name)
    let parsed: unknown
    try {
      parsed = JSON.parse(example.message)
    } catch {
      continue
    }
    for (const [type, validator] of Object.entries(validators)) assert.equal(validator(parsed), null, `${example.name}: ${type}`)
  }
})

test('the query words, the subprotocol and the close codes are the shared ones', () => {
  assert.deepEqual(QUERY, examples.query)
  assert.equal(SESSION_PROTOCOL, examples.subprotocol)
  assert.deepEqual(CLOSE, examples.close)
  const { flow, large, info, binaryControl, binaryOutput, newSession, argument } = examples.query
  const asked = `?${flow}&${large}&${info}&${binaryControl}&${binaryOutput}`
  assert.equal(socketQuery([], true), `${asked}&${newSession}`)
  assert.equal(socketQuery(['a', 'b c&d'], false), `${asked}&${argument}=a&${argument}=b%20c%26d`)
  assert.deepEqual(sessionProtocols('east-0123'), [examples.subprotocol, `${examples.subprotocol}.east-0123`])
})

// What a connection makes of a stream of frames: the output text, joined,
// the number of output messages, and the control messages in order.
function read(stream: (string | ArrayBuffer)[]) {
  const frames = serverFrames()
  const seen = stream.map((data) => frames(data))
  const output = seen.filter((frame): frame is ServerFrame & { kind: 'output' } => frame.kind === 'output')
  return {
    output: output.map((frame) => frame.text).join(''),
    messages: output.length,
    control: seen.flatMap((frame) => (frame.kind === 'control' ? [frame.message] : [])),
  }
}

const modes = serverExample('the binary modes taken')
const controlOnly = serverExample('binary control alone taken')
const terminal = serverExample('the terminal notice')
const session = serverExample('a new kept session')
const exit = serverExample('a program that exited')
const notJson = serverExample('text that is no JSON')
const utf8 = new TextEncoder().encode('é€😀 done')

// Each kind of server, with and without notices, and output that reads
// exactly as a control message, the modes message too, once the first frame
// has set the kind.
const streams: { name: string, stream: (string | ArrayBuffer)[], output: string, messages: number, control: string[] }[] = [
  {
    name: 'a server without the binary modes, sending no notice',
    stream: ['$ ', 'ls\r\n', session, modes, binary(exit)],
    output: `$ ls\r\n${session}${modes}`, messages: 4, control: [exit],
  },
  {
    name: 'a server without the binary modes, sending its notices first',
    stream: [binary(terminal), binary(session), '$ ', binary(notJson), binary(exit)],
    output: '$ ', messages: 1, control: [terminal, session, exit],
  },
  {
    name: 'a server without the binary modes whose program first prints what reads as a notice',
    stream: [session, binary(exit)],
    output: session, messages: 1, control: [exit],
  },
  {
    name: 'a server with raw output, cut inside characters, sending no notice',
    stream: [modes, binary(utf8.slice(0, 1)), binary(utf8.slice(1, 6)), binary(utf8.slice(6, 9)), binary(session),
      binary(utf8.slice(9)), exit],
    output: `é€😀${session} done`, messages: 5, control: [modes, exit],
  },
  {
    name: 'a server with raw output, sending its notices first',
    stream: [modes, terminal, session, binary(utf8), notJson, binary(exit), exit],
    output: `é€😀 done${exit}`, messages: 2, control: [modes, terminal, session, exit],
  },
  {
    name: 'a server that took binary control alone',
    stream: [binary(controlOnly), binary(session), '$ ', binary(exit)],
    output: '$ ', messages: 1, control: [controlOnly, session, exit],
  },
]

test('output and control are told apart for a server with raw output and for one without', () => {
  for (const { name, stream, output, messages, control } of streams) {
    assert.deepEqual(read(stream), { output, messages, control: control.map((text) => serverMessage(text)) }, name)
  }
})

test('a raw frame that ends inside a character is still an output message', () => {
  assert.deepEqual(read([modes, binary(utf8.slice(0, 1)), binary(utf8.slice(1, 2))]),
    { output: 'é', messages: 2, control: [serverMessage(modes)] })
})
