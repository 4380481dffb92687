// What the page's unit tests share: the examples of every message that the
// server's tests read too, and fakes of a socket, a widget and a page.
import { readFileSync } from 'node:fs'
import type { Page, Socket, Widget } from './connection.ts'
import type { TerminalMessage } from './protocol.ts'

export interface ClientExample {
  name: string
  message: string
  page?: boolean
  action: { kind: string, cols?: number, rows?: number, frames?: number }
}

export interface ServerExample {
  name: string
  message: string
  valid: boolean
  means?: { type: string }
}

export interface Examples {
  query: Record<string, string>
  subprotocol: string
  close: Record<string, number>
  client: ClientExample[]
  server: ServerExample[]
}

// The checkout's root is three folders up, from the sources as from their
// compiled copies under build/.
export const examples: Examples =
  JSON.parse(readFileSync(new URL('../../../xterm/protocol/examples.json', import.meta.url), 'utf8'))

export function serverExample(name: string): string {
  const found = examples.server.find((example) => example.name === name)
  if (!found) throw new Error(`no server example "${name}"`)
  return found.message
}

export function clientExample(name: string): string {
  const found = examples.client.find((example) => example.name === name)
  if (!found) throw new Error(`no client example "${name}"`)
  return found.message
}

// A frame as a socket gets it: text as a string, binary as an ArrayBuffer.
export function binary(data: string | Uint8Array): ArrayBuffer {
  const bytes = typeof data === 'string' ? new TextEncoder().encode(data) : data
  return bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength) as ArrayBuffer
}

// A sent frame as { text } or { binary } (the bytes read as UTF-8).
export type Sent = { text: string } | { binary: string }

export class FakeSocket {
  binaryType: BinaryType = 'blob'
  onopen: any = null
  onmessage: any = null
  onclose: any = null
  sent: Sent[] = []
  // What the server says first, given with the first frame a test sends.
  constructor(readonly query: string, readonly protocols: string[] | undefined, private greeting?: string) {}
  send(data: string | BufferSource | Blob): void {
    if (data instanceof Blob) throw new Error('the page sends no Blob')
    this.sent.push(typeof data === 'string' ? { text: data } : { binary: new TextDecoder().decode(data) })
  }
  receive(data: string | ArrayBuffer): void {
    if (this.greeting !== undefined) this.onmessage({ data: this.greeting })
    this.greeting = undefined
    this.onmessage({ data })
  }
  close(code: number): void {
    this.onclose({ code })
  }
}

// A widget that is busy with each write until `finish()` calls it back.
export class FakeWidget implements Widget {
  writes: string[] = []
  resets = 0
  private pending: (() => void)[] = []
  write(data: string, done?: () => void): void {
    this.writes.push(data)
    if (done) this.pending.push(done)
  }
  reset(): void {
    this.resets++
  }
  // Ends the writes in progress, and those they start, as the widget does.
  finish(): void {
    while (this.pending.length > 0) this.pending.shift()!()
  }
  get shown(): string {
    return this.writes.join('')
  }
}

// sessionStorage over `store`.
export function mapStorage(store: Map<string, string>): Pick<Storage, 'getItem' | 'setItem' | 'removeItem'> {
  return {
    getItem: (key) => store.get(key) ?? null,
    setItem: (key, value) => { store.set(key, value) },
    removeItem: (key) => { store.delete(key) },
  }
}

export class FakePage implements Page {
  sockets: FakeSocket[] = []
  timers: { run: () => void, ms: number }[] = []
  applied: TerminalMessage[] = []
  // The first frame of every connection, if the server sends one.
  greeting?: string
  cols = 80
  rows = 24
  store = new Map<string, string>()
  storage = mapStorage(this.store)
  open(query: string, protocols?: string[]): Socket {
    const socket = new FakeSocket(query, protocols, this.greeting)
    this.sockets.push(socket)
    return socket
  }
  setTimer(run: () => void, ms: number): void {
    this.timers.push({ run, ms })
  }
  size() {
    return { cols: this.cols, rows: this.rows }
  }
  applyTerminal(message: TerminalMessage): void {
    this.applied.push(message)
  }
  get socket(): FakeSocket {
    return this.sockets.at(-1)!
  }
}
