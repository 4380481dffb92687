// The /ws protocol as the page speaks it: the query words it asks with, the
// subprotocol that carries a session's token, the close codes, the control
// messages it sends, and what the frames the server sends mean. Nothing here
// touches the browser, so that the unit tests load it in Node.

// What the page asks for in the /ws query. flow=1 asks the server to hold
// back output that the widget has not acknowledged yet, so that a flood
// cannot queue megabytes ahead of a Ctrl+C; large=1 asks for output messages
// of up to 64 KiB, so that a flood takes far fewer of them; info=1 asks for
// the terminal notice and the exit notice; control=binary and output=binary
// ask for the binary modes (below); session=new asks a server that keeps
// sessions for a new one; each `arg` value goes to the server's program
// under --url-args.
export const QUERY = {
  flow: 'flow=1',
  large: 'large=1',
  info: 'info=1',
  newSession: 'session=new',
  binaryControl: 'control=binary',
  binaryOutput: 'output=binary',
  argument: 'arg',
} as const

// The /ws query of one connection: `args` are the page's `arg` values (none
// once the page was told to start without them); a connection that
// presents no token asks for a new session.
export function socketQuery(args: readonly string[], newSession: boolean): string {
  const asked: string[] = [QUERY.flow, QUERY.large, QUERY.info, QUERY.binaryControl, QUERY.binaryOutput]
  for (const value of args) asked.push(`${QUERY.argument}=${encodeURIComponent(value)}`)
  if (newSession) asked.push(QUERY.newSession)
  return `?${asked.join('&')}`
}

// A token rides in a WebSocket subprotocol, never in the URL, which proxies
// and browsers log: the page offers the plain name and the name with the
// token behind a dot, and the server names the plain one in its answer. The
// token is opaque to the page (a server with a name of its own puts it in
// front): anything a subprotocol may carry, which is all the page checks,
// as the browser refuses to connect with any other.
export const SESSION_PROTOCOL = 'xterm-session'
export const TOKEN_FORMAT = /^[0-9A-Za-z!#$%&'*+.^_`|~-]{1,128}$/

export function sessionProtocols(token: string): string[] {
  return [SESSION_PROTOCOL, `${SESSION_PROTOCOL}.${token}`]
}

export const CLOSE = {
  normal: 1000,
  // Another connection took the session.
  takenOver: 4001,
} as const

// The control messages the page sends, as the server reads them.
export function resizeMessage(cols: number, rows: number): string {
  return JSON.stringify({ type: 'resize', cols, rows })
}

export function interruptMessage(): string {
  return JSON.stringify({ type: 'signal', data: 'SIGINT' })
}

// Acknowledges `frames` output messages that the widget has processed.
export function ackMessage(frames: number): string {
  return JSON.stringify({ type: 'ack', frames })
}

// With control=binary a control message goes in a binary frame, so that
// every text frame is input, a pasted line that reads like a resize too. A
// server that does not know the word reads binary frames as it reads text
// ones, picking control messages out by their content, so binary frames
// are right for both.
export function controlFrame(message: string): Uint8Array<ArrayBuffer> {
  return new TextEncoder().encode(message)
}

// A server with something to tell about the terminal says so first: the
// widget's options and whether the terminal is read-only.
export interface TerminalMessage {
  type: 'terminal'
  readonly: boolean
  options: Record<string, unknown>
}

// A server that keeps sessions names the session's token, new on every
// claim, and whether the session was taken back.
export interface SessionMessage {
  type: 'session'
  token: string
  resumed: boolean
}

// A server started with a program in place of the shell tells how the
// program ended, just before it closes.
export interface ExitMessage {
  type: 'exit'
  status?: number
  signal?: string
}

// A server that took a binary mode says which first, before anything else.
export interface ModesMessage {
  type: 'modes'
  control: 'binary' | 'text'
  output: 'binary' | 'text'
}

export type ServerMessage = TerminalMessage | SessionMessage | ExitMessage | ModesMessage

export function terminalMessage(message: any): TerminalMessage | null {
  const valid = message?.type === 'terminal' && typeof message.readonly === 'boolean' &&
    typeof message.options === 'object' && message.options !== null
  return valid ? message : null
}

export function sessionMessage(message: any): SessionMessage | null {
  const valid = message?.type === 'session' && typeof message.token === 'string' &&
    TOKEN_FORMAT.test(message.token) && typeof message.resumed === 'boolean'
  return valid ? message : null
}

export function exitMessage(message: any): ExitMessage | null {
  const valid = message?.type === 'exit' &&
    (Number.isInteger(message.status) || /^SIG[A-Z0-9+]+$/.test(message.signal))
  return valid ? message : null
}

export function modesMessage(message: any): ModesMessage | null {
  const kind = (value: unknown) => value === 'binary' || value === 'text'
  const valid = message?.type === 'modes' && kind(message.control) && kind(message.output)
  return valid ? message : null
}

// A server's control message, JSON read once; one that is not JSON, or none
// of the well formed kinds above, is null.
export function serverMessage(text: string): ServerMessage | null {
  let message: unknown
  try {
    message = JSON.parse(text)
  } catch {
    return null
  }
  return terminalMessage(message) ?? sessionMessage(message) ?? exitMessage(message) ?? modesMessage(message)
}

// What one frame from the server brings: output for the widget (empty when
// a raw frame held only the start of a character; it still counts as a
// message for flow control), a control message, or nothing (a control
// frame that is none of the known messages is ignored).
export type ServerFrame =
  | { kind: 'output', text: string }
  | { kind: 'control', message: ServerMessage }
  | { kind: 'nothing' }

// Reads the frames of one connection, in order. A server that took
// output=binary sends output as raw bytes in binary frames and its control
// messages in text frames, and it says so in its first frame, a modes
// message in a text frame. One that does not know the word sends output in
// text frames and control messages in binary ones, and never a modes
// message. So the first frame decides, and from then on the frame's type
// alone tells output from control. Raw output may be cut anywhere, inside
// a character too: one streaming decoder per connection carries the cut
// character to the next frame.
export function serverFrames(): (data: string | ArrayBuffer) => ServerFrame {
  let rawOutput: boolean | null = null
  const decoder = new TextDecoder()
  const control = (text: string): ServerFrame => {
    const message = serverMessage(text)
    return message ? { kind: 'control', message } : { kind: 'nothing' }
  }
  return (data) => {
    const binary = typeof data !== 'string'
    if (rawOutput === null) {
      const first = binary ? null : serverMessage(data)
      rawOutput = first?.type === 'modes' && first.output === 'binary'
    }
    if (!binary) return rawOutput ? control(data) : { kind: 'output', text: data }
    return rawOutput ? { kind: 'output', text: decoder.decode(data, { stream: true }) } : control(decoder.decode(data))
  }
}
